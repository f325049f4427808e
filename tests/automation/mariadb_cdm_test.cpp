// MariaDB schema operations: statement texts and failure handling through a scripted connection,
// and a whole CDM v5.4 schema on a live server.
#include <gtest/gtest.h>

#include "app/automation_configuration.h"
#include "automation/automation_test_support.h"
#include "cdm/mariadb_cdm.h"
#include "drivers/database_driver.h"
#include "drivers/database_test_support.h"
#include "threads/thread_manager.h"

using autotest::FakeDriver;
using autotest::ScriptedConnection;
using autotest::SmallTables;
using autotest::TestDatabase;

namespace {

// Each test gets a fresh fixture. The FakeDriver is built over the scripted connection, so every
// statement the code under test sends is recorded in connection.statements and never reaches a
// server. db and connection are declared before driver, so they exist when driver is constructed
// from them. The CDM name "CDMV5.4" is what puts "OMOP CDM v5.4" into the creation error lines
// below.
struct MariaFixture : ::testing::Test {
    TestDatabase db{"CDMV5.4", "mysql", "host=nowhere"};
    ScriptedConnection connection;
    FakeDriver driver{db, &connection};
    SmallTables tables;
    dbtest::LogCapture logs;

    // Keeps only the statements that do not start with SELECT. Expectations then list what changes
    // the schema and leave out the catalogue lookups and row checks, whose number varies from case
    // to case.
    std::vector<std::string> nonQueries() const {
        std::vector<std::string> out;
        // rfind with position 0 only looks at the start of the string, so this is a prefix test. A
        // statement with SELECT further in, such as an INSERT ... SELECT, is still kept.
        for (auto const& s : connection.statements)
            if (s.rfind("SELECT", 0) != 0) out.push_back(s);
        return out;
    }
};

// Uses SmallTables' definitions: tables person, concept and concept_ancestor, keys on person and
// concept, and four indexes. One of those indexes is on a table ghost, which the definitions do
// not create.
TEST_F(MariaFixture, CreateTablesBackquotesOnlyMarkedNamesAndUsesItsOwnTypes) {
    ASSERT_TRUE(mariadb_cdm_createTables(&driver, tables));
    // Nine statements: three CREATE TABLE, two primary keys, then the four indexes. The scripted
    // connection does not check that ghost exists, so its index is sent too.
    ASSERT_EQ(connection.statements.size(), 9u);
    // Only offset is backquoted, because its field is marked. Timestamps become DATETIME, numerics
    // become NUMERIC(50,20), and every table gets the utf8mb4 default character set.
    EXPECT_EQ(
        connection.statements[0],
        "CREATE TABLE person (person_id integer NOT NULL, gender_concept_id integer NOT NULL, `offset` "
        "varchar(50) NULL, birth_datetime DATETIME NULL, weight NUMERIC(50,20) NULL) DEFAULT CHARACTER SET utf8mb4");
    // The primary key goes on right after its table is created, before the next table.
    EXPECT_EQ(connection.statements[1], "ALTER TABLE person ADD CONSTRAINT xpk_person PRIMARY KEY (person_id)");
    // Index 5 is the first index, so indexes are sent only after every table and primary key.
    EXPECT_EQ(connection.statements[5], "CREATE INDEX idx_person_id ON person (person_id ASC)");
    // The width is written into the type text as given.
    EXPECT_EQ(mariadb_cdm_varchar(25), "varchar(25)");

    connection.statements.clear();
    // The trailing space keeps "CREATE TABLE concept_ancestor" from matching, so only the concept
    // table fails.
    connection.failing = {"CREATE TABLE concept "};
    EXPECT_FALSE(mariadb_cdm_createTables(&driver, tables));
    // The three statements are person, its key, and the failed CREATE TABLE concept. The failing
    // statement is recorded, and nothing after it is sent.
    EXPECT_EQ(connection.statements.size(), 3u);
    // The error is logged once, with the connection's failure text appended.
    EXPECT_EQ(logs.count("error: Error when creating OMOP CDM v5.4: scripted failure"), 1u);
}

// A failing index drop or primary key drop is only a warning: the drop goes on and still succeeds.
TEST_F(MariaFixture, DropTablesDropsForeignKeysIndexesPrimaryKeysAndTablesInReverse) {
    // idx_ghost fails because its table is not there. Both primary key drops fail as well.
    connection.failing = {"DROP INDEX idx_ghost", "DROP PRIMARY KEY"};
    ASSERT_TRUE(mariadb_cdm_dropTables(&driver, tables));
    // The order is every foreign key first, then every index, then the tables in reverse order of
    // definition. Each table's primary key is dropped just before the table itself.
    // concept_ancestor has no primary key, so only its DROP TABLE is sent.
    EXPECT_EQ(connection.statements,
              (std::vector<std::string>{
                  "ALTER TABLE person DROP FOREIGN KEY fpk_person_gender_concept_id",
                  "ALTER TABLE concept_ancestor DROP FOREIGN KEY fpk_concept_ancestor_ancestor_concept_id",
                  "DROP INDEX idx_person_id ON person", "DROP INDEX idx_concept_concept_id ON concept",
                  "DROP INDEX idx_ancestor_id ON concept_ancestor", "DROP INDEX idx_ghost ON ghost",
                  "DROP TABLE concept_ancestor", "ALTER TABLE concept DROP PRIMARY KEY", "DROP TABLE concept",
                  "ALTER TABLE person DROP PRIMARY KEY", "DROP TABLE person"}));
    // One warning per failed statement: one index here, and the primary keys of concept and
    // person.
    EXPECT_EQ(logs.count("warning: Error dropping index: "), 1u);
    EXPECT_EQ(logs.count("warning: Error dropping primary key: "), 2u);
}

// The clean locks every table to empty at once, before it empties any, with the key checks off and
// always back on. TRUNCATE commits on its own here: a table refused after the lock stops the clean
// there, and the log names the tables emptied and those left with their rows. A lock another session
// holds is named by trying each table alone without waiting.
TEST_F(MariaFixture, TheCleanLocksEveryTableFirstAndSaysWhereItStopped) {
    // Puts visit second, after person, so the clean has two data tables. The lock then names
    // person and visit and leaves out the vocabulary tables concept and concept_ancestor.
    tables.tables.insert(tables.tables.begin() + 1, {"visit", true, false, {{"visit_id", false, CDM_INTEGER, false}}});
    // A default configuration, with no limited-table loader set.
    AutomationConfiguration all;
    std::string const off = "SET FOREIGN_KEY_CHECKS = 0", on = "SET FOREIGN_KEY_CHECKS = 1";
    // Both data tables are locked in one statement, so the lock is all or nothing.
    std::string const lock = "LOCK TABLES person WRITE, visit WRITE";
    // Each case gives a name, the patterns that fail, the statements expected, the refusal
    // expected (table and reason, empty when none) and the log lines expected. In "a table another
    // session holds", the pattern "visit WRITE" matches both the joint LOCK and visit's NOWAIT
    // probe but not person's, so only visit is named. When the switch-off itself fails, only the
    // statement putting the checks back on follows, and the refusal names no table.
    autotest::expectCleans(
        connection,
        {
            {"whole", {}, {off, lock, "TRUNCATE TABLE person", "TRUNCATE TABLE visit", "UNLOCK TABLES", on}, {}, {}},
            {"a table another session holds",
             {"visit WRITE"},
             {off, lock, "LOCK TABLES person WRITE NOWAIT", "LOCK TABLES visit WRITE NOWAIT", "UNLOCK TABLES", on},
             {"visit", "scripted failure: visit WRITE"},
             {"error: Error when truncating table visit: scripted failure: visit WRITE",
              "error: No data table was emptied: they could not all be locked for the clean"}},
            {"the first table refused",
             {"TRUNCATE TABLE person"},
             {off, lock, "TRUNCATE TABLE person", "UNLOCK TABLES", on},
             {"person", "scripted failure: TRUNCATE TABLE person"},
             {"error: Error when truncating table person: scripted failure", "error: No data table was emptied"}},
            {"a later table refused",
             {"TRUNCATE TABLE visit"},
             {off, lock, "TRUNCATE TABLE person", "TRUNCATE TABLE visit", "UNLOCK TABLES", on},
             {"visit", "scripted failure: TRUNCATE TABLE visit"},
             {"error: Error when truncating table visit: scripted failure",
              "error: The clean stopped part way. Emptied: person. Left with their rows: visit"}},
            {"the checks not switched off",
             {off},
             {off, on},
             {"", "scripted failure: " + off},
             {"error: Error during MariaDB truncate: scripted failure"}},
        },
        [&](autotest::CleanCase const&, CleanRefusal* refusal) {
            // The case is not needed here; the refusal pointer is passed through for expectCleans
            // to compare.
            return mariadb_cdm_truncateTables(&driver, tables, all, refusal);
        });
    tables.tables.erase(tables.tables.begin() + 1);
}

// Unlike the data clean, the vocabulary tables are not locked first.
TEST_F(MariaFixture, TheVocabularyTablesAreEmptiedWithTheChecksOffAndAlwaysBackOn) {
    connection.statements.clear();
    connection.failing.clear();
    ASSERT_TRUE(mariadb_cdm_truncateVocabTables(&driver, tables));
    // Each vocabulary table gets its own TRUNCATE, in definition order, between the two key-check
    // switches.
    EXPECT_EQ(connection.statements,
              (std::vector<std::string>{"SET FOREIGN_KEY_CHECKS = 0", "TRUNCATE TABLE concept",
                                        "TRUNCATE TABLE concept_ancestor", "SET FOREIGN_KEY_CHECKS = 1"}));
    connection.statements.clear();
    // The second table fails after the first one has already been emptied.
    connection.failing = {"TRUNCATE TABLE concept_ancestor"};
    EXPECT_FALSE(mariadb_cdm_truncateVocabTables(&driver, tables));
    // Even after the failure, the last statement puts the key checks back on.
    EXPECT_EQ(connection.statements.back(), "SET FOREIGN_KEY_CHECKS = 1");
    // A single error line covers the whole vocabulary truncate.
    EXPECT_EQ(logs.count("error: Error when truncating vocabulary tables: "), 1u);
}

// Each key's rows are checked with one query; a table's keys then go on in one ALTER TABLE with
// the key checks off (the server copies the table for each key otherwise). A key already there,
// the same and with rows that hold, stays; one that differs is dropped and added anew; one whose
// rows do not hold is left off (dropped when there) with a warning naming a value.
TEST_F(MariaFixture, AddConstraintsChecksTheRowsAndAddsATablesKeysInOneStatement) {
    // A second key on person, so one table has two keys to add in one ALTER TABLE.
    tables.constraints.push_back({"person", "race_concept_id", "concept", "CONCEPT_ID"});
    std::string const gender =
        "ADD CONSTRAINT fpk_person_gender_concept_id FOREIGN KEY (gender_concept_id) REFERENCES concept (CONCEPT_ID)";
    std::string const race =
        "ADD CONSTRAINT fpk_person_race_concept_id FOREIGN KEY (race_concept_id) REFERENCES concept (CONCEPT_ID)";
    std::string const ancestor = "ADD CONSTRAINT fpk_concept_ancestor_ancestor_concept_id FOREIGN KEY "
                                 "(ancestor_concept_id) REFERENCES concept (CONCEPT_ID)";
    std::string const off = "SET FOREIGN_KEY_CHECKS = 0", on = "SET FOREIGN_KEY_CHECKS = 1";
    using Rows = std::vector<std::vector<std::string>>;
    // One scripted run of addConstraints: the keys the catalogue reports, which column's check
    // finds an orphan value, and what must be sent and warned.
    struct Case {
        const char* what;
        bool skipVocabulary;
        Rows present;             // the database's foreign keys
        std::string orphanOf;     // the column whose check finds a value the referenced table lacks
        std::string failing;      // statements containing this fail
        // The statements expected, leaving out SELECTs (see nonQueries).
        std::vector<std::string> sent;
        // Each of these must be logged once, and no other warning may be logged.
        std::vector<std::string> warnings;
    };
    // Rows as the KEY_COLUMN_USAGE lookup returns them: table, constraint, column, referenced
    // table, referenced column. The key counts as the same even though its referenced column is
    // lower case where the definition has CONCEPT_ID.
    Rows const sameGender = {{"person", "fpk_person_gender_concept_id", "gender_concept_id", "concept", "concept_id"}};
    // Differs only in the referenced table, so the key there is dropped and added again.
    Rows const oldGender = {{"person", "fpk_person_gender_concept_id", "gender_concept_id", "concept_old", "concept_id"}};
    // In "none there", each table gets its own switch-off/ALTER/switch-on. Skipping vocabulary
    // leaves out the concept_ancestor key. In "rows that do not hold", the check returns 8507 for
    // gender_concept_id, so that key is dropped, race alone is added, and 8507 is named. When the
    // joint statement fails, each key is sent again alone inside its own switches; only gender
    // fails again, so race still goes on.
    std::vector<Case> const cases = {
        {"none there", false, {}, "", "", {off, "ALTER TABLE person " + gender + ", " + race, on, off,
                                           "ALTER TABLE concept_ancestor " + ancestor, on}, {}},
        {"vocabulary keys skipped", true, {}, "", "", {off, "ALTER TABLE person " + gender + ", " + race, on}, {}},
        {"one there and the same", true, sameGender, "", "", {off, "ALTER TABLE person " + race, on}, {}},
        {"one there on another table", true, oldGender, "", "",
         {"ALTER TABLE person DROP FOREIGN KEY fpk_person_gender_concept_id", off,
          "ALTER TABLE person " + gender + ", " + race, on},
         {}},
        {"rows that do not hold", true, sameGender, "gender_concept_id", "",
         {"ALTER TABLE person DROP FOREIGN KEY fpk_person_gender_concept_id", off, "ALTER TABLE person " + race, on},
         {"warning: Could not add constraint fpk_person_gender_concept_id: person holds gender_concept_id 8507, "
          "which no row of concept has"}},
        {"the statement fails: each key alone", true, {}, "", "fpk_person_gender",
         {off, "ALTER TABLE person " + gender + ", " + race, on, off, "ALTER TABLE person " + gender, on, off,
          "ALTER TABLE person " + race, on},
         {"warning: Could not add constraint fpk_person_gender_concept_id: scripted failure"}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        connection.statements.clear();
        // Failures are set per case, so a pattern from one case does not leak into the next.
        connection.failing = c.failing.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.failing};
        // The lambda captures the case by reference. It is only used while the loop body runs with
        // that case.
        connection.textAnswer = [&c](std::string const& sql) -> Rows {
            // Any catalogue query for existing foreign keys gets the case's rows.
            if (sql.find("KEY_COLUMN_USAGE") != std::string::npos) return c.present;
            // The orphan check is recognised by its DISTINCT column. The trailing space keeps one
            // column name from matching another that starts the same way. It answers one row,
            // which becomes the value named in the warning.
            if (!c.orphanOf.empty() && sql.find("DISTINCT k." + c.orphanOf + " ") != std::string::npos) return {{"8507"}};
            return {};
        };
        // A fresh capture per case. The fixture's logs would otherwise count warnings from earlier
        // cases too.
        dbtest::LogCapture caseLogs;
        ASSERT_TRUE(mariadb_cdm_addConstraints(&driver, tables, c.skipVocabulary));
        EXPECT_EQ(nonQueries(), c.sent);
        for (std::string const& warning : c.warnings) EXPECT_EQ(caseLogs.count(warning), 1u) << caseLogs.all();
        // Compares the total number of warning lines, so an unexpected warning fails the case.
        EXPECT_EQ(caseLogs.count("warning:"), c.warnings.size()) << caseLogs.all();
    }
    // A key's check: each distinct value of its column against the referenced table, one value
    // back at most.
    EXPECT_EQ(connection.countContaining(
                  "SELECT CAST(d.v AS CHAR) FROM (SELECT DISTINCT k.race_concept_id AS v FROM person k WHERE "
                  "k.race_concept_id IS NOT NULL) d WHERE NOT EXISTS (SELECT 1 FROM concept r WHERE r.CONCEPT_ID = "
                  "d.v) LIMIT 1"),
              1u);

    // The race key added in the cases above is still in the definitions, so it is removed too.
    connection.statements.clear();
    connection.failing.clear();
    // true leaves the vocabulary keys alone: concept_ancestor's key is not dropped.
    ASSERT_TRUE(mariadb_cdm_removeConstraints(&driver, tables, true));
    // One statement per key, with no IF EXISTS, and no key-check switches around the drops.
    EXPECT_EQ(connection.statements,
              (std::vector<std::string>{"ALTER TABLE person DROP FOREIGN KEY fpk_person_gender_concept_id",
                                        "ALTER TABLE person DROP FOREIGN KEY fpk_person_race_concept_id"}));
}

// A vocabulary table is made ready for its load: an empty one in place, one with rows beside them
// in a table made like it; a holding table a stopped load left is dropped, or, when the table
// itself is gone (the load stopped between dropping it and renaming), renamed back; a table with
// triggers is not replaced. Without the vocabulary indexes either way.
TEST_F(MariaFixture, AVocabularyTableIsLoadedInPlaceWhenEmptyElseBesideItsRows) {
    // concept stands for a vocabulary table in every case.
    CDM_Table const& vocabulary = tables.getTable("concept");
    // The holding table is the table's name followed by the suffix that
    // mariadb_cdm_putBackHoldingTables is given below.
    std::string const holding = "concept_loading_by_morvane";
    // holdingThere and tableThere answer the existence checks, and rows answers the emptiness
    // check. ready is the expected return value, and beside is the expected out value.
    struct Case {
        const char* what;
        bool holdingThere, tableThere, rows;
        std::vector<std::string> triggers;
        bool ready, beside;
        std::vector<std::string> sent;
        std::string logged;
    };
    // The empty table only loses its vocabulary index. A leftover holding table is dropped before
    // a new one is made. With the table gone, the holding table is renamed back and then treated
    // as a table with rows. With triggers, nothing is sent and false is returned, yet beside is
    // still true.
    std::vector<Case> const cases = {
        {"empty", false, true, false, {}, true, false,
         {"ALTER TABLE concept DROP INDEX IF EXISTS idx_concept_concept_id"}, ""},
        {"with rows", false, true, true, {}, true, true,
         {"CREATE TABLE " + holding + " LIKE concept",
          "ALTER TABLE " + holding + " DROP INDEX IF EXISTS idx_concept_concept_id"},
         ""},
        {"a holding table left behind", true, true, true, {}, true, true,
         {"DROP TABLE " + holding, "CREATE TABLE " + holding + " LIKE concept",
          "ALTER TABLE " + holding + " DROP INDEX IF EXISTS idx_concept_concept_id"},
         "warning: Dropping " + holding + ", which a vocabulary load that did not finish left behind"},
        {"the table gone, its rows in the holding table", true, false, true, {}, true, true,
         {"RENAME TABLE " + holding + " TO concept", "CREATE TABLE " + holding + " LIKE concept",
          "ALTER TABLE " + holding + " DROP INDEX IF EXISTS idx_concept_concept_id"},
         "warning: Vocabulary table concept is missing and " + holding + " holds the rows of the load that replaced "
         "it: " + holding + " becomes concept again"},
        {"triggers", false, true, true, {"audit", "stamp"}, false, true, {},
         "error: Cannot replace the rows of vocabulary table concept: its triggers (audit, stamp) would be lost"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        connection.statements.clear();
        // Existence checks take the table name as a bound value: a bind of holding answers
        // holdingThere and a bind of concept answers tableThere. The row check is found by its
        // query text.
        connection.integerAnswer = [&](std::string const& sql, std::vector<std::string> const& binds) -> long long {
            if (sql.find("EXISTS (SELECT 1 FROM concept)") != std::string::npos) return c.rows;
            if (!binds.empty() && binds[0] == holding) return c.holdingThere;
            if (!binds.empty() && binds[0] == "concept") return c.tableThere;
            return 0;
        };
        // The trigger lookup returns one row per trigger name; every other text query returns
        // nothing.
        connection.textAnswer = [&](std::string const& sql) {
            std::vector<std::vector<std::string>> rows;
            if (sql.find("TRIGGERS") != std::string::npos)
                for (std::string const& t : c.triggers) rows.push_back({t});
            return rows;
        };
        dbtest::LogCapture caseLogs;
        // Starts false, so a true result can only come from the call.
        bool beside = false;
        // The result tells whether the load may go on.
        EXPECT_EQ(mariadb_cdm_prepareVocabTable(&driver, tables, vocabulary, holding, beside), c.ready);
        EXPECT_EQ(beside, c.beside);
        EXPECT_EQ(nonQueries(), c.sent);
        if (!c.logged.empty()) EXPECT_EQ(caseLogs.count(c.logged), 1u) << caseLogs.all();
    }
}

// Before a run touches the CDM, every holding table a stopped load left is put back, whatever the
// run loads: renamed back when its table is gone (the load stopped between DROP and RENAME), the
// table then getting the vocabulary indexes and the keys to or from it that it lacks; dropped when
// its table is there. A rename the server refuses fails, saying what was found.
TEST_F(MariaFixture, AHoldingTableAStoppedLoadLeftIsPutBackBeforeAnythingElse) {
    // The put-back takes a ThreadManager; one thread is enough under the script.
    ThreadManager manager(1);
    std::string const holding = "concept_loading_by_morvane";
    std::string const off = "SET FOREIGN_KEY_CHECKS = 0", on = "SET FOREIGN_KEY_CHECKS = 1";
    std::string const ancestorKey = "fpk_concept_ancestor_ancestor_concept_id";
    // keyThere answers whether the catalogue already lists the key from concept_ancestor to
    // concept. putBack is the expected return value.
    struct Case {
        const char* what;
        bool holdingThere, tableThere, keyThere;
        std::string failing;
        bool putBack;
        std::vector<std::string> sent;
        std::string logged;
    };
    // After a rename back, concept gets its own vocabulary index (not idx_ancestor_id, whose table
    // was not renamed) and then the missing ancestor key. Each goes in its own ALTER TABLE between
    // the switches. A refused rename stops everything after it.
    std::vector<Case> const cases = {
        {"nothing left", false, true, true, "", true, {}, ""},
        {"the table gone, its rows in the holding table", true, false, false, "", true,
         {"RENAME TABLE " + holding + " TO concept", off,
          "ALTER TABLE concept ADD INDEX idx_concept_concept_id (concept_id ASC)", on, off,
          "ALTER TABLE concept_ancestor ADD CONSTRAINT " + ancestorKey +
              " FOREIGN KEY (ancestor_concept_id) REFERENCES concept (CONCEPT_ID)",
          on},
         "warning: Vocabulary table concept is missing and " + holding + " holds the rows of the load that replaced "
         "it: " + holding + " becomes concept again"},
        {"a holding table beside its table, the keys there", true, true, true, "", true, {"DROP TABLE " + holding},
         "warning: Dropping " + holding + ", which a vocabulary load that did not finish left behind"},
        {"a rename the server refuses", true, false, false, "RENAME TABLE", false,
         {"RENAME TABLE " + holding + " TO concept"},
         "error: A vocabulary load that stopped left " + holding +
             " behind, and it cannot be put back in place of concept: scripted failure"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        connection.statements.clear();
        connection.failing = c.failing.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.failing};
        // Only concept's existence can be answered yes, and only when the case says so.
        connection.integerAnswer = [&](std::string const&, std::vector<std::string> const& binds) -> long long {
            return !binds.empty() && binds[0] == "concept" && c.tableThere;
        };
        connection.textAnswer = [&](std::string const& sql) {
            std::vector<std::vector<std::string>> rows;
            // The search for leftover holding tables matches the suffix with LIKE; holding is
            // returned when the case has one.
            if (sql.find("LIKE '%_loading_by_morvane'") != std::string::npos && c.holdingThere)
                rows.push_back({holding, });
            // When the key is reported there, nothing is added for it.
            if (sql.find("KEY_COLUMN_USAGE") != std::string::npos && c.keyThere)
                rows.push_back({"concept_ancestor", ancestorKey, "ancestor_concept_id", "concept", "CONCEPT_ID"});
            return rows;
        };
        dbtest::LogCapture caseLogs;
        // The suffix passed here is the one the names of holding tables end with.
        EXPECT_EQ(mariadb_cdm_putBackHoldingTables(&driver, tables, "_loading_by_morvane", manager), c.putBack);
        EXPECT_EQ(nonQueries(), c.sent);
        if (!c.logged.empty()) EXPECT_EQ(caseLogs.count(c.logged), 1u) << caseLogs.all();
    }
}

// The end of a table's load: loaded rows get the indexes at once; the holding table then takes the
// table's name, the old table dropped first with the key checks off (renamed away, it would take
// the keys that refer to it along). A load that failed leaves the rows that were there.
TEST_F(MariaFixture, TheLoadedRowsTakeTheTablesPlaceOnlyWhenTheLoadIsWhole) {
    // concept stands for the table whose load ends.
    CDM_Table const& vocabulary = tables.getTable("concept");
    std::string const holding = "concept_loading_by_morvane";
    std::string const off = "SET FOREIGN_KEY_CHECKS = 0", on = "SET FOREIGN_KEY_CHECKS = 1";
    std::string const index = "ADD INDEX idx_concept_concept_id (concept_id ASC)";
    // beside tells whether the load went into the holding table; loaded tells whether the load
    // finished. replaced is the expected result.
    struct Case {
        const char* what;
        bool beside, loaded;
        std::string failing;
        bool replaced;
        std::vector<std::string> sent;
        std::string logged;
    };
    // In place, a failed load truncates the table again and adds no index. Beside, the index goes
    // onto the holding table before the swap. A failed load only drops the holding table, IF
    // EXISTS, since it may not have been made. When DROP TABLE concept fails, the checks are still
    // put back on and the holding table is dropped, so the old rows stay.
    std::vector<Case> const cases = {
        {"in place, loaded", false, true, "", true, {off, "ALTER TABLE concept " + index, on}, ""},
        {"in place, failed", false, false, "", false, {off, "TRUNCATE TABLE concept", on}, ""},
        {"beside, loaded", true, true, "", true,
         {off, "ALTER TABLE " + holding + " " + index, on, off, "DROP TABLE concept",
          "RENAME TABLE " + holding + " TO concept", on},
         ""},
        {"beside, failed", true, false, "", false, {"DROP TABLE IF EXISTS " + holding}, ""},
        {"beside, the old table cannot go", true, true, "DROP TABLE concept", false,
         {off, "ALTER TABLE " + holding + " " + index, on, off, "DROP TABLE concept", on,
          "DROP TABLE IF EXISTS " + holding},
         "error: The loaded rows of vocabulary table concept could not take the place of its own: scripted failure"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        connection.statements.clear();
        connection.failing = c.failing.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.failing};
        dbtest::LogCapture caseLogs;
        // The result is true only when the loaded rows now stand as the table.
        EXPECT_EQ(mariadb_cdm_finishVocabTable(&driver, tables, vocabulary, holding, c.beside, c.loaded), c.replaced);
        EXPECT_EQ(nonQueries(), c.sent);
        if (!c.logged.empty()) EXPECT_EQ(caseLogs.count(c.logged), 1u) << caseLogs.all();
    }
}

// No SELECT appears in the statements below, so the columns are not looked up before the
// vocabulary keys and indexes are changed.
TEST_F(MariaFixture, VocabularyOperationsNeverTestColumnsAndSkipUnknownTables) {
    ThreadManager manager(1);
    // Every foreign-key drop fails; the removal warns and still returns true.
    connection.failing = {"DROP FOREIGN KEY"};
    ASSERT_TRUE(mariadb_cdm_removeVocabConstraints(&driver, tables, manager));
    ASSERT_TRUE(mariadb_cdm_removeVocabIndexes(&driver, tables, manager));
    ASSERT_TRUE(mariadb_cdm_addVocabIndexes(&driver, tables, manager));
    ASSERT_TRUE(mariadb_cdm_addVocabConstraints(&driver, tables, manager));
    // Only the vocabulary tables are touched: person's key to concept and the index on ghost are
    // neither dropped nor created. Indexes go out with DROP INDEX ... ON and come back with CREATE
    // INDEX, one statement each.
    EXPECT_EQ(connection.statements,
              (std::vector<std::string>{
                  "ALTER TABLE concept_ancestor DROP FOREIGN KEY fpk_concept_ancestor_ancestor_concept_id",
                  "DROP INDEX idx_concept_concept_id ON concept", "DROP INDEX idx_ancestor_id ON concept_ancestor",
                  "CREATE INDEX idx_concept_concept_id ON concept (concept_id ASC)",
                  "CREATE INDEX idx_ancestor_id ON concept_ancestor (ancestor_concept_id ASC)",
                  "ALTER TABLE concept_ancestor ADD CONSTRAINT fpk_concept_ancestor_ancestor_concept_id FOREIGN "
                  "KEY (ancestor_concept_id) REFERENCES concept (CONCEPT_ID)"}));
    // The failed drop is named in the warning.
    EXPECT_EQ(logs.count("warning: Could not remove vocab constraint fpk_concept_ancestor_ancestor_concept_id"), 1u);
}

// A table's vocabulary keys go in one statement; when that fails, each alone, and only the key that
// cannot go is warned of.
TEST_F(MariaFixture, ATablesVocabularyKeysAreRemovedInOneStatementElseEachAlone) {
    // The removal takes a ThreadManager; one thread is used.
    ThreadManager manager(1);
    // A copy, so the extra key and field do not change the fixture's tables.
    SmallTables two = tables;
    // tables[2] is concept_ancestor, third in definition order.
    two.tables[2].fields.push_back({"descendant_concept_id", false, CDM_INTEGER, false});
    two.constraints.push_back({"concept_ancestor", "descendant_concept_id", "concept", "CONCEPT_ID"});
    std::string const ancestor = "fpk_concept_ancestor_ancestor_concept_id";
    std::string const descendant = "fpk_concept_ancestor_descendant_concept_id";
    // Both keys of concept_ancestor go in one ALTER TABLE, joined by commas.
    ASSERT_TRUE(mariadb_cdm_removeVocabConstraints(&driver, two, manager));
    EXPECT_EQ(connection.statements, (std::vector<std::string>{"ALTER TABLE concept_ancestor DROP FOREIGN KEY " +
                                                               ancestor + ", DROP FOREIGN KEY " + descendant}));

    connection.statements.clear();
    // Matches the joint statement and ancestor's own drop, but not descendant's.
    connection.failing = {"DROP FOREIGN KEY " + ancestor};
    // Still true: a key that cannot be removed is only warned of.
    ASSERT_TRUE(mariadb_cdm_removeVocabConstraints(&driver, two, manager));
    EXPECT_EQ(connection.statements,
              (std::vector<std::string>{
                  "ALTER TABLE concept_ancestor DROP FOREIGN KEY " + ancestor + ", DROP FOREIGN KEY " + descendant,
                  "ALTER TABLE concept_ancestor DROP FOREIGN KEY " + ancestor,
                  "ALTER TABLE concept_ancestor DROP FOREIGN KEY " + descendant}));
    // Only ancestor's lone drop failed, so only it is warned of; descendant's lone drop succeeded.
    EXPECT_EQ(logs.count("warning: Could not remove vocab constraint " + ancestor), 1u) << logs.all();
    EXPECT_EQ(logs.count("warning: Could not remove vocab constraint " + descendant), 0u);
}

// Columns already at least as wide, and columns that are not character types, are left as they
// are.
TEST_F(MariaFixture, ColumnWidthsModifyShorterCharacterColumnsToNullableVarchar) {
    // The scripted catalogue keyed by table.column, giving the type name and width.
    connection.columns = {{"person.code", {"char", 5}},
                          {"person.name", {"varchar", 50}},
                          {"person.note", {"text", 65535}}};
    // code is char(5) asked for 10, so it changes; name is already 50, so nothing is sent; note is
    // text; gone is not in the catalogue.
    CDMWidthMap widths = {{"person", {{"code", 10}, {"name", 50}, {"note", 10}, {"gone", 3}}}};
    ASSERT_TRUE(mariadb_cdm_ensureColumnWidths(&driver, widths));
    // Only code is modified. Names are backquoted, and the new type is VARCHAR of the asked width
    // with NULL allowed.
    EXPECT_EQ(nonQueries(), (std::vector<std::string>{"ALTER TABLE `person` MODIFY COLUMN `code` VARCHAR(10) NULL"}));
    EXPECT_EQ(logs.count("guarantee_length: person.note is not a varchar type (text), skipping"), 1u);
    // A column the catalogue lacks shows an empty type name in the message.
    EXPECT_EQ(logs.count("guarantee_length: person.gone is not a varchar type (), skipping"), 1u);

    // A driver with no connection has no session.
    FakeDriver none(db, nullptr);
    // Without a session the call fails even with nothing to widen; tablesExist fails too.
    EXPECT_FALSE(mariadb_cdm_ensureColumnWidths(&none, {}));
    EXPECT_FALSE(mariadb_cdm_tablesExist(&none, tables));
    // With a session and an empty map there is nothing to do, and it succeeds.
    EXPECT_TRUE(mariadb_cdm_ensureColumnWidths(&driver, {}));
}

TEST_F(MariaFixture, TablesExistStopsAtTheFirstMissingTableAndLetsErrorsThrough) {
    // Every table exists except person, the first in definition order.
    connection.integerAnswer = [](std::string const& sql, std::vector<std::string> const&) {
        return sql.find("'person'") != std::string::npos ? 0LL : 1LL;
    };
    EXPECT_FALSE(mariadb_cdm_tablesExist(&driver, tables));
    // The check stops at the first missing table, so only person's query is sent.
    EXPECT_EQ(connection.statements.size(), 1u);
    connection.failing = {"information_schema.tables"};
    // The query failure is not caught here: the soci error reaches the caller.
    EXPECT_THROW(mariadb_cdm_tablesExist(&driver, tables), soci::soci_error);
}

// Every table of CDM v5.4, with only the foreign keys and indexes of a few tables: each key and
// index is a table rebuild on MariaDB, and the whole set takes long.
CDMTablesPart fewKeysTables(CDMTables const& all) {
    auto few = [](std::string const& t) { return t == "person" || t == "concept" || t == "concept_class"; };
    // All three predicates are used by the CDMTablesPart: tables are all kept, constraints and
    // indexes by table name.
    return CDMTablesPart(
        all, [](CDM_Table const&) { return true; }, [&](CDM_Constraint const& c) { return few(c.table); },
        [&](CDM_Index const& i) { return few(i.table); });
}

// Runs on the second entry of dbtest::kServers, in a sandbox database.
TEST(MariadbLive, CreateConstrainCleanWidenAndDropAWholeSchema) {
    dbtest::Server const& server = dbtest::kServers[1];
    DBTEST_REQUIRE(server, base);
    dbtest::Sandbox sandbox(server, base, "cdmmy");
    TestDatabase db("CDMV5.4", "mysql", sandbox.connection());
    ThreadManager manager(1);
    DatabaseDriver driver(db, manager);
    CDMTablesPart tables = fewKeysTables(CDMTables::getInstance(CDM_V5_4));
    dbtest::LogCapture logs;
    // n starts at -1, so a query that returns no row shows up as -1.
    auto count = [&](std::string const& sql) {
        long long n = -1;
        sandbox.sql() << sql, soci::into(n);
        return n;
    };

    // The sandbox starts without any of the definitions' tables.
    EXPECT_FALSE(mariadb_cdm_tablesExist(&driver, tables));
    ASSERT_TRUE(mariadb_cdm_createTables(&driver, tables)) << logs.all();
    EXPECT_TRUE(mariadb_cdm_tablesExist(&driver, tables));

    std::string fkCount =
        "SELECT count(*) FROM information_schema.TABLE_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = DATABASE() AND "
        "CONSTRAINT_TYPE = 'FOREIGN KEY'";
    ASSERT_TRUE(mariadb_cdm_addConstraints(&driver, tables, false));
    long long keys = count(fkCount);
    // Every constraint of the part is there as a foreign key, and no more.
    EXPECT_EQ(keys, static_cast<long long>(tables.getConstraints().size())) << logs.all();

    // Added again over rows that hold but one: the keys there stay, the one whose rows do not hold
    // goes, naming a value; once the row is gone it comes back.
    sandbox.sql() << "SET FOREIGN_KEY_CHECKS = 0";
    // Row 0 stands in each vocabulary table the person row refers to, so every key holds except
    // location.
    sandbox.sql() << "INSERT INTO concept VALUES (0, 'No matching concept', 'Metadata', 'None', 'Undefined', NULL, "
                     "'0', '1970-01-01', '2099-12-31', NULL)";
    sandbox.sql() << "INSERT INTO domain VALUES ('Metadata', 'Metadata', 0)";
    sandbox.sql() << "INSERT INTO vocabulary VALUES ('None', 'None', 'x', NULL, 0)";
    sandbox.sql() << "INSERT INTO concept_class VALUES ('Undefined', 'Undefined', 0)";
    // location_id 7 has no location row, so only the key from person to location fails its check.
    sandbox.sql() << "INSERT INTO person (person_id, gender_concept_id, year_of_birth, race_concept_id, "
                     "ethnicity_concept_id, location_id) VALUES (1, 0, 1970, 0, 0, 7)";
    sandbox.sql() << "SET FOREIGN_KEY_CHECKS = 1";
    // This run adds constraints again with keys already in place.
    ASSERT_TRUE(mariadb_cdm_addConstraints(&driver, tables, false));
    // The keys that were there stay, and the location key is dropped: one fewer.
    EXPECT_EQ(count(fkCount), keys - 1);
    EXPECT_EQ(logs.count("warning: Could not add constraint fpk_person_location_id: person holds location_id 7, "
                         "which no row of location has"),
              1u)
        << logs.all();
    // No other key was refused.
    EXPECT_EQ(logs.count("Could not add constraint"), 1u) << logs.all();
    // Without the orphan row, the next run adds the location key back.
    sandbox.sql() << "DELETE FROM person";
    ASSERT_TRUE(mariadb_cdm_addConstraints(&driver, tables, false));
    // The full key count is restored.
    EXPECT_EQ(count(fkCount), keys);

    // Cleaning with the keys in place: checks are off while truncating.
    sandbox.sql() << "INSERT INTO location (location_id) VALUES (1)";
    // A default configuration: every data table is to be cleaned.
    AutomationConfiguration config;
    // The location row would block a truncate with the keys checked; the clean passes because it
    // switches the checks off.
    ASSERT_TRUE(mariadb_cdm_truncateTables(&driver, tables, config)) << logs.all();
    EXPECT_EQ(count("SELECT count(*) FROM location"), 0);
    ASSERT_TRUE(mariadb_cdm_truncateVocabTables(&driver, tables)) << logs.all();

    // These two indexes are on concept and concept_class, tables fewKeysTables keeps indexes for.
    std::string vocabIndexes =
        "SELECT count(DISTINCT index_name) FROM information_schema.statistics WHERE table_schema = DATABASE() AND "
        "index_name IN ('idx_concept_code', 'idx_concept_class_class_id')";
    // Keys first, since a foreign key can depend on an index of its table.
    ASSERT_TRUE(mariadb_cdm_removeVocabConstraints(&driver, tables, manager));
    ASSERT_TRUE(mariadb_cdm_removeVocabIndexes(&driver, tables, manager));
    // Both indexes are gone.
    EXPECT_EQ(count(vocabIndexes), 0) << logs.all();
    ASSERT_TRUE(mariadb_cdm_addVocabIndexes(&driver, tables, manager));
    ASSERT_TRUE(mariadb_cdm_addVocabConstraints(&driver, tables, manager));
    EXPECT_EQ(count(vocabIndexes), 2) << logs.all();
    EXPECT_EQ(count(fkCount), keys);

    // person_source_value is widened to 120; birth_datetime is not a character column.
    CDMWidthMap widths = {{"person", {{"person_source_value", 120}, {"birth_datetime", 10}}}};
    // A column that cannot be widened is warned of and does not fail the call.
    ASSERT_TRUE(mariadb_cdm_ensureColumnWidths(&driver, widths));
    EXPECT_EQ(count("SELECT CHARACTER_MAXIMUM_LENGTH FROM information_schema.columns WHERE table_schema = DATABASE() "
                    "AND table_name = 'person' AND column_name = 'person_source_value'"),
              120);
    // The warning names the server's own type name.
    EXPECT_EQ(logs.count("person.birth_datetime is not a varchar type (datetime)"), 1u);

    // Tables and keys go out together, so nothing is left in the sandbox.
    ASSERT_TRUE(mariadb_cdm_dropTables(&driver, tables));
    EXPECT_EQ(count("SELECT count(*) FROM information_schema.tables WHERE table_schema = DATABASE()"), 0)
        << logs.all();
}

// InnoDB refuses a foreign key whose column type differs from the key it refers to: every foreign
// key of v6.0 must be created (the indexes are left out: each one rebuilds its table).
TEST(MariadbLive, EveryForeignKeyOfV60IsCreated) {
    // The same server entry as the v5.4 test, in its own sandbox.
    dbtest::Server const& server = dbtest::kServers[1];
    DBTEST_REQUIRE(server, base);
    dbtest::Sandbox sandbox(server, base, "cdmmy60");
    TestDatabase db("CDMV6.0", "mysql", sandbox.connection());
    ThreadManager manager(1);
    DatabaseDriver driver(db, manager);
    // Every table and constraint of v6.0, no indexes.
    CDMTablesPart tables(
        CDMTables::getInstance(CDM_V6_0), [](CDM_Table const&) { return true; },
        [](CDM_Constraint const&) { return true; }, [](CDM_Index const&) { return false; });
    dbtest::LogCapture logs;
    ASSERT_TRUE(mariadb_cdm_createTables(&driver, tables)) << logs.all();
    // A foreign key whose column type differs from the referenced key's would be refused and
    // warned of here.
    ASSERT_TRUE(mariadb_cdm_addConstraints(&driver, tables, false));
    long long keys = -1;
    sandbox.sql() << "SELECT count(*) FROM information_schema.TABLE_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = DATABASE() "
                     "AND CONSTRAINT_TYPE = 'FOREIGN KEY'",
        soci::into(keys);
    // Each constraint of v6.0 ended up as a foreign key.
    EXPECT_EQ(keys, static_cast<long long>(tables.getConstraints().size())) << logs.all();
    // Not one key was refused.
    EXPECT_EQ(logs.count("Could not add constraint"), 0u) << logs.all();
}

}  // namespace
