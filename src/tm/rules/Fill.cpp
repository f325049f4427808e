// Fill(value, count): an ARRAY holding `count` copies of the value. Both parameters are constants
// or field references read from the chain's current slots.
#include <boost/json.hpp>

#include "tm/cdm_table_context.h"
#include "tm/rules/structural_support.h"
#include "tm/tm_rule_creator.h"
#include "tm/tm_table_impl.h"

namespace {

// Aggregating rule that builds one ARRAY per row. Its element value and its count each come from a
// value mapper that the constructor sets up once and execute evaluates per row.
class Fill : public TMAggregatingRule {
public:
    Fill(boost::json::array const& parameters, std::vector<AbstractField const*> const& inputs, TransformLookups const&,
         CdmTableContext const* table, int resultSize)
        : resultTable("Fill"), resultField("Fill", ValueType::Array, &resultTable) {
        // Fill only works on a table in new mode, gives exactly one result and takes exactly two
        // parameters. Any other setup throws BadInput when the rule is built, not while rows run.
        if (table == nullptr || !table->isNewMode()) throw BadInput(structural::newModeOnly("Fill"));
        if (resultSize > 1) throw BadInput("`Fill' does not support multi-sized results; it produces one ARRAY");
        if (parameters.size() != 2) throw BadInput("`Fill' requires exactly two parameters: Fill(:value, :count)");
        valueMapper = getValueMapper(inputs, parameters[0], "Fill", false);
        countMapper = getValueMapper(inputs, parameters[1], "Fill", false);
        int const countType = countMapper.getDerivedType();
        // An Unknown derived type is let through here because the count's real type is only known
        // per row. execute checks it again and throws if the value is not an integer.
        if (countType != static_cast<int>(ValueType::Integer) && countType != static_cast<int>(ValueType::Unknown))
            throw BadInput("`Fill': second parameter (count) must be an integer");
    }
    ~Fill() override = default;

    void execute(std::span<MappedValue const*>, MappedValue& out, ContextCache& cache, std::list<MappedValue>&,
                 std::vector<MappedValue> const&, std::vector<std::vector<MappedValue>> const&) const override {
        // Both mappers read the chain's current slots. A missing slot pointer is an executor setup
        // error, so it throws instead of rejecting the row.
        if (cache.currentSlots == nullptr)
            throw RuntimeMapError("Fill: slot-model executor must set contextCache.currentSlots");
        MappedValue const value = getMappedValueFromMapper(cache, valueMapper, false, "Fill", nullptr, true, true);
        MappedValue const count = getMappedValueFromMapper(cache, countMapper, false, "Fill", nullptr, true, true);
        // A null or non-integer count throws RuntimeMapError. It does not reject the row and give
        // an empty result.
        if (count.value == nullptr || count.value->getType() != ValueType::Integer)
            throw RuntimeMapError("`Fill': count must be an integer");
        // Negative counts clamp to zero, so Fill(x, -3) yields an empty array, while Fill(x, 2)
        // yields two entries.
        long long const n = count.value->as_int() < 0 ? 0 : count.value->as_int();
        Value result(structural::createBlock(static_cast<std::uint64_t>(n), "Fill"));
        // Each element receives its own copyOrNull result of the value, pushed n times into a
        // block created with room for n.
        for (long long i = 0; i < n; ++i) result.get_array()->push(structural::copyOrNull(value.value));
        // The finished array is moved into a heap Value and tagged with resultField, so the output
        // is labelled as this rule's ARRAY field.
        structural::putResult(out, new Value(std::move(result)), &resultField);
    }

    ValueType aggregateType() const override { return ValueType::Array; }

private:
    ValueMapper valueMapper;
    ValueMapper countMapper;
    // resultTable must stay declared before resultField, because members are built in declaration
    // order and resultField's constructor takes resultTable's address.
    TMTableImpl resultTable;
    TMFieldImpl resultField;
};

class FillRuleCreator : public TMAggregatingRuleCreator {
public:
    FillRuleCreator() : TMAggregatingRuleCreator("Fill", true, true, false, true, false, true) {}
    TMAggregatingRule* instantiateAggregatingRule(boost::json::array const& parameters,
                                                  std::vector<AbstractField const*> const& inputs,
                                                  TransformLookups const& tm, CdmTableContext const* table,
                                                  int resultSize) const override {
        // Returns a raw new Fill; the caller takes ownership of it.
        return new Fill(parameters, inputs, tm, table, resultSize);
    }
};

// File-scope instance of the creator, built during static initialisation.
FillRuleCreator rc;

}  // namespace
