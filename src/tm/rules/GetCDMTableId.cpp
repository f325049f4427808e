// GetCDMTableId(@table[, :match_field, :id_field][, default]): the id of the row of another CDM
// table whose match field (by default <table>_source_value) equals the input; the id field is by
// default <table>_id. It reads that table's cached rows and registers the match and id fields
// with that table so they are indexed and cached.
#include <sched.h>
#include <time.h>

#include <atomic>
#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "app/etllog.h"
#include "db/key.h"
#include "db/row_iterator.h"
#include "tm/rules/cdm_lookup_support.h"
#include "tm/rules/lookup_result.h"
#include "tm/rules/structural_support.h"
#include "tm/tm_rule.h"
#include "tm/tm_rule_creator.h"
#include "tm/tm_table.h"
#include "tm/transform_lookups.h"

namespace {

// Thrown by getTableFromInput whenever the parameter count or the kinds of the parameters do not
// fit.
char const* const kUsage =
    "GetCDMTableId accepts one or three parameters and an optional final parameter, the first parameter is the CDM "
    "Table that the ID should be collected from. The second parameter is the field that the input should match, and "
    "the third parameter is the field that should replace the input. The default values of the second and third "
    "parameters are the table name followed by `_source_value' and `_id' respectively, thus the second and third "
    "parameters can be skipped. The final parameter is the default value to use in case no match can be found. The "
    "final parameter is either the second parameter or the fourth of the parameter list.";

bool freezeBarrierOn() {
    // The function-local static reads the environment once, on the first call. Changing the
    // variable later in the run has no effect.
    static bool const on = std::getenv("TM_LOOKUP_FREEZE_BARRIER") != nullptr;
    return on;
}

bool raceDiagnosticsOn() {
    // Read once in the same way, on the first call.
    static bool const on = std::getenv("TM_DEBUG_LOOKUP_RACE") != nullptr;
    return on;
}

// Shared by every GetCDMTableId rule on every thread. It is only incremented while race
// diagnostics are on, and it numbers the race-miss warnings.
std::atomic<std::uint64_t> raceMisses{0};

// Tables whose freeze wait timed out: a table that did not freeze in a minute will not freeze in
// the next, so later misses on it are misses at once instead of a minute's wait per row.
std::mutex timedOutLock;
// Guarded by timedOutLock. Tables are only ever added, never removed, so a timeout lasts for the
// rest of the run.
std::set<TMTable const*> timedOutTables;

bool hasTimedOut(TMTable const* table) {
    std::lock_guard<std::mutex> guard(timedOutLock);
    return timedOutTables.count(table) != 0;
}

void sleepOneMillisecond() {
    timespec request{0, 1000000};
    timespec remaining{};
    while (nanosleep(&request, &remaining) == -1 && errno == EINTR) request = remaining;
}

// Waits for the table's indices to freeze, at most a minute.
void waitForFreeze(TMTable const* table) {
    // A table that has already timed out returns at once, and the caller's retry goes ahead on the
    // unfrozen table.
    if (hasTimedOut(table)) return;
    auto const start = std::chrono::steady_clock::now();
    // Polls about once a millisecond, yielding first, until the table reports frozen indices or 60
    // seconds pass.
    while (!table->indicesFrozen()) {
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(60)) {
            bool first;
            {
                std::lock_guard<std::mutex> guard(timedOutLock);
                // insert reports whether this call added the table. Only that caller logs, so the
                // warning appears once per table even when many threads time out together.
                first = timedOutTables.insert(table).second;
            }
            if (first)
                if (auto* log = etllog::raw())
                    log->warn(
                        "[LOOKUP_BARRIER] timed out waiting for table {} to freeze; treating lookup as a real "
                        "miss",
                        table->getTableName());
            // Returns without the table frozen, so the caller's second cache lookup may still
            // miss.
            return;
        }
        sched_yield();
        sleepOneMillisecond();
    }
}

}  // namespace

// Mapping rule that replaces its one input with the id of the matching row in another CDM table,
// read from that table's cache.
class GetCDMTableId : public TMMappingRule {
public:
    GetCDMTableId(boost::json::array const& params, TransformLookups const& tm, CdmTableContext const*, int resultSize)
        : lookedUp(getTableFromInput(params, tm)), lookup(lookedUp), resultSize(resultSize) {
        std::string const& T = cdm_lookup::tableName(lookedUp);
        // With one or two parameters the default names are used: for table visit that gives
        // visit_source_value and visit_id. With three or four, the names come from the second and
        // third parameters.
        if (params.size() <= 2) {
            matchName = T + "_source_value";
            idName = T + "_id";
        } else {
            std::tie(matchName, idName) = cdm_lookup::keyAndIdNames("GetCDMTableId", params[1], params[2], T);
        }
        AbstractField const* matchField = cdm_lookup::findField(lookedUp, matchName);
        idField = cdm_lookup::findField(lookedUp, idName);
        // Both names are checked, and the message names whichever field is missing from the table.
        for (auto const& [field, name] : {std::pair{matchField, &matchName}, std::pair{idField, &idName}})
            if (field == nullptr)
                throw BadInput("GetCDMTableId: The field `" + *name + "' doesn't exist in the table `" + T + "'");
        matchType = matchField->getType();
        idType = idField->getType();
        // With two or four parameters the last one is the default value. Its type must equal the
        // id field's type or be null.
        if (params.size() == 2 || params.size() == 4) {
            hasDefault = true;
            defaultValue = params.back();
            if (defaultValue.getType() != idType && defaultValue.getType() != ValueType::Null)
                throw BadInput("The default value's type doesn't match that of the replacing value (third parameter)");
        }
        // The match field becomes the key index. Registering it and the id field on the dependency
        // is what asks the looked-up table to index and cache them.
        keyIndex.addKeyField(matchField);
        lookup.addKeyIndex(keyIndex);
        lookup.addField(idField);
        dependency.addCdmTableDependency(&lookup);
    }

    static TMTable const* getTableFromInput(boost::json::array const& params, TransformLookups const& tm) {
        // Accepted shapes are 1 to 4 parameters, with the first being a table reference. With
        // three or more, the second and third must be field references; with two, the second is
        // the default and is not checked here.
        if (params.empty() || params.size() > 4 || !structural::isFieldReference(params[0]) ||
            (params.size() >= 3 &&
             (!structural::isFieldReference(params[1]) || !structural::isFieldReference(params[2]))))
            throw BadInput(kUsage);
        auto const table = boost::json::value_to<Morvane::TableField>(params[0]);
        if (!table.field.empty())
            throw BadInput("GetCDMTableId: Don't put a field on the lookup table - it's nonsensical");
        return cdm_lookup::findTable(tm, "GetCDMTableId", table.table);
    }

    ValueType mapType(AbstractField const* field, int) const override {
        // The input field's type must fit the match field's type. The rule's output then takes the
        // id field's type.
        if (!TMRule::hasFieldType(field, matchType))
            throw BadInput("GetCDMTableId must have input which matches the type of the field `" + matchName +
                           "' which is: `" + TMRule::valueTypeAsString(matchType) + "'");
        return idType;
    }

    void execute(std::span<MappedValue const*> inputs, MappedValue& out, ContextCache& cache,
                 std::list<MappedValue>& additional, std::vector<MappedValue> const&,
                 std::vector<std::vector<MappedValue>> const&) const override {
        // With no usable input the rule returns and leaves out untouched: neither a result nor a
        // rejection.
        if (inputs.empty() || inputs[0] == nullptr || inputs[0]->value == nullptr) return;
        Value const* v = inputs[0]->value;
        std::string const& T = cdm_lookup::tableName(lookedUp);
        if (v->getType() != matchType) {
            // On a type mismatch, only a null input with a default gives the default. A null
            // without a default is rejected with the type message.
            if (v->isNull() && hasDefault) {
                lookup_result::give(out, &outputFields.front(), &defaultValue);
                return;
            }
            reject(out, cache,
                   "GetCDMTableId: input type is `" + TMRule::valueTypeAsString(v->getType()) + "' expected `" +
                       TMRule::valueTypeAsString(matchType) + "'");
            return;
        }
        Key const key(keyIndex, {v}, true);
        RowIterator rows = lookedUp->getFromCache(key);
        // The second cache read happens only when the barrier is enabled and the table has not
        // frozen yet. A timed-out table is retried without waiting.
        if (rows == RowIterator() && freezeBarrierOn() && !lookedUp->indicesFrozen()) {
            waitForFreeze(lookedUp);
            rows = lookedUp->getFromCache(key);
        }
        if (rows == RowIterator()) {
            // The race diagnostic only logs; the miss is still handled as below.
            if (raceDiagnosticsOn() && !lookedUp->indicesFrozen()) {
                std::uint64_t const n = raceMisses.fetch_add(1) + 1;
                if (auto* log = etllog::raw())
                    log->warn("[LOOKUP_RACE] GetCDMTableId miss on UNFROZEN table {} (id `{}') \u2014 race-miss #{}", T,
                              key.toString(), n);
            }
            // On a miss, the default is given if there is one; otherwise the row is rejected. The
            // message shows string inputs as they are and other types through the key's text.
            if (hasDefault)
                lookup_result::give(out, &outputFields.front(), &defaultValue);
            else
                reject(out, cache,
                       "GetCDMTableId: ID `" +
                           (v->getType() == ValueType::String ? std::string(v->as_string()) : key.toString()) +
                           "' doesn't exist in table: " + T);
            return;
        }
        Value const* first = cdm_lookup::cachedValue(*rows, idField);
        // The id value must be stored in the cached row. If it is absent, the index does not carry
        // the id field and the row is rejected.
        if (first == nullptr) {
            reject(out, cache,
                   "GetCDMTableId: value field `" + idName + "' is not stored in the index for table `" + T +
                       "' \u2014 add `" + idName + "' to that table's StoreIndexMap value fields");
            return;
        }
        std::vector<Value const*> more;
        if (resultSize == -1 || resultSize > 1) {
            for (++rows; rows != RowIterator(); ++rows) {
                // Stops when the first result plus the extras reach resultSize. For example,
                // resultSize 3 gives the first id plus two extras, and -1 takes every matching
                // row.
                if (resultSize != -1 && static_cast<int>(more.size()) + 1 >= resultSize) break;
                Value const* value = cdm_lookup::cachedValue(*rows, idField);
                more.push_back(value != nullptr ? value : &Row::nullValue);
            }
        }
        lookup_result::give(out, &outputFields.front(), first);
        // Extras borrow the cached values and are marked not owned. The const_cast is there
        // because MappedValue holds a non-const pointer.
        for (Value const* value : more) additional.emplace_back(out.field, false, const_cast<Value*>(value), true);
    }

private:
    // Clears the output, then sets the rejection flag and reason on the row's context cache.
    static void reject(MappedValue& out, ContextCache& cache, std::string message) {
        TMRule::cleanMappedValue(out);
        cache.rejected = true;
        cache.rejectReason = std::move(message);
    }

    TMTable const* lookedUp;
    CdmTableDependency lookup;
    ValueType matchType = ValueType::Unknown;
    ValueType idType = ValueType::Unknown;
    int resultSize;
    std::string matchName;
    std::string idName;
    KeyIndex keyIndex;
    AbstractField const* idField = nullptr;
    // Owned by the rule and handed out by pointer when a lookup misses.
    Value defaultValue;
    bool hasDefault = false;
};

class GetCDMTableIdRuleCreator : public TMMappingRuleCreator {
public:
    GetCDMTableIdRuleCreator() : TMMappingRuleCreator("GetCDMTableId", false, true) {}

    TMMappingRule* instantiateMappingRule(boost::json::array const& params, TransformLookups const& tm,
                                          CdmTableContext const* table, int resultSize) const override {
        return new GetCDMTableId(params, tm, table, resultSize);
    }
};

// File-scope creator instance, built during static initialisation.
static GetCDMTableIdRuleCreator rc;
