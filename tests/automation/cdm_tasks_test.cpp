// The dispatch of the schema operations by dialect.
#include <gtest/gtest.h>

#include "app/automation_configuration.h"
#include "automation/automation_test_support.h"
#include "cdm/cdm_tasks.h"
#include "cdm/stopped_run_leftovers.h"
#include "drivers/database_test_support.h"
#include "support/test_support.h"
#include "threads/thread_manager.h"

using autotest::FakeDriver;
using autotest::ScriptedConnection;
using autotest::TestDatabase;

namespace {

struct Answers {
    CDM_DRIVER dialect;
    bool exists, create, drop, truncate;  // the four operations that may report false without acting
};

TEST(CDMTasks, CsvAndUnknownTargetsAnswerTheOtherOperationsWithoutActing) {
    morvane_test::TempDir dir;
    ThreadManager manager(1);
    AutomationConfiguration config;
    dbtest::LogCapture logs;
    // CSV: existence, creation and cleaning act on files; dropping fails.
    // Unknown: those four fail.
    for (Answers a : {Answers{CDM_CSV, true, true, false, true}, Answers{CDM_UNKNOWN_DRIVER, false, false, false, false}}) {
        SCOPED_TRACE(a.dialect);
        TestDatabase db("CDMV5.4", a.dialect == CDM_CSV ? "csv" : "odbc", dir.path().string());
        ScriptedConnection connection;
        FakeDriver driver(db, &connection);
        CDMTasks tasks(&driver, a.dialect, CDM_V5_4);
        EXPECT_EQ(tasks.createOmopCdmTables(), a.create);
        EXPECT_EQ(tasks.omopCdmTablesExist(), a.exists);
        EXPECT_EQ(tasks.truncateOmopDataTables(config), a.truncate);
        EXPECT_EQ(tasks.dropOmopCdmTables(), a.drop);
        EXPECT_TRUE(tasks.removeTableConstraints(false));
        EXPECT_TRUE(tasks.addTableConstraints(false));
        EXPECT_TRUE(tasks.truncateVocabTables({"concept"}));
        EXPECT_TRUE(tasks.addVocabTableIndexes(manager));
        EXPECT_TRUE(tasks.removeVocabTableIndexes(manager));
        EXPECT_TRUE(tasks.addVocabTableConstraints(manager));
        EXPECT_TRUE(tasks.removeVocabTableConstraints(manager));
        EXPECT_TRUE(tasks.ensureColumnWidths({{"person", {{"person_source_value", 100}}}}));
        EXPECT_TRUE(connection.statements.empty());
    }
    EXPECT_TRUE(std::filesystem::exists(dir / "person"));
}

TEST(CDMTasks, EveryDatabaseDialectReachesItsOwnFamily) {
    struct Case {
        CDM_DRIVER dialect;
        const char* truncateMark;  // a statement only that family sends when cleaning
        const char* createError;   // its creation error line
    };
    const Case cases[] = {
        {CDM_POSTGRESQL, "truncate person", "Error when creating OMOP CDM v5.4"},
        {CDM_MARIADB, "SET FOREIGN_KEY_CHECKS = 0", "Error when creating OMOP CDM v5.4"},
        {CDM_PSQL_ODBC, "TRUNCATE person", "Error when creating OMOP CDM tables via ODBC"},
        {CDM_SQLSERVER, "TRUNCATE TABLE person", "Error when creating OMOP CDM tables via SQL Server"},
    };
    AutomationConfiguration config;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.dialect);
        dbtest::LogCapture logs;
        TestDatabase db("CDMV5.4", "any", "");
        ScriptedConnection connection;
        FakeDriver driver(db, &connection);
        CDMTasks tasks(&driver, c.dialect, CDM_V5_4);
        EXPECT_TRUE(tasks.truncateOmopDataTables(config));
        EXPECT_EQ(connection.countContaining(c.truncateMark), 1u);
        connection.failing = {"CREATE TABLE"};
        EXPECT_FALSE(tasks.createOmopCdmTables());
        EXPECT_EQ(logs.count(c.createError), 1u);
    }
}

TEST(CDMTasks, TablesAreThoseOfTheVersion) {
    TestDatabase db("CDMV5.3", "postgresql", "");
    FakeDriver driver(db, nullptr);
    for (CDM_VERSION v : {CDM_V5_4, CDM_V5_3, CDM_V6_0, CDM_UNKNOWN_VERSION}) {
        CDMTasks tasks(&driver, CDM_POSTGRESQL, v);
        EXPECT_EQ(&tasks.getTables(), &CDMTables::getInstance(v));
    }
    EXPECT_THROW(CDMTasks(&driver, CDM_POSTGRESQL, static_cast<CDM_VERSION>(7)), NoSuchVersion);
}

// The CDM's lock by dialect. Where there is one, a run looks at what the run holding it does without
// taking a lock (a look that took the mark of derived builds for a moment failed the run taking the
// lock then); where there is none (SQL Server, CSV, an unknown driver) a run asks the server nothing,
// holds the lock at once, and leaves what stopped runs left to each build of its own table.
TEST(CDMTasks, TheLockIsLookedAtWithoutTakingItAndOnlyWhereThereIsOne) {
    struct Case {
        CDM_DRIVER dialect;
        bool lock;
        const char* look;      // the look at the mark of derived builds; empty where there is no lock
        const char* cleaning;  // and at the mark of a clean
    };
    const Case cases[] = {
        {CDM_POSTGRESQL, true,
         "FROM pg_locks WHERE locktype = 'advisory' AND granted AND database = (SELECT oid FROM pg_database WHERE "
         "datname = current_database()) AND classid = 1836020343 ",
         "classid = 1836020344 "},
        {CDM_PSQL_ODBC, true, "FROM pg_locks WHERE locktype = 'advisory' AND granted", "classid = 1836020344 "},
        {CDM_MARIADB, true, "IS_FREE_LOCK(CONCAT('morvane_derived_', MD5(DATABASE())))",
         "IS_FREE_LOCK(CONCAT('morvane_cleaning_', MD5(DATABASE())))"},
        {CDM_SQLSERVER, false, "", ""},
        {CDM_CSV, false, "", ""},
        {CDM_UNKNOWN_DRIVER, false, "", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.dialect);
        TestDatabase db("CDMV5.4", "any", "");
        ScriptedConnection connection;
        // No mark held; the lock held by another run.
        connection.integerAnswer = [](std::string const& sql, std::vector<std::string> const&) {
            return sql.find("IS_FREE_LOCK") != std::string::npos ? 1LL : 0LL;
        };
        FakeDriver driver(db, &connection);
        CDMTasks tasks(&driver, c.dialect, CDM_V5_4);
        EXPECT_EQ(tasks.hasLock(), c.lock);
        EXPECT_EQ(leftovers::underCdmLock(c.dialect), c.lock);
        EXPECT_FALSE(tasks.derivedTablesBeingBuilt());
        EXPECT_FALSE(tasks.dataTablesBeingEmptied());
        if (!c.lock) {
            EXPECT_EQ(tasks.lockCdm(true), CDMTasks::CdmLock::Held);
            EXPECT_EQ(tasks.lockForDerivedTables(), CDMTasks::CdmLock::Held);
            tasks.markCleaning();
            tasks.clearCleaningMark();
            tasks.unlockDerivedTables();
            EXPECT_TRUE(connection.statements.empty()) << connection.statements.front();
            continue;
        }
        ASSERT_EQ(connection.statements.size(), 2u);
        EXPECT_NE(connection.statements[0].find(c.look), std::string::npos) << connection.statements[0];
        EXPECT_NE(connection.statements[1].find(c.cleaning), std::string::npos) << connection.statements[1];
        EXPECT_EQ(connection.countContaining("pg_try_advisory_lock"), 0u);
        EXPECT_EQ(connection.countContaining("GET_LOCK"), 0u);
        // A lock held by another run: a run that does not wait is told so.
        EXPECT_EQ(tasks.lockCdm(false), CDMTasks::CdmLock::Busy);
    }
}

// What a stopped run can leave is known by its name, whatever table it belongs to.
TEST(CDMTasks, LeftoversAreKnownByTheirNames) {
    for (std::string const& name : {leftovers::vocabularyHolding("concept"), std::string(leftovers::kVocabularyKeysOff),
                                    leftovers::derivedRows("drug_era"), leftovers::derivedKeys("observation_period")})
        EXPECT_TRUE(leftovers::isLeftover(name)) << name;
    for (char const* name : {"concept", "observation_period", "by_morvane", "drug_era_held_by_morvane_x"})
        EXPECT_FALSE(leftovers::isLeftover(name)) << name;
}

}  // namespace
