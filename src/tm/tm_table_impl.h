#pragma once
// A table description that exists only inside the transform: a lookup file's columns, a join
// result, or the output table a rule labels its results with.
#include <string>

#include "db/database.h"

class TMTableImpl : public AbstractTable {
public:
    // No fields yet.
    explicit TMTableImpl(std::string name) : AbstractTable(std::move(name)) {}
    // The base deletes every listed field; a holder that lists fields it does not own clears the
    // list first.
    ~TMTableImpl() override = default;

    // Appends the field; the table then owns it.
    void addAbstractField(AbstractField* field) { abstractFields_.push_back(field); }
    // Empties the list without deleting anything.
    void clearAbstractFields() { abstractFields_.clear(); }
};
