// ReplaceAt(n, value) or ReplaceAt(:idx, :val): a copy of the ARRAY input with the element at the
// index replaced.
#include <boost/json.hpp>

#include "tm/rules/array_element_rule.h"
#include "tm/rules/structural_support.h"
#include "util/table_field.h"

namespace {

// Array rule that copies the input array with one element swapped for a replacement. The index and
// the replacement can each be a constant or a field reference resolved per row.
class ReplaceAt : public ArrayElementRule {
public:
    ReplaceAt(boost::json::array const& parameters, TransformLookups const&, CdmTableContext const* table,
              int resultSize)
        : ArrayElementRule("ReplaceAt", ValueType::Array, table, resultSize, false) {
        if (parameters.size() != 2) {
            throw BadInput(
                "`ReplaceAt' requires exactly two parameters: an integer index and a replacement value (e.g. "
                "ReplaceAt(2, \"new\") or ReplaceAt(:idx, :val))");
        }
        // A field reference keeps only the field name; the index is read per row through
        // namedIndex.
        if (structural::isFieldReference(parameters[0])) {
            indexFieldName = boost::json::value_to<Morvane::TableField>(parameters[0]).field;
            indexIsConstant = false;
        } else if (!readIndex(parameters[0], index)) {
            throw BadInput("`ReplaceAt' first parameter must be an integer index or field reference");
        }
        // A field reference keeps only the name; the value is looked up per row in execute.
        if (structural::isFieldReference(parameters[1])) {
            replacementFieldName = boost::json::value_to<Morvane::TableField>(parameters[1]).field;
            replacementIsConstant = false;
        } else if (ValueType const type = getValueType(parameters[1]);
                   type == ValueType::Unknown || type == ValueType::Array) {
            // A parameter whose value type is unknown or ARRAY is refused, so a constant
            // replacement is always a scalar.
            throw BadInput("`ReplaceAt' second parameter must be a scalar value or field reference");
        } else {
            replacementValue = Value::convertToValue(parameters[1]);
        }
    }
    ~ReplaceAt() override = default;

    void execute(std::span<MappedValue const*> inputs, MappedValue& out, ContextCache& cache,
                 std::list<MappedValue>&, std::vector<MappedValue> const&,
                 std::vector<std::vector<MappedValue>> const&) const override {
        ValueArray const* elements = arrayInput(inputs);
        long long const at = indexIsConstant ? index : namedIndex(cache, indexFieldName);
        // Starts at the constant; a field replacement overrides it for this row.
        Value const* replacement = &replacementValue;
        if (!replacementIsConstant) {
            // A slot with no value, or one marked skipped, cannot supply a replacement, so the
            // rule throws.
            MappedValue const& slot = namedSlot(cache, replacementFieldName, "value");
            if (slot.value == nullptr || slot.skipped) {
                throw RuntimeMapError("`ReplaceAt': value field `" + replacementFieldName +
                                      "' could not be resolved");
            }
            replacement = slot.value;
        }
        // A missing array input gives an empty result array.
        std::uint32_t const n = elements != nullptr ? elements->count : 0;
        Value result(structural::createBlock(n, name));
        for (std::uint32_t i = 0; i < n; ++i) {
            // Each element is copied, except that at the matching index the replacement is copied
            // instead. An out-of-range index replaces nothing. For example, [a, b, c] with
            // ReplaceAt(1, "x") gives [a, x, c].
            result.get_array()->push(structural::copyOrNull(static_cast<long long>(i) == at ? replacement
                                                                                          : (*elements)[i]));
        }
        writeResult(out, new Value(std::move(result)));
    }

private:
    bool indexIsConstant = true;
    long long index = 0;
    std::string indexFieldName;
    // Chooses between replacementValue and replacementFieldName in execute.
    bool replacementIsConstant = true;
    Value replacementValue;
    std::string replacementFieldName;
};

class ReplaceAtRuleCreator : public TMMappingRuleCreator {
public:
    ReplaceAtRuleCreator() : TMMappingRuleCreator("ReplaceAt", false, true) {}
    TMMappingRule* instantiateMappingRule(boost::json::array const& parameters, TransformLookups const& tm,
                                          CdmTableContext const* table, int resultSize) const override {
        return new ReplaceAt(parameters, tm, table, resultSize);
    }
};

// The one instance, built at namespace scope during static initialisation.
ReplaceAtRuleCreator rc;

}  // namespace
