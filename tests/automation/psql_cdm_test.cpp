// PostgreSQL schema operations: statement texts and failure handling through a scripted
// connection, and the whole life of a CDM v5.4 schema on a live server.
#include <gtest/gtest.h>

#include "app/automation_configuration.h"
#include "automation/automation_test_support.h"
#include "cdm/psql_cdm.h"
#include "drivers/database_driver.h"
#include "drivers/database_test_support.h"
#include "threads/thread_manager.h"

using autotest::FakeDriver;
using autotest::ScriptedConnection;
using autotest::SmallTables;
using autotest::TestDatabase;

namespace {

// The same scripted setup as the MariaDB tests, for PostgreSQL. Each test filters SELECT and SET
// statements itself where it needs to.
struct PsqlFixture : ::testing::Test {
    TestDatabase db{"CDMV5.4", "postgresql", "host=nowhere"};
    ScriptedConnection connection;
    FakeDriver driver{db, &connection};
    SmallTables tables;
    dbtest::LogCapture logs;
};

// Here ghost's index is sent as well, though ghost is never created.
TEST_F(PsqlFixture, CreateTablesSendsTablesKeysIndexesAndClusters) {
    ASSERT_TRUE(psql_cdm_createTables(&driver, tables));
    // offset is double-quoted. Timestamps are TIMESTAMP, numerics are NUMERIC without precision,
    // and no character set is given. Only idx_person_id and idx_concept_concept_id are followed by
    // a CLUSTER on their table.
    std::vector<std::string> expected = {
        "CREATE TABLE person (person_id integer NOT NULL, gender_concept_id integer NOT NULL, \"offset\" "
        "varchar(50) NULL, birth_datetime TIMESTAMP NULL, weight NUMERIC NULL)",
        "ALTER TABLE person ADD CONSTRAINT xpk_person PRIMARY KEY (person_id)",
        "CREATE TABLE concept (concept_id integer NOT NULL, concept_name varchar(255) NOT NULL, valid_start_date "
        "DATE NOT NULL, invalid_reason varchar(1) NULL)",
        "ALTER TABLE concept ADD CONSTRAINT xpk_concept PRIMARY KEY (concept_id)",
        "CREATE TABLE concept_ancestor (ancestor_concept_id integer NOT NULL)",
        "CREATE INDEX idx_person_id ON person (person_id ASC)",
        "CLUSTER person USING idx_person_id",
        "CREATE INDEX idx_concept_concept_id ON concept (concept_id ASC)",
        "CLUSTER concept USING idx_concept_concept_id",
        "CREATE INDEX idx_ancestor_id ON concept_ancestor (ancestor_concept_id ASC)",
        "CREATE INDEX idx_ghost ON ghost (ghost_id ASC)",
    };
    // Eleven statements: five for tables and keys, four indexes, two CLUSTERs.
    EXPECT_EQ(connection.statements, expected);
}

TEST_F(PsqlFixture, CreateTablesStopsAtTheFirstFailure) {
    // The trailing space again keeps concept_ancestor from matching.
    connection.failing = {"CREATE TABLE concept "};
    EXPECT_FALSE(psql_cdm_createTables(&driver, tables));
    // Person, its key, and the failed concept create; nothing is sent after it.
    EXPECT_EQ(connection.statements.size(), 3u);
    EXPECT_EQ(logs.count("error: Error when creating OMOP CDM v5.4: scripted failure"), 1u);

    // failing is left as it was, so the ODBC creation fails at the same table.
    connection.statements.clear();
    // The ODBC path logs its own message.
    EXPECT_FALSE(psql_odbc_cdm_createTables(&driver, tables));
    EXPECT_EQ(logs.count("error: Error when creating OMOP CDM tables via ODBC: scripted failure"), 1u);
}

// Each CDM type has a PostgreSQL name; the ODBC variant gives the same varchar names.
TEST_F(PsqlFixture, TypeNamesCoverEveryTypeAndNothingElse) {
    EXPECT_EQ(psql_cdm_typeName(CDM_INTEGER), "integer");
    EXPECT_EQ(psql_cdm_typeName(CDM_NUMERIC), "NUMERIC");
    EXPECT_EQ(psql_cdm_typeName(CDM_BIGINT), "bigint");
    EXPECT_EQ(psql_cdm_typeName(CDM_DATE), "DATE");
    EXPECT_EQ(psql_cdm_typeName(CDM_TIMESTAMP), "TIMESTAMP");
    EXPECT_EQ(psql_cdm_typeName(CDM_TEXT), "TEXT");
    EXPECT_EQ(psql_cdm_typeName(CDM_VARCHAR_1), "varchar(1)");
    EXPECT_EQ(psql_cdm_typeName(CDM_VARCHAR_25), "varchar(25)");
    EXPECT_EQ(psql_cdm_typeName(CDM_VARCHAR_2000), "varchar(2000)");
    EXPECT_EQ(psql_odbc_cdm_typeName(CDM_VARCHAR_80), "varchar(80)");
    // A value cast from an integer that names none of the types listed above gets an empty name.
    EXPECT_EQ(psql_cdm_typeName(static_cast<CDM_TYPE>(21)), "");
    EXPECT_EQ(psql_cdm_typeName(static_cast<CDM_TYPE>(-1)), "");
}

// On PostgreSQL every failure while dropping is a warning, and the drop goes on to the end.
TEST_F(PsqlFixture, DropTablesRemovesKeysThenIndexesThenTablesInReverseAndGoesOnAfterErrors) {
    // "DROP CONSTRAINT xpk_" matches the primary key drops only. The foreign-key drops carry IF
    // EXISTS and other names, so they succeed.
    connection.failing = {"DROP INDEX", "DROP TABLE", "DROP CONSTRAINT xpk_"};
    ASSERT_TRUE(psql_cdm_dropTables(&driver, tables));
    // Message level is raised first, so the IF EXISTS drops send no notices. Indexes are dropped
    // by name alone, without a table.
    std::vector<std::string> expected = {
        "SET client_min_messages TO warning",
        "ALTER TABLE person DROP CONSTRAINT IF EXISTS fpk_person_gender_concept_id",
        "ALTER TABLE concept_ancestor DROP CONSTRAINT IF EXISTS fpk_concept_ancestor_ancestor_concept_id",
        "DROP INDEX idx_person_id",
        "DROP INDEX idx_concept_concept_id",
        "DROP INDEX idx_ancestor_id",
        "DROP INDEX idx_ghost",
        "DROP TABLE concept_ancestor",
        "ALTER TABLE concept DROP CONSTRAINT xpk_concept",
        "DROP TABLE concept",
        "ALTER TABLE person DROP CONSTRAINT xpk_person",
        "DROP TABLE person",
    };
    EXPECT_EQ(connection.statements, expected);
    // All four index drops failed.
    EXPECT_EQ(logs.count("warning: Error dropping index: "), 4u);
    // Only the two primary key drops failed.
    EXPECT_EQ(logs.count("warning: Error dropping constraint: "), 2u);
    // All three table drops failed.
    EXPECT_EQ(logs.count("warning: Error dropping table: "), 3u);
}

TEST_F(PsqlFixture, TablesExistStopsAtTheFirstMissingTableAndIsSilentOnErrors) {
    // Every table exists except concept, second in definition order.
    connection.integerAnswer = [](std::string const& sql, std::vector<std::string> const&) {
        return sql.find("'concept'") != std::string::npos ? 0LL : 1LL;
    };
    // person is found, concept is not: the check stops there.
    EXPECT_FALSE(psql_cdm_tablesExist(&driver, tables));
    // Two queries: person's, then concept's.
    ASSERT_EQ(connection.statements.size(), 2u);
    EXPECT_EQ(connection.statements[0],
              "SELECT EXISTS (SELECT 1 FROM information_schema.tables WHERE table_schema = current_schema() AND "
              "table_name = 'person')");

    // The connection's default answer makes every table exist.
    connection.integerAnswer = nullptr;
    EXPECT_TRUE(psql_cdm_tablesExist(&driver, tables));
    // An error on the first query makes the check false.
    connection.failing = {"'person'"};
    EXPECT_FALSE(psql_cdm_tablesExist(&driver, tables));
    // The failure is not logged at all, unlike on MariaDB, where it is thrown.
    EXPECT_TRUE(logs.lines().empty());
}

// The clean is one transaction: the tables to load are locked, every data table's key goes (one already
// gone is no failure), then the tables are emptied. A statement the server refuses undoes it all, names its table and
// the reason, and the clean fails.
TEST_F(PsqlFixture, TheCleanDropsEveryDataKeyAndEmptiesTheTablesToLoadOrUndoesItAll) {
    // A CDM whose limited-table list names only a table that is not among the definitions. A
    // configuration using it therefore has no table to load.
    TestDatabase cdm("CDMV5.4", "postgresql", "");
    cdm.limitTable("nothing_of_ours");
    // With that loader, no data table is locked or emptied, but the keys still go.
    AutomationConfiguration limited;
    limited.setLimitedTablesLoader(&cdm);
    // With no loader, every data table is to be loaded.
    AutomationConfiguration all;
    // person's key to concept is the only data-table key in SmallTables.
    std::string const drop = "ALTER TABLE person DROP CONSTRAINT IF EXISTS fpk_person_gender_concept_id";
    // Only person is locked, as the one data table.
    std::string const lock = "LOCK TABLE person IN ACCESS EXCLUSIVE MODE";
    // Every refusing case logs this line after the line naming the cause.
    std::string const undone = "error: The clean was undone: every data table keeps its rows and its foreign keys";
    // The cases add two flags after the log lines: ODBC, then limited. The default path writes
    // "truncate" in lower case and ODBC writes "TRUNCATE", so each has its own failure pattern.
    // Every refusal ends in ROLLBACK instead of COMMIT.
    autotest::expectCleans(
        connection,
        {
            {"only the keys of a limited load", {}, {"BEGIN", drop, "COMMIT"}, {}, {}, false, true},
            {"every table to load", {}, {"BEGIN", lock, drop, "truncate person", "COMMIT"}, {}, {}},
            {"through ODBC", {}, {"BEGIN", lock, drop, "TRUNCATE person", "COMMIT"}, {}, {}, true},
            {"a table another session holds",
             {"LOCK TABLE"},
             {"BEGIN", lock, "ROLLBACK"},
             {"person", "scripted failure: LOCK TABLE"},
             {"error: Error when truncating table person: scripted failure: LOCK TABLE", undone}},
            {"a key that cannot be dropped",
             {"DROP CONSTRAINT"},
             {"BEGIN", lock, drop, "ROLLBACK"},
             {"person", "scripted failure: DROP CONSTRAINT"},
             {"error: Failed to drop constraint from table person: scripted failure: DROP CONSTRAINT", undone}},
            {"a table that cannot be emptied",
             {"truncate person"},
             {"BEGIN", lock, drop, "truncate person", "ROLLBACK"},
             {"person", "scripted failure: truncate person"},
             {"error: Error when truncating table person: scripted failure: truncate person", undone}},
            {"the same through ODBC",
             {"TRUNCATE person"},
             {"BEGIN", lock, drop, "TRUNCATE person", "ROLLBACK"},
             {"person", "scripted failure: TRUNCATE person"},
             {"error: Error when truncating table person: scripted failure: TRUNCATE person", undone},
             true},
        },
        [&](autotest::CleanCase const& c, CleanRefusal* refusal) {
            // The case's flags choose the configuration and which of the two functions runs.
            AutomationConfiguration const& config = c.limited ? limited : all;
            return c.odbc ? psql_odbc_cdm_truncateTables(&driver, tables, config, refusal)
                          : psql_cdm_truncateTables(&driver, tables, config, refusal);
        });
}

// Never CASCADE: the vocabulary tables go in one TRUNCATE; a CDM data table's key to them is dropped
// whatever its name; a key from any other table stops the reload, naming it, before anything changes.
TEST_F(PsqlFixture, TruncateVocabularyTablesNeverCascades) {
    // One catalogue answer, and what each operation must send and return for it.
    struct Case {
        const char* what;
        std::vector<std::vector<std::string>> keys;  // schema ("" = ours), table, constraint, referenced
        std::vector<std::string> sent;               // after the catalogue query
        bool result;
        const char* line;
    };
    // A key between vocabulary tables, or to a table that is not a vocabulary table, changes
    // nothing. person's key under another name is dropped with both names double-quoted, and the
    // drop is logged. site_notes is not a CDM table, and archive.person is a CDM table in another
    // schema: either refuses before anything is dropped, even though person's other_fk would
    // otherwise go.
    const Case cases[] = {
        {"keys among vocabulary tables and to other tables",
         {{"", "concept_ancestor", "fk_anc", "concept"}, {"", "person", "fk_elsewhere", "location"}},
         {"TRUNCATE TABLE concept, concept_ancestor"},
         true,
         nullptr},
        {"a CDM data table's key under another name",
         {{"", "person", "person_gender Fk", "concept"}},
         {"ALTER TABLE \"person\" DROP CONSTRAINT \"person_gender Fk\"", "TRUNCATE TABLE concept, concept_ancestor"},
         true,
         "info: Dropping foreign key person_gender Fk of table person (it refers to vocabulary table concept)"},
        {"a site's own table",
         {{"", "person", "other_fk", "concept"}, {"", "site_notes", "notes_concept_fk", "concept"}},
         {},
         false,
         "error: Cannot empty vocabulary table concept: table site_notes refers to it through foreign key "
         "notes_concept_fk"},
        {"a CDM table of another schema",
         {{"archive", "person", "archive_fk", "concept_ancestor"}},
         {},
         false,
         "error: Cannot empty vocabulary table concept_ancestor: table archive.person refers to it through foreign "
         "key archive_fk"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // The check a reload makes before it changes anything gives the same answer, and sends
        // nothing but the catalogue query.
        connection.statements.clear();
        // Every text query answers these rows.
        connection.textRows = c.keys;
        // The check and its ODBC variant must agree.
        EXPECT_EQ(psql_cdm_vocabTablesCanBeEmptied(&driver, tables), c.result);
        EXPECT_EQ(psql_odbc_cdm_vocabTablesCanBeEmptied(&driver, tables), c.result);
        // Each check sends its catalogue query and nothing else.
        ASSERT_EQ(connection.statements.size(), 2u);
        EXPECT_NE(connection.statements[0].find("pg_constraint"), std::string::npos);

        connection.statements.clear();
        // The truncate makes the same check first, so a refusal sends nothing after it.
        EXPECT_EQ(psql_cdm_truncateVocabTables(&driver, tables), c.result);
        ASSERT_FALSE(connection.statements.empty());
        EXPECT_NE(connection.statements[0].find("pg_constraint"), std::string::npos);
        // Everything after the catalogue query must match the case.
        EXPECT_EQ(std::vector<std::string>(connection.statements.begin() + 1, connection.statements.end()), c.sent);

        // Released for a load that replaces them, the tables lose the same keys and keep their rows.
        connection.statements.clear();
        // The release makes the same check and drops the same keys.
        EXPECT_EQ(psql_cdm_releaseVocabTables(&driver, tables), c.result);
        // The release sends everything the truncate does except the final TRUNCATE.
        std::vector<std::string> released = c.sent;
        // A refused case sent nothing more, so there is nothing to remove.
        if (!released.empty()) released.pop_back();
        EXPECT_EQ(std::vector<std::string>(connection.statements.begin() + 1, connection.statements.end()), released);
        // A refusal is named by each of the two checks, the truncate and the release.
        if (c.line != nullptr) EXPECT_EQ(logs.count(c.line), c.result ? 2u : 4u) << logs.all();
        // No statement of any case, catalogue query included, contains CASCADE.
        EXPECT_EQ(connection.countContaining("CASCADE"), 0u);
    }

    // With no keys reported, the ODBC truncate goes straight to its TRUNCATE.
    connection.statements.clear();
    connection.textRows.clear();
    connection.failing = {"TRUNCATE TABLE"};
    // The TRUNCATE fails, so the truncate fails with its own error line.
    EXPECT_FALSE(psql_odbc_cdm_truncateVocabTables(&driver, tables));
    EXPECT_EQ(logs.count("error: Error when truncating vocabulary tables: "), 1u);
    // When the catalogue query fails, no decision can be made and the check fails.
    connection.failing = {"pg_constraint"};
    EXPECT_FALSE(psql_cdm_vocabTablesCanBeEmptied(&driver, tables));
    EXPECT_EQ(logs.count("error: Error when looking for foreign keys to the vocabulary tables: "), 1u);
}

// A vocabulary table is made ready for its load: an empty one in place, without its primary key
// and indexes; one with rows beside them, in a table made like it; a holding table a stopped load
// left behind goes first.
TEST_F(PsqlFixture, AVocabularyTableIsLoadedInPlaceWhenEmptyElseBesideItsRows) {
    // concept stands for the vocabulary table.
    CDM_Table const& vocabulary = tables.getTable("concept");
    // Named like the MariaDB holding table.
    std::string const holding = "concept_loading_by_morvane";
    // Unlike MariaDB, nothing here checks for triggers or for the table itself being gone.
    struct Case {
        const char* what;
        bool holdingThere, rows;
        std::vector<std::string> sent;
        bool beside;
    };
    // The empty table loses its primary key and index, IF EXISTS, so it works either way. With
    // rows, a holding table is made with LIKE and nothing is dropped from it. A leftover holding
    // table is dropped before the new one is made.
    std::vector<Case> const cases = {
        {"empty", false, false,
         {"ALTER TABLE concept DROP CONSTRAINT IF EXISTS xpk_concept", "DROP INDEX IF EXISTS idx_concept_concept_id"},
         false},
        {"with rows", false, true, {"CREATE TABLE " + holding + " (LIKE concept)"}, true},
        {"a holding table left behind", true, true,
         {"DROP TABLE " + holding, "CREATE TABLE " + holding + " (LIKE concept)"}, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        connection.statements.clear();
        // The row check is found by its text; the holding table's existence by its bound name.
        connection.integerAnswer = [&](std::string const& sql, std::vector<std::string> const& binds) -> long long {
            if (sql.find("EXISTS (SELECT 1 FROM concept)") != std::string::npos) return c.rows;
            return !binds.empty() && binds[0] == holding && c.holdingThere;
        };
        bool beside = false;
        // Each of the three cases is ready to load.
        EXPECT_TRUE(psql_cdm_prepareVocabTable(&driver, tables, vocabulary, holding, beside));
        EXPECT_EQ(beside, c.beside);
        std::vector<std::string> sent;
        // SET statements are left out along with SELECTs, since the message-level switch varies.
        for (auto const& statement : connection.statements)
            if (statement.rfind("SELECT", 0) != 0 && statement.rfind("SET", 0) != 0) sent.push_back(statement);
        EXPECT_EQ(sent, c.sent);
    }
    // Only the third case had a holding table, so the warning appears once across all three.
    EXPECT_EQ(logs.count("warning: Dropping " + holding + ", which a vocabulary load that did not finish left behind "
                         "(it holds only rows of that load; concept kept its own)"),
              1u);

    // Nothing is known of the table's rows: it is not taken for empty.
    connection.failing = {"EXISTS (SELECT 1 FROM concept)"};
    // Starts false, so the true below comes from the call.
    bool beside = false;
    // A failed row check makes preparation fail.
    EXPECT_FALSE(psql_cdm_prepareVocabTable(&driver, tables, vocabulary, holding, beside));
    // The table is treated as having rows, so its rows would not be loaded over.
    EXPECT_TRUE(beside);
}

// The end of a table's load. Beside its rows, the loaded rows replace them in one transaction with
// the primary key and indexes made anew, so that a failure leaves the table as it was; in place,
// the table gets its keys back, and is emptied again when its load failed or its rows break the key.
TEST_F(PsqlFixture, TheLoadedRowsReplaceTheTablesInOneTransactionOnlyWhenTheLoadIsWhole) {
    // concept stands for the table whose load ends.
    CDM_Table const& vocabulary = tables.getTable("concept");
    std::string const holding = "concept_loading_by_morvane";
    // The primary key goes on last in each sequence below.
    std::string const key = "ALTER TABLE concept ADD CONSTRAINT xpk_concept PRIMARY KEY (concept_id)";
    // The index and the CLUSTER on it always travel together.
    std::vector<std::string> const indexes = {"CREATE INDEX idx_concept_concept_id ON concept (concept_id ASC)",
                                              "CLUSTER concept USING idx_concept_concept_id"};
    // Appends b to a copy of a.
    auto with = [](std::vector<std::string> a, std::vector<std::string> const& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // The clustering index and the clustering come before the primary key: clustering rewrites the
    // table and every index it has.
    std::vector<std::string> const move = with(
        with({"BEGIN", "TRUNCATE TABLE concept", "ALTER TABLE concept DROP CONSTRAINT IF EXISTS xpk_concept",
              "DROP INDEX IF EXISTS idx_concept_concept_id", "INSERT INTO concept SELECT * FROM " + holding},
             indexes),
        {key});
    // beside and loaded as for MariaDB; replaced is the expected result.
    struct Case {
        const char* what;
        bool beside, loaded;
        std::string failing;
        bool replaced;
        std::vector<std::string> sent;
        std::string logged;
    };
    // In place, the clustering index and the clustering on it in a transaction of their own: a stop
    // between them would leave the index without its mark.
    std::vector<std::string> const inPlace = with(with({"BEGIN"}, indexes), {"COMMIT"});
    // A failed in-place load is emptied first, and only then gets its key and index. When the key
    // breaks, the table is truncated and the key sent again, so the table ends up empty. A failed
    // beside load only drops the holding table. A failed move rolls back: the old rows, key and
    // index come back, and the holding table goes.
    std::vector<Case> const cases = {
        {"in place, loaded", false, true, "", true, with(inPlace, {key}), ""},
        {"in place, failed", false, false, "", false, with({"TRUNCATE TABLE concept", key}, inPlace), ""},
        {"in place, rows that break the primary key", false, true, "PRIMARY KEY", false,
         with(inPlace, {key, "TRUNCATE TABLE concept", key}),
         "error: The loaded rows of vocabulary table concept break its primary key: scripted failure"},
        {"beside, loaded", true, true, "", true, with(move, {"COMMIT", "DROP TABLE IF EXISTS " + holding}), ""},
        {"beside, failed", true, false, "", false, {"DROP TABLE IF EXISTS " + holding}, ""},
        {"beside, the move fails", true, true, "INSERT INTO concept", false,
         {"BEGIN", "TRUNCATE TABLE concept", "ALTER TABLE concept DROP CONSTRAINT IF EXISTS xpk_concept",
          "DROP INDEX IF EXISTS idx_concept_concept_id", "INSERT INTO concept SELECT * FROM " + holding, "ROLLBACK",
          "DROP TABLE IF EXISTS " + holding},
         "error: The loaded rows of vocabulary table concept could not take the place of its own: scripted failure"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        connection.statements.clear();
        // "PRIMARY KEY" matches every key statement, so the retry after the truncate fails under
        // the script as well.
        connection.failing = c.failing.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.failing};
        dbtest::LogCapture caseLogs;
        // The result is true only when the loaded rows stand as the table with their key.
        EXPECT_EQ(psql_cdm_finishVocabTable(&driver, tables, vocabulary, holding, c.beside, c.loaded), c.replaced);
        std::vector<std::string> sent;
        // SELECT and SET statements are left out, as in the preparation test.
        for (auto const& statement : connection.statements)
            if (statement.rfind("SELECT", 0) != 0 && statement.rfind("SET", 0) != 0) sent.push_back(statement);
        EXPECT_EQ(sent, c.sent);
        if (!c.logged.empty()) EXPECT_EQ(caseLogs.count(c.logged), 1u) << caseLogs.all();
    }
}

// The vocabulary flag works as on MariaDB. Each key is dropped IF EXISTS before it is added, so
// adding twice replaces it.
TEST_F(PsqlFixture, ConstraintsHonourTheVocabularyFlagAndReplaceExistingKeys) {
    // true leaves concept_ancestor's key out.
    ASSERT_TRUE(psql_cdm_addConstraints(&driver, tables, true));
    EXPECT_EQ(connection.statements,
              (std::vector<std::string>{
                  "SET client_min_messages TO warning",
                  "ALTER TABLE person DROP CONSTRAINT IF EXISTS fpk_person_gender_concept_id",
                  "ALTER TABLE person ADD CONSTRAINT fpk_person_gender_concept_id FOREIGN KEY (gender_concept_id) "
                  "REFERENCES concept (CONCEPT_ID)"}));
    connection.statements.clear();
    // A failing SET does not stop the call; neither does a failing ADD.
    connection.failing = {"SET client_min_messages", "ADD CONSTRAINT fpk_person"};
    ASSERT_TRUE(psql_cdm_addConstraints(&driver, tables, false));
    // SET, then a drop and an add for each of the two keys.
    EXPECT_EQ(connection.statements.size(), 5u);
    // The failed ADD is warned of; the call still returns true.
    EXPECT_EQ(logs.count("warning: Could not add constraint fpk_person_gender_concept_id: scripted failure"), 1u);

    connection.statements.clear();
    // Every drop fails.
    connection.failing = {"DROP CONSTRAINT"};
    ASSERT_TRUE(psql_cdm_removeConstraints(&driver, tables, true));
    // SET and person's drop; concept_ancestor's key is left by the flag.
    EXPECT_EQ(connection.statements.size(), 2u);
    EXPECT_EQ(logs.count("warning: Could not remove constraint fpk_person_gender_concept_id: scripted failure"), 1u);
}

// Before adding, the vocabulary operations check each column they need, and a missing column is
// added.
TEST_F(PsqlFixture, VocabularyKeysAndIndexesTouchOnlyVocabularyTablesAndAddMissingColumns) {
    ThreadManager manager(1);
    // Each removal sends the message-level switch first and then drops IF EXISTS.
    ASSERT_TRUE(psql_cdm_removeVocabConstraints(&driver, tables, manager));
    ASSERT_TRUE(psql_cdm_removeVocabIndexes(&driver, tables, manager));
    // Only concept_ancestor's key and the indexes of concept and concept_ancestor go; person and
    // ghost are untouched.
    EXPECT_EQ(connection.statements,
              (std::vector<std::string>{
                  "SET client_min_messages TO warning",
                  "ALTER TABLE concept_ancestor DROP CONSTRAINT IF EXISTS fpk_concept_ancestor_ancestor_concept_id",
                  "SET client_min_messages TO warning", "DROP INDEX IF EXISTS idx_concept_concept_id",
                  "DROP INDEX IF EXISTS idx_ancestor_id"}));

    // The database lacks concept_ancestor.ancestor_concept_id, which the definitions have.
    connection.statements.clear();
    // The column lookup binds table and column and must be limited to the current schema. Only
    // concept_ancestor's columns are missing.
    connection.integerAnswer = [](std::string const& sql, std::vector<std::string> const& binds) {
        EXPECT_NE(sql.find("table_schema = current_schema()"), std::string::npos);
        // Every other table's column is reported present.
        return binds.size() == 2 && binds[0] == "concept_ancestor" ? 0LL : 1LL;
    };
    // The key's column is added first, typed from the definition, then the key.
    ASSERT_TRUE(psql_cdm_addVocabConstraints(&driver, tables, manager));
    // The index operation checks again and adds the column again, since the scripted catalogue
    // still reports it missing.
    ASSERT_TRUE(psql_cdm_addVocabIndexes(&driver, tables, manager));
    std::vector<std::string> sent;
    for (auto const& s : connection.statements)
        if (s.rfind("SELECT", 0) != 0) sent.push_back(s);
    EXPECT_EQ(sent, (std::vector<std::string>{
                        "ALTER TABLE concept_ancestor ADD COLUMN ancestor_concept_id integer NULL",
                        "ALTER TABLE concept_ancestor ADD CONSTRAINT fpk_concept_ancestor_ancestor_concept_id "
                        "FOREIGN KEY (ancestor_concept_id) REFERENCES concept (CONCEPT_ID)",
                        "CREATE INDEX idx_concept_concept_id ON concept (concept_id ASC)",
                        "CLUSTER concept USING idx_concept_concept_id",
                        "ALTER TABLE concept_ancestor ADD COLUMN ancestor_concept_id integer NULL",
                        "CREATE INDEX idx_ancestor_id ON concept_ancestor (ancestor_concept_id ASC)"}));
    // Both the key and the index log the missing column.
    EXPECT_EQ(logs.count("Column concept_ancestor.ancestor_concept_id missing from table (created by external "
                         "tooling?) — adding it now"),
              2u);

    // A column neither there nor defined: skipped with its warning, no statement.
    connection.statements.clear();
    // The definition no longer has ancestor_concept_id, and the catalogue still lacks it, so its
    // type cannot be known.
    tables.tables[2].fields[0].name = "renamed";
    // The ODBC variant behaves the same way here.
    ASSERT_TRUE(psql_odbc_cdm_addVocabConstraints(&driver, tables, manager));
    // Neither the column nor the key is added.
    EXPECT_EQ(connection.countContaining("ALTER TABLE"), 0u);
    EXPECT_EQ(logs.count("warning: Column concept_ancestor.ancestor_concept_id not found in CDM schema — skipping"),
              1u);
}

// Names are double-quoted, with any quote inside doubled, and are given to the lookup as bound
// values.
TEST_F(PsqlFixture, ColumnWidthsWidenOnlyShorterCharacterColumnsWithQuotedNames) {
    // Character columns appear under both the long and short type names.
    connection.columns = {{"person.short", {"character varying", 50}},
                          {"person.wide", {"character varying", 255}},
                          {"person.fixed", {"character", 5}},
                          {"person.count", {"integer", 0}},
                          {"Odd\"Table.unlimited", {"varchar", 0}}};
    // short 50 grows to 100; wide 255 is not narrowed to 100; fixed character(5) becomes
    // VARCHAR(10). count is an integer and gone is absent, so both are warned of.
    CDMWidthMap widths = {{"person", {{"short", 100}, {"wide", 100}, {"fixed", 10}, {"count", 10}, {"gone", 5}}},
                          {"Odd\"Table", {{"unlimited", 20}}}};
    // Warnings for unwidenable columns do not fail the call.
    ASSERT_TRUE(psql_cdm_ensureColumnWidths(&driver, widths));
    std::vector<std::string> sent;
    for (auto const& s : connection.statements)
        if (s.rfind("SELECT", 0) != 0) sent.push_back(s);
    // The quote inside Odd"Table is doubled inside the quoted name.
    EXPECT_EQ(sent, (std::vector<std::string>{
                        "ALTER TABLE \"Odd\"\"Table\" ALTER COLUMN \"unlimited\" TYPE VARCHAR(20)",
                        "ALTER TABLE \"person\" ALTER COLUMN \"fixed\" TYPE VARCHAR(10)",
                        "ALTER TABLE \"person\" ALTER COLUMN \"short\" TYPE VARCHAR(100)"}));
    // The message gives the catalogue's type name.
    EXPECT_EQ(logs.count("warning: guarantee_length: person.count is not a varchar type (integer), skipping"), 1u);
    EXPECT_EQ(logs.count("warning: guarantee_length: person.gone is not a varchar type (), skipping"), 1u);
    // The widening is logged with both widths.
    EXPECT_EQ(logs.count("info: Widening person.short from varchar(50) to varchar(100)"), 1u);
    // The names travel as bound values.
    EXPECT_EQ(connection.queries.front().binds, (std::vector<std::string>{"Odd\"Table", "unlimited"}));
}

// With a FakeDriver over no connection, every operation returns false instead of sending anything.
TEST(PsqlCdm, WithoutASessionEveryOperationFails) {
    TestDatabase db("CDMV5.4", "postgresql", "");
    // No connection, so no session.
    FakeDriver driver(db, nullptr);
    SmallTables tables;
    ThreadManager manager(1);
    AutomationConfiguration config;
    // Each operation below fails early.
    EXPECT_FALSE(psql_cdm_createTables(&driver, tables));
    EXPECT_FALSE(psql_cdm_dropTables(&driver, tables));
    EXPECT_FALSE(psql_cdm_tablesExist(&driver, tables));
    EXPECT_FALSE(psql_cdm_truncateTables(&driver, tables, config));
    EXPECT_FALSE(psql_cdm_truncateVocabTables(&driver, tables));
    EXPECT_FALSE(psql_cdm_removeConstraints(&driver, tables, false));
    EXPECT_FALSE(psql_cdm_addConstraints(&driver, tables, false));
    EXPECT_FALSE(psql_cdm_removeVocabConstraints(&driver, tables, manager));
    EXPECT_FALSE(psql_cdm_addVocabConstraints(&driver, tables, manager));
    EXPECT_FALSE(psql_cdm_removeVocabIndexes(&driver, tables, manager));
    EXPECT_FALSE(psql_cdm_addVocabIndexes(&driver, tables, manager));
    // Fails even with nothing to widen.
    EXPECT_FALSE(psql_cdm_ensureColumnWidths(&driver, {}));
    // A null driver fails as well.
    EXPECT_FALSE(psql_odbc_cdm_createTables(nullptr, tables));
}

// ---- live ----

class PsqlLive : public ::testing::TestWithParam<dbtest::Server> {};

// n starts at -1, so a query that returns no row shows up as -1.
long long countOf(soci::session& s, std::string const& sql) {
    long long n = -1;
    s << sql, soci::into(n);
    return n;
}

// Runs once per server in kPsqlServers, each in its own sandbox.
TEST_P(PsqlLive, CreateConstrainCleanWidenAndDropAWholeSchema) {
    DBTEST_REQUIRE(GetParam(), base);
    dbtest::Sandbox sandbox(GetParam(), base, "cdmpg");
    // The server entry's driver name picks the connection kind.
    TestDatabase db("CDMV5.4", GetParam().driver, sandbox.connection());
    ThreadManager manager(1);
    DatabaseDriver driver(db, manager);
    // For the ODBC driver, the ODBC variants are used for the existence check, creation and
    // dropping.
    bool odbc = std::string(GetParam().driver) == "psql-odbc";
    auto const& tables = CDMTables::getInstance(CDM_V5_4);
    dbtest::LogCapture logs;
    // The sandbox's name is used as a quoted literal for the schema in catalogue queries.
    std::string schema = "'" + sandbox.name() + "'";

    // No table exists before creation.
    EXPECT_FALSE(odbc ? psql_odbc_cdm_tablesExist(&driver, tables) : psql_cdm_tablesExist(&driver, tables));
    ASSERT_TRUE(odbc ? psql_odbc_cdm_createTables(&driver, tables) : psql_cdm_createTables(&driver, tables))
        << logs.all();
    EXPECT_TRUE(odbc ? psql_odbc_cdm_tablesExist(&driver, tables) : psql_cdm_tablesExist(&driver, tables));
    // Every table of the definitions is in the sandbox schema.
    EXPECT_EQ(countOf(sandbox.sql(), "SELECT count(*) FROM information_schema.tables WHERE table_schema = " + schema),
              static_cast<long long>(tables.getTables().size()));

    // A second creation fails at the first table.
    EXPECT_FALSE(psql_cdm_createTables(&driver, tables));
    // Exactly one creation error is logged.
    EXPECT_EQ(logs.count("error: Error when creating OMOP CDM v5.4"), 1u);

    // Counts the foreign keys of the sandbox schema.
    std::string fkCount =
        "SELECT count(*) FROM information_schema.table_constraints WHERE constraint_type = 'FOREIGN KEY' AND "
        "table_schema = " +
        schema;
    // Every constraint of the definitions becomes a foreign key.
    ASSERT_TRUE(psql_cdm_addConstraints(&driver, tables, false));
    EXPECT_EQ(countOf(sandbox.sql(), fkCount), static_cast<long long>(tables.getConstraints().size())) << logs.all();
    // Adding again replaces each key.
    ASSERT_TRUE(psql_cdm_addConstraints(&driver, tables, false));
    // Same count: each key was dropped and added again, not doubled.
    EXPECT_EQ(countOf(sandbox.sql(), fkCount), static_cast<long long>(tables.getConstraints().size()));

    // false removes the vocabulary keys too, so none are left.
    ASSERT_TRUE(psql_cdm_removeConstraints(&driver, tables, false));
    // No foreign key is left in the schema.
    EXPECT_EQ(countOf(sandbox.sql(), fkCount), 0);

    // Rows in a data table and a vocabulary table; cleaning empties only the data table.
    sandbox.sql() << "INSERT INTO concept (concept_id, concept_name, domain_id, vocabulary_id, concept_class_id, "
                     "concept_code, valid_start_date, valid_end_date) VALUES (8507, 'MALE', 'Gender', 'Gender', "
                     "'Gender', 'M', '1970-01-01', '2099-12-31')";
    // A data table row next to the vocabulary row.
    sandbox.sql() << "INSERT INTO location (location_id) VALUES (1)";
    // Default configuration: every data table is cleaned.
    AutomationConfiguration config;
    // The data tables are emptied without any keys in place.
    ASSERT_TRUE(psql_cdm_truncateTables(&driver, tables, config));
    EXPECT_EQ(countOf(sandbox.sql(), "SELECT count(*) FROM location"), 0);
    // The vocabulary table keeps its row.
    EXPECT_EQ(countOf(sandbox.sql(), "SELECT count(*) FROM concept"), 1);
    // The vocabulary truncate then empties it.
    ASSERT_TRUE(psql_cdm_truncateVocabTables(&driver, tables));
    EXPECT_EQ(countOf(sandbox.sql(), "SELECT count(*) FROM concept"), 0);

    // Vocabulary indexes out and back in.
    std::string vocabIndexes = "SELECT count(*) FROM pg_indexes WHERE schemaname = " + schema +
                               " AND indexname IN ('idx_concept_concept_id', 'idx_concept_code')";
    // Both indexes are made at creation.
    ASSERT_EQ(countOf(sandbox.sql(), vocabIndexes), 2);
    // Removed IF EXISTS, both go.
    ASSERT_TRUE(psql_cdm_removeVocabIndexes(&driver, tables, manager));
    EXPECT_EQ(countOf(sandbox.sql(), vocabIndexes), 0);
    // Both come back.
    ASSERT_TRUE(psql_cdm_addVocabIndexes(&driver, tables, manager));
    EXPECT_EQ(countOf(sandbox.sql(), vocabIndexes), 2) << logs.all();

    // Widening: a short varchar grows, a wide one stays, a date column is refused.
    // note_nlp.offset is a reserved word: only quoted can it be widened.
    CDMWidthMap widths = {{"person", {{"person_source_value", 120}, {"birth_datetime", 10}}},
                          {"concept", {{"concept_name", 100}}},
                          {"note_nlp", {{"offset", 80}}}};
    // The call succeeds though one column cannot be widened.
    ASSERT_TRUE(psql_cdm_ensureColumnWidths(&driver, widths));
    EXPECT_EQ(countOf(sandbox.sql(),
                      "SELECT character_maximum_length FROM information_schema.columns WHERE table_schema = " + schema +
                          " AND table_name = 'note_nlp' AND column_name = 'offset'"),
              80)
        << logs.all();
    // The short varchar grew to the asked 120.
    EXPECT_EQ(countOf(sandbox.sql(),
                      "SELECT character_maximum_length FROM information_schema.columns WHERE table_schema = " + schema +
                          " AND table_name = 'person' AND column_name = 'person_source_value'"),
              120);
    // Already 255, concept_name is not narrowed to 100.
    EXPECT_EQ(countOf(sandbox.sql(),
                      "SELECT character_maximum_length FROM information_schema.columns WHERE table_schema = " + schema +
                          " AND table_name = 'concept' AND column_name = 'concept_name'"),
              255);
    // The server reports the timestamp column's type under its full name.
    EXPECT_EQ(logs.count("is not a varchar type (timestamp without time zone)"), 1u);

    // Dropping matches the driver in use, like creation.
    ASSERT_TRUE(odbc ? psql_odbc_cdm_dropTables(&driver, tables) : psql_cdm_dropTables(&driver, tables));
    EXPECT_EQ(countOf(sandbox.sql(), "SELECT count(*) FROM information_schema.tables WHERE table_schema = " + schema),
              0);
    // Nothing is found after the drop.
    EXPECT_FALSE(psql_cdm_tablesExist(&driver, tables));
}

// The entries of dbtest::kServers this suite runs on.
const dbtest::Server kPsqlServers[] = {dbtest::kServers[0], dbtest::kServers[2]};
// Each instance is named through dbtest::serverName.
INSTANTIATE_TEST_SUITE_P(Servers, PsqlLive, ::testing::ValuesIn(kPsqlServers), dbtest::serverName);

}  // namespace
