#pragma once
// The choices of the configuration's automation block: schema creation, vocabulary loading,
// cleaning, and the derived tables to build after the run.
#include <string>
#include <vector>

class AbstractDatabase;

class AutomationConfiguration {
public:
    void setAlwaysSetupOmopCdmTables() { alwaysSetupOmopCdmTables_ = true; }
    void setSetupOnceOmopCdmTables() { setupOnceOmopCdmTables_ = true; }
    void setAlwaysAddVocabularyData(const std::string& directory, const std::string& backup);
    void setAddOnceVocabularyData(const std::string& directory, const std::string& backup);
    // The folder of the vocabulary files; the era builders read it whether or not it is loaded.
    void setVocabularyDirectory(const std::string& directory) { vocabularyDirectory_ = directory; }
    void setCleanOmopDataTables() { cleanOmopDataTables_ = true; }
    void setPrecedingVisitIds() { precedingVisitIds_ = true; }
    void setObservationPeriod();
    void setConditionEra();
    void setDrugEra();
    void setDoseEra();
    // The database whose limit tables decide shouldTableLoad; not owned.
    void setLimitedTablesLoader(const AbstractDatabase* database) { loader_ = database; }

    bool getAlwaysSetupOmopCdmTables() const { return alwaysSetupOmopCdmTables_; }
    bool getSetupOnceOmopCdmTables() const { return setupOnceOmopCdmTables_; }
    bool getAlwaysAddVocabularyData() const { return alwaysAddVocabularyData_; }
    bool getAddOnceVocabularyData() const { return addOnceVocabularyData_; }
    const std::string& getVocabularyDirectory() const { return vocabularyDirectory_; }
    const std::string& getVocabularyBackup() const { return vocabularyBackup_; }
    bool getCleanOmopDataTables() const { return cleanOmopDataTables_; }
    bool getPrecedingVisitIds() const { return precedingVisitIds_; }
    bool getObservationPeriod() const { return observationPeriod_; }
    bool getConditionEra() const { return conditionEra_; }
    bool getDrugEra() const { return drugEra_; }
    bool getDoseEra() const { return doseEra_; }
    // CDM tables filled by post-run steps, in the order their setters ran.
    const std::vector<std::string>& getAutomatedTables() const { return automatedTables_; }

    // Asks the limited-tables loader. Without a loader every table loads (the cleaning steps
    // that ask only run when the configuration set one together with the clean flag).
    bool shouldTableLoad(const std::string& table) const;

private:
    bool alwaysSetupOmopCdmTables_ = false;
    bool setupOnceOmopCdmTables_ = false;
    bool alwaysAddVocabularyData_ = false;
    bool addOnceVocabularyData_ = false;
    std::string vocabularyDirectory_;
    std::string vocabularyBackup_;
    bool cleanOmopDataTables_ = false;
    bool precedingVisitIds_ = false;
    bool observationPeriod_ = false;
    bool conditionEra_ = false;
    bool drugEra_ = false;
    bool doseEra_ = false;
    std::vector<std::string> automatedTables_;
    const AbstractDatabase* loader_ = nullptr;
};
