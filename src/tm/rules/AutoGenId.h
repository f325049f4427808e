#pragma once
// AutoGenId hands out integer ids from its own counter or from a named global sequence. The global
// sequences are process-wide: the configuration and the index directory fill them before any rule
// exists, the rules draw from them, and the index directory stores the registered ones at the end.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tm/tm_rule_creator.h"

class AutoGenId : public TMAggregatingRule {
public:
    using Counter = std::atomic<std::uint64_t>;
    // Name to the next id to hand out. The map owns its counters: assigning a new counter to an
    // entry frees the old one. Changed only on the main thread before rows run; worker threads
    // only look entries up and increment their counters.
    static std::map<std::string, std::unique_ptr<Counter>> globalSequence;

    AutoGenId(boost::json::array const& parameters, std::vector<AbstractField const*> const& inputs,
              TransformLookups const& tm, CdmTableContext const* table, int resultSize);
    ~AutoGenId() override;

    // The global sequences that the living rules built for a CDM table draw from. Tables that
    // share one are not filled at the same time, so that each gets the same ids whatever the timing.
    static std::set<std::string> globalSequencesOf(CdmTableContext const* table);

    void execute(std::span<MappedValue const*> inputs, MappedValue& out, ContextCache& cache,
                 std::list<MappedValue>& additional, std::vector<MappedValue> const& rowSlots,
                 std::vector<std::vector<MappedValue>> const& blockSlots) const override;
    ValueType aggregateType() const override { return ValueType::Integer; }

private:
    void useSizeReference(boost::json::value const& reference, CdmTableContext const* table);
    void useSequence(boost::json::value const& name, CdmTableContext const* table);

    int resultSize;
    bool useOwnCounter = true;
    mutable Counter ownCounter{0};
    std::string sequenceName;
    // The table the rule was built for, while it draws from a global sequence.
    CdmTableContext const* sequenceUser = nullptr;
    // The fields whose numbers of results set the number of ids.
    std::vector<std::string> sizeFields;
};
