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

// What a making reads of the catalogue, the schema the session works in alone: the tables there,
// the foreign keys with their tables, and whether a key's rows would hold.
TEST(CdmMaking, TheCatalogueQueriesAsEachDialectWritesThem) {
    struct Case {
        CDM_DRIVER dialect;
        std::string tables, keys;
    };
    std::string const psqlTables =
        "SELECT CAST(table_name AS VARCHAR(255)) FROM information_schema.tables WHERE table_schema = current_schema()";
    std::string const psqlKeys =
        "SELECT CAST(table_name AS VARCHAR(255)), CAST(constraint_name AS VARCHAR(255)) FROM "
        "information_schema.table_constraints WHERE constraint_type = 'FOREIGN KEY' AND table_schema = "
        "current_schema()";
    Case const cases[] = {
        {CDM_POSTGRESQL, psqlTables, psqlKeys},
        {CDM_PSQL_ODBC, psqlTables, psqlKeys},
        {CDM_MARIADB,
         "SELECT CAST(table_name AS CHAR(255)) FROM information_schema.tables WHERE table_schema = DATABASE()",
         "SELECT CAST(table_name AS CHAR(255)), CAST(constraint_name AS CHAR(255)) FROM "
         "information_schema.table_constraints WHERE constraint_type = 'FOREIGN KEY' AND table_schema = DATABASE()"},
        {CDM_SQLSERVER, "SELECT TABLE_NAME FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA = SCHEMA_NAME()",
         "SELECT TABLE_NAME, CONSTRAINT_NAME FROM INFORMATION_SCHEMA.TABLE_CONSTRAINTS WHERE CONSTRAINT_TYPE = "
         "'FOREIGN KEY' AND TABLE_SCHEMA = SCHEMA_NAME()"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(CDM_DRIVER_NAMES.at(c.dialect));
        EXPECT_EQ(cdmmaking::tablesQuery(c.dialect), c.tables);
        EXPECT_EQ(cdmmaking::keysQuery(c.dialect), c.keys);
    }
    // One form that every dialect reads (no LIMIT, no TOP).
    EXPECT_EQ(cdmmaking::rowsBreakQuery({"person", "gender_concept_id", "concept", "CONCEPT_ID"}),
              "SELECT CASE WHEN EXISTS (SELECT 1 FROM person k WHERE k.gender_concept_id IS NOT NULL AND NOT EXISTS "
              "(SELECT 1 FROM concept r WHERE r.CONCEPT_ID = k.gender_concept_id)) THEN 1 ELSE 0 END");
}

TEST(CdmMaking, ALongListOfNamesIsShownInShort) {
    std::vector<std::string> names;
    for (int k = 1; k <= 39; ++k) names.push_back("t" + std::to_string(k));
    struct Case {
        std::size_t count;
        std::string shown;
    };
    Case const cases[] = {
        {0, ""},
        {1, "t1"},
        {10, "t1, t2, t3, t4, t5, t6, t7, t8, t9, t10"},
        {11, "t1, t2, t3, t4, t5, t6, t7, t8, t9, t10 and 1 more"},
        {39, "t1, t2, t3, t4, t5, t6, t7, t8, t9, t10 and 29 more"},
    };
    for (Case const& c : cases)
        EXPECT_EQ(cdmmaking::namesInShort({names.begin(), names.begin() + static_cast<long>(c.count)}), c.shown);
}

// Which tables of the CDM are there (in the definitions' order, other tables aside), and which keys a
// making lacks: a key counts only on its own table (MariaDB's names are the database's, a site's
// table may hold one), and a key whose rows do not hold is left off, not lacking. A catalogue that
// cannot be read is no answer.
TEST(CdmMaking, TheTablesThereAndTheKeysNotMade) {
    dbtest::LogCapture logs;
    CDMTables const& v54 = CDMTables::getInstance(CDM_V5_4);
    for (auto const& [driverName, dialect] : {std::pair{"mysql", CDM_MARIADB}, std::pair{"sqlserver", CDM_SQLSERVER}}) {
        SCOPED_TRACE(driverName);
        TestDatabase db{"CDMV5.4", driverName, ""};
        ScriptedConnection connection;
        FakeDriver driver{db, &connection};
        CDMTasks const tasks(&driver, dialect, CDM_V5_4);

        connection.textRows = {{"note"}, {"site_notes"}, {"person"}, {"cdm_being_made_by_morvane"}};
        EXPECT_EQ(tasks.cdmTablesThere(), (std::vector<std::string>{"person", "note"}));
        EXPECT_EQ(connection.statements.back(), cdmmaking::tablesQuery(dialect));

        // Every key made but two: person's gender key, whose name only a site's table holds, and a key
        // of note whose rows do not hold.
        std::vector<std::vector<std::string>> keys;
        for (CDM_Constraint const& fk : v54.getConstraints()) {
            std::string const name = "fpk_" + fk.table + "_" + fk.column;
            if (name == "fpk_person_gender_concept_id")
                keys.push_back({"site_keys", name});
            else if (name != "fpk_note_note_type_concept_id")
                keys.push_back({fk.table, name});
        }
        connection.textRows = keys;
        connection.integerAnswer = [](std::string const& sql, std::vector<std::string> const&) {
            return sql.find("FROM note k") != std::string::npos ? 1LL : 0LL;
        };
        EXPECT_EQ(tasks.keysNotMade(), (std::vector<std::string>{"fpk_person_gender_concept_id"}));

        connection.failing = {"INFORMATION_SCHEMA", "information_schema"};
        EXPECT_EQ(tasks.cdmTablesThere(), std::nullopt);
        EXPECT_EQ(tasks.keysNotMade(), std::nullopt);
    }
    EXPECT_EQ(logs.count("error: Could not tell which tables of the CDM are there: scripted failure"), 2u);
    EXPECT_EQ(logs.count("error: Could not tell whether the foreign keys of the CDM are made: scripted failure"), 2u);

    // A CSV target has no such catalogue: nothing is asked.
    TestDatabase csvDb{"CDMV5.4", "csv", "/nowhere"};
    ScriptedConnection connection;
    FakeDriver csv{csvDb, &connection};
    CDMTasks const csvTasks(&csv, CDM_CSV, CDM_V5_4);
    EXPECT_EQ(csvTasks.cdmTablesThere(), std::vector<std::string>{});
    EXPECT_EQ(csvTasks.keysNotMade(), std::vector<std::string>{});
    EXPECT_TRUE(connection.statements.empty());
}

}  // namespace
