#pragma once
// The fixed description of each supported CDM version: its tables with their columns, its indexes
// and its foreign keys. Everything is built before main and read-only afterwards, so any thread
// may read it without locks, and every reference handed out stays valid until process exit.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cdm/cdm_names.h"

// A column's SQL type. The values are fixed: the dialects index their type spellings by them.
enum CDM_TYPE : std::int32_t {
    CDM_INTEGER = 0,
    CDM_NUMERIC = 1,  // a number with a fractional part
    CDM_BIGINT = 2,
    CDM_DATE = 3,
    CDM_TIMESTAMP = 4,  // date and time of day
    CDM_TEXT = 5,       // character data without a length limit
    CDM_VARCHAR_1 = 6,
    CDM_VARCHAR_2 = 7,
    CDM_VARCHAR_3 = 8,
    CDM_VARCHAR_9 = 9,
    CDM_VARCHAR_10 = 10,
    CDM_VARCHAR_20 = 11,
    CDM_VARCHAR_25 = 12,
    CDM_VARCHAR_50 = 13,
    CDM_VARCHAR_60 = 14,
    CDM_VARCHAR_80 = 15,
    CDM_VARCHAR_100 = 16,
    CDM_VARCHAR_250 = 17,
    CDM_VARCHAR_255 = 18,
    CDM_VARCHAR_1000 = 19,
    CDM_VARCHAR_2000 = 20,
};

// One column of a table.
struct CDM_Field {
    std::string name;  // lower case, unique within its table
    bool quoted;       // written as a quoted identifier in CREATE TABLE where the dialect quotes
    CDM_TYPE type;
    bool nullable;
};

// One table. With hasPrimaryKey, the key is the first column, named after the table with "_id",
// and its constraint is "xpk_" + name.
struct CDM_Table {
    std::string name;
    bool hasPrimaryKey;
    bool isVocabulary;  // loaded from the vocabulary download, never written by the ETL
    std::vector<CDM_Field> fields;  // column order of CREATE TABLE and of a CSV header line
};

// One ascending single-column index.
struct CDM_Index {
    std::string name;  // begins with "idx_", unique within its version
    std::string table;
    std::string column;
    bool clustered;  // the table's clustering index (at most one per table)
};

// One foreign key; its constraint is named "fpk_" + table + "_" + column.
struct CDM_Constraint {
    std::string table;
    std::string column;
    std::string refTable;
    std::string refColumn;  // upper case: the referenced table's name in upper case + "_ID"
};

// Thrown by CDMTables::getTable. Deliberately not a std::exception: callers catch it by type.
class NoSuchTable {
public:
    explicit NoSuchTable(std::string table) : table(std::move(table)) {}
    const std::string& missingTable() const { return table; }

private:
    std::string table;
};

// Thrown by CDMTables::getInstance. Deliberately not a std::exception.
class NoSuchVersion {
public:
    explicit NoSuchVersion(CDM_VERSION version) : version(version) {}
    CDM_VERSION missingVersion() const { return version; }

private:
    CDM_VERSION version;
};

// The definition set of one CDM version. The lists belong to the concrete class, not to an object:
// every object of a class returns the same static lists.
class CDMTables {
public:
    virtual const std::vector<CDM_Table>& getTables() const = 0;
    virtual const std::vector<CDM_Constraint>& getConstraints() const = 0;
    virtual const std::vector<CDM_Index>& getIndices() const = 0;

    // The table of this set whose name equals `name` exactly (case-sensitive, no trimming).
    // Throws NoSuchTable carrying the name as passed.
    const CDM_Table& getTable(std::string name) const;

    // The registered set of a version: the same object for the same version. Throws NoSuchVersion
    // for a value outside 0..3.
    static const CDMTables& getInstance(CDM_VERSION version);

protected:
    CDMTables() = default;
    CDMTables(const CDMTables&) = default;
    CDMTables& operator=(const CDMTables&) = default;
    // Instances are owned through pointers to their concrete classes, never deleted through the
    // interface.
    ~CDMTables() = default;
};

class CDM54Tables final : public CDMTables {
public:
    const std::vector<CDM_Table>& getTables() const override;
    const std::vector<CDM_Constraint>& getConstraints() const override;
    const std::vector<CDM_Index>& getIndices() const override;
};

class CDM53Tables final : public CDMTables {
public:
    const std::vector<CDM_Table>& getTables() const override;
    const std::vector<CDM_Constraint>& getConstraints() const override;
    const std::vector<CDM_Index>& getIndices() const override;
};

class CDM60Tables final : public CDMTables {
public:
    const std::vector<CDM_Table>& getTables() const override;
    const std::vector<CDM_Constraint>& getConstraints() const override;
    const std::vector<CDM_Index>& getIndices() const override;
};

// The set of CDM_UNKNOWN_VERSION: three lists that are empty and stay empty.
class UnknownTables final : public CDMTables {
public:
    const std::vector<CDM_Table>& getTables() const override;
    const std::vector<CDM_Constraint>& getConstraints() const override;
    const std::vector<CDM_Index>& getIndices() const override;
};

// A part of a definition set, chosen when it is made (not before main like the sets above): the
// tables, foreign keys and indexes of `all` that the tests keep, in their order. For work that
// must touch only some tables, such as cleaning a schema that is only partly there.
class CDMTablesPart final : public CDMTables {
public:
    CDMTablesPart(const CDMTables& all, const std::function<bool(const CDM_Table&)>& keepTable,
                  const std::function<bool(const CDM_Constraint&)>& keepConstraint,
                  const std::function<bool(const CDM_Index&)>& keepIndex);
    const std::vector<CDM_Table>& getTables() const override { return tables; }
    const std::vector<CDM_Constraint>& getConstraints() const override { return constraints; }
    const std::vector<CDM_Index>& getIndices() const override { return indices; }

private:
    std::vector<CDM_Table> tables;
    std::vector<CDM_Constraint> constraints;
    std::vector<CDM_Index> indices;
};
