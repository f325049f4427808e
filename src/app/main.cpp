// morvane: turns a health-care source into an OMOP CDM database, driven by a mapping document.
#include <ctime>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "app/config.h"
#include "app/etllog.h"
#include "app/logging.h"
#include "app/signal_watch.h"
#include "app/structured_log.h"
#include "app/version.h"
#include "automation/automation_manager.h"
#include "drivers/driver.h"
#include "drivers/driver_manager.h"
#include "tm/tm_table.h"
#include "tm/transform_manager.h"
#include "util/exception_text.h"

namespace {

constexpr int kPhases = 7;

// On standard output when asked for, on standard error after a usage error.
void printUsage(std::ostream& out) {
    out << "Usage: morvane [configuration_file]" << std::endl;
    out << "If configuration_file is not provided, the default configuration file in /etc/morvane/etl.conf "
           "will be used."
        << std::endl;
}

void phase(const char* name, int index) { structured_log::emit_phase_change(name, index, kPhases); }

// Stops the worker threads when an error leaves the phases, before the phase objects that their
// tasks may still use are destroyed (it is declared after them, so it goes first).
class StopWorkersOnError {
public:
    explicit StopWorkersOnError(ThreadManager& threads) : threads_(threads), exceptions_(std::uncaught_exceptions()) {}
    ~StopWorkersOnError() {
        if (std::uncaught_exceptions() > exceptions_) threads_.shutdown();
    }

private:
    ThreadManager& threads_;
    int exceptions_;
};

// CDM table -> (field -> guaranteed length) for every CDM field the mapping document widens;
// a later entry for the same table and field wins.
std::map<std::string, std::map<std::string, int>> columnWidths(const ETL& etl) {
    std::map<std::string, std::map<std::string, int>> widths;
    for (const Table* table : etl.getCdmDb().getTables()) {
        for (const Field* field : table->getFields()) {
            if (field->getGuaranteeLength() > 0) widths[table->getName()][field->getName()] = field->getGuaranteeLength();
        }
    }
    return widths;
}

// The source tables that the CDM tables of the run read, by name: those with an arrow (from the
// table or one of its fields) into a CDM table the limited load list keeps. A join reads only tables
// linked to its CDM table, and look-ups read CDM tables, which either run or are served by index
// data. None when no table is left out: then every source table is checked.
std::optional<std::set<std::string>> sourceTablesRead(const ETL& etl) {
    const Database& cdm = etl.getCdmDb();
    std::set<std::string> read;
    bool leftOut = false;
    for (const Table* table : cdm.getTables()) {
        if (!cdm.shouldTableLoad(table->getName())) {
            leftOut = true;
            continue;
        }
        for (const auto* map : table->getMaps())
            if (map->getCdmItem() == table && map->getSourceItem() != nullptr)
                read.insert(map->getSourceItem()->getName());
        for (const Field* field : table->getFields())
            for (const auto* map : field->getMaps())
                if (map->getCdmItem() == field && map->getSourceItem() != nullptr &&
                    map->getSourceItem()->getTable() != nullptr)
                    read.insert(map->getSourceItem()->getTable()->getName());
    }
    if (!leftOut) return std::nullopt;
    return read;
}

// Runs the phases; the work that failed without ending the run is added to `failures`.
void runPhases(config& conf, std::vector<std::string>& failures) {
    std::unique_ptr<DriverManager> driverManager;
    std::unique_ptr<AutomationManager> automationManager;
    std::unique_ptr<TransformManager> transformManager;
    StopWorkersOnError stopWorkers(conf.getThreadManager());

    phase("connecting", 1);
    etllog::log(spdlog::level::info, "Setting up end-point connections...");
    driverManager = std::make_unique<DriverManager>(conf.getETL(), conf.getUsagiDatabase(), conf.getCSVMapDatabase(),
                                                    conf.getThreadManager());
    etllog::log(spdlog::level::info, "Successfully connected to end-points");

    phase("validating_source", 2);
    etllog::log(spdlog::level::info, "Validating source tables...");
    // With `limit tables', the source tables no kept table reads are neither checked nor read.
    const std::optional<std::set<std::string>> read = sourceTablesRead(conf.getETL());
    driverManager->getSourceDriver()->validateDatabase([&read](const AbstractTable& table) {
        if (!read || read->count(table.getName()) != 0) return true;
        etllog::log(spdlog::level::debug, "Not validating source table `{}': no table of the limited load list reads it",
                    table.getName());
        return false;
    });
    etllog::log(spdlog::level::info, "Successfully validated source tables");

    phase("automation_pre", 3);
    etllog::log(spdlog::level::info, "Starting automation manager...");
    automationManager = std::make_unique<AutomationManager>(conf.getAutomationConfiguration(),
                                                            driverManager->getCdmDriver(), conf.getThreadManager());
    etllog::log(spdlog::level::info, "Automation manager started");
    etllog::log(spdlog::level::info, "Running automation pre scripts...");
    automationManager->prerun();
    etllog::log(spdlog::level::info, "Successfully ran automation pre scripts");
    // A column left narrower than the mapping document guarantees would refuse the rows it was
    // widened for: the run stops before it loads any.
    if (const auto widths = columnWidths(conf.getETL()); !widths.empty()) {
        if (!automationManager->guaranteeColumnWidths(widths))
            throw std::string("Failed to widen the columns the mapping document guarantees a length for");
    }

    phase("analyzing", 4);
    etllog::log(spdlog::level::info, "Analyzing tables and mappings...");
    driverManager->prepareCdmDB();
    TMTable::useDedupCache = conf.getUseDedupCache();
    transformManager = std::make_unique<TransformManager>(
        conf.getETL().getCdmDb(), conf.getLogDir(), *driverManager, conf.getAutomationConfiguration(),
        conf.getIndexMapManager(), conf.getThreadManager(), conf.getEnvironmentDatabase(), conf.getNewMode());
    etllog::log(spdlog::level::info, "Successfully analyzed tables and mappings");

    // Ids are handed out from here on: a stop by a signal keeps the sequences they came from.
    conf.storeGlobalSequencesOnStop();
    phase("executing_etl", 5);
    etllog::log(spdlog::level::info, "Starting ETL process - follow table logs for more details...");
    transformManager->transform();
    for (const auto& [table, reason] : transformManager->failedTables()) {
        etllog::log(spdlog::level::err, "Table {} failed: {}", table, reason);
        failures.push_back("table " + table);
    }
    // The derived tables are built from the files and tables the transformation finished; they
    // need none of its objects. Those hold every row cached for look-ups (millions in a big run),
    // so they are freed on a thread of their own while the derived tables are built. It is joined
    // before the workers stop, and on an error before the drivers go (it is declared after them).
    // Its tables leave the scheduler here first: the derived tables' waits sweep finished tasks
    // off it and must never meet one being destroyed.
    for (TMCdmTable* table : transformManager->getValidatedTables()) conf.getThreadManager().removeTask(table);
    std::jthread teardown;
    try {
        teardown = std::jthread([dying = std::move(transformManager)]() mutable { dying.reset(); });
    } catch (...) {
        transformManager.reset();  // no thread to be had: freed here (the capture already went with the throw)
    }
    if (failures.empty())
        etllog::log(spdlog::level::info, "Successfully processed transformation");
    else
        etllog::log(spdlog::level::info, "Processed transformation: {} table(s) failed", failures.size());
    // The look-ups went on without the lines the load would refuse: the rows they gave no concept
    // are counted where they failed, and the run does not end as if the files were sound.
    if (const std::string vocabulary = driverManager->getCdmDriver()->vocabularyFailure(); !vocabulary.empty()) {
        etllog::log(spdlog::level::err, "The vocabulary files of the CDM target failed: {}", vocabulary);
        failures.push_back(vocabulary);
    }

    phase("automation_post", 6);
    etllog::log(spdlog::level::info, "Running automation post scripts...");
    if (const auto failedSteps = automationManager->postrun(); failedSteps.empty()) {
        etllog::log(spdlog::level::info, "Successfully ran automation post scripts");
    } else {
        std::string names;
        for (const auto& step : failedSteps) names += (names.empty() ? "" : ", ") + step;
        etllog::log(spdlog::level::err, "Automation post scripts failed: {}", names);
        failures.push_back("automation post scripts (" + names + ")");
    }
    if (teardown.joinable()) teardown.join();

    phase("shutdown", 7);
    conf.getThreadManager().setCurrentState("Cool down", "", nullptr);
    etllog::log(spdlog::level::info, "morvane shutting down");
    conf.getThreadManager().shutdown();
}

// Stops watching for signals, so none interrupts the ending, then emits step_end; returns the exit code.
int endRun(signalwatch::SignalWatch& signals, int exitCode) {
    signals.stop();
    structured_log::emit_step_end(exitCode, exitCode == 0 ? "success" : "failed");
    return exitCode;
}

// The configuration could not be loaded: the reason goes to the log (when there is one already) and
// to standard error, and the run ends failed. Once the log is open, the failure reads as every
// failed run's does: a closing line, which standard error repeats with the log's path.
int failBeforeRun(signalwatch::SignalWatch& signals, const std::string& text) {
    etllog::log(spdlog::level::err, "{}", text);
    if (const std::string logPath = etllog::mainLogPath(); logPath.empty()) {
        std::cerr << text << std::endl;
    } else {
        const std::string closing = "The run failed: " + text.substr(0, text.find('\n'));
        etllog::log(spdlog::level::err, "{}", closing);
        etllog::log(spdlog::level::info, "Morvane logging stops");
        std::cerr << closing << " - see the log " << logPath << std::endl;
    }
    etllog::stopLogging();
    return endRun(signals, 1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2) {
        printUsage(std::cerr);
        return 1;
    }
    const char* path = argc == 2 ? argv[1] : nullptr;
    if (path != nullptr) {
        // Options, not configuration file names (a file so named can be given as ./--help).
        const std::string_view option = path;
        if (option == "--help" || option == "-h") {
            printUsage(std::cout);
            return 0;
        }
        if (option == "--version") {
            std::cout << "morvane " << MORVANE_VERSION << " (build " << MORVANE_BUILD_ID << ")" << std::endl;
            return 0;
        }
        if (option.size() > 1 && option.front() == '-') {
            std::cerr << "Unknown option `" << option << "'" << std::endl;
            printUsage(std::cerr);
            return 1;
        }
    }

    // First, so that every thread started later has SIGTERM and SIGINT blocked.
    signalwatch::SignalWatch signals;
    tzset();
    structured_log::init();

    std::unique_ptr<config> conf;
    try {
        conf = std::make_unique<config>(path, "morvane", true, true, true);
    } catch (const std::string& text) {
        return failBeforeRun(signals, text);
    } catch (const std::exception& e) {
        return failBeforeRun(signals, std::string("Exception: ") + e.what());
    }
    etllog::log(spdlog::level::info, "Successfully loaded configuration");
    structured_log::emit_step_start(MORVANE_VERSION, MORVANE_BUILD_ID);

    std::vector<std::string> failures;
    try {
        runPhases(*conf, failures);
    } catch (const std::string& text) {
        etllog::log(spdlog::level::critical, "{}", text);
        failures.push_back(text);
    } catch (const std::exception& e) {
        etllog::log(spdlog::level::critical, "Exception: {}", Morvane::errorText(e));
        failures.push_back(std::string("Exception: ") + e.what());
    }
    // The global sequences must be kept for the next run: failing to store them fails this one.
    if (!conf->storeGlobalSequences()) failures.push_back("storing the global sequences");
    const int exitCode = failures.empty() ? 0 : 1;
    if (!failures.empty()) {
        std::string what;
        // One line for each: a long text was logged whole just before. A validation's list gives its
        // first problem and how many more it holds.
        for (const auto& failure : failures) what += (what.empty() ? "" : "; ") + Driver::validationSummary(failure);
        conf->setClosingLine("The run failed: " + what);
    }
    // Stops the workers and logging.
    conf.reset();
    return endRun(signals, exitCode);
}
