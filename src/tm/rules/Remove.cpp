// Remove(value): a copy of the ARRAY input without the elements equal to the constant and without
// NULL elements.
#include <boost/json.hpp>

#include "tm/rules/array_element_rule.h"
#include "tm/rules/structural_support.h"

namespace {

// Array rule that rebuilds the input array element by element, dropping NULL elements and elements
// equal to the constant.
class Remove : public ArrayElementRule {
public:
    Remove(boost::json::array const& parameters, TransformLookups const&, CdmTableContext const* table, int resultSize)
        : ArrayElementRule("Remove", ValueType::Array, table, resultSize) {
        if (parameters.size() != 1)
            throw BadInput("`Remove' requires exactly one scalar value parameter: Remove(\"val\")");
        if (!isScalarConstant(parameters[0]))
            throw BadInput("`Remove' parameter must be a scalar value (string, integer, float, boolean, or null)");
        // Converted once at setup, then compared with each element through Value's operator==.
        removeValue = Value::convertToValue(parameters[0]);
    }
    ~Remove() override = default;

    void execute(std::span<MappedValue const*> inputs, MappedValue& out, ContextCache&, std::list<MappedValue>&,
                 std::vector<MappedValue> const&, std::vector<std::vector<MappedValue>> const&) const override {
        ValueArray const* elements = arrayInput(inputs);
        // A missing array input gives an empty result array, not NULL.
        std::uint32_t const n = elements != nullptr ? elements->count : 0;
        // The block is sized for all n elements, though fewer may be pushed.
        Value result(structural::createBlock(n, name));
        for (std::uint32_t i = 0; i < n; ++i) {
            Value const* element = (*elements)[i];
            // NULLs are dropped even when the constant is not NULL. For example, [1, NULL, 2, 1]
            // with Remove(1) gives [2].
            if (element == nullptr || element->isNull() || *element == removeValue) continue;
            // Each kept element is copied, so the result owns its own elements.
            result.get_array()->push(new Value(*element));
        }
        writeResult(out, new Value(std::move(result)));
    }

private:
    Value removeValue;
};

class RemoveRuleCreator : public TMMappingRuleCreator {
public:
    RemoveRuleCreator() : TMMappingRuleCreator("Remove", false, true) {}
    TMMappingRule* instantiateMappingRule(boost::json::array const& parameters, TransformLookups const& tm,
                                          CdmTableContext const* table, int resultSize) const override {
        return new Remove(parameters, tm, table, resultSize);
    }
};

// The one instance, built at namespace scope during static initialisation.
RemoveRuleCreator rc;

}  // namespace
