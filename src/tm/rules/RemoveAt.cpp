// RemoveAt(n) or RemoveAt(:idx): a copy of the ARRAY input without the element at the index.
#include <boost/json.hpp>

#include "tm/rules/array_element_rule.h"
#include "tm/rules/structural_support.h"
#include "util/table_field.h"

namespace {

// Array rule that drops the element at one index; the index is either a constant or read per row
// from a named field.
class RemoveAt : public ArrayElementRule {
public:
    RemoveAt(boost::json::array const& parameters, TransformLookups const&, CdmTableContext const* table,
             int resultSize)
        : ArrayElementRule("RemoveAt", ValueType::Array, table, resultSize) {
        if (parameters.size() != 1)
            throw BadInput("`RemoveAt' requires exactly one parameter: RemoveAt(2) or RemoveAt(:idx)");
        // A field reference keeps only the field name; the index is read per row through
        // namedIndex.
        if (structural::isFieldReference(parameters[0])) {
            indexFieldName = boost::json::value_to<Morvane::TableField>(parameters[0]).field;
            indexIsConstant = false;
        } else if (!readIndex(parameters[0], index)) {
            throw BadInput(
                "`RemoveAt' parameter must be an integer index or field reference (e.g. RemoveAt(2) or "
                "RemoveAt(:idx))");
        }
    }
    ~RemoveAt() override = default;

    void execute(std::span<MappedValue const*> inputs, MappedValue& out, ContextCache& cache,
                 std::list<MappedValue>&, std::vector<MappedValue> const&,
                 std::vector<std::vector<MappedValue>> const&) const override {
        ValueArray const* elements = arrayInput(inputs);
        // The constant index, or the named field's value for this row.
        long long const at = indexIsConstant ? index : namedIndex(cache, indexFieldName);
        // A missing array input gives an empty result array.
        std::uint32_t const n = elements != nullptr ? elements->count : 0;
        Value result(structural::createBlock(n, name));
        for (std::uint32_t i = 0; i < n; ++i)
            if (static_cast<long long>(i) != at) result.get_array()->push(structural::copyOrNull((*elements)[i]));
        writeResult(out, new Value(std::move(result)));
    }

private:
    // Chooses between index and indexFieldName in execute.
    bool indexIsConstant = true;
    long long index = 0;
    std::string indexFieldName;
};

class RemoveAtRuleCreator : public TMMappingRuleCreator {
public:
    RemoveAtRuleCreator() : TMMappingRuleCreator("RemoveAt", false, true) {}
    TMMappingRule* instantiateMappingRule(boost::json::array const& parameters, TransformLookups const& tm,
                                          CdmTableContext const* table, int resultSize) const override {
        return new RemoveAt(parameters, tm, table, resultSize);
    }
};

// The one instance, built at namespace scope during static initialisation.
RemoveAtRuleCreator rc;

}  // namespace
