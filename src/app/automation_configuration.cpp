/*
 * Records the automation choices. Each setter turns its flag on. The two vocabulary setters also
 * store the directory and backup, and a later call overwrites an earlier one. The
 * observation-period and era setters append their CDM table name to automatedTables_, so calling
 * one twice lists its table twice. shouldTableLoad defers to the loader when one was set.
 */
#include "app/automation_configuration.h"

#include "db/database.h"

void AutomationConfiguration::setAlwaysAddVocabularyData(const std::string& directory, const std::string& backup) {
    alwaysAddVocabularyData_ = true;
    vocabularyDirectory_ = directory;
    vocabularyBackup_ = backup;
}

void AutomationConfiguration::setAddOnceVocabularyData(const std::string& directory, const std::string& backup) {
    addOnceVocabularyData_ = true;
    vocabularyDirectory_ = directory;
    vocabularyBackup_ = backup;
}

void AutomationConfiguration::setObservationPeriod() {
    observationPeriod_ = true;
    automatedTables_.emplace_back("observation_period");
}

void AutomationConfiguration::setConditionEra() {
    conditionEra_ = true;
    automatedTables_.emplace_back("condition_era");
}

void AutomationConfiguration::setDrugEra() {
    drugEra_ = true;
    automatedTables_.emplace_back("drug_era");
}

void AutomationConfiguration::setDoseEra() {
    doseEra_ = true;
    automatedTables_.emplace_back("dose_era");
}

bool AutomationConfiguration::shouldTableLoad(const std::string& table) const {
    return loader_ == nullptr || loader_->shouldTableLoad(table);
}
