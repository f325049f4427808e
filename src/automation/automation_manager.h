#pragma once
// The CDM automation around the transformation: before it, the CDM schema is created, cleaned,
// dropped or kept and the vocabulary reloaded as the automation settings ask; then guaranteed
// varchar widths are applied. Everything runs on the main thread.
#include <map>
#include <string>
#include <vector>

#include "automation/vocab_tasks.h"
#include "cdm/cdm_names.h"
#include "cdm/cdm_tasks.h"

class AutomationConfiguration;
class Driver;
class ThreadManager;

class AutomationManager {
public:
    // Chooses the dialect from the CDM database's driver name and the version from its name (an
    // unknown driver name gives CDM_UNKNOWN_DRIVER, an unknown version name v5.4).
    AutomationManager(AutomationConfiguration const& configuration, Driver const* driver, ThreadManager& manager);
    // Lets go of what the run still holds of the CDM's lock.
    ~AutomationManager();
    AutomationManager(AutomationManager const&) = delete;
    AutomationManager& operator=(AutomationManager const&) = delete;

    // Throws the failed step's message ("Failed to ...") as a std::string.
    void prerun();
    // False without a driver or with an empty map; else the dialect's answer, false when a column
    // could not be widened.
    bool guaranteeColumnWidths(std::map<std::string, std::map<std::string, int>> const& widths);
    // The derived tables after the transformation. Never throws for a failed step: a failed step is
    // logged, the later ones still run, and the names of the failed ones are returned.
    std::vector<std::string> postrun();

    CDM_DRIVER getDialect() const { return dialect; }
    CDM_VERSION getVersion() const { return version; }

private:
    // Under the CDM's lock: puts back everything a stopped run left on the CDM (see
    // cdm/stopped_run_leftovers.h), whatever this run does itself. Throws as prerun when a vocabulary
    // table or key cannot be put back; what a derived build left and cannot be put back is logged
    // and stays, and that table's next build refuses to run over it. On a half-made CDM, which is
    // made anew or refused, the keys a stopped load took off are left alone.
    void putBackWhatStoppedRunsLeft(bool halfMade);
    // The rows, indexes, keys and clustering marks that stopped builds of derived tables left.
    void putBackWhatStoppedDerivedBuildsLeft();
    // The pre-run's cleaning when the target holds only part of the schema.
    void cleanPartialSchema();
    // Fails `create omop cdm: once' over a CDM of which the tables `there` are there and the others
    // missing, naming both and saying how to go on; nothing is changed.
    [[noreturn]] void refusePartlyThere(std::vector<std::string> const& there) const;
    // Whether every foreign key of the CDM just made is there (or left off for rows that do not
    // hold); the others are named. `handedOver`: a vocabulary load's mark of keys off holds them.
    bool keysMade(bool handedOver) const;
    // Empties the data tables of `tables` that this run loads, or fails the pre-run before any row
    // is loaded: the table that could not be emptied gets a `table_error` with the server's reason,
    // and the thrown message names it.
    void cleanDataTables(CDMTables const& tables);

    AutomationConfiguration const& configuration;
    Driver const* driver;
    CDM_DRIVER dialect;
    CDM_VERSION version;
    ThreadManager& manager;
    CDMTasks tasks;
    VocabTasks vocabTasks;
};
