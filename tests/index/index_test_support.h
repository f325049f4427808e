/*
 * Gives the index tests concrete AbstractField and AbstractTable types, so they can build table
 * descriptions field by field and look fields up by name.
 */
#pragma once
// Small table descriptions for the index persistence tests.
#include <string>
#include <vector>

#include "db/database.h"

namespace index_test {

class Field : public AbstractField {
public:
    Field(std::string name, ValueType type, AbstractTable* table) : AbstractField(std::move(name), type, table) {}
};

class Table : public AbstractTable {
public:
    explicit Table(std::string name) : AbstractTable(std::move(name)) {}
    // The table owns the field.
    Field* addField(std::string name, ValueType type = ValueType::Integer) {
        auto* f = new Field(std::move(name), type, this);
        abstractFields_.push_back(f);
        return f;
    }
    // Searches linearly for an exact-case name and returns nullptr when the name is absent.
    AbstractField const* field(std::string const& name) const {
        for (AbstractField const* f : abstractFields_)
            if (f->getName() == name) return f;
        return nullptr;
    }
};

}  // namespace index_test
