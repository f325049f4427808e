#pragma once
// Fields of the rule core's own making (a rule's output, a variable, a loop element), and the
// record of one field-to-field map.
#include <string>

#include "db/database.h"

class TMFieldImpl : public AbstractField {
public:
    // Unknown type, no table.
    TMFieldImpl() = default;
    TMFieldImpl(std::string name, ValueType type, AbstractTable* table) : AbstractField(std::move(name), type, table) {}
    // Copies the name, type and table; the other flags keep their defaults.
    explicit TMFieldImpl(const AbstractField* field)
        : AbstractField(field->getName(), field->getType(), field->getAbstractTable()) {}
    ~TMFieldImpl() override = default;

    void overrideType(ValueType type) { type_ = type; }
    // The renamed field belongs to no table.
    void overrideName(std::string name) {
        name_ = std::move(name);
        table_ = nullptr;
    }
    void setAnonymous(bool anonymous) { anonymous_ = anonymous; }
    // A name of the table's logic, not a stored column: writers leave it out.
    void markVirtual() { virtual_ = true; }
};

struct TMFieldMapImpl {
    TMFieldMapImpl(Field* sourceField, Field* cdmField, std::string logic)
        : sourceField(sourceField), cdmField(cdmField), logic(std::move(logic)) {}

    Field* sourceField;
    Field* cdmField;
    std::string logic;
};
