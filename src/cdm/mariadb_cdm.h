#pragma once
// The CDM schema operations of MariaDB. Column names are bare (backticks only in CREATE TABLE, for
// the names marked quoted), foreign-key checks are switched off around truncation, and the
// catalogue is asked about DATABASE(). Each returns true on success and logs its own errors.
#include "cdm/cdm_connection.h"

class AutomationConfiguration;
class ThreadManager;

bool mariadb_cdm_createTables(Driver const* driver, CDMTables const& tables);
bool mariadb_cdm_dropTables(Driver const* driver, CDMTables const& tables);
// A database error is not caught: it reaches the caller.
bool mariadb_cdm_tablesExist(Driver const* driver, CDMTables const& tables);
bool mariadb_cdm_truncateTables(Driver const* driver, CDMTables const& tables, AutomationConfiguration const& config);
bool mariadb_cdm_truncateVocabTables(Driver const* driver, CDMTables const& tables);
bool mariadb_cdm_removeConstraints(Driver const* driver, CDMTables const& tables, bool skipVocabulary);
bool mariadb_cdm_addConstraints(Driver const* driver, CDMTables const& tables, bool skipVocabulary);
bool mariadb_cdm_removeVocabConstraints(Driver const* driver, CDMTables const& tables, ThreadManager& manager);
bool mariadb_cdm_addVocabConstraints(Driver const* driver, CDMTables const& tables, ThreadManager& manager);
bool mariadb_cdm_removeVocabIndexes(Driver const* driver, CDMTables const& tables, ThreadManager& manager);
bool mariadb_cdm_addVocabIndexes(Driver const* driver, CDMTables const& tables, ThreadManager& manager);
bool mariadb_cdm_ensureColumnWidths(Driver const* driver, CDMWidthMap const& widths);

std::string mariadb_cdm_varchar(int n);
