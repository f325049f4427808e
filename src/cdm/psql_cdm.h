#pragma once
// The CDM schema operations of PostgreSQL, reached natively (psql_cdm_) or through ODBC
// (psql_odbc_cdm_). Both families send the same statements; they differ only in a few messages and
// in the spelling of the data-table TRUNCATE. Each returns true on success and logs its own errors.
#include <string>
#include <vector>

#include "cdm/cdm_connection.h"

class AutomationConfiguration;
class ThreadManager;

bool psql_cdm_createTables(Driver const* driver, CDMTables const& tables);
bool psql_cdm_dropTables(Driver const* driver, CDMTables const& tables);
bool psql_cdm_tablesExist(Driver const* driver, CDMTables const& tables);
// Takes the foreign keys of the data tables off and empties the tables to load, in one transaction:
// false, nothing changed and `refusal` told, when a table cannot be emptied.
bool psql_cdm_truncateTables(Driver const* driver, CDMTables const& tables, AutomationConfiguration const& config,
                             CleanRefusal* refusal = nullptr);
bool psql_cdm_truncateVocabTables(Driver const* driver, CDMTables const& tables);
// False, with the reason logged, when a table outside the CDM refers to a vocabulary table.
bool psql_cdm_vocabTablesCanBeEmptied(Driver const* driver, CDMTables const& tables);
// Drops the keys of the CDM's data tables that refer to the vocabulary tables, so that a load can
// replace their rows; the rows stay. False, logged, when a table outside the CDM refers to one.
bool psql_cdm_releaseVocabTables(Driver const* driver, CDMTables const& tables);
// A vocabulary table with rows is loaded beside them into `holding` (made like it; `beside` set),
// an empty one in place without its primary key and indexes. False, logged, on a database error.
bool psql_cdm_prepareVocabTable(Driver const* driver, CDMTables const& tables, CDM_Table const& table,
                                std::string const& holding, bool& beside);
// When `loaded`, the loaded rows become the table's, in one transaction, with its primary key and
// indexes; otherwise (or when that fails) the table keeps the rows it had. True when the table holds
// the loaded rows. The holding table goes.
bool psql_cdm_finishVocabTable(Driver const* driver, CDMTables const& tables, CDM_Table const& table,
                               std::string const& holding, bool beside, bool loaded);
// Drops each `<table><holdingSuffix>` that a stopped load left beside its table (the table keeps its
// rows: the load replaces them in one transaction) and puts back the vocabulary keys to or from the
// table that it lacks. False, logged with what was found, when one cannot be dropped or its table is
// missing.
bool psql_cdm_putBackHoldingTables(Driver const* driver, CDMTables const& tables, std::string const& holdingSuffix,
                                   ThreadManager& manager);
// The vocabulary foreign keys of `tables` added without a look at their rows (NOT VALID); those
// added, for psql_cdm_validateVocabConstraint. A key that cannot be added is a warning.
std::vector<CDM_Constraint const*> psql_cdm_addVocabConstraintsUnchecked(Driver const* driver, CDMTables const& tables,
                                                                        ThreadManager& manager);
std::vector<CDM_Constraint const*> psql_odbc_cdm_addVocabConstraintsUnchecked(Driver const* driver,
                                                                             CDMTables const& tables,
                                                                             ThreadManager& manager);
// Checks the rows of a key added unchecked, on a connection of the caller's (the keys of several
// tables at once); false, with a warning, where they do not hold: psql_cdm_dropVocabConstraint then
// drops the key, once no check runs.
bool psql_cdm_validateVocabConstraint(CdmConnection& connection, CDM_Constraint const& fk);
void psql_cdm_dropVocabConstraint(CdmConnection& connection, CDM_Constraint const& fk);
// The same on a connection of the caller's, so that several tables are finished at once.
bool psql_cdm_finishVocabTableOn(CdmConnection& connection, CDMTables const& tables, CDM_Table const& table,
                                 std::string const& holding, bool beside, bool loaded);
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
bool psql_odbc_cdm_truncateTables(Driver const* driver, CDMTables const& tables, AutomationConfiguration const& config,
                                  CleanRefusal* refusal = nullptr);
bool psql_odbc_cdm_truncateVocabTables(Driver const* driver, CDMTables const& tables);
bool psql_odbc_cdm_vocabTablesCanBeEmptied(Driver const* driver, CDMTables const& tables);
bool psql_odbc_cdm_releaseVocabTables(Driver const* driver, CDMTables const& tables);
bool psql_odbc_cdm_prepareVocabTable(Driver const* driver, CDMTables const& tables, CDM_Table const& table,
                                     std::string const& holding, bool& beside);
bool psql_odbc_cdm_finishVocabTable(Driver const* driver, CDMTables const& tables, CDM_Table const& table,
                                    std::string const& holding, bool beside, bool loaded);
bool psql_odbc_cdm_putBackHoldingTables(Driver const* driver, CDMTables const& tables,
                                        std::string const& holdingSuffix, ThreadManager& manager);
bool psql_odbc_cdm_finishVocabTableOn(CdmConnection& connection, CDMTables const& tables, CDM_Table const& table,
                                      std::string const& holding, bool beside, bool loaded);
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
