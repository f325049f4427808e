#pragma once
// One value slot of a row while its chains run, and the per-row context the rules receive.
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "db/value.h"
#include "tm/cdm_table_context.h"

class AbstractField;

// Copied bitwise; ownership follows `owned` and TMRule::cleanMappedValue releases it.
struct MappedValue {
    MappedValue() = default;
    MappedValue(AbstractField const* field, bool owned, Value* value, bool hasResult)
        : field(field), owned(owned), value(value), hasResult(hasResult) {}

    // Null for a parameter temporary.
    AbstractField const* field = nullptr;
    // The slot frees `value` on clean-up.
    bool owned = false;
    Value* value = nullptr;
    // A value was produced for this slot in this row.
    bool hasResult = false;
    // Dropped in favour of additional results: neither emitted nor collected.
    bool skipped = false;
};

// The slot a chain's plan gives, for one step, each name that several slots of the row may bear.
using GivenSlots = std::vector<std::pair<std::string, int>>;
// The slot `given` holds for `name` (names compare regardless of case); -1 where it holds none.
int givenSlotOf(GivenSlots const& given, std::string const& name);

// One per job of a CDM table (one source row with all its chains), on the thread that runs it.
struct ContextCache {
    ContextCache() : slots(1) {}
    ContextCache(ContextCache const&) = delete;
    ContextCache& operator=(ContextCache const&) = delete;

    // Scratch room for the CDM table consumer.
    std::list<MappedValue> values;
    std::vector<MappedValue> slots;
    // The number of results of the current multi-result step (an array's element count); 1 at the
    // start of every chain run.
    std::int64_t resultCount = 1;
    // The values a Unique step produced for the row, by the step's rule: chains of different
    // fields run in the same row with the same step indices.
    std::map<void const*, std::set<Value, Value_compare>> uniqueValues;
    // Write "[TRACE]" lines for this row.
    bool trace = false;
    // A step produced an array result for the row.
    bool arrayResult = false;
    // The slot vector of the plan run in progress.
    std::vector<MappedValue>* currentSlots = nullptr;
    // The plan step being executed.
    int stepIndex = -1;
    // For the rule being run, the slot of `currentSlots` the chain's plan gave each name it reads
    // by name (ValueMapper::mapValue): only that slot is read, never another of the row that bears
    // the name (another arrow's variable); a name given none holds nothing. Null outside a rule step.
    GivenSlots const* givenSlots = nullptr;
    // The row's source table; selects a chain's per-source plan.
    TMSourceTable const* currentSourceTable = nullptr;
    // The row-rejection channel: the row is skipped with the reason, the run goes on.
    bool rejected = false;
    std::string rejectReason;
    // Rows of this job whose insert has not been answered yet, for the CDM table consumer.
    std::int64_t pendingInserts = 0;
    std::mutex pendingMutex;
    std::condition_variable pendingCondition;
};
