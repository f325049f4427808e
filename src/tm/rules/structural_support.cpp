/*
 * Implements the header's helpers: the new-mode refusal text, spotting field-reference parameters
 * by their "@type", finding a sibling CDM field's slot or block of further results by exact name,
 * copying elements, and handing an owned value to an output slot.
 */
#include "tm/rules/structural_support.h"

#include <boost/json.hpp>
#include <limits>

namespace structural {

std::string newModeOnly(std::string const& ruleName) {
    return "`" + ruleName + "' is only available in new mode (set `new mode : \"true\"' in etl.conf)";
}

// A non-object, or an object without "@type", is no reference; a "@type" that is not the string
// "TableField" compares unequal.
bool isFieldReference(boost::json::value const& parameter) {
    if (!parameter.is_object()) return false;
    auto const* type = parameter.as_object().if_contains("@type");
    return type != nullptr && *type == "TableField";
}

// A linear scan where the first slot with that name wins; slots without a field are passed over.
MappedValue const* relatedValue(std::vector<MappedValue> const& mappedCdmFields, std::string const& name) {
    for (MappedValue const& slot : mappedCdmFields)
        if (slot.field != nullptr && slot.field->getName() == name) return &slot;
    return nullptr;
}

// A block is known by the field of its first entry, so empty blocks are skipped.
std::vector<MappedValue> const* relatedBlock(std::vector<std::vector<MappedValue>> const& blocks,
                                             std::string const& name) {
    for (auto const& block : blocks)
        if (!block.empty() && block.front().field != nullptr && block.front().field->getName() == name) return &block;
    return nullptr;
}

// A skipped slot counts as having no array even when its value is one.
bool isArrayValue(MappedValue const* slot) {
    return slot != nullptr && slot->value != nullptr && !slot->skipped && slot->value->getType() == ValueType::Array;
}

Value* copyOrNull(Value const* element) {
    if (element == nullptr || element->isNull()) return new Value();
    return new Value(*element);
}

// Cleaning first releases whatever the slot owned before, and from then on the slot owns `value`.
void putResult(MappedValue& out, Value* value, AbstractField const* field) {
    TMRule::cleanMappedValue(out);
    out.value = value;
    out.owned = true;
    out.field = field;
    out.hasResult = true;
}

AbstractField const* lastOutputField(TMRule const& rule) {
    auto const outputs = rule.getOutputFields();
    return outputs.empty() ? nullptr : outputs.back();
}

// The static_assert means that once the capacity check has passed, the cast to 32 bits cannot cut
// the capacity.
ValueArray* createBlock(std::uint64_t capacity, std::string const& ruleName) {
    static_assert(kMaxArrayElements <= std::numeric_limits<std::uint32_t>::max());
    checkArrayElements(capacity, ruleName);
    return ValueArray::create(static_cast<std::uint32_t>(capacity));
}

}  // namespace structural
