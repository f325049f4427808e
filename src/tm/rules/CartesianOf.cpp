// CartesianOf() over the ARRAY pipeline inputs: every combination of one element per input, the
// first input varying slowest. A single input gives a copy of its array.
#include <boost/json.hpp>

#include "tm/cdm_table_context.h"
#include "tm/rules/structural_support.h"
#include "tm/tm_rule_creator.h"
#include "tm/tm_table_impl.h"

namespace {

// Each element is deep-copied so the result owns all its values. A null element stays a null
// pointer in the output.
Value* copyElement(Value const* element) { return element != nullptr ? new Value(*element) : nullptr; }

// This returns the element count of an ARRAY value, or 0 when it holds no array. Callers have
// already checked that value is non-null.
std::uint32_t countOf(MappedValue const* input) {
    ValueArray const* elements = input->value->get_array();
    return elements != nullptr ? elements->count : 0;
}

class CartesianOf : public TMAggregatingRule {
public:
    CartesianOf(boost::json::array const& parameters, std::vector<AbstractField const*> const&, TransformLookups const&,
                CdmTableContext const* table, int resultSize)
        : resultTable("CartesianOf"), resultField("CartesianOf", ValueType::Array, &resultTable) {
        // The rule is only allowed in new table mode. Parameters and multi-sized results are
        // rejected because inputs come from the pipeline and the output is one ARRAY.
        if (table == nullptr || !table->isNewMode()) throw BadInput(structural::newModeOnly("CartesianOf"));
        if (!parameters.empty())
            throw BadInput("`CartesianOf' does not accept parameters; inputs are taken from the pipeline");
        if (resultSize > 1)
            throw BadInput("`CartesianOf' does not support multi-sized results; it produces one ARRAY");
    }
    ~CartesianOf() override = default;

    void execute(std::span<MappedValue const*> inputs, MappedValue& out, ContextCache&, std::list<MappedValue>&,
                 std::vector<MappedValue> const&, std::vector<std::vector<MappedValue>> const&) const override {
        if (inputs.empty()) throw BadInput("`CartesianOf' requires at least one ARRAY input");
        // Every input is validated before any output is built. A missing or skipped value is a
        // runtime error, and a non-ARRAY value is BadInput.
        for (MappedValue const* input : inputs) {
            if (input->value == nullptr || input->skipped)
                throw RuntimeMapError("`CartesianOf': missing or error input value");
            if (input->value->getType() != ValueType::Array)
                throw BadInput("`CartesianOf': all inputs must be ARRAY-typed");
        }
        // The block is sized to the first input's count, which is its final size only in the
        // single-input case.
        Value combinations(structural::createBlock(countOf(inputs[0]), "CartesianOf"));
        // A single input yields its elements unwrapped. For example, [1,2] gives [1,2], not
        // [[1],[2]].
        if (inputs.size() == 1) {
            if (ValueArray const* elements = inputs[0]->value->get_array())
                for (Value const* element : *elements) combinations.get_array()->push(copyElement(element));
            structural::putResult(out, new Value(std::move(combinations)), &resultField);
            return;
        }
        // With two or more inputs, each first-input element is wrapped in a one-element array to
        // seed the combinations. For example, [a,b] becomes [[a],[b]].
        if (ValueArray const* elements = inputs[0]->value->get_array()) {
            for (Value const* element : *elements) {
                Value* one = new Value(ValueArray::create(1));
                one->get_array()->push(copyElement(element));
                combinations.get_array()->push(one);
            }
        }
        // Each further input extends every combination by each of its elements in turn, so earlier
        // inputs vary slowest. For example, [[a],[b]] with [x,y] gives [[a,x],[a,y],[b,x],[b,y]].
        // An empty input empties the result.
        for (std::size_t i = 1; i < inputs.size(); ++i) {
            ValueArray const* current = combinations.get_array();
            ValueArray const* further = inputs[i]->value->get_array();
            std::uint32_t const furtherCount = countOf(inputs[i]);
            // The product is formed in 64 bits, so two 32-bit counts cannot overflow before
            // createBlock sees the size. For example, 3 combinations times 2 elements gives a
            // block of 6.
            Value next(structural::createBlock(std::uint64_t{current->count} * furtherCount, "CartesianOf"));
            for (Value const* combination : *current) {
                ValueArray const* members = combination->get_array();
                for (std::uint32_t e = 0; e < furtherCount; ++e) {
                    Value* extended = new Value(ValueArray::create(members->count + 1));
                    // Every extended combination copies its prefix, so no Value is shared between
                    // levels or between sibling combinations.
                    for (Value const* member : *members) extended->get_array()->push(copyElement(member));
                    extended->get_array()->push(copyElement((*further)[e]));
                    next.get_array()->push(extended);
                }
            }
            // The new level becomes the base that the next input extends.
            combinations = std::move(next);
        }
        // The finished array goes to out tagged with resultField, which belongs to this rule
        // instance.
        structural::putResult(out, new Value(std::move(combinations)), &resultField);
    }

    ValueType aggregateType() const override { return ValueType::Array; }
    ValueType aggregateElementType() const override { return ValueType::Array; }

private:
    // resultTable is declared before resultField, which is built with its address.
    TMTableImpl resultTable;
    TMFieldImpl resultField;
};

class CartesianOfRuleCreator : public TMAggregatingRuleCreator {
public:
    CartesianOfRuleCreator() : TMAggregatingRuleCreator("CartesianOf", true, true, false, false, false, false) {}
    TMAggregatingRule* instantiateAggregatingRule(boost::json::array const& parameters,
                                                  std::vector<AbstractField const*> const& inputs,
                                                  TransformLookups const& tm, CdmTableContext const* table,
                                                  int resultSize) const override {
        return new CartesianOf(parameters, inputs, tm, table, resultSize);
    }
};

CartesianOfRuleCreator rc;

}  // namespace
