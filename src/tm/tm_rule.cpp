/*
 * Gives every rule its shared behaviour: a base execute that rejects rules without a slot-model
 * body, ownership of the conditional rule, and static helpers. Some helpers map types while a
 * mapping is analysed (JSON kinds and @type tags, soci column types, type words) or pick a rule's
 * output field. Others act on a row's slots, finding one by field name or collapsing them to one
 * while each owned value is freed once. The rest format field names for error messages.
 */
#include "tm/tm_rule.h"

#include <boost/json.hpp>

#include "db/name_compare.h"
#include "parser/transformer.h"
#include "util/table_field.h"

// The destructor is declared pure virtual yet still needs this body, because each derived
// destructor calls it.
TMRule::~TMRule() { delete conditionalRule; }

void TMRule::execute(std::span<MappedValue const*>, MappedValue&, ContextCache&, std::list<MappedValue>&,
                     std::vector<MappedValue> const&, std::vector<std::vector<MappedValue>> const&) const {
    // Rules evaluated through the slot model override execute; reaching this base version is a
    // runtime mapping error.
    throw RuntimeMapError("TMRule::execute() called on a rule that has no slot-model implementation");
}

std::string const& TMRule::getJumpMarkTarget() const {
    static std::string const none;
    return none;
}

void TMRule::setConditionalRule(TMRule* rule) { conditionalRule = rule; }

void TMRule::passNullOn(std::span<MappedValue const*> inputs, MappedValue& out) const {
    if (!inputs.empty() && inputs[0] == &out) return;
    cleanMappedValue(out);
    // The cleared slot takes the rule's first output field, if any, so the NULL carries this
    // rule's field rather than the one the slot held before.
    if (!outputFields.empty()) out.field = &outputFields.front();
    out.value = nullptr;
    out.owned = false;
}

void TMRule::replaceInputType(std::vector<AbstractField const*>& fields, std::string const& name, ValueType type) {
    if (fields.empty()) {
        outputFields.emplace_back(name, type, nullptr);
    } else {
        outputFields.emplace_back(fields.front());
        outputFields.back().overrideType(type);
    }
    // The list is repointed at the new deque element; e.g. fields {age} with type Integer become a
    // one-entry list holding the new Integer copy of age.
    fields.assign(1, &outputFields.back());
}

void TMRule::cleanMappedValue(MappedValue& slot) {
    if (slot.owned && slot.value != nullptr) {
        delete slot.value;
        slot.value = nullptr;
        slot.owned = false;
    }
}

ValueType TMRule::getKindType(boost::json::kind kind) {
    switch (kind) {
        case boost::json::kind::null: return ValueType::Null;
        case boost::json::kind::bool_: return ValueType::Boolean;
        case boost::json::kind::int64:
        case boost::json::kind::uint64: return ValueType::Integer;
        case boost::json::kind::double_: return ValueType::Float;
        case boost::json::kind::string: return ValueType::String;
        case boost::json::kind::array: return ValueType::Unknown;
        // Objects map to Date here; getValueType refines an object by its @type tag.
        case boost::json::kind::object: return ValueType::Date;
    }
    return ValueType::Unknown;
}

ValueType TMRule::getValueType(boost::json::value const& param) {
    ValueType type = getKindType(param.kind());
    if (param.is_object()) {
        auto const& tag = param.as_object().at("@type");
        // An unrecognised @type gives Unknown rather than the Date that getKindType reports for
        // objects.
        if (tag == "Date") return ValueType::Date;
        if (tag == "TableField") return ValueType::TableField;
        if (tag == "Regex") return RegexValueType;
        return ValueType::Unknown;
    }
    return type;
}

bool TMRule::hasValueType(boost::json::value const& param, ValueType type) {
    // Cases go by the numbers getKindType and getValueType yield: 0 string, 1 integer, 2 float, 4
    // boolean, 7 null; 3, 5 and 6 (date, table field, regex) all arrive as JSON objects, so any
    // object passes them without its @type being checked.
    switch (static_cast<int>(type)) {
        case 0: return param.is_string();
        case 1: return param.is_int64() || param.is_uint64();
        case 2: return param.is_double();
        case 3:
        case 5:
        case 6: return param.is_object();
        case 4: return param.is_bool();
        case 7: return param.is_null();
        default: return false;
    }
}

std::string TMRule::valueTypeAsString(ValueType type) { return valueTypeWord(type); }

ValueType TMRule::stringAsValueType(std::string const& text) {
    using Morvane::equalsIgnoringAsciiCase;
    // Only ASCII case is ignored, so "INTEGER" and "Integer" both give Integer; any other word, an
    // empty one included, gives Unknown.
    if (equalsIgnoringAsciiCase(text, "string")) return ValueType::String;
    if (equalsIgnoringAsciiCase(text, "integer")) return ValueType::Integer;
    if (equalsIgnoringAsciiCase(text, "float")) return ValueType::Float;
    if (equalsIgnoringAsciiCase(text, "date")) return ValueType::Date;
    if (equalsIgnoringAsciiCase(text, "boolean")) return ValueType::Boolean;
    return ValueType::Unknown;
}

ValueType TMRule::getDBType(soci::data_type type) {
    switch (type) {
        case soci::dt_string: return ValueType::String;
        case soci::dt_integer:
        case soci::dt_long_long:
        case soci::dt_unsigned_long_long: return ValueType::Integer;
        case soci::dt_double: return ValueType::Float;
        case soci::dt_date: return ValueType::Date;
        default: return ValueType::Unknown;  // blob, XML
    }
}

ValueMapper TMRule::getValueMapper(std::vector<AbstractField const*> const& fields, boost::json::value const& param,
                                   std::string ruleName, bool lookupFlag) {
    return ValueMapper(fields, param, ruleName, lookupFlag);
}

ValueType TMRule::getDerivedType(std::vector<AbstractField const*> const& fields, boost::json::value const& param) {
    ValueType type = getValueType(param);
    // Only a field reference needs resolving; every other parameter's type is the one getValueType
    // reads from the JSON.
    if (type != ValueType::TableField) return type;
    auto reference = boost::json::value_to<Morvane::TableField>(param);
    // The reference is resolved against the rule's current field list; a reference to a field not
    // in that list yields null, and the BadInput below lists what is there.
    AbstractField const* field = reference.getField(fields, false, false);
    if (field == nullptr) {
        throw BadInput("The referenced field: `" + reference.toString() +
                       "' isn't mapped to the CDM field where it is used. The available fields are: " +
                       fieldListText(fields));
    }
    return field->getType();
}

MappedValue TMRule::getMappedValueFromMapper(std::vector<MappedValue> const& row, ValueMapper const& mapper, bool copy,
                                             std::string ruleName, AbstractField const* field, bool hasResult,
                                             bool exactMatch) {
    Value* value = nullptr;
    // mapValue stores the value through the pointer and returns whether the caller now owns it;
    // that flag becomes the slot's ownership, so cleanMappedValue later frees only what mapValue
    // handed over.
    bool owned = mapper.mapValue(&value, row, copy, ruleName, exactMatch);
    return MappedValue(field, owned, value, hasResult);
}

MappedValue TMRule::getMappedValueFromMapper(ContextCache const& cache, ValueMapper const& mapper, bool copy,
                                             std::string ruleName, AbstractField const* field, bool hasResult,
                                             bool exactMatch) {
    Value* value = nullptr;
    bool owned = mapper.mapValue(&value, cache, copy, ruleName, exactMatch);
    return MappedValue(field, owned, value, hasResult);
}

void TMRule::selectOutputField(std::vector<AbstractField const*>& fields, AbstractField const* field) {
    for (AbstractField const* candidate : fields) {
        // The match is by pointer identity: a different field object with the same name does not
        // count.
        if (candidate == field) {
            fields.assign(1, field);
            return;
        }
    }
    throw BadInput("The referenced field: `" + (field != nullptr ? field->getName() : std::string()) +
                   "' isn't mapped to the CDM field where it is used. The available fields are: " +
                   fieldListText(fields));
}

namespace {
// [[noreturn]] lets the const lookup end without a return after its loop.
[[noreturn]] void throwNoSlot(std::vector<MappedValue> const& slots, AbstractField const* field) {
    throw RuntimeMapError("The field: `" + (field != nullptr ? field->getName() : std::string()) +
                          "' didn't exist in the input record. The available fields are: " +
                          TMRule::slotFieldListText(slots));
}

bool sameName(MappedValue const& slot, AbstractField const* field) {
    // A slot or field that is null never matches, and names compare exactly, case included.
    return slot.field != nullptr && field != nullptr && slot.field->getName() == field->getName();
}
}  // namespace

int TMRule::getMappedValueIdForField(std::vector<MappedValue>& slots, AbstractField const* field, bool keepOnly) {
    if (!keepOnly) return getMappedValueIdForField(std::as_const(slots), field);
    int found = -1;
    // The loop runs to the end, so the last matching slot wins: slots [a, b, a] looking for a keep
    // only the third slot and return 0.
    for (std::size_t i = 0; i < slots.size(); ++i)
        if (sameName(slots[i], field)) found = static_cast<int>(i);
    if (found < 0) throwNoSlot(slots, field);
    MappedValue kept = slots[static_cast<std::size_t>(found)];
    replaceMappedValue(slots, kept);
    return 0;
}

int TMRule::getMappedValueIdForField(std::vector<MappedValue> const& slots, AbstractField const* field) {
    for (std::size_t i = 0; i < slots.size(); ++i)
        if (sameName(slots[i], field)) return static_cast<int>(i);
    throwNoSlot(slots, field);
}

void TMRule::replaceMappedValue(std::vector<MappedValue>& slots, MappedValue slot) {
    for (MappedValue& other : slots) {
        // Two slots may share one owned value; free each value once and never the kept one.
        if (other.owned && other.value != nullptr && other.value != slot.value) {
            Value* doomed = other.value;
            // Every alias of the doomed value is cleared before the delete, so a later slot
            // sharing it is neither freed again nor left pointing at freed memory.
            for (MappedValue& alias : slots)
                if (alias.value == doomed) alias.owned = false, alias.value = nullptr;
            delete doomed;
        }
    }
    slots.assign(1, slot);
}

std::string TMRule::fieldListText(std::vector<AbstractField const*> const& fields) {
    std::string text;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) text += ", ";
        // E.g. three fields with the middle one null give the first's toString text, ", (unset), "
        // and the third's text; an empty list gives an empty string.
        text += fields[i] != nullptr ? fields[i]->toString() : "(unset)";
    }
    return text;
}

std::string TMRule::slotFieldListText(std::vector<MappedValue> const& slots) {
    std::string text;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (i > 0) text += ", ";
        text += slots[i].field != nullptr ? slots[i].field->toString() : "(unset)";
    }
    return text;
}

bool TMRule::namedByText(AbstractField const* field) {
    // Anonymous fields and those with a temporary name from the transformer count as computed, not
    // named.
    return field != nullptr && !field->isAnonymous() && !etl_parser::Transformer::isTemporaryName(field->getName());
}

std::string TMRule::spokenName(AbstractField const* field) {
    // E.g. a field named age gives `:age'; an expression's temporary gives the fixed phrase.
    return namedByText(field) ? "`:" + field->getName() + "'" : std::string("the value of an expression");
}

std::string TMRule::listedName(AbstractField const* field) {
    return namedByText(field) ? field->getName() : std::string("the value of an expression");
}
