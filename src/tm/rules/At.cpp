// At(n): a copy of the element at index n of the ARRAY input, NULL outside the array.
#include <boost/json.hpp>

#include "tm/rules/array_element_rule.h"
#include "tm/rules/structural_support.h"

namespace {

// Reads one fixed index from its parameters and writes a copy of the array element at that index,
// or NULL.
class At : public ArrayElementRule {
public:
    // ArrayElementRule receives Unknown as the type. The index is read once here and stays fixed
    // for the rule's life.
    At(boost::json::array const& parameters, TransformLookups const&, CdmTableContext const* table, int resultSize)
        : ArrayElementRule("At", ValueType::Unknown, table, resultSize) {
        if (parameters.size() != 1) throw BadInput("`At' requires exactly one integer parameter: At(0)");
        // A parameter that readIndex does not accept as an integer throws at build time rather
        // than during a row.
        if (!readIndex(parameters[0], index)) throw BadInput("`At' parameter must be an integer index");
    }
    ~At() override = default;

    void execute(std::span<MappedValue const*> inputs, MappedValue& out, ContextCache&, std::list<MappedValue>&,
                 std::vector<MappedValue> const&, std::vector<std::vector<MappedValue>> const&) const override {
        // When arrayInput yields no array, the count is 0. Every index then misses and the result
        // is NULL.
        ValueArray const* elements = arrayInput(inputs);
        std::uint32_t const count = elements != nullptr ? elements->count : 0;
        // Negative indexes are not counted from the end. With 3 elements, At(2) gives the last
        // element, while At(3) and At(-1) give NULL.
        Value const* element = index >= 0 && index < static_cast<long long>(count)
                                   ? (*elements)[static_cast<std::uint32_t>(index)]
                                   : nullptr;
        // The element is copied, so the result does not share its value with the input array.
        writeResult(out, structural::copyOrNull(element));
    }

private:
    long long index = 0;
};

class AtRuleCreator : public TMMappingRuleCreator {
public:
    AtRuleCreator() : TMMappingRuleCreator("At", false, true) {}
    TMMappingRule* instantiateMappingRule(boost::json::array const& parameters, TransformLookups const& tm,
                                          CdmTableContext const* table, int resultSize) const override {
        return new At(parameters, tm, table, resultSize);
    }
};

// Lives in the anonymous namespace, so this rc is private to this file.
AtRuleCreator rc;

}  // namespace
