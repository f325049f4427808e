#pragma once
// The CDM schema operations of MariaDB. Column names are bare (backticks only in CREATE TABLE, for
// the names marked quoted), foreign-key checks are switched off around truncation, and the
// catalogue is asked about DATABASE(). Each returns true on success and logs its own errors.
#include <string>

#include "cdm/cdm_connection.h"

class AutomationConfiguration;
class ThreadManager;

bool mariadb_cdm_createTables(Driver const* driver, CDMTables const& tables);
bool mariadb_cdm_dropTables(Driver const* driver, CDMTables const& tables);
// A database error is not caught: it reaches the caller.
bool mariadb_cdm_tablesExist(Driver const* driver, CDMTables const& tables);
// Empties the data tables to load with the key checks off, every one locked first: false, with
// `refusal` told and the log naming the tables emptied and those not, when one cannot be emptied.
bool mariadb_cdm_truncateTables(Driver const* driver, CDMTables const& tables, AutomationConfiguration const& config,
                                CleanRefusal* refusal = nullptr);
bool mariadb_cdm_truncateVocabTables(Driver const* driver, CDMTables const& tables);
bool mariadb_cdm_removeConstraints(Driver const* driver, CDMTables const& tables, bool skipVocabulary);
bool mariadb_cdm_addConstraints(Driver const* driver, CDMTables const& tables, bool skipVocabulary);
bool mariadb_cdm_removeVocabConstraints(Driver const* driver, CDMTables const& tables, ThreadManager& manager);
bool mariadb_cdm_addVocabConstraints(Driver const* driver, CDMTables const& tables, ThreadManager& manager);
bool mariadb_cdm_removeVocabIndexes(Driver const* driver, CDMTables const& tables, ThreadManager& manager);
bool mariadb_cdm_addVocabIndexes(Driver const* driver, CDMTables const& tables, ThreadManager& manager);
bool mariadb_cdm_ensureColumnWidths(Driver const* driver, CDMWidthMap const& widths);

// A vocabulary load that replaces a table's rows only once it is whole: nothing to release (keys
// refer to the table by name); a table with rows is loaded beside them into `holding` (made like
// it; `beside` set), an empty one in place, either without its vocabulary indexes; when `loaded`,
// the holding table takes the table's place (true), otherwise the table keeps its rows (false).
bool mariadb_cdm_releaseVocabTables(Driver const* driver, CDMTables const& tables);
bool mariadb_cdm_prepareVocabTable(Driver const* driver, CDMTables const& tables, CDM_Table const& table,
                                   std::string const& holding, bool& beside);
bool mariadb_cdm_finishVocabTable(Driver const* driver, CDMTables const& tables, CDM_Table const& table,
                                  std::string const& holding, bool beside, bool loaded);
// Puts back each `<table><holdingSuffix>` that a stopped load left: a missing table gets its name
// back (with the vocabulary indexes and keys to or from it that it lacks), any other holding table
// is dropped. False, logged with what was found, when one cannot be put back.
bool mariadb_cdm_putBackHoldingTables(Driver const* driver, CDMTables const& tables, std::string const& holdingSuffix,
                                      ThreadManager& manager);
// Each vocabulary table of `keys` gets, in one statement, the indexes of `keys` it lacks and the
// foreign keys of `keys` whose rows hold; the others are warnings.
bool mariadb_cdm_addVocabKeys(Driver const* driver, CDMTables const& keys, ThreadManager& manager);

std::string mariadb_cdm_varchar(int n);
