#pragma once
// Small pieces the structural rules share: the new-mode refusal text, field-reference parameters,
// ARRAY inputs and element copies, and writing an owned result into the output slot.
#include <boost/json/value.hpp>
#include <string>
#include <vector>

#include "tm/tm_rule.h"

namespace structural {

// "`Name' is only available in new mode (set `new mode : "true"' in etl.conf)"
std::string newModeOnly(std::string const& ruleName);

// A JSON object whose "@type" is "TableField".
bool isFieldReference(boost::json::value const& parameter);

// The slot holds a value, is not marked as an error, and the value is an ARRAY.
bool isArrayValue(MappedValue const* slot);

// A new copy of the element; an absent or NULL element becomes a new NULL.
Value* copyOrNull(Value const* element);

// Releases the output's value, then hands it `value` (owned), labels it and marks the result.
void putResult(MappedValue& out, Value* value, AbstractField const* field);

// The rule's last output field, or null.
AbstractField const* lastOutputField(TMRule const& rule);

// The row's mapped value of the CDM field of that name (exactly), or null. Rules that read other
// fields of their CDM table select by name: a chain may hold several such rules.
MappedValue const* relatedValue(std::vector<MappedValue> const& mappedCdmFields, std::string const& name);
// The further results of the CDM field of that name in the row, or null when it has none.
std::vector<MappedValue> const* relatedBlock(std::vector<std::vector<MappedValue>> const& blocks,
                                             std::string const& name);

// A new ARRAY (or TUPLE) block of `capacity`; a capacity beyond kMaxArrayElements fails the row
// (RuntimeMapError) before anything is allocated.
ValueArray* createBlock(std::uint64_t capacity, std::string const& ruleName);

}  // namespace structural
