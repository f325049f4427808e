// The dispatch of the schema operations by dialect.
#include <gtest/gtest.h>

#include "app/automation_configuration.h"
#include "automation/automation_test_support.h"
#include "cdm/cdm_tasks.h"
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

}  // namespace
