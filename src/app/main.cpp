// morvane: turns a health-care source into an OMOP CDM database, driven by a mapping document.
#include <ctime>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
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

namespace {

constexpr int kPhases = 7;

void printUsage() {
    std::cout << "Usage: morvane [configuration_file]" << std::endl;
    std::cout << "If configuration_file is not provided, the default configuration file in /etc/morvane/etl.conf "
                 "will be used."
              << std::endl;
}

template <typename... Args>
void logInfo(spdlog::format_string_t<Args...> fmt, Args&&... args) {
    if (auto* logger = etllog::raw()) logger->info(fmt, std::forward<Args>(args)...);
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

// Runs the phases; the work that failed without ending the run is added to `failures`.
void runPhases(config& conf, std::vector<std::string>& failures) {
    std::unique_ptr<DriverManager> driverManager;
    std::unique_ptr<AutomationManager> automationManager;
    std::unique_ptr<TransformManager> transformManager;
    StopWorkersOnError stopWorkers(conf.getThreadManager());

    phase("connecting", 1);
    logInfo("Setting up end-point connections...");
    driverManager = std::make_unique<DriverManager>(conf.getETL(), conf.getUsagiDatabase(), conf.getCSVMapDatabase(),
                                                    conf.getThreadManager());
    logInfo("Successfully connected to end-points");

    phase("validating_source", 2);
    logInfo("Validating source tables...");
    driverManager->getSourceDriver()->validateDatabase();
    logInfo("Successfully validated source tables");

    phase("automation_pre", 3);
    logInfo("Starting automation manager...");
    automationManager = std::make_unique<AutomationManager>(conf.getAutomationConfiguration(),
                                                            driverManager->getCdmDriver(), conf.getThreadManager());
    logInfo("Automation manager started");
    logInfo("Running automation pre scripts...");
    automationManager->prerun();
    logInfo("Successfully ran automation pre scripts");
    if (const auto widths = columnWidths(conf.getETL()); !widths.empty()) {
        automationManager->guaranteeColumnWidths(widths);
    }

    phase("analyzing", 4);
    logInfo("Analyzing tables and mappings...");
    driverManager->prepareCdmDB();
    TMTable::useDedupCache = conf.getUseDedupCache();
    transformManager = std::make_unique<TransformManager>(
        conf.getETL().getCdmDb(), conf.getLogDir(), *driverManager, conf.getAutomationConfiguration(),
        conf.getIndexMapManager(), conf.getThreadManager(), conf.getEnvironmentDatabase(), conf.getNewMode());
    logInfo("Successfully analyzed tables and mappings");

    phase("executing_etl", 5);
    logInfo("Starting ETL process - follow table logs for more details...");
    transformManager->transform();
    for (const auto& [table, reason] : transformManager->failedTables()) {
        if (auto* logger = etllog::raw()) logger->error("Table {} failed: {}", table, reason);
        failures.push_back("table " + table);
    }
    // The derived tables are built from what the CDM holds now; the transformation's objects go
    // before they start.
    transformManager.reset();
    if (failures.empty())
        logInfo("Successfully processed transformation");
    else
        logInfo("Processed transformation: {} table(s) failed", failures.size());

    phase("automation_post", 6);
    logInfo("Running automation post scripts...");
    if (const auto failedSteps = automationManager->postrun(); failedSteps.empty()) {
        logInfo("Successfully ran automation post scripts");
    } else {
        std::string names;
        for (const auto& step : failedSteps) names += (names.empty() ? "" : ", ") + step;
        if (auto* logger = etllog::raw()) logger->error("Automation post scripts failed: {}", names);
        failures.push_back("automation post scripts (" + names + ")");
    }

    phase("shutdown", 7);
    conf.getThreadManager().setCurrentState("Cool down", "", nullptr);
    logInfo("morvane shutting down");
    conf.getThreadManager().shutdown();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2) {
        printUsage();
        return 1;
    }
    const char* path = argc == 2 ? argv[1] : nullptr;

    // First, so that every thread started later has SIGTERM and SIGINT blocked.
    signalwatch::SignalWatch signals;
    tzset();
    structured_log::init();

    std::unique_ptr<config> conf;
    try {
        conf = std::make_unique<config>(path, "morvane", true, true, true);
    } catch (const std::string& text) {
        if (auto* logger = etllog::raw()) logger->error("{}", text);
        std::cerr << text << std::endl;
        etllog::stopLogging();
        signals.stop();
        structured_log::emit_step_end(1, "failed");
        return 1;
    } catch (const std::exception& e) {
        if (auto* logger = etllog::raw()) logger->error("Exception: {}", e.what());
        std::cerr << "Exception: " << e.what() << std::endl;
        etllog::stopLogging();
        signals.stop();
        structured_log::emit_step_end(1, "failed");
        return 1;
    }
    logInfo("Successfully loaded configuration");
    structured_log::emit_step_start(MORVANE_VERSION, MORVANE_BUILD_ID);

    std::vector<std::string> failures;
    try {
        runPhases(*conf, failures);
    } catch (const std::string& text) {
        if (auto* logger = etllog::raw()) logger->critical("{}", text);
        failures.push_back(text);
    } catch (const std::exception& e) {
        if (auto* logger = etllog::raw()) logger->critical("Exception: {}", e.what());
        failures.push_back(std::string("Exception: ") + e.what());
    }
    // The global sequences must be kept for the next run: failing to store them fails this one.
    if (!conf->storeGlobalSequences()) failures.push_back("storing the global sequences");
    const int exitCode = failures.empty() ? 0 : 1;
    if (!failures.empty()) {
        std::string what;
        for (const auto& failure : failures) what += (what.empty() ? "" : "; ") + failure;
        conf->setClosingLine("The run failed: " + what);
    }
    // Stops the workers and logging.
    conf.reset();
    signals.stop();
    structured_log::emit_step_end(exitCode, exitCode == 0 ? "success" : "failed");
    return exitCode;
}
