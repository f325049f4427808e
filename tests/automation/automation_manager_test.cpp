// The pre-run's decisions over a scripted PostgreSQL connection and a CSV folder, and a live
// PostgreSQL pre-run that creates the CDM and loads a small vocabulary zip made here.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/automation_configuration.h"
#include "automation/automation_manager.h"
#include "automation/automation_test_support.h"
#include "automation/vocab_test_support.h"
#include "cdm/cdm_making.h"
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
    } catch (std::exception const& e) {
        return e.what();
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

TEST(AutomationManager, TheVersionTakenIsLoggedAndAnUnknownNameIsAWarning) {
    ThreadManager threads(1);
    AutomationConfiguration config;
    struct Case {
        const char* name;
        CDM_VERSION version;
        const char* line;
    };
    const Case cases[] = {
        {"CDMV5.3.1", CDM_V5_3, "info: CDM version CDM v5.3 (the mapping document's CDM name is 'CDMV5.3.1')"},
        {"CDMV6.0", CDM_V6_0, "info: CDM version CDM v6.0 (the mapping document's CDM name is 'CDMV6.0')"},
        {"OMOP 5.3", CDM_V5_4,
         "warning: The mapping document's CDM name 'OMOP 5.3' names no known CDM version; using CDM v5.4"},
    };
    for (auto const& c : cases) {
        dbtest::LogCapture logs;
        TestDatabase db(c.name, "csv", "");
        FakeDriver driver(db, nullptr);
        AutomationManager manager(config, &driver, threads);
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

// The tables of CDM v5.4, the last made first, as one list.
std::string tableListOfV54() {
    std::string list;
    auto const& all = CDMTables::getInstance(CDM_V5_4).getTables();
    for (auto it = all.rbegin(); it != all.rend(); ++it) list += (list.empty() ? "" : ", ") + it->name;
    return list;
}

std::string line(std::vector<std::string> const& cells) {
    std::string out;
    for (auto const& c : cells) out += (out.empty() ? "" : "\t") + c;
    return out + "\n";
}

std::string conceptHeader() {
    return line({"concept_id", "concept_name", "domain_id", "vocabulary_id", "concept_class_id", "standard_concept",
                 "concept_code", "valid_start_date", "valid_end_date", "invalid_reason"});
}

// A PostgreSQL target reached through a scripted connection; `exists` answers every existence test.
struct ScriptedPrerun : ::testing::Test {
    TestDatabase db{"CDMV5.4", "postgresql", ""};
    ScriptedConnection connection;
    FakeDriver driver{db, &connection};
    ThreadManager threads{1};
    AutomationConfiguration config;
    dbtest::LogCapture logs;

    ScriptedPrerun() {
        connection.textAnswer = [this](std::string const& sql) { return catalogue(sql); };
    }
    // The scripted catalogue: the tables `tablesThere` in the schema, and every foreign key of the CDM
    // on its table but those of `keysNotThere`; any other query is answered by the connection's
    // textRows.
    std::vector<std::string> tablesThere;
    std::set<std::string> keysNotThere;
    std::vector<std::vector<std::string>> catalogue(std::string const& sql) const {
        auto asked = [&sql](std::string (*query)(CDM_DRIVER)) {
            return sql == query(CDM_POSTGRESQL) || sql == query(CDM_SQLSERVER);
        };
        std::vector<std::vector<std::string>> rows;
        if (asked(cdmmaking::tablesQuery)) {
            for (std::string const& table : tablesThere) rows.push_back({table});
        } else if (asked(cdmmaking::keysQuery)) {
            for (CDM_Constraint const& fk : CDMTables::getInstance(CDM_V5_4).getConstraints()) {
                std::string const name = "fpk_" + fk.table + "_" + fk.column;
                if (!keysNotThere.contains(name)) rows.push_back({fk.table, name});
            }
        } else {
            rows = connection.textRows;
        }
        return rows;
    }

    // The CDM's lock is free whatever the answer: a run that waits for it (a clean among them) takes it
    // at once. The rows of every foreign key hold.
    void tablesExist(bool exists) {
        connection.defaultInteger = exists ? 1 : 0;
        connection.integerAnswer = [exists](std::string const& sql, std::vector<std::string> const&) {
            if (sql.find(" IS NOT NULL AND NOT EXISTS (SELECT 1 FROM ") != std::string::npos) return 0LL;
            return sql.find("pg_try_advisory_lock") != std::string::npos || exists ? 1LL : 0LL;
        };
    }
    bool sent(std::string const& start) const {
        for (auto const& s : connection.statements)
            if (s.rfind(start, 0) == 0) return true;
        return false;
    }
    // Where the first and the last statement that begins with `start` stands; -1 where none does.
    long firstSent(std::string const& start) const {
        auto const& all = connection.statements;
        for (std::size_t i = 0; i < all.size(); ++i)
            if (all[i].rfind(start, 0) == 0) return static_cast<long>(i);
        return -1;
    }
    long lastSent(std::string const& start) const {
        auto const& all = connection.statements;
        for (std::size_t i = all.size(); i-- > 0;)
            if (all[i].rfind(start, 0) == 0) return static_cast<long>(i);
        return -1;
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

// A schema only partly there: the data tables that are there are cleaned, and the log says what
// was missing; with none there, nothing is cleaned and the log says so.
TEST_F(ScriptedPrerun, CleaningAPartialSchemaCleansTheTablesThatAreThere) {
    tablesExist(false);
    config.setCleanOmopDataTables();
    driver.presentTables = {"person", "visit_occurrence", "concept"};
    {
        AutomationManager manager(config, &driver, threads);
        manager.prerun();
    }
    EXPECT_TRUE(sent("truncate person"));
    EXPECT_TRUE(sent("truncate visit_occurrence"));
    EXPECT_FALSE(sent("truncate measurement"));
    EXPECT_FALSE(sent("truncate concept"));
    EXPECT_FALSE(sent("CREATE TABLE"));
    EXPECT_EQ(logs.count("warning: The target holds only part of the OMOP CDM v5.4 schema (missing: "), 1u);
    EXPECT_EQ(logs.count("cleaning the tables that are there: person, visit_occurrence"), 1u);
    EXPECT_EQ(logs.count("info: Cleaned OMOP data tables"), 1u);

    connection.statements.clear();
    driver.presentTables = {"concept"};
    AutomationManager manager(config, &driver, threads);
    manager.prerun();
    EXPECT_FALSE(sent("truncate"));
    EXPECT_EQ(logs.count("info: Nothing to clean: the target holds none of the OMOP CDM v5.4 data tables"), 1u);
    EXPECT_EQ(logs.count("info: Cleaned OMOP data tables"), 1u);
}

// A clean that cannot empty a table fails the pre-run before anything is loaded, naming the table:
// over the whole schema and over the part of it that is there, where a data table whose presence
// cannot be told fails it too (a vocabulary table's is only a warning: it is not emptied).
TEST_F(ScriptedPrerun, ACleanThatCannotEmptyATableFailsThePrerunNamingIt) {
    config.setCleanOmopDataTables();
    struct Case {
        const char* name;
        bool whole;  // the whole schema is there
        std::set<std::string> present, unreadable;
        std::vector<std::string> failing;
        const char* failure;
        const char* logged;
    };
    const Case cases[] = {
        {"a table refused", true, {}, {}, {"truncate visit_occurrence"},
         "Failed to clean OMOP data tables: table visit_occurrence could not be emptied",
         "error: Error when truncating table visit_occurrence: scripted failure"},
        {"a table held elsewhere", true, {}, {}, {"LOCK TABLE provider "},
         "Failed to clean OMOP data tables: table provider could not be emptied",
         "error: Error when truncating table provider: scripted failure"},
        {"a key refused", true, {}, {}, {"DROP CONSTRAINT IF EXISTS fpk_visit_occurrence_person_id"},
         "Failed to clean OMOP data tables: table visit_occurrence could not be emptied",
         "error: Failed to drop constraint from table visit_occurrence: scripted failure"},
        {"a table of a part refused", false, {"person", "visit_occurrence"}, {}, {"truncate person"},
         "Failed to clean OMOP data tables: table person could not be emptied",
         "error: Error when truncating table person: scripted failure"},
        {"a data table's presence unknown", false, {"person"}, {"visit_occurrence"}, {},
         "Failed to clean OMOP data tables: whether table visit_occurrence is there could not be told",
         "error: Could not tell whether table visit_occurrence exists: the catalogue cannot be read"},
        {"a vocabulary table's presence unknown", false, {"person"}, {"concept"}, {}, "",
         "warning: Could not tell whether table concept exists: the catalogue cannot be read"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        dbtest::LogCapture caseLogs;
        tablesExist(c.whole);
        connection.statements.clear();
        connection.failing = c.failing;
        driver.presentTables = c.present;
        driver.unreadableTables = c.unreadable;
        AutomationManager manager(config, &driver, threads);
        EXPECT_EQ(prerunFailure(manager), c.failure);
        EXPECT_EQ(caseLogs.count(c.logged), 1u) << caseLogs.all();
        bool const refused = !std::string(c.failure).empty();
        EXPECT_EQ(caseLogs.count("info: Cleaned OMOP data tables"), refused ? 0u : 1u);
        // Whatever a refused clean sent is undone.
        EXPECT_EQ(sent("ROLLBACK"), refused && !c.failing.empty());
        EXPECT_FALSE(sent("COMMIT") && refused);
    }
}

// A column the server would not widen fails the widening; one that is no varchar has nothing to widen.
TEST_F(ScriptedPrerun, AColumnThatCannotBeWidenedFailsTheWidening) {
    connection.columns = {{"person.person_source_value", {"character varying", 50}},
                          {"person.year_of_birth", {"integer", 0}}};
    AutomationManager manager(config, &driver, threads);
    EXPECT_TRUE(manager.guaranteeColumnWidths({{"person", {{"year_of_birth", 10}}}}));
    EXPECT_TRUE(manager.guaranteeColumnWidths({{"person", {{"person_source_value", 100}}}}));
    connection.failing = {"ALTER COLUMN"};
    EXPECT_FALSE(manager.guaranteeColumnWidths({{"person", {{"person_source_value", 100}, {"year_of_birth", 10}}}}));
    EXPECT_EQ(logs.count("error: guarantee_length: could not widen person.person_source_value: scripted failure"), 1u);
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

// A reload that PostgreSQL would refuse (a site's table refers to concept) is refused before the
// constraints are removed or the data tables cleaned: the CDM keeps its keys and its rows.
TEST_F(ScriptedPrerun, ARefusedVocabularyReloadChangesNothing) {
    TempDir dir;
    writeZip(dir / "vocabulary_download_v5_x.zip", {{"CONCEPT.csv", conceptHeader()}});
    tablesExist(true);
    for (bool clean : {false, true}) {
        SCOPED_TRACE(clean ? "with clean" : "without clean");
        connection.statements.clear();
        connection.textRows = {{"", "site_notes", "notes_concept_fk", "concept"}};
        AutomationConfiguration reload;
        reload.setAddOnceVocabularyData(dir.path().string(), dir.path().string());
        if (clean) reload.setCleanOmopDataTables();
        AutomationManager manager(reload, &driver, threads);
        EXPECT_EQ(prerunFailure(manager), "Failed to delete existing vocabulary data");
        EXPECT_FALSE(sent("ALTER TABLE")) << logs.all();
        EXPECT_FALSE(sent("truncate"));
        EXPECT_FALSE(sent("TRUNCATE"));
        EXPECT_EQ(connection.countContaining("pg_constraint"), 1u);
    }
    EXPECT_EQ(logs.count("info: Removing table constraints"), 0u);
    EXPECT_EQ(logs.count("info: Cleaning OMOP data tables"), 0u);
    EXPECT_EQ(logs.count("error: Cannot empty vocabulary table concept: table site_notes refers to it"), 2u);
    EXPECT_TRUE(fs::exists(dir / "vocabulary_download_v5_x.zip"));

    // Without that table the reload goes ahead, and empties nothing before its load. The load
    // cannot reach this database and fails; the constraints taken off are put back all the same.
    connection.statements.clear();
    connection.textRows.clear();
    AutomationConfiguration reload;
    reload.setAddOnceVocabularyData(dir.path().string(), dir.path().string());
    AutomationManager manager(reload, &driver, threads);
    EXPECT_EQ(prerunFailure(manager), "Failed to add vocabularies");
    EXPECT_EQ(logs.count("info: Removing table constraints"), 1u);
    EXPECT_TRUE(sent("ALTER TABLE person DROP CONSTRAINT IF EXISTS fpk_person_gender_concept_id"));
    EXPECT_FALSE(sent("TRUNCATE"));
    EXPECT_TRUE(sent("ALTER TABLE person ADD CONSTRAINT fpk_person_gender_concept_id"));
    EXPECT_FALSE(sent("ALTER TABLE concept ADD CONSTRAINT")) << "the keys of vocabulary tables are the load's";
    EXPECT_EQ(logs.count("error: The vocabulary load stopped: "), 1u) << logs.all();
}

// `create omop cdm: always` marks the CDM as being made before it drops anything and clears the
// mark once the last foreign key is added. With a vocabulary load, the load's mark of keys off takes
// the keys over once the tables and indexes are made (made before the CDM's own goes); SQL Server,
// which has no such mark, keeps the CDM's own until the keys.
TEST_F(ScriptedPrerun, MakingTheCdmIsMarkedFromBeforeTheDropToAfterTheKeys) {
    TempDir dir;
    writeZip(dir / "vocabulary_download_v5_x.zip", {{"CONCEPT.csv", conceptHeader()}});
    struct Case {
        char const* driver;
        bool reload;
        std::string mark, clear;
    };
    std::string const mark = "CREATE TABLE IF NOT EXISTS cdm_being_made_by_morvane (marked integer)";
    std::string const clear = "DROP TABLE IF EXISTS cdm_being_made_by_morvane";
    std::string const serverMark =
        "IF OBJECT_ID(N'cdm_being_made_by_morvane', N'U') IS NULL CREATE TABLE cdm_being_made_by_morvane (marked "
        "integer)";
    std::string const serverClear =
        "IF OBJECT_ID(N'cdm_being_made_by_morvane', N'U') IS NOT NULL DROP TABLE cdm_being_made_by_morvane";
    Case const cases[] = {{"postgresql", false, mark, clear},
                          {"postgresql", true, mark, clear},
                          {"sqlserver", false, serverMark, serverClear},
                          {"sqlserver", true, serverMark, serverClear}};
    tablesExist(true);
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.driver) + (c.reload ? " with a vocabulary load" : ""));
        connection.statements.clear();
        TestDatabase target{"CDMV5.4", c.driver, ""};
        FakeDriver cdm{target, &connection};
        AutomationConfiguration always;
        always.setAlwaysSetupOmopCdmTables();
        if (c.reload) always.setAlwaysAddVocabularyData(dir.path().string(), dir.path().string());
        AutomationManager manager(always, &cdm, threads);
        prerunFailure(manager);
        long const marked = firstSent(c.mark);
        long const cleared = lastSent(c.clear);
        ASSERT_GE(marked, 0) << logs.all();
        EXPECT_EQ(lastSent(c.mark), marked);
        EXPECT_LT(marked, firstSent("ALTER TABLE person DROP CONSTRAINT"));
        EXPECT_LT(marked, firstSent("DROP TABLE person"));
        long const keysOff = firstSent("CREATE TABLE IF NOT EXISTS vocabulary_keys_off_by_morvane");
        if (c.reload && std::string(c.driver) == "postgresql") {
            long const handedOver = firstSent(c.clear);
            EXPECT_GT(keysOff, lastSent("CREATE TABLE person"));
            EXPECT_GT(handedOver, keysOff);
            EXPECT_LT(handedOver, firstSent("ALTER TABLE person ADD CONSTRAINT fpk_"));
        } else {
            EXPECT_EQ(keysOff, -1);
            EXPECT_GT(firstSent(c.clear), lastSent("ALTER TABLE"));
            EXPECT_GT(cleared, lastSent("CREATE INDEX"));
        }
    }
}

// A CDM that a stopped making left half made: `never` refuses it, saying how to go on, and neither
// drops, makes nor puts back anything; `once` and `always` drop every table there is of it at once
// (and a keys-off mark) and make it anew, the mark cleared last.
TEST_F(ScriptedPrerun, AHalfMadeCdmIsRefusedByNeverAndMadeAnewByOnceAndAlways) {
    tablesExist(true);
    // Beside it the mark of a load's keys off (the making stopped as a load's mark took over): not a
    // stopped load's keys to put back.
    connection.textAnswer = [this](std::string const& sql) -> std::vector<std::vector<std::string>> {
        if (sql.find("table_name = 'cdm_being_made_by_morvane'") != std::string::npos)
            return {{"cdm_being_made_by_morvane"}};
        if (sql.find("FROM information_schema.tables") != std::string::npos)
            return {{"cdm_being_made_by_morvane"}, {"vocabulary_keys_off_by_morvane"}};
        return catalogue(sql);
    };
    {
        AutomationConfiguration never;
        never.setCleanOmopDataTables();
        AutomationManager manager(never, &driver, threads);
        EXPECT_EQ(prerunFailure(manager),
                  "Failed to use a half-made OMOP CDM: run again with `create omop cdm: always'");
        EXPECT_EQ(logs.count("error: The OMOP CDM is half made: a run stopped while it made it (table "
                             "cdm_being_made_by_morvane marks it), so tables, keys or indexes may be missing. Run "
                             "again with `create omop cdm: always' to make it anew"),
                  1u);
        EXPECT_FALSE(sent("DROP")) << logs.all();
        EXPECT_FALSE(sent("CREATE"));
        EXPECT_FALSE(sent("ALTER"));
        EXPECT_FALSE(sent("truncate"));
        EXPECT_EQ(connection.countContaining("vocabulary_keys_off_by_morvane"), 0u);
    }
    for (bool always : {false, true}) {
        SCOPED_TRACE(always ? "always" : "once");
        connection.statements.clear();
        AutomationConfiguration anew;
        if (always)
            anew.setAlwaysSetupOmopCdmTables();
        else
            anew.setSetupOnceOmopCdmTables();
        AutomationManager manager(anew, &driver, threads);
        EXPECT_EQ(prerunFailure(manager), "");
        long const dropped = firstSent("DROP TABLE IF EXISTS " + tableListOfV54());
        ASSERT_GE(dropped, 0) << logs.all();
        EXPECT_EQ(lastSent("DROP TABLE IF EXISTS " + tableListOfV54()), dropped);
        long const marked = firstSent("CREATE TABLE IF NOT EXISTS cdm_being_made_by_morvane (marked integer)");
        EXPECT_GE(marked, 0);
        EXPECT_LT(marked, dropped);
        EXPECT_GT(firstSent("DROP TABLE IF EXISTS vocabulary_keys_off_by_morvane"), dropped);
        EXPECT_GT(lastSent("DROP TABLE IF EXISTS cdm_being_made_by_morvane"), lastSent("ALTER TABLE"));
        EXPECT_TRUE(sent("CREATE TABLE person"));
        EXPECT_TRUE(sent("ALTER TABLE person ADD CONSTRAINT"));
        EXPECT_FALSE(sent("DROP TABLE person")) << "the drop of a whole CDM, table by table";
    }
    EXPECT_EQ(logs.count("warning: The OMOP CDM is half made: a run stopped while it made it (table "
                         "cdm_being_made_by_morvane marks it); it is made anew"),
              2u);
    EXPECT_EQ(logs.count("A vocabulary load that stopped"), 0u);
}

TEST_F(ScriptedPrerun, AFailedStepStopsThePrerunWithItsMessage) {
    tablesExist(false);
    config.setSetupOnceOmopCdmTables();
    connection.failing = {"CREATE TABLE"};
    AutomationManager manager(config, &driver, threads);
    EXPECT_EQ(prerunFailure(manager), "Failed to create OMOP CDM database");
    EXPECT_FALSE(sent("ALTER TABLE person ADD CONSTRAINT"));
}

// `once` over a CDM partly there (its tables may be a site's own) changes nothing, whatever else the
// run is asked, and fails naming what is there and what is not; `always` drops what is there, once the
// CDM is marked as being made, and makes the CDM.
TEST_F(ScriptedPrerun, OnceOverACdmPartlyThereChangesNothingAndAlwaysDropsIt) {
    TempDir dir;
    writeZip(dir / "vocabulary_download_v5_x.zip", {{"CONCEPT.csv", conceptHeader()}});
    tablesExist(false);
    tablesThere = {"cohort_definition", "note"};
    for (bool clean : {false, true}) {
        SCOPED_TRACE(clean ? "with a clean and a vocabulary load" : "alone");
        connection.statements.clear();
        AutomationConfiguration once;
        once.setSetupOnceOmopCdmTables();
        if (clean) {
            once.setCleanOmopDataTables();
            once.setAlwaysAddVocabularyData(dir.path().string(), dir.path().string());
        }
        AutomationManager manager(once, &driver, threads);
        EXPECT_EQ(prerunFailure(manager), "Failed to create OMOP CDM database: it is partly there (2 of its 39 "
                                          "tables), and `create omop cdm: once' changes nothing then");
        for (char const* change : {"CREATE", "DROP", "ALTER", "truncate", "TRUNCATE", "INSERT"})
            EXPECT_FALSE(sent(change)) << change << "\n" << logs.all();
    }
    EXPECT_EQ(logs.count("error: The OMOP CDM v5.4 is partly there: 2 of its 39 tables are there (note, "
                         "cohort_definition), 37 are missing (person, observation_period, "),
              2u)
        << logs.all();
    EXPECT_EQ(logs.count("The making of the OMOP CDM did not finish"), 0u);

    connection.statements.clear();
    AutomationConfiguration always;
    always.setAlwaysSetupOmopCdmTables();
    AutomationManager manager(always, &driver, threads);
    EXPECT_EQ(prerunFailure(manager), "") << logs.all();
    long const marked = firstSent("CREATE TABLE IF NOT EXISTS cdm_being_made_by_morvane");
    long const dropped = firstSent("DROP TABLE IF EXISTS " + tableListOfV54());
    EXPECT_GE(marked, 0);
    EXPECT_GT(dropped, marked);
    EXPECT_GT(firstSent("CREATE TABLE person"), dropped);
    EXPECT_FALSE(sent("DROP TABLE person")) << "only the tables that are there, at once";
    EXPECT_EQ(logs.count("info: The OMOP CDM is partly there: dropping the tables of it that are there (note, "
                         "cohort_definition)"),
              1u);
}

// A making that an error stops keeps its mark, whatever the step (a table, an index, a foreign key
// that is not there afterwards, the hand-over to a vocabulary load's mark of keys off), with `once`
// as with `always`, and says that the CDM is left half made. After the hand-over a key that is not
// there keeps the load's mark instead. SQL Server hands nothing over: its making keeps its own mark
// through the keys.
TEST_F(ScriptedPrerun, AMakingThatFailsKeepsItsMark) {
    TempDir dir;
    writeZip(dir / "vocabulary_download_v5_x.zip", {{"CONCEPT.csv", conceptHeader()}});
    struct Case {
        char const* what;
        char const* driver;
        bool vocabulary;
        char const* failing;  // the statement that fails, or empty
        char const* keyNotThere;  // the key the catalogue lacks after the keys, or empty
        char const* failure;
        bool makingsMarkStays, keysOffMarkStays;
    };
    // The scripted vocabulary load cannot reach a database and fails: that failure is told last.
    Case const cases[] = {
        {"a table", "postgresql", false, "CREATE TABLE note ", "", "Failed to create OMOP CDM database", true, false},
        {"an index", "postgresql", false, "CREATE INDEX idx_visit_person_id_1 ", "",
         "Failed to create OMOP CDM database", true, false},
        {"a key", "postgresql", false, "", "fpk_person_gender_concept_id", "Failed to add table constraints", true,
         false},
        {"the mark of keys off", "postgresql", true, "CREATE TABLE IF NOT EXISTS vocabulary_keys_off_by_morvane", "",
         "Failed to add vocabularies", true, false},
        {"the making's mark at the hand-over", "postgresql", true, "DROP TABLE IF EXISTS cdm_being_made_by_morvane",
         "", "Failed to create OMOP CDM database", true, true},
        {"a key after the hand-over", "postgresql", true, "", "fpk_person_gender_concept_id",
         "Failed to add vocabularies", false, true},
        {"a table", "sqlserver", false, "CREATE TABLE note ", "", "Failed to create OMOP CDM database", true, false},
        {"an index", "sqlserver", false, "CREATE INDEX idx_visit_person_id_1 ", "",
         "Failed to create OMOP CDM database", true, false},
        {"a key", "sqlserver", false, "", "fpk_person_gender_concept_id", "Failed to add table constraints", true,
         false},
        {"a key with a vocabulary load", "sqlserver", true, "", "fpk_person_gender_concept_id",
         "Failed to add vocabularies", true, false},
    };
    for (Case const& c : cases) {
        for (bool always : {false, true}) {
            SCOPED_TRACE(std::string(c.driver) + ", " + c.what + (always ? ", always" : ", once"));
            tablesExist(always);
            connection.statements.clear();
            connection.failing.clear();
            if (*c.failing) connection.failing.push_back(c.failing);
            keysNotThere.clear();
            if (*c.keyNotThere) keysNotThere.insert(c.keyNotThere);
            dbtest::LogCapture logs;
            TestDatabase target{"CDMV5.4", c.driver, ""};
            FakeDriver cdm{target, &connection};
            AutomationConfiguration making;
            if (always)
                making.setAlwaysSetupOmopCdmTables();
            else
                making.setSetupOnceOmopCdmTables();
            if (c.vocabulary) making.setAlwaysAddVocabularyData(dir.path().string(), dir.path().string());
            AutomationManager manager(making, &cdm, threads);
            EXPECT_EQ(prerunFailure(manager), c.failure) << logs.all();
            bool const server = std::string(c.driver) == "sqlserver";
            std::string const mark = server ? "IF OBJECT_ID(N'cdm_being_made_by_morvane', N'U') IS NULL CREATE"
                                            : "CREATE TABLE IF NOT EXISTS cdm_being_made_by_morvane";
            std::string const clear = server ? "IF OBJECT_ID(N'cdm_being_made_by_morvane', N'U') IS NOT NULL DROP"
                                             : "DROP TABLE IF EXISTS cdm_being_made_by_morvane";
            ASSERT_GE(firstSent(mark), 0) << logs.all();
            // A mark stays when it was made and not dropped after (a drop that fails leaves it).
            auto fails = [&c](std::string const& statement) { return *c.failing && statement.rfind(c.failing, 0) == 0; };
            auto stays = [&](std::string const& make, std::string const& drop) {
                long const made = firstSent(make);
                return made >= 0 && !fails(make) && (lastSent(drop) < made || fails(drop));
            };
            EXPECT_EQ(stays(mark, clear), c.makingsMarkStays);
            EXPECT_EQ(stays("CREATE TABLE IF NOT EXISTS vocabulary_keys_off_by_morvane",
                            "DROP TABLE IF EXISTS vocabulary_keys_off_by_morvane"),
                      c.keysOffMarkStays);
            EXPECT_EQ(logs.count("error: The making of the OMOP CDM did not finish: the CDM is left half made (table "
                                 "cdm_being_made_by_morvane marks it), and the next run with `create omop cdm: "
                                 "once' or `always' makes it anew"),
                      c.makingsMarkStays ? 1u : 0u)
                << logs.all();
            EXPECT_EQ(logs.count(std::string("error: The foreign keys ") + c.keyNotThere +
                                 " of the OMOP CDM could not be added (the warnings above say why)"),
                      *c.keyNotThere ? 1u : 0u)
                << logs.all();
        }
    }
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
        // Nor can it empty a table: a clean asked for fails rather than load beside the rows there.
        AutomationConfiguration clean;
        clean.setCleanOmopDataTables();
        AutomationManager cleaning(clean, &driver, threads);
        EXPECT_EQ(prerunFailure(cleaning), "Failed to clean OMOP data tables: the CDM driver `odbc' cannot empty tables");
        EXPECT_EQ(logs.count("error: Nothing can be cleaned: the CDM driver `odbc' has no CDM dialect to clean tables "
                             "with"),
                  1u);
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
        // Again: a table file is there, and the CSV target cannot drop it; the log names the files
        // and what to do.
        EXPECT_EQ(prerunFailure(manager), "Failed to drop existing OMOP CDM database");
        EXPECT_EQ(logs.count("error: The CSV target `" + dir.path().string() +
                             "' already holds OMOP CDM table files (person, observation_period, visit_occurrence"),
                  1u);
        EXPECT_EQ(logs.count("Remove these files, or use `create omop cdm: once' to keep them"), 1u);
    }
}

// ---- live ----

// A consistent little vocabulary: concepts 0 and 8507 with their domain, vocabulary and class, and
// entries that name no table.
std::vector<std::pair<std::string, std::string>> smallVocabulary() {
    std::string concepts = line({"concept_id", "concept_name", "domain_id", "vocabulary_id", "concept_class_id",
                                "standard_concept", "concept_code", "valid_start_date", "valid_end_date",
                                "invalid_reason"});
    concepts += line({"0", "No matching concept", "Metadata", "None", "Undefined", "", "No matching concept",
                     "19700101", "20991231", ""});
    concepts += line({"8507", "MALE", "Metadata", "None", "Undefined", "S", "M", "19700101", "20991231", ""});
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

// A vocabulary folder and a backup folder in a temporary folder.
struct VocabularyFolders {
    TempDir dir;
    VocabularyFolders() {
        fs::create_directory(vocab());
        fs::create_directory(backup());
    }
    fs::path vocab() const { return dir / "vocab"; }
    fs::path backup() const { return dir / "backup"; }
};

TEST_P(AutomationManagerLive, CreatesTheCdmLoadsTheVocabularyAndReloadsItLater) {
    dbtest::Server const& server = GetParam();
    DBTEST_REQUIRE(server, base);
    dbtest::Sandbox sandbox(server, base, "cdmvocab");
    VocabularyFolders folders;
    TempDir const& dir = folders.dir;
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
    EXPECT_EQ(logs.count("warning: VocabInsertResponse: Insert failed"), 0u);
    EXPECT_EQ(logs.count("warning: Skipping 'CONCEPT.CSV' - not found in CDM schema"), 1u);
    EXPECT_EQ(logs.count("warning: Skipping 'vocab/RELATIONSHIP' - not found in CDM schema"), 1u);
    EXPECT_EQ(logs.count("info: Table 'concept': 2 rows in"), 1u);
    EXPECT_EQ(logs.count("info: Loaded 5 total vocabulary rows from 4 tables in "), 1u);
    EXPECT_EQ(logs.count("info: Loaded 5 total vocabulary rows"), 2u);
    // Loaded once: the zip went to the backup folder; indexes and every foreign key are in place.
    EXPECT_FALSE(fs::exists(dir / "vocab" / "vocabulary_download_v5_small.zip"));
    EXPECT_TRUE(fs::exists(dir / "backup" / "vocabulary_download_v5_small.zip"));
    if (!dbtest::isMySql(server)) {
        EXPECT_EQ(count("SELECT count(*) FROM pg_indexes WHERE schemaname = " + schema +
                        " AND indexname = 'idx_concept_code'"),
                  1);
    }
    long long keys = count(fkCount);
    EXPECT_EQ(keys, static_cast<long long>(CDMTables::getInstance(CDM_V5_4).getConstraints().size())) << logs.all();

    // Rows that refer to the vocabulary: a person whose key to concept has a name of another
    // tool's, and a site's own table with a key to concept.
    sandbox.sql() << "INSERT INTO person (person_id, gender_concept_id, year_of_birth, race_concept_id, "
                     "ethnicity_concept_id) VALUES (1, 8507, 1970, 0, 0)";
    if (!dbtest::isMySql(server)) {
        sandbox.sql() << "ALTER TABLE person DROP CONSTRAINT fpk_person_gender_concept_id";
        sandbox.sql() << "ALTER TABLE person ADD CONSTRAINT person_gender_fk FOREIGN KEY (gender_concept_id) "
                         "REFERENCES concept (concept_id)";
    }
    sandbox.sql() << "CREATE TABLE site_notes (id integer, concept_id integer, CONSTRAINT site_notes_concept_fk "
                     "FOREIGN KEY (concept_id) REFERENCES concept (concept_id))";
    sandbox.sql() << "INSERT INTO site_notes VALUES (1, 8507)";

    // A later run with a new zip, always: the tables exist, so the vocabulary is replaced.
    auto vocabulary = smallVocabulary();
    vocabulary[0].second += line({"8532", "FEMALE", "Metadata", "None", "Undefined", "S", "F", "19700101",
                                  "20991231", ""});
    writeZip(dir / "vocab" / "vocabulary_download_v5_next.zip", vocabulary);
    AutomationConfiguration config;
    config.setSetupOnceOmopCdmTables();
    config.setAlwaysAddVocabularyData((dir / "vocab").string(), (dir / "backup").string());
    if (!dbtest::isMySql(server)) {
        // PostgreSQL cannot empty concept while a table outside the CDM refers to it: the run stops,
        // naming that table, and nothing is emptied; no foreign key is dropped either, with or
        // without a clean.
        long long const keysBefore = count(fkCount);
        for (bool clean : {false, true}) {
            AutomationConfiguration refused;
            refused.setSetupOnceOmopCdmTables();
            refused.setAlwaysAddVocabularyData((dir / "vocab").string(), (dir / "backup").string());
            if (clean) refused.setCleanOmopDataTables();
            AutomationManager manager(refused, &driver, threads);
            EXPECT_EQ(prerunFailure(manager), "Failed to delete existing vocabulary data");
            EXPECT_EQ(count(fkCount), keysBefore) << logs.all();
        }
        EXPECT_EQ(logs.count("info: Removing table constraints"), 0u) << logs.all();
        EXPECT_EQ(logs.count("info: Cleaning OMOP data tables"), 0u) << logs.all();
        EXPECT_EQ(logs.count("error: Cannot empty vocabulary table concept: table site_notes refers to it through "
                             "foreign key site_notes_concept_fk"),
                  2u)
            << logs.all();
        EXPECT_EQ(count("SELECT count(*) FROM concept"), 2);
        EXPECT_EQ(count("SELECT count(*) FROM site_notes"), 1);
        sandbox.sql() << "ALTER TABLE site_notes DROP CONSTRAINT site_notes_concept_fk";
    }
    {
        AutomationManager manager(config, &driver, threads);
        ASSERT_EQ(prerunFailure(manager), "") << logs.all();
    }
    EXPECT_EQ(count("SELECT count(*) FROM concept"), 3);
    EXPECT_EQ(count("SELECT count(*) FROM domain"), 1);
    EXPECT_TRUE(fs::exists(dir / "vocab" / "vocabulary_download_v5_next.zip"));
    // Nothing outside the vocabulary lost a row.
    EXPECT_EQ(count("SELECT count(*) FROM person"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM site_notes"), 1);
    if (!dbtest::isMySql(server)) {
        EXPECT_EQ(logs.count("info: Dropping foreign key person_gender_fk of table person"), 1u) << logs.all();
        EXPECT_EQ(count(fkCount), keys);
    }
    // Only the reload that went ahead removed constraints.
    EXPECT_EQ(logs.count("info: Removing table constraints"), 1u);
}

// A load in which a table fails: every CONCEPT row refused (dates the vocabulary format does not
// have), a comma-separated file, an entry damaged in its middle. Each fails the pre-run, with the
// counts logged, a log of a few lines for many failed rows, and the zip left where it was.
TEST_P(AutomationManagerLive, AFailedVocabularyTableFailsThePrerunAndKeepsTheZip) {
    dbtest::Server const& server = GetParam();
    DBTEST_REQUIRE(server, base);
    dbtest::Sandbox sandbox(server, base, "vocabfail");
    VocabularyFolders folders;
    TempDir const& dir = folders.dir;
    TestDatabase db("CDMV5.4", server.driver, sandbox.connection());
    ThreadManager threads(2);
    DatabaseDriver driver(db, threads);
    {
        AutomationConfiguration config;
        config.setSetupOnceOmopCdmTables();
        AutomationManager manager(config, &driver, threads);
        ASSERT_EQ(prerunFailure(manager), "");
    }
    auto concepts = [](int rows, std::string const& date) {
        std::string text = conceptHeader();
        for (int k = 1; k <= rows; ++k)
            text += line({std::to_string(k), "Concept number " + std::to_string(k), "Metadata", "None", "Undefined",
                          "", "C" + std::to_string(k), date, date, ""});
        return text;
    };
    std::string commas = conceptHeader() + line({"1", "One", "Metadata", "None", "Undefined", "", "C1", "19700101",
                                                 "20991231", ""});
    for (char& c : commas)
        if (c == '\t') c = ',';
    struct Case {
        const char* what;
        std::string content;
        bool damage;
        bool loaded;  // the load ran (the zip passed its check)
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"every row refused", concepts(1000, "1970-01-01"), false, true,
         {"error: Table 'concept': 0 rows in", "info: Loaded 0 total vocabulary rows from 1 tables in",
          "warning: VocabInsertResponse: 990 more failed rows of table 'concept' were not logged one by one",
          "error: Vocabulary table concept held no rows before the load and is left empty",
          "error: Vocabulary load failed (0 rows loaded, 1000 failed)"}},
        // Found before anything is emptied.
        {"comma-separated", commas, false, false,
         {"does not fit table concept: its header line 'concept_id,concept_name,domain_id,",
          "holds no TAB: the file is not TAB-separated",
          "the vocabulary tables are left as they are"}},
        {"damaged entry", concepts(40000, "19700101"), true, false,
         {"the vocabulary tables are left as they are"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        dbtest::LogCapture logs;
        fs::path zip = dir / "vocab" / "vocabulary_download_v5_bad.zip";
        writeZip(zip, {{"CONCEPT.csv", c.content}});
        if (c.damage) {
            // Garbage in the middle of the one entry's compressed data.
            std::string bytes = morvane_test::readFile(zip);
            for (std::size_t k = bytes.size() / 2; k < bytes.size() / 2 + 64; ++k) bytes[k] = static_cast<char>(k * 37);
            morvane_test::writeFile(zip, bytes);
        }
        AutomationConfiguration config;
        config.setAddOnceVocabularyData((dir / "vocab").string(), (dir / "backup").string());
        {
            AutomationManager manager(config, &driver, threads);
            EXPECT_EQ(prerunFailure(manager), "Failed to add vocabularies");
        }
        for (auto const& expected : c.lines) EXPECT_EQ(logs.count(expected), 1u) << expected << "\n" << logs.all();
        EXPECT_EQ(logs.count("error: Vocabulary tables that failed to load: concept"), c.loaded ? 1u : 0u)
            << logs.all();
        // The log does not grow with the rows that failed (MariaDB adds a warning per foreign key
        // that an earlier failed run left removed).
        EXPECT_LE(logs.count("VocabInsertResponse: Insert failed"), 10u);
        EXPECT_LT(logs.lines().size(), 400u);
        if (c.damage) {
            EXPECT_EQ(logs.count("cannot be read to its end") + logs.count("its checksum does not match"), 1u)
                << logs.all();
        }
        EXPECT_TRUE(fs::exists(zip));
        EXPECT_FALSE(fs::exists(dir / "backup" / zip.filename()));
        fs::remove(zip);
    }
}

// Every server; through ODBC the loader's own session must work in the configured schema too.
INSTANTIATE_TEST_SUITE_P(Servers, AutomationManagerLive, ::testing::ValuesIn(dbtest::kServers), dbtest::serverName);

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
