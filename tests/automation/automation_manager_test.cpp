// The pre-run's decisions over a scripted PostgreSQL connection and a CSV folder, and a live
// PostgreSQL pre-run that creates the CDM and loads a small vocabulary zip made here.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/automation_configuration.h"
#include "automation/automation_manager.h"
#include "automation/automation_test_support.h"
#include "automation/vocab_test_support.h"
#include "drivers/database_driver.h"
#include "drivers/database_test_support.h"
#include "support/test_support.h"
#include "threads/thread_manager.h"

using autotest::FakeDriver;
using autotest::ScriptedConnection;
using autotest::TestDatabase;
using autotest::writeZip;
using morvane_test::TempDir;
namespace fs = std::filesystem;

namespace {

std::string prerunFailure(AutomationManager& manager) {
    try {
        manager.prerun();
    } catch (std::string const& message) {
        return message;
    }
    return "";
}

TEST(AutomationManager, DialectAndVersionComeFromTheCdmDescription) {
    ThreadManager threads(1);
    AutomationConfiguration config;
    struct Case {
        const char* name;
        const char* driver;
        CDM_DRIVER dialect;
        CDM_VERSION version;
        const char* line;
    };
    const Case cases[] = {
        {"CDMV5.3", "postgresql", CDM_POSTGRESQL, CDM_V5_3, "AutomationManager set up for `PostgreSQL' version CDM v5.3"},
        {"CDMV6.0", "mysql", CDM_MARIADB, CDM_V6_0, "set up for `MariaDB' version CDM v6.0"},
        {"CDMV5.5", "psql-odbc", CDM_PSQL_ODBC, CDM_V5_4, "set up for `ODBC' version CDM v5.4"},
        {"cdmv5.3", "sqlserver", CDM_SQLSERVER, CDM_V5_4, "set up for `SQL Server' version CDM v5.4"},
        {"CDMV5.4", "csv", CDM_CSV, CDM_V5_4, "set up for `CSV' version CDM v5.4"},
        {"CDMV5.4", "odbc", CDM_UNKNOWN_DRIVER, CDM_V5_4, "set up for `Unknown' version CDM v5.4"},
    };
    for (auto const& c : cases) {
        dbtest::LogCapture logs;
        TestDatabase db(c.name, c.driver, "");
        FakeDriver driver(db, nullptr);
        AutomationManager manager(config, &driver, threads);
        EXPECT_EQ(manager.getDialect(), c.dialect) << c.driver;
        EXPECT_EQ(manager.getVersion(), c.version) << c.name;
        EXPECT_EQ(logs.count(c.line), 1u) << logs.all();
    }
}

TEST(AutomationManager, WithoutADriverNothingHappens) {
    ThreadManager threads(1);
    AutomationConfiguration config;
    config.setAlwaysSetupOmopCdmTables();
    dbtest::LogCapture logs;
    AutomationManager manager(config, nullptr, threads);
    manager.prerun();
    manager.postrun();
    EXPECT_FALSE(manager.guaranteeColumnWidths({{"person", {{"x", 5}}}}));
    EXPECT_EQ(logs.count("In Automation Prerun"), 1u);
    EXPECT_EQ(logs.count("Setting up"), 0u);
}

// A PostgreSQL target reached through a scripted connection; `exists` answers every existence test.
struct ScriptedPrerun : ::testing::Test {
    TestDatabase db{"CDMV5.4", "postgresql", ""};
    ScriptedConnection connection;
    FakeDriver driver{db, &connection};
    ThreadManager threads{1};
    AutomationConfiguration config;
    dbtest::LogCapture logs;

    void tablesExist(bool exists) { connection.defaultInteger = exists ? 1 : 0; }
    bool sent(std::string const& start) const {
        for (auto const& s : connection.statements)
            if (s.rfind(start, 0) == 0) return true;
        return false;
    }
};

TEST_F(ScriptedPrerun, CleaningExistingTablesTruncatesAndAddsNoConstraintsBack) {
    tablesExist(true);
    config.setCleanOmopDataTables();
    AutomationManager manager(config, &driver, threads);
    manager.prerun();
    EXPECT_TRUE(sent("truncate person"));
    EXPECT_FALSE(sent("CREATE TABLE"));
    EXPECT_FALSE(sent("ALTER TABLE person ADD CONSTRAINT"));
    EXPECT_EQ(logs.count("info: Cleaned OMOP data tables"), 1u);
}

TEST_F(ScriptedPrerun, AlwaysSetUpDropsAndRecreatesInsteadOfCleaning) {
    tablesExist(true);
    config.setCleanOmopDataTables();
    config.setAlwaysSetupOmopCdmTables();
    AutomationManager manager(config, &driver, threads);
    manager.prerun();
    EXPECT_FALSE(sent("truncate"));
    EXPECT_TRUE(sent("DROP TABLE person"));
    EXPECT_TRUE(sent("CREATE TABLE person"));
    EXPECT_TRUE(sent("ALTER TABLE concept ADD CONSTRAINT fpk_concept_domain_id"));
    EXPECT_EQ(logs.count("info: OMOP CDM already exists"), 1u);
}

TEST_F(ScriptedPrerun, SetUpOnceCreatesOnlyWhatIsMissing) {
    config.setSetupOnceOmopCdmTables();
    tablesExist(true);
    {
        AutomationManager manager(config, &driver, threads);
        manager.prerun();
        EXPECT_FALSE(sent("CREATE TABLE"));
    }
    tablesExist(false);
    AutomationManager manager(config, &driver, threads);
    manager.prerun();
    EXPECT_TRUE(sent("CREATE TABLE person"));
    // After a creation every foreign key is added, those of vocabulary tables too.
    EXPECT_TRUE(sent("ALTER TABLE concept ADD CONSTRAINT fpk_concept_domain_id"));
    EXPECT_TRUE(sent("ALTER TABLE person ADD CONSTRAINT"));
}

TEST_F(ScriptedPrerun, AVocabularyWishWithoutAZipFailsOnlyWhenAlways) {
    TempDir dir;
    tablesExist(true);
    {
        AutomationConfiguration once;
        once.setAddOnceVocabularyData(dir.path().string(), dir.path().string());
        AutomationManager manager(once, &driver, threads);
        EXPECT_EQ(prerunFailure(manager), "");
        EXPECT_EQ(logs.count("warning: No vocabulary file was found in"), 1u);
        EXPECT_EQ(logs.count("debug: No vocabulary to add"), 1u);
    }
    AutomationConfiguration always;
    always.setAlwaysAddVocabularyData(dir.path().string(), dir.path().string());
    AutomationManager manager(always, &driver, threads);
    EXPECT_EQ(prerunFailure(manager), "Failed to add vocabulary");
    EXPECT_EQ(logs.count("info: Adding vocabularies"), 2u);
    EXPECT_EQ(logs.count("error: No vocabulary file was found in"), 1u);
}

TEST_F(ScriptedPrerun, AFailedStepStopsThePrerunWithItsMessage) {
    tablesExist(false);
    config.setSetupOnceOmopCdmTables();
    connection.failing = {"CREATE TABLE"};
    AutomationManager manager(config, &driver, threads);
    EXPECT_EQ(prerunFailure(manager), "Failed to create OMOP CDM database");
    EXPECT_FALSE(sent("ALTER TABLE person ADD CONSTRAINT"));
}

TEST(AutomationManagerTargets, UnknownAndCsvTargets) {
    ThreadManager threads(1);
    dbtest::LogCapture logs;
    TempDir dir;
    {
        // An unknown target never has tables and cannot create them.
        AutomationConfiguration config;
        config.setSetupOnceOmopCdmTables();
        TestDatabase db("CDMV5.4", "odbc", "");
        FakeDriver driver(db, nullptr);
        AutomationManager manager(config, &driver, threads);
        EXPECT_EQ(prerunFailure(manager), "Failed to create OMOP CDM database");
    }
    TestDatabase db("CDMV5.4", "csv", dir.path().string());
    FakeDriver driver(db, nullptr);
    {
        // A CSV target gets its files; a vocabulary wish is only a warning there.
        AutomationConfiguration config;
        config.setAlwaysSetupOmopCdmTables();
        fs::create_directory(dir / "vocab");
        morvane_test::writeFile(dir / "vocab" / "vocabulary_download_v5_x.zip", "");
        config.setAlwaysAddVocabularyData((dir / "vocab").string(), (dir / "vocab").string());
        AutomationManager manager(config, &driver, threads);
        EXPECT_EQ(prerunFailure(manager), "");
        EXPECT_TRUE(fs::exists(dir / "person"));
        EXPECT_EQ(logs.count("warning: Vocabulary population requires a database CDM target"), 1u);
        // Again: a table file is there, and the CSV target cannot drop it.
        EXPECT_EQ(prerunFailure(manager), "Failed to drop existing OMOP CDM database");
    }
}

// ---- live ----

std::string line(std::vector<std::string> const& cells) {
    std::string out;
    for (auto const& c : cells) out += (out.empty() ? "" : "\t") + c;
    return out + "\n";
}

// A consistent little vocabulary: concept 0 and its domain, vocabulary and class; concept 8507 given
// twice (the second is refused by the primary key).
std::vector<std::pair<std::string, std::string>> smallVocabulary() {
    std::string concepts = line({"concept_id", "concept_name", "domain_id", "vocabulary_id", "concept_class_id",
                                "standard_concept", "concept_code", "valid_start_date", "valid_end_date",
                                "invalid_reason"});
    concepts += line({"0", "No matching concept", "Metadata", "None", "Undefined", "", "No matching concept",
                     "19700101", "20991231", ""});
    concepts += line({"8507", "MALE", "Metadata", "None", "Undefined", "S", "M", "19700101", "20991231", ""});
    concepts += line({"8507", "MALE again", "Metadata", "None", "Undefined", "S", "M", "19700101", "20991231", ""});
    return {
        {"CONCEPT.csv", concepts},
        {"DOMAIN.csv", line({"domain_id", "domain_name", "domain_concept_id"}) + line({"Metadata", "Metadata", "0"})},
        {"VOCABULARY.csv", "vocabulary_id\tvocabulary_name\tvocabulary_reference\tvocabulary_version\tvocabulary_concept_id\r\n"
                           "None\tOMOP Standardized Vocabularies\tOMOP generated\t\t0\r\n"},
        {"CONCEPT_CLASS.csv",
         line({"concept_class_id", "concept_class_name", "concept_class_concept_id"}) + line({"Undefined", "Undefined", "0"})},
        {"CONCEPT.CSV", "ignored"},
        {"vocab/RELATIONSHIP.csv", "ignored"},
        {"readme.txt", "ignored"},
    };
}

class AutomationManagerLive : public ::testing::TestWithParam<dbtest::Server> {};

TEST_P(AutomationManagerLive, CreatesTheCdmLoadsTheVocabularyAndReloadsItLater) {
    dbtest::Server const& server = GetParam();
    DBTEST_REQUIRE(server, base);
    dbtest::Sandbox sandbox(server, base, "cdmvocab");
    TempDir dir;
    fs::create_directory(dir / "vocab");
    fs::create_directory(dir / "backup");
    writeZip(dir / "vocab" / "vocabulary_download_v5_small.zip", smallVocabulary());

    TestDatabase db("CDMV5.4", server.driver, sandbox.connection());
    ThreadManager threads(2);
    DatabaseDriver driver(db, threads);
    dbtest::LogCapture logs;
    auto count = [&](std::string const& sql) {
        long long n = -1;
        sandbox.sql() << sql, soci::into(n);
        return n;
    };
    std::string schema = "'" + sandbox.name() + "'";
    std::string fkCount =
        "SELECT count(*) FROM information_schema.table_constraints WHERE constraint_type = 'FOREIGN KEY' AND "
        "table_schema = " + schema;

    {
        AutomationConfiguration config;
        config.setSetupOnceOmopCdmTables();
        config.setAddOnceVocabularyData((dir / "vocab").string(), (dir / "backup").string());
        AutomationManager manager(config, &driver, threads);
        ASSERT_EQ(prerunFailure(manager), "") << logs.all();
    }
    EXPECT_EQ(count("SELECT count(*) FROM concept"), 2) << logs.all();
    EXPECT_EQ(count("SELECT count(*) FROM concept WHERE valid_start_date = DATE '1970-01-01'"), 2);
    EXPECT_EQ(count("SELECT count(*) FROM vocabulary WHERE vocabulary_version IS NULL"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM domain"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM concept_class"), 1);
    EXPECT_EQ(logs.count("warning: VocabInsertResponse: Insert failed for table 'concept'"), 1u);
    EXPECT_EQ(logs.count("warning: Skipping 'CONCEPT.CSV' - not found in CDM schema"), 1u);
    EXPECT_EQ(logs.count("warning: Skipping 'vocab/RELATIONSHIP' - not found in CDM schema"), 1u);
    EXPECT_EQ(logs.count("info: Table 'concept': 3 rows in"), 1u);
    EXPECT_EQ(logs.count("info: Loaded 6 total vocabulary rows from 4 tables in "), 1u);
    EXPECT_EQ(logs.count("info: Loaded 6 total vocabulary rows"), 2u);
    // Loaded once: the zip went to the backup folder; indexes and every foreign key are in place.
    EXPECT_FALSE(fs::exists(dir / "vocab" / "vocabulary_download_v5_small.zip"));
    EXPECT_TRUE(fs::exists(dir / "backup" / "vocabulary_download_v5_small.zip"));
    EXPECT_EQ(count("SELECT count(*) FROM pg_indexes WHERE schemaname = " + schema +
                    " AND indexname = 'idx_concept_code'"),
              1);
    long long keys = count(fkCount);
    EXPECT_EQ(keys, static_cast<long long>(CDMTables::getInstance(CDM_V5_4).getConstraints().size())) << logs.all();

    // A later run with a new zip, always: the tables exist, so the vocabulary is replaced.
    auto vocabulary = smallVocabulary();
    vocabulary[0].second += line({"8532", "FEMALE", "Metadata", "None", "Undefined", "S", "F", "19700101",
                                  "20991231", ""});
    writeZip(dir / "vocab" / "vocabulary_download_v5_next.zip", vocabulary);
    {
        AutomationConfiguration config;
        config.setSetupOnceOmopCdmTables();
        config.setAlwaysAddVocabularyData((dir / "vocab").string(), (dir / "backup").string());
        AutomationManager manager(config, &driver, threads);
        ASSERT_EQ(prerunFailure(manager), "") << logs.all();
    }
    EXPECT_EQ(count("SELECT count(*) FROM concept"), 3);
    EXPECT_EQ(count("SELECT count(*) FROM domain"), 1);
    EXPECT_TRUE(fs::exists(dir / "vocab" / "vocabulary_download_v5_next.zip"));
    EXPECT_EQ(count(fkCount), keys);
    EXPECT_EQ(logs.count("info: Removing table constraints"), 1u);
}

// PostgreSQL natively and through ODBC, where the loader's own session must work in the
// configured schema too.
const dbtest::Server kVocabularyServers[] = {dbtest::kServers[0], dbtest::kServers[2]};
INSTANTIATE_TEST_SUITE_P(Servers, AutomationManagerLive, ::testing::ValuesIn(kVocabularyServers), dbtest::serverName);

}  // namespace

namespace {

// Post-run on a CSV target whose description holds none of the derived tables: every enabled step
// runs in the CSV order, each one's failure is a warning, and the steps after it still run.
TEST(AutomationManager, CsvPostRunRunsEveryStepInOrderAndGoesOnAfterFailures) {
    TempDir out;
    TempDir logDir;
    ThreadManager threads(1);
    threads.setLogDir(logDir.path().string() + "/");
    AutomationConfiguration config;
    config.setPrecedingVisitIds();
    config.setObservationPeriod();
    config.setConditionEra();
    config.setDrugEra();
    config.setDoseEra();
    dbtest::LogCapture logs;
    TestDatabase db("CDMV5.4", "csv", out.path().string());
    FakeDriver driver(db, nullptr);
    AutomationManager manager(config, &driver, threads);
    std::vector<std::string> failedSteps;
    EXPECT_NO_THROW(failedSteps = manager.postrun());
    // Each table asked for and missing from the description is a failed step of the run.
    EXPECT_EQ(failedSteps, (std::vector<std::string>{"observation_period", "condition_era", "drug_era", "dose_era"}));

    const std::string all = logs.all();
    size_t at = 0;
    for (const char* step : {"Creating observation periods", "Adding condition eras", "Adding drug eras",
                             "Adding dose eras", "Adding preceding visit IDs"}) {
        const size_t found = all.find(step, at);
        ASSERT_NE(found, std::string::npos) << step << " missing or out of order:\n" << all;
        at = found;
    }
    for (const char* failure : {"Failed to create observation periods", "Failed to create condition eras",
                                "Failed to create drug eras", "Failed to create dose eras"}) {
        EXPECT_EQ(logs.count(failure), 1u) << failure << "\n" << all;
    }
    // Without visit files there is nothing to fill, which is not a failure.
    EXPECT_EQ(logs.count("Added 0 preceding visit IDs"), 1u) << all;
}

}  // namespace
