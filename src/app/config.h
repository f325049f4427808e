#pragma once
// The run's configuration object: reads the configuration file, sets up logging, applies every
// setting to the services it owns, starts the worker threads and loads the mapping document.
#include <mutex>
#include <string>

#include "app/automation_configuration.h"
#include "db/database.h"
#include "index/index_map_manager.h"
#include "threads/thread_manager.h"
#include "tm/csvmap_database.h"
#include "tm/environment_database.h"
#include "tm/usagi_database.h"

class config {
public:
    static constexpr const char* kDefaultPath = "/etc/morvane/etl.conf";

    // Throws a text (std::string) on every failure, except a failed change of directory, whose
    // file-system exception passes unchanged.
    config(const char* file, std::string programName, bool loadUsagi, bool setUpLogging, bool loadMappingDocument);
    ~config();
    config(const config&) = delete;
    config& operator=(const config&) = delete;

    ETL& getETL() { return etl; }
    const std::string& getLogDir() const { return logDir; }
    const UsagiDatabase& getUsagiDatabase() const { return usagiDatabase; }
    const CSVMapDatabase& getCSVMapDatabase() const { return csvMapDatabase; }
    IndexMapManager& getIndexMapManager() { return indexMapManager; }
    ThreadManager& getThreadManager() { return threadManager; }
    const ThreadManager& getThreadManager() const { return threadManager; }
    AutomationConfiguration& getAutomationConfiguration() { return automationConfiguration; }
    EnvironmentDatabase& getEnvironmentDatabase() { return environmentDatabase; }
    bool getNewMode() const { return newMode; }
    // The deduplication-cache setting, for the transformation's value cache.
    bool getUseDedupCache() const { return useDedupCache; }

    // Reads the mapping document into the model.
    void parseETL(const std::string& path);

    // Stores the global sequences into the index directory, once; the destructor does it when the
    // owner has not. False when storing failed (already logged critical): the run must end with 1.
    bool storeGlobalSequences();
    // From now on a stop by a signal stores the global sequences too, before the process ends: ids
    // handed out by a stopped run are never handed out again. Call it before rows run, once the
    // rules that draw from the sequences exist.
    void storeGlobalSequencesOnStop();
    // A line naming what failed: the destructor logs it at error level, just before "Morvane logging
    // stops", and writes it to standard error with the main log's path.
    void setClosingLine(std::string line) { closingLine = std::move(line); }

private:
    void applySettings(struct ct_context* context, const std::string& programName, bool loadUsagi,
                       bool setUpLogging, bool loadMappingDocument);

    bool newMode = false;
    ETL etl;
    UsagiDatabase usagiDatabase;
    CSVMapDatabase csvMapDatabase;
    IndexMapManager indexMapManager;
    ThreadManager threadManager;
    AutomationConfiguration automationConfiguration;
    EnvironmentDatabase environmentDatabase;
    std::string logDir;
    bool useDedupCache = true;
    bool loggingSetUp = false;
    // Guards sequencesStored: the main thread and a stop by a signal may both store.
    std::mutex sequencesMutex;
    bool sequencesStored = false;
    std::string closingLine;
    std::string mainLogPath;  // empty when this object set up no logging
};
