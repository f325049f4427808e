// A vocabulary zip loaded through the whole loader into a live CDM database: the rows it stores,
// a name beyond Latin-1 on a MariaDB database and client whose default character set is latin1, the
// rows it refuses and counts, the earlier rows kept by a table whose load failed, and the
// table_error event of a table with refused rows; of two
// zips the first by name, its CONCEPT.csv starting with a byte-order mark. And a reload through the
// pre-run that must not lose the vocabulary it would replace: a zip that is broken, empty or holds
// only some of the tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "app/automation_configuration.h"
#include "app/structured_log.h"
#include "automation/automation_manager.h"
#include "automation/automation_test_support.h"
#include "automation/vocab_tasks.h"
#include "automation/vocab_test_support.h"
#include "automation/vocabulary_loader.h"
#include "cdm/cdm_tasks.h"
#include "cdm/mariadb_cdm.h"
#include "cdm/psql_cdm.h"
#include "drivers/database_driver.h"
#include "drivers/database_test_support.h"
#include "support/test_support.h"
#include "threads/thread_manager.h"

namespace {

// A sandbox CDM database, its driver, and a vocabulary folder (with a backup folder) for pre-runs.
struct PrerunSandbox {
    PrerunSandbox(dbtest::Server const& server, std::string const& base, const char* tag)
        : sandbox(server, base, tag), db("CDMV5.4", server.driver, sandbox.connection()), manager(2),
          driver(db, manager) {
        std::filesystem::create_directory(dir / "vocab");
        std::filesystem::create_directory(dir / "backup");
    }
    // A pre-run that makes the CDM tables once and loads the vocabulary folder's zip once (or
    // always); the message it fails with, or empty.
    std::string prerun(bool always) {
        AutomationConfiguration config;
        config.setSetupOnceOmopCdmTables();
        if (always) config.setAlwaysAddVocabularyData((dir / "vocab").string(), (dir / "backup").string());
        else config.setAddOnceVocabularyData((dir / "vocab").string(), (dir / "backup").string());
        AutomationManager automation(config, &driver, manager);
        try {
            automation.prerun();
        } catch (std::string const& message) {
            return message;
        }
        return std::string();
    }

    dbtest::Sandbox sandbox;
    autotest::TestDatabase db;
    ThreadManager manager;
    DatabaseDriver driver;
    morvane_test::TempDir dir;
};

class VocabLoadLive : public ::testing::TestWithParam<dbtest::Server> {
protected:
    void TearDown() override {
        unsetenv("MORVANE_STRUCTURED_STDOUT");
        structured_log::detail::resetForTests();
    }
};

TEST_P(VocabLoadLive, WholeRowsLoadAndEveryRefusedLineIsCountedOnce) {
    dbtest::Server const& server = GetParam();
    DBTEST_REQUIRE(server, base);
    bool const mysql = dbtest::isMySql(server);
    // Before any thread starts: the environment is read by the events' switch.
    setenv("MORVANE_STRUCTURED_STDOUT", "1", 1);
    structured_log::detail::resetForTests();
    structured_log::init();
    // latin1 is a common server default; it has no room for 中.
    dbtest::Sandbox sandbox(server, base, "vocab", "latin1");
    // And a client library whose own default is latin1, as many are.
    std::string const connection = sandbox.connection() + (mysql ? " charset=latin1" : "");
    autotest::TestDatabase db("CDMV5.4", server.driver, connection);
    ThreadManager manager(2);
    manager.initConnectionPool(server.driver, connection, 1);
    DatabaseDriver driver(db, manager);
    CDMTasks tasks(&driver, mysql ? CDM_MARIADB : CDM_POSTGRESQL, CDM_V5_4);
    CDMTablesPart conceptOnly(
        CDMTables::getInstance(CDM_V5_4), [](CDM_Table const& t) { return t.name == "concept"; },
        [](CDM_Constraint const&) { return false; }, [](CDM_Index const&) { return false; });
    dbtest::LogCapture logs;
    ASSERT_TRUE(mysql ? mariadb_cdm_createTables(&driver, conceptOnly) : psql_cdm_createTables(&driver, conceptOnly))
        << logs.all();

    std::string const name = "utf8 \xC3\xA9 \xC3\xBC \xE4\xB8\xAD";  // utf8 é ü 中
    std::string const tail = "\tDrug\tRxNorm\tIngredient\tS\tc\t";
    std::string const header =
        "concept_id\tconcept_name\tdomain_id\tvocabulary_id\tconcept_class_id\tstandard_concept\tconcept_code\t"
        "valid_start_date\tvalid_end_date\tinvalid_reason\n";
    std::string const good = "1\t" + name + tail + "20240229\t20991231\t\n" + "5\tFine" + tail + "20240101\t20991231\t\n";
    std::string bad = "2\tFeb 31" + tail + "20240231\t20991231\t\n";
    bad += "3\tNo domain\tRxNorm\tIngredient\tS\tc\t20240101\t20991231\t\n";
    bad += "4\t" + std::string(300000, 'x') + tail + "20240101\t20991231\t\n";
    morvane_test::TempDir dir;
    autotest::writeZip(dir / "good.zip", {{"CONCEPT.csv", header + good}});
    // Whole rows of its own beside the bad ones: were they kept, the table would show them.
    std::string const others = "6\tSix" + tail + "20240101\t20991231\t\n" + "7\tSeven" + tail + "20240101\t20991231\t\n";
    autotest::writeZip(dir / "v.zip", {{"CONCEPT.csv", header + others + bad}});
    auto stored = [&] {
        std::vector<std::string> out;
        soci::rowset<soci::row> rows =
            (sandbox.sql().prepare << "SELECT concept_id, concept_name, CHAR_LENGTH(concept_name), "
                                      "CAST(valid_start_date AS CHAR(10)) FROM concept ORDER BY concept_id");
        // The integer types differ between the servers.
        auto integer = [](soci::row const& row, std::size_t i) -> long long {
            switch (row.get_properties(i).get_data_type()) {
                case soci::dt_long_long:
                    return row.get<long long>(i);
                case soci::dt_unsigned_long_long:
                    return static_cast<long long>(row.get<unsigned long long>(i));
                default:
                    return row.get<int>(i);
            }
        };
        for (soci::row const& row : rows)
            out.push_back(std::to_string(integer(row, 0)) + "|" + row.get<std::string>(1) + "|" +
                          std::to_string(integer(row, 2)) + "|" + row.get<std::string>(3));
        return out;
    };
    std::vector<std::string> const goodRows = {"1|" + name + "|10|2024-02-29", "5|Fine|4|2024-01-01"};

    // The whole rows alone load, the name beyond Latin-1 whole.
    {
        VocabularyLoader loader(db, tasks, manager, nullptr, 1000);
        EXPECT_TRUE(loader.loadFromZip((dir / "good.zip").string())) << logs.all();
        EXPECT_EQ(loader.getTotalRows(), 2);
        EXPECT_EQ(stored(), goodRows);
    }

    // With three lines that give no row, each is counted once, the table fails and keeps the rows it
    // had: the whole rows of this load are not kept either.
    VocabularyLoader loader(db, tasks, manager, nullptr, 1000);
    ::testing::internal::CaptureStdout();
    bool const loaded = loader.loadFromZip((dir / "v.zip").string());
    std::string const events = ::testing::internal::GetCapturedStdout();

    EXPECT_FALSE(loaded);
    EXPECT_EQ(loader.getTotalRows(), 0);
    EXPECT_EQ(loader.getFailedRows(), 3) << logs.all();
    EXPECT_EQ(stored(), goodRows);
    EXPECT_EQ(logs.count("error: Vocabulary table concept keeps the 2 rows it had before the load (the 2 rows of its "
                         "load are not kept)"),
              1u)
        << logs.all();
    long long holding = -1;
    sandbox.sql() << std::string("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = ") +
                         (mysql ? "DATABASE()" : "current_schema()") + " AND table_name = 'concept_loading_by_morvane'",
        soci::into(holding);
    EXPECT_EQ(holding, 0);
    EXPECT_NE(events.find("\"event\":\"table_error\",\"ts\":"), std::string::npos) << events;
    EXPECT_NE(events.find("\"table\":\"concept\",\"kind\":\"rows_refused\",\"message\":\"3 row(s) of the vocabulary "
                          "entry CONCEPT.csv refused\""),
              std::string::npos)
        << events;
}

// A vocabulary in place (concept, concept_ancestor, drug_strength), then `populate vocabulary:
// always` with another zip. A zip that would not load (broken, or a header its table does not fit)
// fails the pre-run before anything changes; a load the database refuses fails it with the table's
// rows and every foreign key back; a zip with only some tables replaces those and leaves the others
// with their rows, saying so.
TEST_P(VocabLoadLive, AReloadLosesNoTableTheZipDoesNotReplace) {
    dbtest::Server const& server = GetParam();
    DBTEST_REQUIRE(server, base);
    namespace fs = std::filesystem;
    PrerunSandbox target(server, base, "vocabkeep");
    dbtest::Sandbox& sandbox = target.sandbox;
    morvane_test::TempDir const& dir = target.dir;
    auto prerun = [&](bool always) { return target.prerun(always); };
    auto count = [&](std::string const& table) {
        long long n = -1;
        sandbox.sql() << "SELECT count(*) FROM " + table, soci::into(n);
        return n;
    };
    std::string const conceptHeader =
        "concept_id\tconcept_name\tdomain_id\tvocabulary_id\tconcept_class_id\tstandard_concept\tconcept_code\t"
        "valid_start_date\tvalid_end_date\tinvalid_reason\n";
    auto concepts = [&](std::vector<int> const& ids) {
        std::string text = conceptHeader;
        for (int id : ids)
            text += std::to_string(id) + "\tC" + std::to_string(id) + "\tMetadata\tNone\tUndefined\tS\tc" +
                    std::to_string(id) + "\t19700101\t20991231\t\n";
        return text;
    };
    std::string const ancestors =
        "ancestor_concept_id\tdescendant_concept_id\tmin_levels_of_separation\tmax_levels_of_separation\n"
        "1\t2\t1\t1\n1\t1\t0\t0\n";
    std::string const strengths =
        "drug_concept_id\tingredient_concept_id\tamount_value\tamount_unit_concept_id\tnumerator_value\t"
        "numerator_unit_concept_id\tdenominator_value\tdenominator_unit_concept_id\tbox_size\tvalid_start_date\t"
        "valid_end_date\tinvalid_reason\n"
        "2\t1\t10\t\t\t\t\t\t\t19700101\t20991231\t\n";
    fs::path const zip = dir / "vocab" / "vocabulary_download_v5_x.zip";
    // Consistent, so that the foreign keys go back on after each load.
    autotest::writeZip(zip, {{"CONCEPT.csv", concepts({0, 1, 2})},
                             {"DOMAIN.csv", "domain_id\tdomain_name\tdomain_concept_id\nMetadata\tMetadata\t0\n"},
                             {"VOCABULARY.csv", "vocabulary_id\tvocabulary_name\tvocabulary_reference\t"
                                                "vocabulary_version\tvocabulary_concept_id\nNone\tNone\tx\t\t0\n"},
                             {"CONCEPT_CLASS.csv", "concept_class_id\tconcept_class_name\tconcept_class_concept_id\n"
                                                   "Undefined\tUndefined\t0\n"},
                             {"CONCEPT_ANCESTOR.csv", ancestors},
                             {"DRUG_STRENGTH.csv", strengths}});
    {
        dbtest::LogCapture logs;
        ASSERT_EQ(prerun(false), "") << logs.all();
    }
    ASSERT_EQ(count("concept"), 3);
    ASSERT_EQ(count("concept_ancestor"), 2);
    ASSERT_EQ(count("drug_strength"), 1);

    // A zip whose one entry is damaged in its middle.
    std::string damaged;
    {
        morvane_test::TempDir scratch;
        std::vector<int> many(20000);
        for (int k = 0; k < 20000; ++k) many[static_cast<std::size_t>(k)] = 100 + k;
        autotest::writeZip(scratch / "d.zip", {{"CONCEPT.csv", concepts(many)}});
        damaged = morvane_test::readFile(scratch / "d.zip");
        for (std::size_t k = damaged.size() / 2; k < damaged.size() / 2 + 64; ++k)
            damaged[k] = static_cast<char>(k * 37);
    }
    // Headers the table does not fit, and rows the database refuses.
    auto withHeader = [&](std::string const& header, char separator) {
        std::string text = header + "\n";
        std::size_t const fields = static_cast<std::size_t>(std::count(header.begin(), header.end(), '\t')) + 1;
        for (int id : {7, 8}) {
            std::string row = std::to_string(id);
            for (std::size_t f = 1; f < fields; ++f) row += "\tx";
            text += row + "\n";
        }
        if (separator != '\t') std::replace(text.begin(), text.end(), '\t', separator);
        return text;
    };
    std::string const noCode =
        "concept_id\tconcept_name\tdomain_id\tvocabulary_id\tconcept_class_id\tstandard_concept\tvalid_start_date\t"
        "valid_end_date\tinvalid_reason";
    std::string const nameTwice =
        "concept_id\tconcept_name\tdomain_id\tvocabulary_id\tconcept_class_id\tstandard_concept\tconcept_name\t"
        "valid_start_date\tvalid_end_date\tinvalid_reason";
    std::string everyRowRefused = conceptHeader;
    for (int id : {7, 8, 9})
        everyRowRefused += std::to_string(id) + "\tC\tMetadata\tNone\tUndefined\tS\tc\t1970-01-01\t2099-12-31\t\n";
    std::string const fits = "does not fit table concept: ";
    struct Case {
        const char* what;
        std::string zipBytes;                                   // the zip as bytes, or empty
        std::vector<std::pair<std::string, std::string>> entries;  // else its entries
        std::string failure;                                    // the pre-run's failure, or empty
        bool loadRan;                                           // the zip passed its check
        long long concepts, ancestors, strengths;
        std::vector<std::string> lines;
    };
    std::vector<Case> const cases = {
        {"not a zip", "this is not a zip file", {}, "Failed to add vocabularies", false, 3, 2, 1,
         {"error: Failed to open vocabulary file: ",
          "error: The vocabulary file " + zip.string() + " would not load: the vocabulary tables are left as they are"}},
        {"an empty file", "", {}, "Failed to add vocabularies", false, 3, 2, 1,
         {"error: Failed to open vocabulary file: "}},
        {"a zip with no vocabulary table", "", {{"readme.txt", "nothing"}}, "Failed to add vocabularies", false, 3, 2,
         1, {"error: The vocabulary file " + zip.string() + " holds no vocabulary table"}},
        {"a damaged entry", damaged, {}, "Failed to add vocabularies", false, 3, 2, 1,
         {"error: The vocabulary entry CONCEPT.csv of " + zip.string() + " cannot be read to its end"}},
        {"a header without concept_code", "", {{"CONCEPT.csv", withHeader(noCode, '\t')}},
         "Failed to add vocabularies", false, 3, 2, 1, {fits + "it leaves out concept_code, which may not be empty"}},
        {"a header naming concept_name twice", "", {{"CONCEPT.csv", withHeader(nameTwice, '\t')}},
         "Failed to add vocabularies", false, 3, 2, 1,
         {fits + "it names concept_name twice; it leaves out concept_code, which may not be empty"}},
        {"a file separated by commas", "", {{"CONCEPT.csv", withHeader(conceptHeader.substr(0, conceptHeader.size() - 1), ',')}},
         "Failed to add vocabularies", false, 3, 2, 1, {fits + "its header line 'concept_id,concept_name,"}},
        {"every row refused", "", {{"CONCEPT.csv", everyRowRefused}}, "Failed to add vocabularies", true, 3, 2, 1,
         {"error: Vocabulary table concept keeps the 3 rows it had before the load (the 0 rows of its load are not "
          "kept)"}},
        // The database refuses a concept_id twice (MariaDB row by row, PostgreSQL when the key is made).
        {"a concept twice", "", {{"CONCEPT.csv", concepts({0, 1, 2, 2})}}, "Failed to add vocabularies", true, 3, 2, 1,
         {"error: Vocabulary table concept keeps the 3 rows it had before the load"}},
        {"CONCEPT.csv alone", "", {{"CONCEPT.csv", concepts({0, 1, 2, 3})}}, "", true, 4, 2, 1,
         {"info: Vocabulary table concept_ancestor is not in " + zip.string() + ": its rows are kept",
          "info: Vocabulary table drug_strength is not in " + zip.string() + ": its rows are kept",
          "info: Vocabulary table concept now holds the 4 rows of its load"}},
    };
    std::string const schema = dbtest::isMySql(server) ? "DATABASE()" : "current_schema()";
    auto keys = [&] {
        return count("information_schema.table_constraints WHERE constraint_type = 'FOREIGN KEY' AND table_schema = " +
                     schema);
    };
    long long const allKeys = keys();
    EXPECT_EQ(allKeys, static_cast<long long>(CDMTables::getInstance(CDM_V5_4).getConstraints().size()));
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.entries.empty()) morvane_test::writeFile(zip, c.zipBytes);
        else autotest::writeZip(zip, c.entries);
        dbtest::LogCapture logs;
        EXPECT_EQ(prerun(true), c.failure) << logs.all();
        EXPECT_EQ(count("concept"), c.concepts) << logs.all();
        EXPECT_EQ(count("concept_ancestor"), c.ancestors);
        EXPECT_EQ(count("drug_strength"), c.strengths);
        for (std::string const& line : c.lines) EXPECT_EQ(logs.count(line), 1u) << line << "\n" << logs.all();
        // Every foreign key the load took off is back, and no holding table is left.
        EXPECT_EQ(keys(), allKeys) << logs.all();
        EXPECT_EQ(count("information_schema.tables WHERE table_name LIKE '%loading_by_morvane' AND table_schema = " +
                        schema),
                  0);
        EXPECT_EQ(logs.count("Removing table constraints"), c.loadRan ? 1u : 0u) << logs.all();
        if (!c.failure.empty()) EXPECT_TRUE(fs::exists(zip));
    }
}

// Of two zips in the vocabulary folder the first by name is loaded, whichever the folder lists
// first, and the log says which; its CONCEPT.csv starts with a byte-order mark and loads whole.
TEST_P(VocabLoadLive, TheFirstZipByNameLoadsAndAByteOrderMarkIsSkipped) {
    dbtest::Server const& server = GetParam();
    DBTEST_REQUIRE(server, base);
    bool const mysql = dbtest::isMySql(server);
    std::string const header =
        "concept_id\tconcept_name\tdomain_id\tvocabulary_id\tconcept_class_id\tstandard_concept\tconcept_code\t"
        "valid_start_date\tvalid_end_date\tinvalid_reason\n";
    auto concepts = [&](std::string const& id, std::string const& name) {
        return "\xEF\xBB\xBF" + header + id + "\t" + name + "\tDrug\tRxNorm\tIngredient\tS\tc\t20240101\t20991231\t\n";
    };
    // Written in both orders, so that the folder's own order cannot choose.
    for (bool laterFirst : {true, false}) {
        SCOPED_TRACE(laterFirst ? "the later name written first" : "the earlier name written first");
        dbtest::Sandbox sandbox(server, base, "vocab");
        autotest::TestDatabase db("CDMV5.4", server.driver, sandbox.connection());
        ThreadManager manager(2);
        manager.initConnectionPool(server.driver, sandbox.connection(), 1);
        DatabaseDriver driver(db, manager);
        CDMTasks tasks(&driver, mysql ? CDM_MARIADB : CDM_POSTGRESQL, CDM_V5_4);
        CDMTablesPart conceptOnly(
            CDMTables::getInstance(CDM_V5_4), [](CDM_Table const& t) { return t.name == "concept"; },
            [](CDM_Constraint const&) { return false; }, [](CDM_Index const&) { return false; });
        dbtest::LogCapture logs;
        ASSERT_TRUE(mysql ? mariadb_cdm_createTables(&driver, conceptOnly) : psql_cdm_createTables(&driver, conceptOnly))
            << logs.all();
        morvane_test::TempDir dir;
        std::filesystem::create_directory(dir / "vocab");
        std::filesystem::path const earlier = dir / "vocab" / "vocabulary_download_v5_2024.zip";
        std::filesystem::path const later = dir / "vocab" / "vocabulary_download_v5_2025.zip";
        for (bool writeLater : {laterFirst, !laterFirst}) {
            if (writeLater) autotest::writeZip(later, {{"CONCEPT.csv", concepts("8", "Later")}});
            else autotest::writeZip(earlier, {{"CONCEPT.csv", concepts("7", "Earlier")}});
        }
        VocabTasks vocabulary(&driver, tasks, manager);
        ASSERT_TRUE(vocabulary.setVocabDirectory((dir / "vocab").string(), "", CDM_V5_4, true)) << logs.all();
        EXPECT_TRUE(vocabulary.fillVocabTables(false)) << logs.all();
        EXPECT_EQ(logs.count("warning: Multiple vocabulary files were present in " + (dir / "vocab").string() +
                             " (vocabulary_download_v5_2024.zip, vocabulary_download_v5_2025.zip): "
                             "vocabulary_download_v5_2024.zip is loaded, the first by name"),
                  1u)
            << logs.all();
        EXPECT_EQ(logs.count("info: Loading the vocabulary file " + earlier.string()), 1u) << logs.all();
        std::vector<std::string> stored;
        soci::rowset<soci::row> rows =
            (sandbox.sql().prepare << std::string("SELECT CONCAT(CAST(concept_id AS ") + (mysql ? "CHAR" : "VARCHAR") +
                                          "), '|', concept_name) FROM concept");
        for (soci::row const& row : rows) stored.push_back(row.get<std::string>(0));
        EXPECT_EQ(stored, (std::vector<std::string>{"7|Earlier"}));
    }
}

// A pre-run that loads a vocabulary ends with its keys and indexes: every vocabulary foreign key
// whose rows hold, checked (none left unchecked), the primary keys and the indexes of the tables of
// the zip, the concepts clustered on their id; a key whose rows do not hold (a concept of a domain
// the zip lacks) is left out with a warning, and the rest go on.
TEST_P(VocabLoadLive, TheKeysOfALoadAreMadeAndAKeyWhoseRowsDoNotHoldIsLeftOut) {
    dbtest::Server const& server = GetParam();
    DBTEST_REQUIRE(server, base);
    bool const mysql = dbtest::isMySql(server);
    PrerunSandbox target(server, base, "vocabkeys");
    dbtest::Sandbox& sandbox = target.sandbox;
    std::string concepts =
        "concept_id\tconcept_name\tdomain_id\tvocabulary_id\tconcept_class_id\tstandard_concept\tconcept_code\t"
        "valid_start_date\tvalid_end_date\tinvalid_reason\n";
    for (int id = 40; id >= 0; --id)
        concepts += std::to_string(id) + "\tC" + std::to_string(id) + "\t" + (id == 7 ? "Nowhere" : "Metadata") +
                    "\tNone\tUndefined\tS\tc" + std::to_string(id) + "\t19700101\t20991231\t\n";
    autotest::writeZip(target.dir / "vocab" / "vocabulary_download_v5_x.zip",
                       {{"CONCEPT.csv", concepts},
                        {"DOMAIN.csv", "domain_id\tdomain_name\tdomain_concept_id\nMetadata\tMetadata\t0\n"},
                        {"VOCABULARY.csv", "vocabulary_id\tvocabulary_name\tvocabulary_reference\t"
                                           "vocabulary_version\tvocabulary_concept_id\nNone\tNone\tx\t\t0\n"},
                        {"CONCEPT_CLASS.csv", "concept_class_id\tconcept_class_name\tconcept_class_concept_id\n"
                                              "Undefined\tUndefined\t0\n"},
                        {"CONCEPT_ANCESTOR.csv", "ancestor_concept_id\tdescendant_concept_id\tmin_levels_of_separation\t"
                                                 "max_levels_of_separation\n1\t2\t1\t1\n1\t1\t0\t0\n"}});
    dbtest::LogCapture logs;
    ASSERT_EQ(target.prerun(false), "") << logs.all();
    std::set<std::string> const zipTables = {"concept", "domain", "vocabulary", "concept_class", "concept_ancestor"};
    CDMTables const& cdm = CDMTables::getInstance(CDM_V5_4);
    std::set<std::string> expected;
    for (CDM_Constraint const& fk : cdm.getConstraints())
        if (cdm.getTable(fk.table).isVocabulary) expected.insert("fpk_" + fk.table + "_" + fk.column);
    ASSERT_TRUE(expected.erase("fpk_concept_domain_id"));
    std::string const schema = mysql ? "DATABASE()" : "current_schema()";
    std::string const text = mysql ? "CHAR(100)" : "VARCHAR(100)";
    auto names = [&](std::string const& sql) {
        std::set<std::string> out;
        soci::rowset<std::string> rows = (sandbox.sql().prepare << sql);
        for (std::string const& name : rows) out.insert(name);
        return out;
    };
    std::set<std::string> keys = names("SELECT CAST(constraint_name AS " + text +
                                       ") FROM information_schema.table_constraints WHERE constraint_type = "
                                       "'FOREIGN KEY' AND table_schema = " + schema);
    std::set<std::string> vocabularyKeys;
    for (std::string const& key : keys)
        for (CDM_Constraint const& fk : cdm.getConstraints())
            if (key == "fpk_" + fk.table + "_" + fk.column && cdm.getTable(fk.table).isVocabulary)
                vocabularyKeys.insert(key);
    EXPECT_EQ(vocabularyKeys, expected) << logs.all();
    EXPECT_EQ(logs.count("Could not add vocab constraint fpk_concept_domain_id"), 1u) << logs.all();
    std::set<std::string> const primary = names("SELECT CAST(table_name AS " + text +
                                                ") FROM information_schema.table_constraints WHERE constraint_type = "
                                                "'PRIMARY KEY' AND table_schema = " + schema);
    for (const char* table : {"concept", "domain", "vocabulary", "concept_class"})
        EXPECT_TRUE(primary.contains(table)) << table;
    std::set<std::string> const indexes =
        mysql ? names("SELECT DISTINCT CAST(index_name AS CHAR(100)) FROM information_schema.statistics WHERE "
                      "table_schema = DATABASE()")
              : names("SELECT CAST(indexname AS VARCHAR(100)) FROM pg_indexes WHERE schemaname = current_schema()");
    for (CDM_Index const& index : cdm.getIndices())
        EXPECT_TRUE(!zipTables.contains(index.table) || indexes.contains(index.name)) << index.name;
    if (!mysql) {
        long long unchecked = -1, clustered = -1;
        sandbox.sql() << "SELECT COUNT(*) FROM pg_constraint WHERE contype = 'f' AND NOT convalidated AND "
                         "connamespace = current_schema()::regnamespace",
            soci::into(unchecked);
        EXPECT_EQ(unchecked, 0);
        sandbox.sql() << "SELECT COUNT(*) FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid WHERE "
                         "i.indisclustered AND c.relname = 'idx_concept_concept_id' AND c.relnamespace = "
                         "current_schema()::regnamespace",
            soci::into(clustered);
        EXPECT_EQ(clustered, 1);
        // Clustered: the concepts, loaded from 40 down, lie in the order of their ids.
        std::vector<long long> ids;
        soci::rowset<long long> rows = (sandbox.sql().prepare << "SELECT CAST(concept_id AS BIGINT) FROM concept");
        for (long long id : rows) ids.push_back(id);
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end())) << ids.size();
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, VocabLoadLive, ::testing::Values(dbtest::kServers[0], dbtest::kServers[1]),
                         dbtest::serverName);

}  // namespace
