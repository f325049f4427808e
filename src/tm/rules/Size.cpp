// Size() over one ARRAY pipeline input: its number of elements, NULL elements included.
#include <boost/json.hpp>

#include "tm/rules/structural_support.h"
#include "tm/tm_rule_creator.h"

namespace {

// At build time, requires no parameters and exactly one ARRAY-typed input. At execute, stores the
// element count of the first array-valued input as a new Integer value with the rule's last output
// field. aggregateType accordingly reports Integer.
class Size : public TMAggregatingRule {
public:
    Size(boost::json::array const& parameters, std::vector<AbstractField const*> const& inputs, TransformLookups const&,
         CdmTableContext const*, int resultSize) {
        // Unlike the other rules here, -1 is not rejected; only sizes above 1 are.
        if (resultSize > 1) throw BadInput("`Size' does not support multi-sized results");
        if (!parameters.empty())
            throw BadInput("`Size' does not accept parameters; supply one ARRAY field as pipeline input");
        if (inputs.size() != 1) throw BadInput("`Size' requires exactly one ARRAY input");
        if (inputs[0]->getType() != ValueType::Array)
            throw BadInput("Size: input '" + inputs[0]->getName() + "' must be ARRAY-typed");
    }
    ~Size() override = default;

    bool consumesSingleArrayInput() const override { return true; }

    void execute(std::span<MappedValue const*> inputs, MappedValue& out, ContextCache&, std::list<MappedValue>&,
                 std::vector<MappedValue> const&, std::vector<std::vector<MappedValue>> const&) const override {
        // Inputs that do not hold an array are skipped, and the first that does gives the result.
        // For example, three elements, one of them NULL, yield 3.
        for (MappedValue const* input : inputs) {
            if (!structural::isArrayValue(input)) continue;
            ValueArray const* elements = input->value->get_array();
            // A null block counts as zero elements.
            long long const count = elements != nullptr ? elements->count : 0;
            // A new Value holding the count is passed to putResult with the last output field.
            structural::putResult(out, new Value(count), structural::lastOutputField(*this));
            return;
        }
        // Reached when no input holds an array, including when the input span is empty.
        throw RuntimeMapError("`Size': input must be ARRAY-typed");
    }

    ValueType aggregateType() const override { return ValueType::Integer; }
};

class SizeRuleCreator : public TMAggregatingRuleCreator {
public:
    SizeRuleCreator() : TMAggregatingRuleCreator("Size", true, true, true, false, false, false) {}
    TMAggregatingRule* instantiateAggregatingRule(boost::json::array const& parameters,
                                                  std::vector<AbstractField const*> const& inputs,
                                                  TransformLookups const& tm, CdmTableContext const* table,
                                                  int resultSize) const override {
        return new Size(parameters, inputs, tm, table, resultSize);
    }
};

SizeRuleCreator rc;

}  // namespace
