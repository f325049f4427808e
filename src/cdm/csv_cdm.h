#pragma once
// The CDM "schema" of a CSV target: one file per CDM data table in the target directory (the CDM
// database's connection string), named exactly like the table, holding the header line.
#include <filesystem>
#include <string>

#include "cdm/cdm_tables.h"

class Driver;
class AutomationConfiguration;
struct CleanRefusal;

// The header line of a data table's file: every column of the CDM table, in its order, then LF.
std::string csv_cdm_headerText(CDM_Table const& table);
// Creates the table's file with its header line when there is none (an entry of any kind there is
// left as it is); a text naming the file and the reason when it cannot. Safe against another
// creator at the same time: the header reaches the file whole before it has its name.
void csv_cdm_createTableFile(std::filesystem::path const& path, CDM_Table const& table);
// True when the file (any kind of entry) of at least one data table is there.
bool csv_cdm_tablesExist(Driver const* driver, CDMTables const& tables);
// Writes every data table's header-only file, overwriting what is there; false when one failed.
bool csv_cdm_createTables(Driver const* driver, CDMTables const& tables);
// Resets the files of the data tables to load to their header, each on its own; false, `refusal`
// naming the first, when one failed.
bool csv_cdm_truncateTables(Driver const* driver, CDMTables const& tables, AutomationConfiguration const& config,
                            CleanRefusal* refusal = nullptr);
// Never removes a file: names the data-table files that are there and says what to do instead,
// then reports false.
bool csv_cdm_dropTables(Driver const* driver, CDMTables const& tables);
