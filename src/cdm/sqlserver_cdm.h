#pragma once
// The CDM schema operations of SQL Server, reached through ODBC. Quoted column names in CREATE
// TABLE, keys dropped with DROP CONSTRAINT (the truncating operations drop the keys of the tables
// they empty instead of switching checks off), table existence asked with CASE WHEN EXISTS, and a
// widened column keeps its character type. Each returns true on success and logs its own errors.
#include "cdm/cdm_connection.h"

class AutomationConfiguration;
class ThreadManager;

bool sqlserver_cdm_createTables(Driver const* driver, CDMTables const& tables);
bool sqlserver_cdm_dropTables(Driver const* driver, CDMTables const& tables);
bool sqlserver_cdm_tablesExist(Driver const* driver, CDMTables const& tables);
bool sqlserver_cdm_truncateTables(Driver const* driver, CDMTables const& tables, AutomationConfiguration const& config,
                                  CleanRefusal* refusal = nullptr);
bool sqlserver_cdm_truncateVocabTables(Driver const* driver, CDMTables const& tables);
bool sqlserver_cdm_removeConstraints(Driver const* driver, CDMTables const& tables, bool skipVocabulary);
bool sqlserver_cdm_addConstraints(Driver const* driver, CDMTables const& tables, bool skipVocabulary);
bool sqlserver_cdm_removeVocabConstraints(Driver const* driver, CDMTables const& tables, ThreadManager& manager);
bool sqlserver_cdm_addVocabConstraints(Driver const* driver, CDMTables const& tables, ThreadManager& manager);
bool sqlserver_cdm_removeVocabIndexes(Driver const* driver, CDMTables const& tables, ThreadManager& manager);
bool sqlserver_cdm_addVocabIndexes(Driver const* driver, CDMTables const& tables, ThreadManager& manager);
bool sqlserver_cdm_ensureColumnWidths(Driver const* driver, CDMWidthMap const& widths);

std::string sqlserver_cdm_varchar(int n);
// The column type of a CDM type in CREATE TABLE and ADD; empty for a value outside the types.
std::string sqlserver_cdm_typeName(CDM_TYPE type);
