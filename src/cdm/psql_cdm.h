#pragma once
// The CDM schema operations of PostgreSQL, reached natively (psql_cdm_) or through ODBC
// (psql_odbc_cdm_). Both families send the same statements; they differ only in a few messages and
// in the spelling of the data-table TRUNCATE. Each returns true on success and logs its own errors.
#include "cdm/cdm_connection.h"

class AutomationConfiguration;
class ThreadManager;

bool psql_cdm_createTables(Driver const* driver, CDMTables const& tables);
bool psql_cdm_dropTables(Driver const* driver, CDMTables const& tables);
bool psql_cdm_tablesExist(Driver const* driver, CDMTables const& tables);
bool psql_cdm_truncateTables(Driver const* driver, CDMTables const& tables, AutomationConfiguration const& config);
bool psql_cdm_truncateVocabTables(Driver const* driver, CDMTables const& tables);
// False, with the reason logged, when a table outside the CDM refers to a vocabulary table.
bool psql_cdm_vocabTablesCanBeEmptied(Driver const* driver, CDMTables const& tables);
bool psql_cdm_removeConstraints(Driver const* driver, CDMTables const& tables, bool skipVocabulary);
bool psql_cdm_addConstraints(Driver const* driver, CDMTables const& tables, bool skipVocabulary);
bool psql_cdm_removeVocabConstraints(Driver const* driver, CDMTables const& tables, ThreadManager& manager);
bool psql_cdm_addVocabConstraints(Driver const* driver, CDMTables const& tables, ThreadManager& manager);
bool psql_cdm_removeVocabIndexes(Driver const* driver, CDMTables const& tables, ThreadManager& manager);
bool psql_cdm_addVocabIndexes(Driver const* driver, CDMTables const& tables, ThreadManager& manager);
bool psql_cdm_ensureColumnWidths(Driver const* driver, CDMWidthMap const& widths);

bool psql_odbc_cdm_createTables(Driver const* driver, CDMTables const& tables);
bool psql_odbc_cdm_dropTables(Driver const* driver, CDMTables const& tables);
bool psql_odbc_cdm_tablesExist(Driver const* driver, CDMTables const& tables);
bool psql_odbc_cdm_truncateTables(Driver const* driver, CDMTables const& tables,
                                  AutomationConfiguration const& config);
bool psql_odbc_cdm_truncateVocabTables(Driver const* driver, CDMTables const& tables);
bool psql_odbc_cdm_vocabTablesCanBeEmptied(Driver const* driver, CDMTables const& tables);
bool psql_odbc_cdm_removeConstraints(Driver const* driver, CDMTables const& tables, bool skipVocabulary);
bool psql_odbc_cdm_addConstraints(Driver const* driver, CDMTables const& tables, bool skipVocabulary);
bool psql_odbc_cdm_removeVocabConstraints(Driver const* driver, CDMTables const& tables, ThreadManager& manager);
bool psql_odbc_cdm_addVocabConstraints(Driver const* driver, CDMTables const& tables, ThreadManager& manager);
bool psql_odbc_cdm_removeVocabIndexes(Driver const* driver, CDMTables const& tables, ThreadManager& manager);
bool psql_odbc_cdm_addVocabIndexes(Driver const* driver, CDMTables const& tables, ThreadManager& manager);
bool psql_odbc_cdm_ensureColumnWidths(Driver const* driver, CDMWidthMap const& widths);

// The column type of a CDM type in CREATE TABLE and ADD COLUMN; empty for a value outside the types.
std::string psql_cdm_typeName(CDM_TYPE type);
std::string psql_odbc_cdm_typeName(CDM_TYPE type);
