#include "automation/automation_manager.h"

#include "app/automation_configuration.h"
#include "app/etllog.h"
#include "db/database.h"
#include "drivers/driver.h"
#include "threads/thread_manager.h"

namespace {

CDM_DRIVER dialectOf(Driver const* driver) {
    return driver == nullptr ? CDM_UNKNOWN_DRIVER : cdmDriverFromName(driver->getDatabase().getDriver());
}

CDM_VERSION versionOf(Driver const* driver) {
    return driver == nullptr ? CDM_V5_4 : cdmVersionFromName(driver->getDatabase().getName());
}

}  // namespace

AutomationManager::AutomationManager(AutomationConfiguration const& configuration, Driver const* driver,
                                     ThreadManager& manager)
    : configuration(configuration),
      driver(driver),
      dialect(dialectOf(driver)),
      version(versionOf(driver)),
      manager(manager),
      tasks(driver, dialect, version),
      vocabTasks(driver, tasks, manager) {
    if (auto* log = etllog::raw())
        log->debug("AutomationManager set up for `{}' version {}", CDM_DRIVER_NAMES.at(dialect),
                   CDM_VERSION_NAMES.at(version));
}

void AutomationManager::prerun() {
    auto* log = etllog::raw();
    if (log) log->debug("In Automation Prerun");
    if (driver == nullptr) return;

    bool const vocabularyWanted =
        configuration.getAlwaysAddVocabularyData() || configuration.getAddOnceVocabularyData();
    if (vocabularyWanted)
        vocabTasks.setVocabDirectory(configuration.getVocabularyDirectory(), configuration.getVocabularyBackup(),
                                     version, configuration.getAlwaysAddVocabularyData());

    bool const exists = tasks.omopCdmTablesExist();
    bool const always = configuration.getAlwaysSetupOmopCdmTables();
    bool const create = always || (!exists && configuration.getSetupOnceOmopCdmTables());
    bool const reload = vocabularyWanted && vocabTasks.hasVocabularyFile();
    bool const clean = configuration.getCleanOmopDataTables();

    auto deleteVocabulary = [&] {
        if (!vocabTasks.deleteVocabTables()) throw std::string("Failed to delete existing vocabulary data");
        if (log) log->debug("Deleted existing vocabulary data");
    };

    if (clean && !always && exists) {
        if (log) log->info("Cleaning OMOP data tables");
        manager.setCurrentState("Automation Pre", "Clean OMOP", nullptr);
        if (!tasks.truncateOmopDataTables(configuration)) throw std::string("Failed to clean OMOP data tables");
        if (log) log->info("Cleaned OMOP data tables");
        if (reload) deleteVocabulary();
    } else if (exists && always) {
        if (log) log->info("OMOP CDM already exists");
        manager.setCurrentState("Automation Pre", "Clean OMOP", nullptr);
        if (!tasks.dropOmopCdmTables()) throw std::string("Failed to drop existing OMOP CDM database");
        if (log) log->debug("Dropped existing database");
    } else if (exists && reload) {
        if (log) log->info("Removing table constraints");
        manager.setCurrentState("Automation Pre", "Remove Constraints", nullptr);
        if (!tasks.removeTableConstraints(true)) throw std::string("Failed to remove table constraints");
        if (log) log->debug("Removed table constraints");
        deleteVocabulary();
    }

    if (create) {
        if (log) log->info("Setting up OMOP CDM database");
        manager.setCurrentState("Automation Pre", "Build DB", nullptr);
        if (!tasks.createOmopCdmTables()) throw std::string("Failed to create OMOP CDM database");
        if (log) log->debug("Created OMOP CDM database");
    }

    if (configuration.getAlwaysAddVocabularyData() || configuration.getAddOnceVocabularyData()) {
        if (dialect == CDM_CSV) {
            if (log)
                log->warn("Vocabulary population requires a database CDM target and is skipped for CSV output (the "
                          "vocabulary CSVs are used directly)");
        } else {
            if (log) log->info("Adding vocabularies");
            manager.setCurrentState("Automation Pre", "Populate Vocabulary", vocabTasks.getRowCounter());
            if (vocabTasks.hasVocabularyFile()) {
                if (!vocabTasks.fillVocabTables(configuration.getAddOnceVocabularyData()))
                    throw std::string("Failed to add vocabularies");
                if (log) log->debug("Added vocabularies");
            } else if (configuration.getAlwaysAddVocabularyData()) {
                throw std::string("Failed to add vocabulary");
            } else if (log) {
                log->debug("No vocabulary to add");
            }
        }
    }

    if (reload || create) {
        if (log) log->info("Adding table constraints");
        manager.setCurrentState("Automation Pre", "Add Constraints", nullptr);
        if (!tasks.addTableConstraints(!create)) throw std::string("Failed to add table constraints");
        if (log) log->debug("Added table constraints");
    }
    manager.clearCurrentState();
}

bool AutomationManager::guaranteeColumnWidths(std::map<std::string, std::map<std::string, int>> const& widths) {
    if (driver == nullptr || widths.empty()) return false;
    if (auto* log = etllog::raw()) log->debug("Guaranteeing column widths for {} table(s)", widths.size());
    return tasks.ensureColumnWidths(widths);
}

void AutomationManager::postrun() {
    if (driver == nullptr) return;
    // The derived tables (preceding visit ids, observation periods, condition, drug and dose eras)
    // are built here once their jobs and builders are part of the build.
    if (dialect != CDM_CSV) manager.clearCurrentState();
}
