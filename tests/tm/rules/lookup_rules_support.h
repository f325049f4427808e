/*
 * Serves the lookups the look-up rule tests need, from data each test sets up: CDM tables come
 * from a map of pointers the test fills, vocabulary answers from maps keyed by vocabulary and
 * code, and Usagi and CSVMap tables from CSV files written into a temporary folder. The Usagi and
 * CSVMap databases and their CSV drivers are created together on the first table request. After
 * that, each table wrapper is built once and handed out again on later requests. Table names match
 * regardless of letter case. Every miss throws, either out_of_range or NoConceptData.
 */
#pragma once
// The lookups of a small run for the look-up rules' tests: CDM tables a test fills itself, Usagi
// and CSVMap tables read from files in a temporary folder, a vocabulary kept in maps and a few
// environment values.
#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "drivers/concept_data.h"
#include "drivers/csv_driver.h"
#include "support/test_support.h"
#include "tm/csvmap_database.h"
#include "tm/environment_database.h"
#include "tm/tm_lookup_tables.h"
#include "tm/transform_lookups_fake.h"
#include "tm/usagi_database.h"

namespace lookup_rules_test {

// One answer of the vocabulary: ids and domains, position by position.
struct Concepts {
    // The three vectors run in parallel, so index i of each describes one concept and a test must
    // give them equal lengths. Three empty vectors stand for a code the vocabulary knows but that
    // has no ids.
    std::vector<std::int64_t> standardIds;
    std::vector<std::int64_t> conceptIds;
    std::vector<std::string> domains;
};

// Overrides the lookups the rules call and answers them from the public maps below, so a test sets
// those maps and files before building a rule.
class TestLookups : public rule_core_test::NoLookups {
public:
    // Usagi files and CSVMap files are written into folders of their own before first use.
    void usagiFile(std::string const& name, std::string const& content) {
        // create_directories returns without error when the folder already exists, so several
        // files can be written into one folder.
        std::filesystem::create_directories(dir.path() / "usagi");
        morvane_test::writeFile(dir.path() / "usagi" / name, content);
    }
    void csvMapFile(std::string const& name, std::string const& content) {
        std::filesystem::create_directories(dir.path() / "csvmap");
        morvane_test::writeFile(dir.path() / "csvmap" / name, content);
    }

    // A linear, case-insensitive search that returns the stored pointer as it is; a name that is
    // not in cdmTables throws out_of_range.
    TMTable* getCdmTableInstance(std::string const& name) const override {
        for (auto const& [known, table] : cdmTables)
            if (sameIgnoringCase(known, name)) return table;
        throw std::out_of_range("No such CDM table is present");
    }
    // Opens the databases on the first call, then caches one wrapper per table pointer, so asking
    // twice for "codes.csv" gives the same TMUsagiTable.
    TMUsagiTable* getUsagiTableInstance(std::string const& name) const override {
        open();
        AbstractTable const* table = find(*usagiDb, name);
        if (table == nullptr) throw std::out_of_range("No such Usagi table is present");
        auto& slot = usagiTables[table];
        if (!slot) slot = std::make_unique<TMUsagiTable>(table, usagiDriver.get());
        return slot.get();
    }
    TMCSVMapTable* getCSVMapTableInstance(std::string const& name, std::string const& key,
                                          std::string const& destination) const override {
        open();
        AbstractTable const* table = find(*csvMapDb, name);
        if (table == nullptr) throw std::out_of_range("No such CSVMap table is present");
        // The cache key includes the key and destination columns, so one file read through
        // different column pairs gets separate wrappers, while a repeated triple reuses the
        // existing one.
        auto& slot = csvMapTables[{table->getName(), key, destination}];
        if (!slot) slot = std::make_unique<TMCSVMapTable>(table, csvMapDriver.get(), key, destination);
        return slot.get();
    }

    ConceptData getStandardConceptFromVocabulary(std::string const& vocabulary,
                                                 std::string const& code) const override {
        return answer(standard, vocabulary, code);
    }
    ConceptData getValueConceptFromVocabulary(std::string const& vocabulary, std::string const& code) const override {
        return answer(values, vocabulary, code);
    }
    ConceptData getSourceConceptFromVocabulary(std::string const& vocabulary, std::string const& code) const override {
        return answer(source, vocabulary, code);
    }
    // Builds the answer with an empty vocabulary and code and uses the id as both the standard and
    // the concept id, with the domain from domainOfId; an id missing from that map, such as 999 in
    // the tests, throws NoConceptData.
    ConceptData getStandardConceptFromId(long long id) const override {
        auto found = domainOfId.find(id);
        if (found == domainOfId.end()) throw NoConceptData(static_cast<std::int64_t>(id));
        return ConceptData("", "", id, id, found->second);
    }
    EnvironmentDatabase const& getEnvironmentDatabase() const override { return environment; }

    using Vocabulary = std::map<std::pair<std::string, std::string>, Concepts>;
    // Keyed by the pair of vocabulary and code; each of the three vocabulary lookups reads its own
    // map.
    Vocabulary standard, values, source;
    std::map<long long, std::string> domainOfId;
    EnvironmentDatabase environment;
    // Holds raw pointers that getCdmTableInstance returns unchanged.
    std::map<std::string, TMTable*> cdmTables;

private:
    // Each byte is cast to unsigned char before toupper because toupper is undefined for negative
    // char values; "gender.csv" and "GENDER.CSV" compare equal.
    static bool sameIgnoringCase(std::string const& a, std::string const& b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
                return false;
        return true;
    }
    static AbstractTable const* find(AbstractDatabase const& db, std::string const& name) {
        for (AbstractTable const* table : db.getAbstractTables())
            if (sameIgnoringCase(table->getName(), name)) return table;
        return nullptr;
    }
    // A missing pair throws NoConceptData with the asked vocabulary and code, and a hit copies all
    // three vectors into the ConceptData.
    static ConceptData answer(Vocabulary const& vocabulary, std::string const& vocab, std::string const& code) {
        auto found = vocabulary.find({vocab, code});
        if (found == vocabulary.end()) throw NoConceptData(vocab, code);
        return ConceptData(vocab, code, found->second.standardIds, found->second.conceptIds, found->second.domains);
    }
    // A non-null usagiDb marks that opening already ran. Both folders are created first so the
    // databases can point at existing directories even when a test wrote no file, and each driver
    // is built only after its database has been given its path.
    void open() const {
        if (usagiDb) return;
        std::filesystem::create_directories(dir.path() / "usagi");
        std::filesystem::create_directories(dir.path() / "csvmap");
        usagiDb = std::make_unique<UsagiDatabase>();
        *usagiDb = (dir.path() / "usagi").c_str();
        usagiDriver = std::make_unique<CSVDriver>(*usagiDb);
        csvMapDb = std::make_unique<CSVMapDatabase>();
        *csvMapDb = (dir.path() / "csvmap").c_str();
        csvMapDriver = std::make_unique<CSVDriver>(*csvMapDb);
    }

    morvane_test::TempDir dir;
    // These caches are mutable so that the const lookup overrides can open the databases lazily
    // and keep the wrappers they build.
    mutable std::unique_ptr<UsagiDatabase> usagiDb;
    mutable std::unique_ptr<CSVDriver> usagiDriver;
    mutable std::unique_ptr<CSVMapDatabase> csvMapDb;
    mutable std::unique_ptr<CSVDriver> csvMapDriver;
    mutable std::map<AbstractTable const*, std::unique_ptr<TMUsagiTable>> usagiTables;
    mutable std::map<std::tuple<std::string, std::string, std::string>, std::unique_ptr<TMCSVMapTable>> csvMapTables;
};

}  // namespace lookup_rules_test
