#pragma once
// Small concrete tables and fields of the mapping-document interfaces, for tests of rows, keys,
// indices and references.
#include "db/database.h"

#include <memory>
#include <string>
#include <vector>

namespace morvane_test {

class TestTable : public AbstractTable {
public:
    explicit TestTable(std::string name) : AbstractTable(std::move(name)) {}
    ~TestTable() override = default;
};

class TestField : public AbstractField {
public:
    TestField(std::string name, ValueType type, AbstractTable* table = nullptr, short scope = -1)
        : AbstractField(std::move(name), type, table) {
        setScope(scope);
    }
    ~TestField() override = default;
};

// Owns the tables and fields a test makes; fields are not registered with their tables, so the
// tables do not delete them.
class TestModel {
public:
    TestTable* table(std::string name) {
        tables.push_back(std::make_unique<TestTable>(std::move(name)));
        return tables.back().get();
    }
    TestField* field(std::string name, ValueType type, AbstractTable* owner = nullptr, short scope = -1) {
        fields.push_back(std::make_unique<TestField>(std::move(name), type, owner, scope));
        return fields.back().get();
    }

private:
    std::vector<std::unique_ptr<TestTable>> tables;
    std::vector<std::unique_ptr<TestField>> fields;
};

}  // namespace morvane_test
