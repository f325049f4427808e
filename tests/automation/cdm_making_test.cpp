// The mark of a CDM being made and the drop of a half-made CDM, as each dialect writes them (SQL
// Server's reach no server here: their texts are the test), and what CDMTasks does with them over a
// scripted connection.
#include "cdm/cdm_making.h"

#include <gtest/gtest.h>

#include "automation/automation_test_support.h"
#include "cdm/cdm_tasks.h"
#include "drivers/database_test_support.h"

using autotest::FakeDriver;
using autotest::ScriptedConnection;
using autotest::SmallTables;
using autotest::TestDatabase;

namespace {

TEST(CdmMaking, TheMarkAsEachDialectWritesIt) {
    struct Case {
        CDM_DRIVER dialect;
        bool marks;
        std::string mark, clear, query;
    };
    std::string const psqlQuery =
        "SELECT CAST(table_name AS VARCHAR(255)) FROM information_schema.tables WHERE "
        "table_schema = current_schema() AND table_name = 'cdm_being_made_by_morvane'";
    Case const cases[] = {
        {CDM_POSTGRESQL, true, "CREATE TABLE IF NOT EXISTS cdm_being_made_by_morvane (marked integer)",
         "DROP TABLE IF EXISTS cdm_being_made_by_morvane", psqlQuery},
        {CDM_PSQL_ODBC, true, "CREATE TABLE IF NOT EXISTS cdm_being_made_by_morvane (marked integer)",
         "DROP TABLE IF EXISTS cdm_being_made_by_morvane", psqlQuery},
        {CDM_MARIADB, true, "CREATE TABLE IF NOT EXISTS cdm_being_made_by_morvane (marked integer)",
         "DROP TABLE IF EXISTS cdm_being_made_by_morvane",
         "SELECT CAST(table_name AS CHAR(255)) FROM information_schema.tables WHERE table_schema = DATABASE() AND "
         "table_name = 'cdm_being_made_by_morvane'"},
        {CDM_SQLSERVER, true,
         "IF OBJECT_ID(N'cdm_being_made_by_morvane', N'U') IS NULL CREATE TABLE cdm_being_made_by_morvane (marked "
         "integer)",
         "IF OBJECT_ID(N'cdm_being_made_by_morvane', N'U') IS NOT NULL DROP TABLE cdm_being_made_by_morvane",
         "SELECT TABLE_NAME FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA = SCHEMA_NAME() AND TABLE_NAME = "
         "'cdm_being_made_by_morvane'"},
        {CDM_CSV, false, "", "", ""},
        {CDM_UNKNOWN_DRIVER, false, "", "", ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(CDM_DRIVER_NAMES.at(c.dialect));
        EXPECT_EQ(cdmmaking::marks(c.dialect), c.marks);
        if (!c.marks) continue;
        EXPECT_EQ(cdmmaking::markStatement(c.dialect), c.mark);
        EXPECT_EQ(cdmmaking::clearStatement(c.dialect), c.clear);
        EXPECT_EQ(cdmmaking::markQuery(c.dialect), c.query);
    }
}

// Every table that is there goes, the last made first, with the keys among them; nothing else.
TEST(CdmMaking, TheDropOfAHalfMadeCdmAsEachDialectWritesIt) {
    SmallTables const tables;
    struct Case {
        CDM_DRIVER dialect;
        std::vector<std::string> statements;
        std::string after;
    };
    Case const cases[] = {
        {CDM_POSTGRESQL,
         {"SET client_min_messages TO warning", "DROP TABLE IF EXISTS concept_ancestor, concept, person"},
         ""},
        {CDM_PSQL_ODBC,
         {"SET client_min_messages TO warning", "DROP TABLE IF EXISTS concept_ancestor, concept, person"},
         ""},
        {CDM_MARIADB,
         {"SET FOREIGN_KEY_CHECKS = 0", "DROP TABLE IF EXISTS concept_ancestor, concept, person"},
         "SET FOREIGN_KEY_CHECKS = 1"},
        {CDM_SQLSERVER,
         {"IF OBJECT_ID(N'fpk_person_gender_concept_id', N'F') IS NOT NULL ALTER TABLE person DROP CONSTRAINT "
          "fpk_person_gender_concept_id",
          "IF OBJECT_ID(N'fpk_concept_ancestor_ancestor_concept_id', N'F') IS NOT NULL ALTER TABLE concept_ancestor "
          "DROP CONSTRAINT fpk_concept_ancestor_ancestor_concept_id",
          "IF OBJECT_ID(N'concept_ancestor', N'U') IS NOT NULL DROP TABLE concept_ancestor",
          "IF OBJECT_ID(N'concept', N'U') IS NOT NULL DROP TABLE concept",
          "IF OBJECT_ID(N'person', N'U') IS NOT NULL DROP TABLE person"},
         ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(CDM_DRIVER_NAMES.at(c.dialect));
        cdmmaking::Drop const drop = cdmmaking::dropStatements(c.dialect, tables);
        EXPECT_EQ(drop.statements, c.statements);
        EXPECT_EQ(drop.after, c.after);
    }
}

// Through CDMTasks on a scripted MariaDB connection: the mark is found only by its own name, a
// query that fails is no answer (logged), and a drop that fails still turns the key checks back on.
TEST(CdmMaking, TheTasksOnTheMark) {
    TestDatabase db{"CDMV5.4", "mysql", ""};
    ScriptedConnection connection;
    FakeDriver driver{db, &connection};
    dbtest::LogCapture logs;
    CDMTasks const tasks(&driver, CDM_MARIADB, CDM_V5_4);

    EXPECT_EQ(tasks.cdmMadeHalf(), false);
    connection.textRows = {{"cdm_being_made_by_morvane_old"}};
    EXPECT_EQ(tasks.cdmMadeHalf(), false);
    connection.textRows = {{"cdm_being_made_by_morvane"}};
    EXPECT_EQ(tasks.cdmMadeHalf(), true);
    connection.failing = {"information_schema.tables"};
    EXPECT_EQ(tasks.cdmMadeHalf(), std::nullopt);
    EXPECT_EQ(logs.count("error: Could not tell whether the CDM is whole (whether table cdm_being_made_by_morvane is "
                         "there): scripted failure"),
              1u);

    connection.statements.clear();
    connection.failing = {"DROP TABLE IF EXISTS"};
    EXPECT_FALSE(tasks.dropHalfMadeCdm());
    ASSERT_EQ(connection.statements.size(), 3u);
    EXPECT_EQ(connection.statements.front(), "SET FOREIGN_KEY_CHECKS = 0");
    EXPECT_EQ(connection.statements.back(), "SET FOREIGN_KEY_CHECKS = 1");
    EXPECT_EQ(logs.count("error: Could not drop the tables of the half-made CDM: scripted failure"), 1u);
    EXPECT_FALSE(tasks.clearCdmBeingMadeMark());
    EXPECT_EQ(logs.count("error: Could not drop cdm_being_made_by_morvane, the mark of the CDM being made: scripted "
                         "failure"),
              1u);

    // A CSV target has no mark: nothing is sent, and it is never half made.
    TestDatabase csvDb{"CDMV5.4", "csv", "/nowhere"};
    FakeDriver csv{csvDb, &connection};
    CDMTasks const csvTasks(&csv, CDM_CSV, CDM_V5_4);
    connection.statements.clear();
    EXPECT_TRUE(csvTasks.markCdmBeingMade());
    EXPECT_TRUE(csvTasks.clearCdmBeingMadeMark());
    EXPECT_EQ(csvTasks.cdmMadeHalf(), false);
    EXPECT_TRUE(csvTasks.dropHalfMadeCdm());
    EXPECT_TRUE(connection.statements.empty());
}

}  // namespace
