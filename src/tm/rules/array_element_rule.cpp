/*
 * Provides the shared checks and steps of the ARRAY rules. The constructor refuses the rule
 * outside new mode and, on request, multi-sized results. mapType accepts only an ARRAY input. On
 * each row, arrayInput takes the first input's elements and writeResult hands over the result. An
 * index can come from a JSON literal through readIndex, or from a named slot of the chain's
 * current row through namedSlot and namedIndex.
 */
#include "tm/rules/array_element_rule.h"

#include <boost/json.hpp>
#include <limits>

#include "parser/transformer.h"
#include "tm/cdm_table_context.h"
#include "tm/rules/structural_support.h"

ArrayElementRule::ArrayElementRule(std::string name_, ValueType outputType_, CdmTableContext const* table,
                                   int resultSize, bool checkSize)
    : name(std::move(name_)), outputType(outputType_) {
    // A null table counts as not being in new mode. This check runs before the size check, so a
    // call that breaks both rules gets the new-mode message.
    if (table == nullptr || !table->isNewMode()) throw BadInput(structural::newModeOnly(name));
    // Only sizes above 1 are refused; a size of 0 or a negative size such as -1 passes.
    if (checkSize && resultSize > 1) throw BadInput("`" + name + "' does not support multi-sized results");
}

// The position argument is ignored, and the result type was fixed when the rule was built.
ValueType ArrayElementRule::mapType(AbstractField const* field, int) const {
    if (!hasFieldType(field, ValueType::Array)) throw BadInput("`" + name + "' input must be ARRAY-typed");
    return outputType;
}

ValueArray const* ArrayElementRule::arrayInput(std::span<MappedValue const*> inputs) const {
    // Only inputs[0] is read, and any further inputs are ignored. An empty input list fails before
    // any element is indexed.
    if (inputs.empty() || !structural::isArrayValue(inputs[0]))
        throw RuntimeMapError("`" + name + "': input must be ARRAY-typed");
    return inputs[0]->value->get_array();
}

void ArrayElementRule::writeResult(MappedValue& out, Value* value) const {
    auto const outputs = getOutputFields();
    // The old contents are released before the new value is installed, and the output then owns
    // it. When there are no output fields, out.field keeps whatever cleanMappedValue left in it.
    cleanMappedValue(out);
    out.value = value;
    out.owned = true;
    if (!outputs.empty()) out.field = outputs.front();
}

MappedValue const& ArrayElementRule::namedSlot(ContextCache const& cache, std::string const& fieldName,
                                               char const* what) const {
    // Without the executor's current slots there is no row to search, so the row fails rather than
    // reading a null pointer.
    if (cache.currentSlots == nullptr)
        throw RuntimeMapError("`" + name + "': slot-model executor must set contextCache.currentSlots");
    // The slot the chain's plan gave the name, else the first of the row that bears it.
    MappedValue const* given = ValueMapper::givenSlot(cache, fieldName);
    // A slot from the plan is used only when it holds a field or a value. An empty one falls
    // through.
    if (given != nullptr && (given->field != nullptr || given->value != nullptr)) return *given;
    for (MappedValue const& slot : *cache.currentSlots)
        if (given == nullptr && slot.field != nullptr && slot.field->getName() == fieldName) return slot;
    // The rules were built with the name among the chain's: on this row it holds nothing.
    std::string const named = etl_parser::Transformer::isTemporaryName(fieldName) ? "" : " `:" + fieldName + "'";
    throw RuntimeMapError("`" + name + "': the " + what + " parameter" + named +
                          " holds no value at this point in the chain, so the rule cannot read it");
}

long long ArrayElementRule::namedIndex(ContextCache const& cache, std::string const& fieldName) const {
    MappedValue const& slot = namedSlot(cache, fieldName, "index");
    // A skipped slot, a missing value or a value that is not an INTEGER all fail the row.
    if (slot.value == nullptr || slot.skipped || slot.value->getType() != ValueType::Integer)
        throw RuntimeMapError("`" + name + "': index field `" + fieldName + "' must be an integer");
    return slot.value->as_int();
}

bool ArrayElementRule::readIndex(boost::json::value const& parameter, long long& index) {
    if (parameter.is_int64()) {
        index = parameter.as_int64();
        return true;
    }
    if (parameter.is_uint64()) {
        std::uint64_t const value = parameter.as_uint64();
        // An unsigned value above LLONG_MAX is clamped rather than wrapped. For example, 2^63
        // becomes 9223372036854775807, which is beyond any array's size. Any other JSON kind
        // returns false and leaves index untouched.
        index = value > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())
                    ? std::numeric_limits<long long>::max()
                    : static_cast<long long>(value);
        return true;
    }
    return false;
}

bool ArrayElementRule::isScalarConstant(boost::json::value const& parameter) {
    ValueType const type = getValueType(parameter);
    // Every ValueType other than these three counts as a scalar constant.
    return type != ValueType::TableField && type != ValueType::Unknown && type != ValueType::Array;
}
