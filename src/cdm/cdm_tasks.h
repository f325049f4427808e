#pragma once
// The single entry point for every schema operation on the CDM target: binds the CDM driver, its
// dialect and its CDM version, and forwards each operation to the dialect's function, picked from
// one table per operation indexed by CDM_DRIVER.
#include <set>
#include <string>

#include "cdm/cdm_connection.h"
#include "cdm/cdm_names.h"
#include "cdm/cdm_tables.h"

class AutomationConfiguration;
class ThreadManager;

// The fixed answers of operations that mean nothing for a dialect.
bool ignore_cdm(Driver const* driver, CDMTables const& tables);
bool ignore_extended_cdm(Driver const* driver, CDMTables const& tables, AutomationConfiguration const& config);
bool skip_cdm_constraints(Driver const* driver, CDMTables const& tables, bool skipVocabulary);
bool skip_cdm_vocab(Driver const* driver, CDMTables const& tables, ThreadManager& manager);
bool skip_cdm_truncateVocabTables(Driver const* driver, CDMTables const& tables);
bool accept_cdm(Driver const* driver, CDMTables const& tables);
bool skip_cdm_ensureColumnWidths(Driver const* driver, CDMWidthMap const& widths);

class CDMTasks {
public:
    // Throws NoSuchVersion for a version outside the enumeration.
    CDMTasks(Driver const* driver, CDM_DRIVER dialect, CDM_VERSION version);

    bool ensureColumnWidths(CDMWidthMap const& widths) const;
    bool truncateVocabTables() const;
    // Empties only the vocabulary tables named in `only`; the others keep their rows.
    bool truncateVocabTables(std::set<std::string> const& only) const;
    // Whether truncateVocabTables can succeed, asked before anything else changes; false, with
    // the reason logged, when the target would refuse it.
    bool vocabTablesCanBeEmptied() const;
    bool addVocabTableIndexes(ThreadManager& manager) const;
    bool removeVocabTableIndexes(ThreadManager& manager) const;
    bool addVocabTableConstraints(ThreadManager& manager) const;
    bool removeVocabTableConstraints(ThreadManager& manager) const;
    // With skipVocabulary the foreign keys of vocabulary tables are left alone.
    bool removeTableConstraints(bool skipVocabulary) const;
    bool addTableConstraints(bool skipVocabulary) const;
    // Cleans the data tables that the configuration loads.
    bool truncateOmopDataTables(AutomationConfiguration const& config) const;
    // The same, limited to `only` (tables of this version that the target holds).
    bool truncateOmopDataTables(AutomationConfiguration const& config, CDMTables const& only) const;
    bool dropOmopCdmTables() const;
    bool omopCdmTablesExist() const;
    bool createOmopCdmTables() const;

    CDMTables const& getTables() const { return tables; }
    CDM_DRIVER getDialect() const { return dialect; }
    CDM_VERSION getVersion() const { return version; }

private:
    Driver const* driver;
    CDM_DRIVER dialect;
    CDM_VERSION version;
    CDMTables const& tables;
};
