// SQL Server schema operations, which no test can reach live: the statement texts and the handling
// of each failure, through a scripted connection.
#include <gtest/gtest.h>

#include "app/automation_configuration.h"
#include "automation/automation_test_support.h"
#include "cdm/sqlserver_cdm.h"
#include "drivers/database_test_support.h"
#include "threads/thread_manager.h"

using autotest::FakeDriver;
using autotest::ScriptedConnection;
using autotest::SmallTables;
using autotest::TestDatabase;

namespace {

// Each test gets a fresh scripted connection, a fake driver bound to it, a small set of CDM tables
// and a capture of the log lines. The connection records every statement text in order and fails
// any statement that contains one of its failing fragments, so a test can check the exact SQL sent
// and the messages logged.
struct SqlServerFixture : ::testing::Test {
    TestDatabase db{"CDMV5.4", "sqlserver", "DSN=none"};
    ScriptedConnection connection;
    FakeDriver driver{db, &connection};
    SmallTables tables;
    dbtest::LogCapture logs;

    // Keeps only the statements that do not start with SELECT (rfind at position 0 is a prefix
    // test). This drops the catalog and existence probes, so a test can compare just the DDL that
    // was sent; for example "SELECT 1 ..." is dropped and "ALTER TABLE ..." is kept.
    std::vector<std::string> nonQueries() const {
        std::vector<std::string> out;
        for (auto const& s : connection.statements)
            if (s.rfind("SELECT", 0) != 0) out.push_back(s);
        return out;
    }
};

TEST_F(SqlServerFixture, CreateTablesQuotesMarkedColumnsAndUsesItsOwnTypes) {
    // Adds a marked text field to the first table, person. The expected CREATE shows it quoted and
    // typed VARCHAR(MAX), the same way the already marked offset column is quoted.
    tables.tables[0].fields.push_back({"note_text", true, CDM_TEXT, false});
    ASSERT_TRUE(sqlserver_cdm_createTables(&driver, tables));
    EXPECT_EQ(connection.statements[0],
              "CREATE TABLE person (person_id integer NOT NULL, gender_concept_id integer NOT NULL, \"offset\" "
              "varchar(50) NULL, birth_datetime DATETIME2 NULL, weight FLOAT NULL, \"note_text\" VARCHAR(MAX) NOT "
              "NULL)");
    EXPECT_EQ(connection.statements[1], "ALTER TABLE person ADD CONSTRAINT xpk_person PRIMARY KEY (person_id)");
    // No clustering statements.
    EXPECT_EQ(connection.statements.size(), 9u);
    EXPECT_EQ(connection.statements.back(), "CREATE INDEX idx_ghost ON ghost (ghost_id ASC)");
    EXPECT_EQ(sqlserver_cdm_typeName(CDM_BIGINT), "bigint");
    EXPECT_EQ(sqlserver_cdm_typeName(CDM_DATE), "DATE");
    EXPECT_EQ(sqlserver_cdm_typeName(CDM_VARCHAR_1000), "varchar(1000)");
    // A type value outside the enum gives an empty name rather than a failure.
    EXPECT_EQ(sqlserver_cdm_typeName(static_cast<CDM_TYPE>(99)), "");

    connection.statements.clear();
    // Failing concept's primary key stops the run at once, after four statements: create person,
    // its key, create concept, then the failing key. The error is logged once.
    connection.failing = {"ADD CONSTRAINT xpk_concept"};
    EXPECT_FALSE(sqlserver_cdm_createTables(&driver, tables));
    EXPECT_EQ(connection.statements.size(), 4u);
    EXPECT_EQ(logs.count("error: Error when creating OMOP CDM tables via SQL Server: scripted failure"), 1u);
}

TEST_F(SqlServerFixture, DropTablesDropsKeysIndexesAndTablesInReverse) {
    // Both failures only produce warnings and the drop still returns true. The expected order is
    // foreign keys first, then indexes, then tables from last to first, with each primary key
    // dropped just before its table. The failed concept_ancestor drop does not stop concept or
    // person from being dropped.
    connection.failing = {"DROP TABLE concept_ancestor", "DROP CONSTRAINT fpk_person"};
    ASSERT_TRUE(sqlserver_cdm_dropTables(&driver, tables));
    EXPECT_EQ(connection.statements,
              (std::vector<std::string>{
                  "ALTER TABLE person DROP CONSTRAINT fpk_person_gender_concept_id",
                  "ALTER TABLE concept_ancestor DROP CONSTRAINT fpk_concept_ancestor_ancestor_concept_id",
                  "DROP INDEX idx_person_id ON person", "DROP INDEX idx_concept_concept_id ON concept",
                  "DROP INDEX idx_ancestor_id ON concept_ancestor", "DROP INDEX idx_ghost ON ghost",
                  "DROP TABLE concept_ancestor", "ALTER TABLE concept DROP CONSTRAINT xpk_concept",
                  "DROP TABLE concept", "ALTER TABLE person DROP CONSTRAINT xpk_person", "DROP TABLE person"}));
    EXPECT_EQ(logs.count("warning: Could not remove constraint fpk_person_gender_concept_id: scripted failure"), 1u);
    EXPECT_EQ(logs.count("warning: Error dropping table: scripted failure"), 1u);
}

TEST_F(SqlServerFixture, TablesExistAsksCaseWhenExistsAndFailsSilently) {
    // The existence check sends one CASE WHEN EXISTS query per table, comparing TABLE_NAME with
    // the quoted table name.
    ASSERT_TRUE(sqlserver_cdm_tablesExist(&driver, tables));
    EXPECT_EQ(connection.statements[0],
              "SELECT CASE WHEN EXISTS (SELECT 1 FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_NAME = 'person') THEN 1 "
              "ELSE 0 END");
    connection.statements.clear();
    // Failing the concept probe ends the check after two queries; it returns false and leaves the
    // log empty.
    connection.failing = {"'concept'"};
    EXPECT_FALSE(sqlserver_cdm_tablesExist(&driver, tables));
    EXPECT_EQ(connection.statements.size(), 2u);
    EXPECT_TRUE(logs.lines().empty());
}

// The clean is one transaction: every data table's key goes (a key already gone is passed over, so
// that no statement fails for it), then the tables to load are emptied; a refused statement undoes
// it all and names its table.
TEST_F(SqlServerFixture, TheCleanDropsTheDataKeysAndEmptiesTheTablesInOneTransaction) {
    TestDatabase limits("CDMV5.4", "sqlserver", "");
    // This loader limits the load to a table named nothing, so in the limited case no table is to
    // be loaded and the transaction holds only the key drop.
    limits.limitTable("nothing");
    AutomationConfiguration limited;
    limited.setLimitedTablesLoader(&limits);
    AutomationConfiguration all;
    std::string const drop = "IF OBJECT_ID(N'fpk_person_gender_concept_id', N'F') IS NOT NULL ALTER TABLE person "
                             "DROP CONSTRAINT fpk_person_gender_concept_id";
    std::string const undone = "error: The clean was undone: every data table keeps its rows and its foreign keys";
    // Each case gives a name, the failing fragments, the expected statements, the expected refusal
    // as a table and a message, and the expected log lines. The callback below runs the clean for
    // the case.
    autotest::expectCleans(
        connection,
        {
            {"only the keys of a limited load", {}, {"BEGIN", drop, "COMMIT"}, {}, {}, false, true},
            {"every table to load", {}, {"BEGIN", drop, "TRUNCATE TABLE person", "COMMIT"}, {}, {}},
            {"a key that cannot be dropped",
             {"DROP CONSTRAINT"},
             {"BEGIN", drop, "ROLLBACK"},
             {"person", "scripted failure: DROP CONSTRAINT"},
             {"error: Failed to drop constraint from table person: scripted failure", undone}},
            {"a table that cannot be emptied",
             {"TRUNCATE TABLE person"},
             {"BEGIN", drop, "TRUNCATE TABLE person", "ROLLBACK"},
             {"person", "scripted failure: TRUNCATE TABLE person"},
             {"error: Error when truncating table person: scripted failure", undone}},
        },
        [&](autotest::CleanCase const& c, CleanRefusal* refusal) {
            // The case's limited flag picks either the configuration with the limited loader or
            // the default one.
            return sqlserver_cdm_truncateTables(&driver, tables, c.limited ? limited : all, refusal);
        });
}

TEST_F(SqlServerFixture, TheVocabularyTablesLoseTheirKeysFirstAndStopAtAFailedTruncate) {
    connection.statements.clear();
    // Key drops that fail are passed over without a log line, and the truncates still run, concept
    // before concept_ancestor.
    connection.failing = {"DROP CONSTRAINT"};
    ASSERT_TRUE(sqlserver_cdm_truncateVocabTables(&driver, tables));
    EXPECT_EQ(connection.statements,
              (std::vector<std::string>{
                  "ALTER TABLE concept_ancestor DROP CONSTRAINT fpk_concept_ancestor_ancestor_concept_id",
                  "TRUNCATE TABLE concept", "TRUNCATE TABLE concept_ancestor"}));
    EXPECT_EQ(logs.count("fpk_concept_ancestor"), 0u);
    // A failed truncate makes the whole call return false with a single error line.
    connection.failing = {"TRUNCATE TABLE concept"};
    EXPECT_FALSE(sqlserver_cdm_truncateVocabTables(&driver, tables));
    EXPECT_EQ(logs.count("error: Error when truncating vocabulary tables: "), 1u);
}

TEST_F(SqlServerFixture, AddConstraintsDropsSilentlyThenAdds) {
    // The drop sent before each add may fail without a log line, so adding keys works whether or
    // not they already exist.
    connection.failing = {"DROP CONSTRAINT"};
    ASSERT_TRUE(sqlserver_cdm_addConstraints(&driver, tables, true));
    EXPECT_EQ(connection.statements,
              (std::vector<std::string>{
                  "ALTER TABLE person DROP CONSTRAINT fpk_person_gender_concept_id",
                  "ALTER TABLE person ADD CONSTRAINT fpk_person_gender_concept_id FOREIGN KEY (gender_concept_id) "
                  "REFERENCES concept (CONCEPT_ID)"}));
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(SqlServerFixture, VocabularyKeysAreDroppedOnlyWhenListedAndColumnsAddedWhenMissing) {
    ThreadManager manager(1);
    connection.defaultInteger = 0;  // sys.foreign_keys lists nothing; no column is there
    // With no key listed, removal sends only the lookup query, bound to the constraint name, and
    // sends no DDL.
    ASSERT_TRUE(sqlserver_cdm_removeVocabConstraints(&driver, tables, manager));
    EXPECT_EQ(nonQueries().size(), 0u);
    EXPECT_EQ(connection.queries[0].binds,
              (std::vector<std::string>{"fpk_concept_ancestor_ancestor_concept_id"}));

    connection.statements.clear();
    // Every column probe answers 0, so each constraint and index first adds its column as a
    // nullable integer. ancestor_concept_id is added twice because the scripted connection keeps
    // no schema between calls.
    ASSERT_TRUE(sqlserver_cdm_addVocabConstraints(&driver, tables, manager));
    ASSERT_TRUE(sqlserver_cdm_addVocabIndexes(&driver, tables, manager));
    EXPECT_EQ(nonQueries(),
              (std::vector<std::string>{
                  "ALTER TABLE concept_ancestor ADD ancestor_concept_id integer NULL",
                  "ALTER TABLE concept_ancestor ADD CONSTRAINT fpk_concept_ancestor_ancestor_concept_id FOREIGN "
                  "KEY (ancestor_concept_id) REFERENCES concept (CONCEPT_ID)",
                  "ALTER TABLE concept ADD concept_id integer NULL",
                  "CREATE INDEX idx_concept_concept_id ON concept (concept_id ASC)",
                  "ALTER TABLE concept_ancestor ADD ancestor_concept_id integer NULL",
                  "CREATE INDEX idx_ancestor_id ON concept_ancestor (ancestor_concept_id ASC)"}));
    EXPECT_EQ(logs.count("warning: Column concept.concept_id missing — adding it now"), 1u);

    connection.statements.clear();
    // Now every key is listed and every column exists, so the drop is sent and no column is added.
    connection.defaultInteger = 1;
    // Failed constraint adds and failed index drops only produce warnings, and each call still
    // returns true. There is one warning for each failing index drop, two in all.
    connection.failing = {"ADD CONSTRAINT", "DROP INDEX"};
    ASSERT_TRUE(sqlserver_cdm_removeVocabConstraints(&driver, tables, manager));
    ASSERT_TRUE(sqlserver_cdm_addVocabConstraints(&driver, tables, manager));
    ASSERT_TRUE(sqlserver_cdm_removeVocabIndexes(&driver, tables, manager));
    EXPECT_EQ(nonQueries(),
              (std::vector<std::string>{
                  "ALTER TABLE concept_ancestor DROP CONSTRAINT fpk_concept_ancestor_ancestor_concept_id",
                  "ALTER TABLE concept_ancestor ADD CONSTRAINT fpk_concept_ancestor_ancestor_concept_id FOREIGN "
                  "KEY (ancestor_concept_id) REFERENCES concept (CONCEPT_ID)",
                  "DROP INDEX idx_concept_concept_id ON concept", "DROP INDEX idx_ancestor_id ON concept_ancestor"}));
    EXPECT_EQ(logs.count("warning: Could not add vocab constraint fpk_concept_ancestor_ancestor_concept_id"), 1u);
    EXPECT_EQ(logs.count("warning: Could not drop vocab index "), 2u);
}

TEST_F(SqlServerFixture, ColumnWidthsKeepTheCharacterTypeAndLeaveMaxColumnsAlone) {
    // These are scripted catalog answers keyed by table.column, each giving a type and a current
    // width; -1 is the width reported for a MAX column.
    connection.columns = {{"person.a", {"nvarchar", 50}},
                          {"person.b", {"char", 5}},
                          {"person.c", {"varchar", 100}},
                          {"person.d", {"int", 0}},
                          {"person.e", {"varchar", -1}}};
    CDMWidthMap widths = {{"person", {{"a", 100}, {"b", 10}, {"c", 100}, {"d", 5}, {"e", 50}, {"f", 5}}}};
    // Only a and b are widened; each keeps its own character type and is quoted with brackets. c
    // already has width 100. d is int, so it is logged and skipped. e is MAX and is left alone. f
    // is unknown to the catalog, so its type is empty and it is skipped.
    ASSERT_TRUE(sqlserver_cdm_ensureColumnWidths(&driver, widths));
    EXPECT_EQ(nonQueries(), (std::vector<std::string>{"ALTER TABLE [person] ALTER COLUMN [a] nvarchar(100) NULL",
                                                      "ALTER TABLE [person] ALTER COLUMN [b] char(10) NULL"}));
    EXPECT_EQ(logs.count("info: Widening person.a from nvarchar(50) to nvarchar(100)"), 1u);
    EXPECT_EQ(logs.count("person.d is not a varchar type (int), skipping"), 1u);
    EXPECT_EQ(logs.count("person.f is not a varchar type (), skipping"), 1u);
}

// The driver is built with a null connection and so has no session. Every operation returns false,
// even a width check with an empty map.
TEST(SqlServerCdm, WithoutASessionEveryOperationFails) {
    TestDatabase db("CDMV5.4", "sqlserver", "");
    FakeDriver driver(db, nullptr);
    SmallTables tables;
    ThreadManager manager(1);
    AutomationConfiguration config;
    EXPECT_FALSE(sqlserver_cdm_createTables(&driver, tables));
    EXPECT_FALSE(sqlserver_cdm_dropTables(&driver, tables));
    EXPECT_FALSE(sqlserver_cdm_tablesExist(&driver, tables));
    EXPECT_FALSE(sqlserver_cdm_truncateTables(&driver, tables, config));
    EXPECT_FALSE(sqlserver_cdm_truncateVocabTables(&driver, tables));
    EXPECT_FALSE(sqlserver_cdm_removeConstraints(&driver, tables, true));
    EXPECT_FALSE(sqlserver_cdm_addConstraints(&driver, tables, true));
    EXPECT_FALSE(sqlserver_cdm_removeVocabConstraints(&driver, tables, manager));
    EXPECT_FALSE(sqlserver_cdm_addVocabConstraints(&driver, tables, manager));
    EXPECT_FALSE(sqlserver_cdm_removeVocabIndexes(&driver, tables, manager));
    EXPECT_FALSE(sqlserver_cdm_addVocabIndexes(&driver, tables, manager));
    EXPECT_FALSE(sqlserver_cdm_ensureColumnWidths(&driver, {}));
}

}  // namespace
