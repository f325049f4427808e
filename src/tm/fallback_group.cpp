#include "tm/fallback_group.h"

#include "db/row.h"
#include "tm/rule_errors.h"
#include "tm/tm_rule.h"

namespace {

void cleanBlock(std::vector<MappedValue>& slots, FallbackRows& rows) {
    for (MappedValue& slot : slots) TMRule::cleanMappedValue(slot);
    for (auto& row : rows)
        for (MappedValue& slot : row) TMRule::cleanMappedValue(slot);
    slots.clear();
    rows.clear();
}

bool isEmptyArray(Value const* v) {
    return v != nullptr && v->getType() == ValueType::Array &&
           (v->get_array() == nullptr || v->get_array()->count == 0);
}

enum class Outcome { Failed, NoValue, Value };

// A dropped or empty-array result is a failure of the block, as a rejection is.
Outcome outcomeOf(bool ran, std::vector<MappedValue> const& slots) {
    if (!ran) return Outcome::Failed;
    if (slots.empty()) return Outcome::NoValue;
    MappedValue const& result = slots.front();
    if (result.skipped || isEmptyArray(result.value)) return Outcome::Failed;
    if (result.value == nullptr || result.value->isNull()) return Outcome::NoValue;
    // A value handed on unchanged by a rule that found nothing for it (Map without a match) is
    // no result of the block, but it is what the block gives when it is the last.
    return result.hasResult ? Outcome::Value : Outcome::NoValue;
}

// Moves the block's result into `target`; a last block that gave no value gives NULL, which a
// later statement reads as NULL.
void take(MappedValue& result, bool wrapInArray, MappedValue& target) {
    TMRule::cleanMappedValue(target);
    if (result.value == nullptr || result.value->isNull()) {
        target.field = result.field;
        target.value = &Row::nullValue;
        target.owned = false;
        target.hasResult = false;
        target.skipped = false;
        return;
    }
    MappedValue taken = result;
    result.value = nullptr;
    result.owned = false;
    if (!taken.owned) taken.value = new Value(*taken.value);
    if (wrapInArray && taken.value->getType() != ValueType::Array) {
        ValueArray* one = ValueArray::create(1);
        one->push(taken.value);
        taken.value = new Value(one);
    }
    target = taken;
    target.owned = true;
}

}  // namespace

void runFallbackGroup(std::vector<std::shared_ptr<ChainPlan>> const& blocks, bool wrapInArray, MappedValue& target,
                      FallbackRows& additional, FallbackBlockRunner const& runBlock) {
    if (blocks.empty()) throw RuntimeMapError("ChainPlan Fallback: no blocks");
    std::vector<MappedValue> last;
    FallbackRows lastAdditional;
    Outcome lastOutcome = Outcome::Failed;
    try {
        for (auto const& block : blocks) {
            if (!block) continue;
            cleanBlock(last, lastAdditional);
            lastOutcome = outcomeOf(runBlock(*block, last, lastAdditional), last);
            if (lastOutcome == Outcome::Value) break;
        }
    } catch (...) {
        cleanBlock(last, lastAdditional);
        throw;
    }
    if (lastOutcome == Outcome::Failed) {
        cleanBlock(last, lastAdditional);
        throw RuntimeMapError("All fallback blocks failed");
    }
    MappedValue none;
    take(last.empty() ? none : last.front(), wrapInArray, target);
    additional.splice(additional.end(), lastAdditional);
    cleanBlock(last, lastAdditional);
}
