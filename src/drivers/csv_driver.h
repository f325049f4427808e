#pragma once
// The driver of a directory of CSV files: every table is the file of the table's name in the
// directory. Concept lookups read the tab-separated vocabulary files of the same directory.
#include <atomic>
#include <filesystem>
#include <mutex>

#include "drivers/csv_table.h"
#include "drivers/csv_vocabulary.h"
#include "drivers/driver.h"

class CDMTables;
struct CDM_Table;

class CSVDriver : public Driver {
public:
    // Throws a text when the connection string is not an existing directory.
    explicit CSVDriver(AbstractDatabase const& database);
    ~CSVDriver() override;

    // Makes this the driver of a CDM target: the tables it makes from then on refuse rows without a
    // value in a column that the CDM schema (of the version the CDM database's name gives) makes NOT
    // NULL, and rows with a value their column's type cannot hold (see CSVTable::setColumnRules).
    void setupOmopCDM() override;
    // What the target's vocabulary files hold that the load would refuse (CSVVocabulary::failure),
    // once a look-up has read them; empty for a source or lookup directory, and for a run that looked
    // nothing up (files left for the era steps, which read them themselves).
    std::string vocabularyFailure() const override;
    // Holds the tables it makes from then on to `schema' in place of the CDM version's: tests run
    // copies of CDM tables side by side, each under a name of its own. `schema' outlives the driver.
    void holdTablesTo(CDMTables const& schema) { cdmSchema = &schema; }
    // What each column of a CDM table holds, for CSVTable::setColumnRules; a VARCHAR column whose
    // field of `table' (the mapping document's) guarantees a longer length holds that length.
    static std::vector<CSVTable::ColumnRule> columnRules(CDM_Table const& definition,
                                                         AbstractTable const* table = nullptr);
    TableCollector* newTableCollector(AbstractTable const* table,
                                      std::vector<AbstractField const*> const& fields) const override;
    ConceptData getStandardConcept(std::string const& vocabulary, std::string const& code) const override;
    ConceptData getValueConcept(std::string const& vocabulary, std::string const& code) const override;
    ConceptData getStandardConceptById(std::int64_t id) const override;
    ConceptData getSourceConcept(std::string const& vocabulary, std::string const& code) const override;
    bool tableExists(AbstractTable const* table) const override;
    void fieldExists(AbstractField const* field) const override;

    std::filesystem::path const& getDirectory() const { return directory; }
    CSVVocabulary const& getVocabulary() const { return vocabulary; }

    // The file of a table: the directory joined with the table's name, which must be one safe
    // path component (else a thrown text).
    std::filesystem::path tablePath(AbstractTable const* table) const;

private:
    // The first look-up logs what the load would refuse in the files (once).
    void vocabularyRead() const;

    std::filesystem::path directory;
    // Set by setupOmopCDM; null for a source or lookup directory.
    CDMTables const* cdmSchema = nullptr;
    CSVVocabulary vocabulary;
    mutable std::once_flag vocabularyReported;
    mutable std::atomic<bool> vocabularyUsed{false};
};
