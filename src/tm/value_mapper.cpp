#include "tm/value_mapper.h"

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <sstream>

#include "db/database.h"
#include "db/row.h"
#include "tm/rule_errors.h"
#include "tm/tm_rule.h"
#include "util/table_field.h"

ValueMapper::ValueMapper(std::vector<AbstractField const*> fields, boost::json::value const& param,
                         std::string const& ruleName, bool lookupFlag)
    : constant_(Value::convertToValue(param)), lookupFlag_(lookupFlag) {
    type_ = static_cast<int>(TMRule::getValueType(param));
    if (type_ == static_cast<int>(ValueType::TableField)) {
        auto reference = boost::json::value_to<Morvane::TableField>(param);
        field_ = reference.getField(fields, lookupFlag_, true);
        if (field_ == nullptr) {
            throw BadInput(ruleName + ": The referenced field `" + reference.toString() +
                           "' of unknown type isn't mapped to the CDM field where it is used. The available fields are: " +
                           TMRule::fieldListText(fields));
        }
        derivedType_ = static_cast<int>(field_->getType());
    } else {
        derivedType_ = type_;
    }
}

std::string ValueMapper::getName() const {
    if (field_ != nullptr) return field_->getName();
    std::ostringstream text;
    text << constant_;
    return text.str();
}

bool ValueMapper::mapValue(Value** out, std::vector<MappedValue> const& row, bool copy, std::string const& ruleName,
                           bool exactMatch) const {
    if (field_ == nullptr) {
        if (!copy) {
            *out = const_cast<Value*>(&constant_);
            return false;
        }
        *out = new Value(constant_);
        return true;
    }
    for (MappedValue const& slot : row) {
        if (slot.field == nullptr) continue;
        bool matches = exactMatch ? *slot.field == *field_ : slot.field->compareNameAndTable(*field_);
        if (!matches) continue;
        return read(out, slot, copy);
    }
    throwHoldsNothing(ruleName);
}

bool ValueMapper::mapValue(Value** out, ContextCache const& cache, bool copy, std::string const& ruleName,
                           bool exactMatch) const {
    if (cache.currentSlots == nullptr)
        throw RuntimeMapError(ruleName + ": slot-model executor must set contextCache.currentSlots");
    // A rule step of a plan reads a name only where the plan says: a name it gives no slot holds
    // nothing there, whatever another slot of the row bearing the name holds.
    if (field_ != nullptr && cache.givenSlots != nullptr) {
        MappedValue const* given = givenSlot(cache, field_->getName());
        if (given == nullptr || (given->field == nullptr && given->value == nullptr)) throwHoldsNothing(ruleName);
        return read(out, *given, copy);
    }
    return mapValue(out, *cache.currentSlots, copy, ruleName, exactMatch);
}

int givenSlotOf(GivenSlots const& given, std::string const& name) {
    auto const sameName = [&name](std::string const& other) {
        return std::equal(name.begin(), name.end(), other.begin(), other.end(), [](char x, char y) {
            return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
        });
    };
    for (auto const& [named, slot] : given)
        if (sameName(named)) return slot;
    return -1;
}

MappedValue const* ValueMapper::givenSlot(ContextCache const& cache, std::string const& name) {
    if (cache.givenSlots == nullptr || cache.currentSlots == nullptr) return nullptr;
    int const slot = givenSlotOf(*cache.givenSlots, name);
    if (slot < 0 || static_cast<std::size_t>(slot) >= cache.currentSlots->size()) return nullptr;
    return &(*cache.currentSlots)[static_cast<std::size_t>(slot)];
}

bool ValueMapper::read(Value** out, MappedValue const& slot, bool copy) {
    Value const* source = slot.value != nullptr ? slot.value : &Row::nullValue;
    if (!copy) {
        *out = const_cast<Value*>(source);
        return false;
    }
    // The copy constructor copies arrays and tuples element by element.
    *out = new Value(*source);
    return true;
}

void ValueMapper::throwHoldsNothing(std::string const& ruleName) const {
    // The rules were built with the field among the chain's: on this row it holds nothing (only a
    // branch that did not run, or statements a jump passed by, name it). Said in the text's own
    // words; the row's other slots include values no statement named.
    throw RuntimeMapError(ruleName + ": " +
                          (TMRule::namedByText(field_) ? "the parameter " + TMRule::spokenName(field_)
                                                       : std::string("a parameter")) +
                          " holds no value at this point in the chain, so the rule cannot read it");
}
