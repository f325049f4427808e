#pragma once
// Compile-time rows from which each version's definition lists are built at start-up. The rows
// are constant data; only the finished lists hold strings.
#include <span>
#include <vector>

#include "cdm/cdm_tables.h"

struct CDM_FieldData {
    const char* name;
    bool quoted;
    CDM_TYPE type;
    bool nullable;
};

struct CDM_TableData {
    const char* name;
    bool hasPrimaryKey;
    bool isVocabulary;
    std::span<const CDM_FieldData> fields;
};

struct CDM_IndexData {
    const char* name;
    const char* table;
    const char* column;
    bool clustered;
};

struct CDM_ConstraintData {
    const char* table;
    const char* column;
    const char* refTable;
    const char* refColumn;
};

std::vector<CDM_Table> buildTables(std::span<const CDM_TableData> rows);
std::vector<CDM_Index> buildIndices(std::span<const CDM_IndexData> rows);
std::vector<CDM_Constraint> buildConstraints(std::span<const CDM_ConstraintData> rows);
