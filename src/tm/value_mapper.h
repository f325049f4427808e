#pragma once
// One rule parameter resolved when the rule is built: a field of the row or a constant.
#include <boost/json/value.hpp>
#include <string>
#include <vector>

#include "db/value.h"
#include "tm/mapped_value.h"

class AbstractField;

class ValueMapper {
public:
    // No field, null constant, type and derived type unknown (9).
    ValueMapper() = default;
    // Binds a field reference to one of `fields`, or converts a constant. A reference that binds
    // to nothing throws BadInput, prefixed with the rule name. `lookupFlag` is the scoped flag of
    // the field lookup.
    ValueMapper(std::vector<AbstractField const*> fields, boost::json::value const& param, std::string const& ruleName,
                bool lookupFlag);

    bool refersField() const { return field_ != nullptr; }
    int getType() const { return type_; }
    int getDerivedType() const { return derivedType_; }
    AbstractField const* getField() const { return field_; }
    Value const& getConstant() const { return constant_; }
    // The bound field's name, or the constant in its text form (strings in double quotes).
    std::string getName() const;

    // The parameter's value in the row. Without `copy` `*out` is borrowed (the constant, the slot's
    // value or the shared null value) and the result is false; with `copy` it is a new value the
    // caller owns and the result is true. A field the row has no slot for throws RuntimeMapError.
    // `exactMatch` matches slots with AbstractField::operator==, otherwise by name and table.
    bool mapValue(Value** out, std::vector<MappedValue> const& row, bool copy, std::string const& ruleName,
                  bool exactMatch) const;
    // The same for the rule a chain's plan runs (cache.currentSlots): a field is read from the slot
    // the plan gave its name, where it gave one, and not from another of the row of the same name.
    bool mapValue(Value** out, ContextCache const& cache, bool copy, std::string const& ruleName,
                  bool exactMatch) const;
    // The slot the plan gave the rule being run for the name (it may hold nothing on the row); null
    // where it gave none.
    static MappedValue const* givenSlot(ContextCache const& cache, std::string const& name);

private:
    static bool read(Value** out, MappedValue const& slot, bool copy);
    [[noreturn]] void throwHoldsNothing(std::string const& ruleName) const;

    AbstractField const* field_ = nullptr;
    Value constant_;
    int type_ = 9;
    int derivedType_ = 9;
    bool lookupFlag_ = false;
};
