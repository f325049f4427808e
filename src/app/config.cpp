#include "app/config.h"

#include <filesystem>
#include <iostream>
#include <stdexcept>

#include "app/conf/confparse.h"
#include "app/config_accessors.h"
#include "app/etlconfig_grammar.h"
#include "app/etllog.h"
#include "app/logging.h"
#include "db/etl_reader.h"
#include "tm/rules/AutoGenId.h"
#include "util/exit_guard.h"

namespace {

std::string text(const char* value) { return value == nullptr ? std::string() : std::string(value); }

// Frees the configuration context however the constructor is left.
struct ContextHolder {
    ct_context context{};
    ~ContextHolder() { __free_config__(&context); }
};

}  // namespace

config::config(const char* file, std::string programName, bool loadUsagi, bool setUpLogging,
               bool loadMappingDocument) {
    const std::string path = file != nullptr ? file : kDefaultPath;
    ContextHolder holder;
    const int result = __vm__(&holder.context, path.c_str(), &__etlconfig_root__);

    // Relative paths in the configuration resolve against the file's own directory. A failure
    // here passes as the file-system library's exception.
    if (const auto slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
        std::error_code ec;
        std::filesystem::current_path(std::filesystem::current_path() / path.substr(0, slash), ec);
        if (ec)
            throw std::runtime_error("Cannot read the configuration file `" + path + "': its folder cannot be entered (" +
                                     ec.message() + ")");
    }

    if (result != 0) {
        __get_errors__(&holder.context, nullptr);
        throw std::string("Couldn't initialize ") + programName;
    }
    try {
        applySettings(&holder.context, programName, loadUsagi, setUpLogging, loadMappingDocument);
    } catch (const std::string&) {
        throw;
    } catch (const std::exception& e) {
        throw std::string(e.what());
    }
}

void config::applySettings(ct_context* ctx, const std::string& programName, bool loadUsagi, bool setUpLogging,
                           bool loadMappingDocument) {
    const char* s = nullptr;
    int64_t n = 0;

    if (setUpLogging) {
        const char* dir = nullptr;
        const char* level = nullptr;
        etl_log_dir(ctx, &dir);
        etl_log_level(ctx, &level);
        logDir = text(dir);
        etllog::setupLogging(logDir, programName, text(level));
        loggingSetUp = true;
        mainLogPath = etllog::mainLogPath();
    }

    etllog::log(spdlog::level::debug, "Checking for source DB driver");
    const char* driver = nullptr;
    s_driver(ctx, &driver);
    if (!s_conn(ctx, &s)) throw std::string("Missing source connection string");
    etllog::log(spdlog::level::debug, "Got source DB driver `{}' with connection string `{}'", text(driver),
                confparse::maskSecrets(text(s)));
    etl.getSourceDb().setConnectionDetails(text(driver), text(s));

    etllog::log(spdlog::level::debug, "Checking for CDM DB driver");
    driver = nullptr;
    cdm_driver(ctx, &driver);
    if (!cdm_conn(ctx, &s)) throw std::string("Missing CDM connection string");
    const std::string cdmDriverText = text(driver);
    etllog::log(spdlog::level::debug, "Got CDM DB driver `{}' with connection string `{}'", cdmDriverText,
                confparse::maskSecrets(text(s)));
    Database& cdmDb = etl.getCdmDb();
    cdmDb.setConnectionDetails(cdmDriverText, text(s));

    std::string cleanData = "false";

    if (vocab_size(ctx, &n)) cdmDb.setVocabCacheSize(static_cast<int32_t>(n));

    if (loadUsagi && usagi_dir(ctx, &s)) {
        usagiDatabase = s;
        etllog::log(spdlog::level::debug, "Usagi files are located in `{}'", text(s));
    } else {
        etllog::log(spdlog::level::warn, "No usagi files will be loaded");
    }
    if (csvmap_dir(ctx, &s)) {
        csvMapDatabase = s;
        etllog::log(spdlog::level::debug, "CSVMap files are located in `{}'", text(s));
    }
    if (usagiDatabase.isConfigured() && csvMapDatabase.isConfigured() &&
        usagiDatabase.getConnectionString() == csvMapDatabase.getConnectionString()) {
        throw std::string(
            "The usagi and csvmap directories cannot be the same. Usagi maps require a fixed schema (source_code, "
            "target_concept_id) while CSVMap reads column names from CSV headers.");
    }

    if (index_dir(ctx, &s)) {
        indexMapManager = s;
        etllog::log(spdlog::level::debug, "Index files are located in `{}'", text(s));
    } else {
        etllog::log(spdlog::level::warn, "No index files will be loaded");
    }
    while (sequence(ctx, &s)) {
        AutoGenId::globalSequence[text(s)] = std::make_unique<AutoGenId::Counter>(0);
        etllog::log(spdlog::level::debug, "Cleaning stored global sequence `{}'", text(s));
    }
    while (clean_index(ctx, &s)) {
        indexMapManager.addTableToClean(text(s));
        etllog::log(spdlog::level::debug, "Index files for table `{}' will be cleaned", text(s));
    }

    while (table(ctx, &s)) cdmDb.limitTable(text(s));

    if (setup_cdm(ctx, &s)) {
        const std::string mode = text(s);
        if (mode == "always") {
            etllog::log(spdlog::level::debug, "Automatically setup OMOP CDM database");
            automationConfiguration.setAlwaysSetupOmopCdmTables();
        } else if (mode == "once") {
            etllog::log(spdlog::level::debug, "Automatically setup OMOP CDM if is isn't already set up");
            automationConfiguration.setSetupOnceOmopCdmTables();
        }
    }

    {
        const char* populate = nullptr;
        const char* dir = nullptr;
        const char* backup = nullptr;
        populate_vocab(ctx, &populate);
        vocab_dir(ctx, &dir);
        vocab_backup(ctx, &backup);
        const std::string mode = text(populate);
        // The derived tables read the vocabulary files from there even when nothing is loaded.
        automationConfiguration.setVocabularyDirectory(text(dir));
        if (mode == "always") {
            etllog::log(spdlog::level::debug, "Automatically add vocabulary data to CDM");
            automationConfiguration.setAlwaysAddVocabularyData(text(dir), text(backup));
        } else if (mode == "once") {
            etllog::log(spdlog::level::debug, "Automatically add vocubulary if is isn't already added");
            automationConfiguration.setAddOnceVocabularyData(text(dir), text(backup));
        }
    }

    if (clean_data(ctx, &s)) cleanData = text(s);

    int64_t maxConnections = 5;
    max_connections(ctx, &maxConnections);
    if (cdmDriverText == "csv") {
        if (maxConnections > 1 && maxConnections != 5) {
            etllog::log(
                spdlog::level::warn,
                "'max database connections' is set to {}, but the CDM target uses the CSV driver, which does not "
                "open database connections. The setting will be ignored.",
                maxConnections);
        }
        maxConnections = 1;
    } else {
        if (maxConnections < 0) maxConnections = 1;
        if (maxConnections <= 1) {
            etllog::log(
                spdlog::level::warn,
                "max database connections must be at least 2 (1 for vocabulary lookups + 1 for inserts), adjusting "
                "from {} to 2",
                maxConnections);
            maxConnections = 2;
        }
    }
    etllog::log(spdlog::level::debug, "Setting max database connections = {}", maxConnections);
    cdmDb.setMaxConnections(static_cast<int32_t>(maxConnections));

    int64_t workerCount = 1;
    workers(ctx, &workerCount);
    if (workerCount < 0) workerCount = 1;
    if (workerCount == 0) {
        // No worker could ever run a task: the run would wait forever.
        etllog::log(spdlog::level::warn, "worker threads is set to 0; using 1 worker thread");
        workerCount = 1;
    }
    etllog::log(spdlog::level::debug, "Setting number of worker threads = {}", workerCount);
    threadManager.setWorkers(workerCount);
    threadManager.setLogDir(logDir);
    auto* mainLogger = etllog::raw();
    threadManager.setLogLevel(mainLogger != nullptr ? mainLogger->level() : spdlog::level::info);
    threadManager.start();

    if (use_dedup(ctx, &s)) {
        useDedupCache = text(s) == "true";
        etllog::log(spdlog::level::debug, "Value deduplication cache = {}", useDedupCache ? "enabled" : "disabled");
    }

    newMode = false;
    if (etl_new_mode(ctx, &s)) newMode = text(s) == "true";
    etllog::log(spdlog::level::debug, "New mode = {}", newMode ? "enabled" : "disabled");

    if (cleanData == "true") {
        etllog::log(spdlog::level::debug, "Automatically clean omop data tables");
        automationConfiguration.setCleanOmopDataTables();
        automationConfiguration.setLimitedTablesLoader(&cdmDb);
    }

    struct PostRunStep {
        int (*accessor)(ct_context*, const char**);
        const char* line;
        void (AutomationConfiguration::*set)();
    };
    const PostRunStep steps[] = {
        {preceding_visit, "Automatically add preceding visit IDs", &AutomationConfiguration::setPrecedingVisitIds},
        {observation_period, "Automatically create observation periods", &AutomationConfiguration::setObservationPeriod},
        {condition_era, "Automatically add condition era", &AutomationConfiguration::setConditionEra},
        {drug_era, "Automatically add drug era", &AutomationConfiguration::setDrugEra},
        {dose_era, "Automatically add dose era", &AutomationConfiguration::setDoseEra},
    };
    for (const auto& step : steps) {
        if (step.accessor(ctx, &s) && text(s) == "true") {
            etllog::log(spdlog::level::debug, "{}", step.line);
            (automationConfiguration.*step.set)();
        }
    }

    const char* key = nullptr;
    while (value(ctx, &key, &s)) {
        environmentDatabase.setEnvironmentValue(text(key), text(s));
        etllog::log(spdlog::level::debug, "Environment value loaded: {} = {}", text(key), text(s));
    }
    if (env_file(ctx, &s)) {
        const std::string envPath = text(s);
        etllog::log(spdlog::level::debug, "Loading environment values from file: {}", envPath);
        if (!environmentDatabase.loadFromFile(envPath)) {
            etllog::log(spdlog::level::warn, "Failed to load environment values from file: {}", envPath);
        }
    }

    etllog::log(spdlog::level::trace, "Checking for RabbitInAHat file in configuration");
    if (loadMappingDocument && input(ctx, &s)) {
        const std::string inputPath = text(s);
        etllog::log(spdlog::level::debug, "Loading {}", inputPath);
        parseETL(inputPath);
        etllog::log(spdlog::level::debug, "Successfully loaded {}", inputPath);
    }
}

void config::parseETL(const std::string& path) { ::parseETL(path.c_str(), etl); }

bool config::storeGlobalSequences() {
    std::lock_guard<std::mutex> guard(sequencesMutex);
    if (sequencesStored) return true;
    sequencesStored = true;
    try {
        indexMapManager.storeGlobalSequences();
        return true;
    } catch (const std::exception&) {
        // Logged critical by the manager.
    } catch (const std::string&) {
    }
    return false;
}

void config::storeGlobalSequencesOnStop() {
    Morvane::exitguard::addExitStep(this, [this]() -> std::string {
        if (storeGlobalSequences()) return {};
        return "The global sequences could not be stored: the next run may hand out ids this run wrote";
    });
}

config::~config() {
    Morvane::exitguard::removeExitStep(this);
    etllog::log(spdlog::level::debug, "config destructor: storing global sequences");
    storeGlobalSequences();
    threadManager.stopMonitoring();
    // The workers stop before logging does, so none logs through a dropped logger, and before the
    // last two lines, so that those are the log's last: what failed, then the end of the log.
    threadManager.shutdown();
    if (!closingLine.empty()) {
        etllog::log(spdlog::level::err, "{}", closingLine);
        // A failed run says so on the terminal too, not only through its exit code.
        std::cerr << closingLine << (mainLogPath.empty() ? "" : " - see the log " + mainLogPath) << std::endl;
    }
    etllog::log(spdlog::level::info, "Morvane logging stops");
    if (loggingSetUp) etllog::stopLogging();
}
