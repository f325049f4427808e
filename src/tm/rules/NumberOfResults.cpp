// NumberOfResults() and NumberOfResults(:field): how many results the chain's preceding step, or
// another field of the same CDM table, has in this row.
#include <boost/json.hpp>

#include "tm/cdm_table_context.h"
#include "tm/rules/structural_support.h"
#include "tm/tm_rule_creator.h"

namespace {

// Counts results in one of two modes chosen at setup: the chain's own result count from the cache,
// or how many values a named field of the same CDM table holds in this row.
class NumberOfResults : public TMAggregatingRule {
public:
    NumberOfResults(boost::json::array const& parameters, std::vector<AbstractField const*> const&,
                    TransformLookups const&, CdmTableContext const* table, int resultSize) {
        if (resultSize == -1 || resultSize > 1)
            throw BadInput("`NumberOfResults' does not support multi-sized results");
        // No parameters selects chain-count mode, and fieldMapper stays default-built and unused.
        if (parameters.empty()) {
            useChainCount = true;
            return;
        }
        if (parameters.size() != 1 || !parameters[0].is_object())
            throw BadInput("NumberOfResults accepts either no parameters or a single field reference parameter");
        // The reference is looked up among the table's fields; with no table context the list is
        // empty.
        fieldMapper = getValueMapper(table != nullptr ? table->tableFields() : std::vector<AbstractField const*>{},
                                     parameters[0], "NumberOfResults", false);
        // Only a table-field reference that actually names a field is accepted; a constant or any
        // other kind of value is refused.
        if (fieldMapper.getType() != static_cast<int>(ValueType::TableField) || !fieldMapper.refersField()) {
            throw BadInput(
                "NumberOfResults requires a reference to a field in the same CDM table as the one the rule is "
                "executed from.");
        }
        dependOnRelatedField(fieldMapper.getName());
    }
    ~NumberOfResults() override = default;

    void execute(std::span<MappedValue const*>, MappedValue& out, ContextCache& cache, std::list<MappedValue>&,
                 std::vector<MappedValue> const& mappedCdmFields,
                 std::vector<std::vector<MappedValue>> const& blockSlots) const override {
        long long count = 0;
        // resultCount is taken from the cache as it is and converted to a signed 64-bit count.
        if (useChainCount) {
            count = static_cast<long long>(cache.resultCount);
        } else {
            std::string const name = fieldMapper.getName();
            // A slot counts when it belongs to the named field and holds a value that is not NULL.
            auto const present = [&name](MappedValue const& slot) {
                return slot.field != nullptr && slot.field->getName() == name && slot.value != nullptr &&
                       !slot.value->isNull();
            };
            // Only the first matching mapped CDM field counts. An ARRAY contributes its element
            // count (0 when it has no array storage); any other value contributes 1.
            for (MappedValue const& slot : mappedCdmFields) {
                if (!present(slot)) continue;
                if (slot.value->getType() == ValueType::Array)
                    count = slot.value->get_array() != nullptr ? slot.value->get_array()->count : 0;
                else
                    count = 1;
                break;
            }
            // Every matching block slot that was not skipped then adds 1. For example, a mapped
            // ARRAY of 3 plus two unskipped block slots gives 5.
            for (auto const& results : blockSlots)
                for (MappedValue const& slot : results)
                    if (present(slot) && !slot.skipped) ++count;
        }
        // The count is written to the last output field through the structural helpers.
        structural::putResult(out, new Value(count), structural::lastOutputField(*this));
    }

    ValueType aggregateType() const override { return ValueType::Integer; }

private:
    // True when the call had no parameters; fieldMapper is used only when this is false.
    bool useChainCount = false;
    ValueMapper fieldMapper;
};

class NumberOfResultsRuleCreator : public TMAggregatingRuleCreator {
public:
    NumberOfResultsRuleCreator()
        : TMAggregatingRuleCreator("NumberOfResults", false, true, false, false, false, false) {}
    TMAggregatingRule* instantiateAggregatingRule(boost::json::array const& parameters,
                                                  std::vector<AbstractField const*> const& inputs,
                                                  TransformLookups const& tm, CdmTableContext const* table,
                                                  int resultSize) const override {
        return new NumberOfResults(parameters, inputs, tm, table, resultSize);
    }
};

// The one instance, built at namespace scope during static initialisation.
NumberOfResultsRuleCreator rc;

}  // namespace
