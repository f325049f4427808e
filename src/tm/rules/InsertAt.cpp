// InsertAt(n, value): a copy of the ARRAY input with the constant inserted at index n (clamped to
// the front and the end).
#include <boost/json.hpp>

#include "tm/rules/array_element_rule.h"
#include "tm/rules/structural_support.h"

namespace {

// ArrayElementRule provides the ARRAY input access and result writing. This class holds the index
// and the constant, both fixed when the rule is built.
class InsertAt : public ArrayElementRule {
public:
    InsertAt(boost::json::array const& parameters, TransformLookups const&, CdmTableContext const* table,
             int resultSize)
        : ArrayElementRule("InsertAt", ValueType::Array, table, resultSize) {
        if (parameters.size() != 2) {
            throw BadInput(
                "`InsertAt' requires two parameters: an integer index and a scalar value: InsertAt(0, \"prefix\")");
        }
        long long parsed = 0;
        // Any integer is accepted here, including a negative one. execute clamps it for each row.
        if (!readIndex(parameters[0], parsed)) throw BadInput("`InsertAt' first parameter must be an integer index");
        if (!isScalarConstant(parameters[1])) {
            throw BadInput(
                "`InsertAt' second parameter must be a scalar value (string, integer, float, boolean, or null)");
        }
        index = parsed;
        // The constant is converted once. Each row then gets its own copy.
        insertValue = Value::convertToValue(parameters[1]);
    }
    ~InsertAt() override = default;

    void execute(std::span<MappedValue const*> inputs, MappedValue& out, ContextCache&, std::list<MappedValue>&,
                 std::vector<MappedValue> const&, std::vector<std::vector<MappedValue>> const&) const override {
        // A missing array input counts as empty, giving a one-element array that holds only the
        // constant.
        ValueArray const* elements = arrayInput(inputs);
        std::uint32_t const n = elements != nullptr ? elements->count : 0;
        // With three elements, index 5 clamps to 3 (append) and -2 clamps to 0 (prepend). Index 1
        // lands between the first and second elements.
        std::uint32_t const position =
            index < 0 ? 0 : (index > static_cast<long long>(n) ? n : static_cast<std::uint32_t>(index));
        // The size is computed in 64 bits, so adding one cannot wrap a count near the 32-bit
        // limit.
        Value result(structural::createBlock(std::uint64_t{n} + 1, name));
        // Elements before the insertion point are copied first, then the constant, then the rest,
        // so the original order is kept around the new element.
        for (std::uint32_t i = 0; i < position; ++i) result.get_array()->push(structural::copyOrNull((*elements)[i]));
        // A fresh copy of the constant is made for each row, so the result owns every element.
        result.get_array()->push(new Value(insertValue));
        for (std::uint32_t i = position; i < n; ++i) result.get_array()->push(structural::copyOrNull((*elements)[i]));
        // The finished array is handed to writeResult as a new heap value.
        writeResult(out, new Value(std::move(result)));
    }

private:
    long long index = 0;
    Value insertValue;
};

class InsertAtRuleCreator : public TMMappingRuleCreator {
public:
    InsertAtRuleCreator() : TMMappingRuleCreator("InsertAt", false, true) {}
    TMMappingRule* instantiateMappingRule(boost::json::array const& parameters, TransformLookups const& tm,
                                          CdmTableContext const* table, int resultSize) const override {
        return new InsertAt(parameters, tm, table, resultSize);
    }
};

InsertAtRuleCreator rc;

}  // namespace
