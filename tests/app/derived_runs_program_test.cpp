// Runs that build the derived tables of one database CDM, on the real binary against PostgreSQL and
// MariaDB. A build is held at a moment of its work by MORVANE_TEST_PAUSE and there either stopped
// with SIGKILL or let go on: a second run meanwhile waits for the first one's builds, saying so, and
// builds after it; a run after a stopped build, whatever it builds itself, puts back the stopped
// table's rows, indexes, foreign keys and (PostgreSQL) clustering, and nothing held is left.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "automation/vocab_test_support.h"
#include "cdm/cdm_tables.h"
#include "drivers/database_test_support.h"
#include "support/derived_sources.h"
#include "support/going_run.h"
#include "support/mapping_builder.h"
#include "support/run_folder.h"
#include "support/test_support.h"
#include "support/waiting.h"

namespace {

namespace fs = std::filesystem;
using morvane_test::writeFile;

// The moments of a build a run is held at, in their order. The indexes are back before the foreign
// keys only where the build lifted them: on PostgreSQL with fewer than four workers.
const char* const kMoments[] = {"derived-emptied", "derived-written", "derived-indexes-back"};
const char* const kDerived[] = {"observation_period", "condition_era", "drug_era", "dose_era"};

std::string line(const std::vector<std::string>& cells) {
    std::string text;
    for (const std::string& cell : cells) text += (text.empty() ? "" : "\t") + cell;
    return text + "\n";
}

// Concepts for every concept id the rows name (0, the period type 32817, the conditions 100 and 200,
// the drugs 1001 and 1002, their ingredient 5001 and the unit 8576), and how the drugs reach it.
void writeVocabulary(const fs::path& zip) {
    std::string concepts = line({"concept_id", "concept_name", "domain_id", "vocabulary_id", "concept_class_id",
                                 "standard_concept", "concept_code", "valid_start_date", "valid_end_date",
                                 "invalid_reason"});
    for (const char* id : {"0", "100", "200", "1001", "1002", "8576", "32817"})
        concepts += line({id, std::string("C") + id, "Metadata", "None", "Undefined", "S", id, "19700101",
                          "20991231", ""});
    concepts += line({"5001", "ingredient", "Metadata", "RxNorm", "Ingredient", "S", "5001", "19700101", "20991231", ""});
    autotest::writeZip(
        zip,
        {{"CONCEPT.csv", concepts},
         {"DOMAIN.csv", "domain_id\tdomain_name\tdomain_concept_id\nMetadata\tMetadata\t0\n"},
         {"VOCABULARY.csv",
          "vocabulary_id\tvocabulary_name\tvocabulary_reference\tvocabulary_version\tvocabulary_concept_id\n"
          "None\tNone\tx\t\t0\nRxNorm\tRxNorm\tx\t\t0\n"},
         {"CONCEPT_CLASS.csv", "concept_class_id\tconcept_class_name\tconcept_class_concept_id\nUndefined\tUndefined\t0\n"
                               "Ingredient\tIngredient\t0\n"},
         {"CONCEPT_ANCESTOR.csv", "ancestor_concept_id\tdescendant_concept_id\tmin_levels_of_separation\t"
                                  "max_levels_of_separation\n5001\t5001\t0\t0\n5001\t1001\t1\t1\n5001\t1002\t1\t1\n"},
         {"DRUG_STRENGTH.csv",
          "drug_concept_id\tingredient_concept_id\tamount_value\tamount_unit_concept_id\tnumerator_value\t"
          "numerator_unit_concept_id\tdenominator_value\tdenominator_unit_concept_id\tbox_size\tvalid_start_date\t"
          "valid_end_date\tinvalid_reason\n1001\t5001\t10\t8576\t\t\t\t\t\t19700101\t20991231\t\n"
          "1002\t5001\t5\t8576\t\t\t\t\t\t19700101\t20991231\t\n"}});
}

morvane_test::MappingBuilder clinicalMapping() {
    return morvane_test::derivedSourcesMapping(autotest::personMapping(0), "DATE", true);
}

// The clinical rows of three persons.
std::map<std::string, std::string> sources() {
    std::map<std::string, std::string> all = morvane_test::kDerivedSources;
    all["patients.csv"] = "patient_id,born\n1,1980\n2,1975\n3,1990\n";
    return all;
}

// The same files without rows: later runs load nothing and build from what the first one loaded.
std::map<std::string, std::string> noRows() {
    std::map<std::string, std::string> empty;
    for (const auto& [name, text] : sources()) empty[name] = text.substr(0, text.find('\n') + 1);
    return empty;
}

class DerivedRuns : public ::testing::TestWithParam<std::tuple<dbtest::Server, int>> {
protected:
    struct Run : morvane_test::RunFolder {
        explicit Run(const std::map<std::string, std::string>& sources) : RunFolder(clinicalMapping(), sources) {}
        fs::path held = dir / "held";
        fs::path vocabulary = dir / "vocab";
    };

    // A run from a new folder building the derived tables named (all four by default); the first
    // one makes the CDM with its vocabulary and loads the rows. With `clean` the run empties the data
    // tables first (`clean omop data: true`); with `reload` it loads the vocabulary again.
    std::unique_ptr<Run> configure(int workers, std::vector<std::string> post = {}, bool first = false,
                                   bool clean = false, bool reload = false) {
        auto run = std::make_unique<Run>(first ? sources() : noRows());
        fs::create_directories(run->held);
        fs::create_directories(run->vocabulary);
        writeVocabulary(run->vocabulary / "vocabulary_download_v5_x.zip");
        const std::string vocabulary = morvane_test::quotedForConfiguration(run->vocabulary.string() + "/");
        if (post.empty()) post.assign(std::begin(kDerived), std::end(kDerived));
        std::string builds;
        for (const std::string& table : post)
            if (!table.empty())
                builds += table == "observation_period" ? " create observation periods: true"
                                                        : " create " + table.substr(0, table.find('_')) + " eras: true";
        writeFile(run->run / "etl.conf",
                  morvane_test::configurationText(workers, morvane_test::kCsvSource, cdmBlock, "index directory: idx/") +
                      "automation { pre { create omop cdm: " + (first ? "always" : "never") +
                      (clean ? " clean omop data: true" : "") +
                      " populate vocabulary: " + (first || reload ? "always" : "never") + " vocabulary directory: " +
                      vocabulary + " vocabulary backup: " + vocabulary + " } post {" + builds + " } }\n");
        return run;
    }
    static morvane_test::RunOutcome go(const Run& run, const std::string& moment = "") {
        return morvane_test::goHeldAt(run, run.held, moment);
    }
    struct Going : morvane_test::GoingRun {
        explicit Going(const Run& run, const std::string& moment = "") : GoingRun(run, run.held, moment) {}
    };

    long long count(const std::string& from) {
        long long n = -1;
        box->sql() << "SELECT COUNT(*) FROM " + from, soci::into(n);
        return n;
    }
    std::string schema() const { return mysql ? "DATABASE()" : "current_schema()"; }
    // The rows of a derived table in a fixed order, each as its cells joined (ids left out: they
    // follow the order the workers wrote in).
    std::vector<std::string> rows(const std::string& table) {
        const std::string cast = mysql ? "CHAR" : "VARCHAR";
        std::vector<std::string> all;
        soci::rowset<std::string> found =
            (box->sql().prepare << "SELECT CAST(CONCAT(person_id, ' ', " +
                                       std::string(table == "observation_period"
                                                       ? "observation_period_start_date, ' ', "
                                                         "observation_period_end_date"
                                                       : table == "condition_era"
                                                             ? "condition_concept_id, ' ', condition_era_start_date, "
                                                               "' ', condition_era_end_date"
                                                             : table == "drug_era"
                                                                   ? "drug_concept_id, ' ', drug_era_start_date, ' ', "
                                                                     "drug_era_end_date"
                                                                   : "drug_concept_id, ' ', dose_value, ' ', "
                                                                     "dose_era_start_date, ' ', dose_era_end_date") +
                                       ") AS " + cast + "(200)) AS r FROM " + table + " ORDER BY r");
        for (const std::string& row : found) all.push_back(row);
        return all;
    }
    // The indexes, foreign keys and clustering of a derived table, as names.
    std::vector<std::string> keysOf(const std::string& table) {
        const std::string cast = mysql ? "CHAR" : "VARCHAR";
        std::string query =
            "SELECT CAST(constraint_name AS " + cast + "(255)) AS k FROM information_schema.table_constraints WHERE "
            "constraint_type = 'FOREIGN KEY' AND table_schema = " + schema() + " AND table_name = '" + table + "'";
        query += mysql ? " UNION SELECT CAST(index_name AS CHAR(255)) FROM information_schema.statistics WHERE "
                         "table_schema = DATABASE() AND table_name = '" + table + "' AND index_name <> 'PRIMARY'"
                       : " UNION SELECT CAST(CASE WHEN i.indisclustered THEN 'clustered on ' ELSE '' END || c.relname "
                         "AS VARCHAR(255)) FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid WHERE i.indrelid = "
                         "to_regclass('" + table + "') AND NOT i.indisprimary";
        std::vector<std::string> names;
        soci::rowset<std::string> found = (box->sql().prepare << query + " ORDER BY k");
        for (const std::string& name : found) names.push_back(name);
        return names;
    }
    // Whether no run holds the CDM's lock: the server lets a stopped run's go once it sees its
    // connection gone, which may come after the process is.
    bool lockFree() {
        if (mysql) return count("(SELECT 1 AS x FROM DUAL WHERE IS_FREE_LOCK(CONCAT('morvane_vocabulary_', "
                                "MD5(DATABASE()))) = 1) f") == 1;
        const std::string key = "1836020342, hashtext(COALESCE(current_schema(), ''))";
        if (count("(SELECT 1 AS x WHERE pg_try_advisory_lock(" + key + ")) f") != 1) return false;
        box->sql() << "SELECT pg_advisory_unlock(" + key + ")";
        return true;
    }
    // Tables a stopped or live build leaves: its held rows and keys.
    long long heldTables() {
        return count("information_schema.tables WHERE table_schema = " + schema() +
                     " AND table_name LIKE '%held\\_by\\_morvane'");
    }
    // Tables a vocabulary load leaves while it runs: holding tables and the mark of keys taken off.
    long long loadTables() {
        return count("information_schema.tables WHERE table_schema = " + schema() +
                     " AND (table_name LIKE '%loading\\_by\\_morvane' OR table_name = "
                     "'vocabulary_keys_off_by_morvane')");
    }
    long long foreignKeys() {
        return count("information_schema.table_constraints WHERE constraint_type = 'FOREIGN KEY' AND table_schema = " +
                     schema());
    }
    // After a clean: every data table of the CDM empty, the derived tables with the indexes (and on
    // MariaDB the foreign keys; PostgreSQL's clean takes those off) they had, nothing held, no lock.
    void expectCleaned(const std::string& why) {
        for (const CDM_Table& table : CDMTables::getInstance(CDM_V5_4).getTables()) {
            if (!table.isVocabulary) {
                EXPECT_EQ(count(table.name), 0) << table.name << "\n" << why;
            }
        }
        for (const char* table : kDerived) {
            std::vector<std::string> kept;
            for (const std::string& key : keys.at(table))
                if (mysql || key.rfind("fpk_", 0) != 0) kept.push_back(key);
            EXPECT_EQ(keysOf(table), kept) << table << "\n" << why;
        }
        EXPECT_EQ(heldTables(), 0) << why;
        EXPECT_EQ(loadTables(), 0) << why;
        EXPECT_TRUE(morvane_test::eventually([&] { return lockFree(); })) << why;
    }
    // Every derived table as the first run built it, its keys in place and nothing held.
    void expectAsBuilt(const std::string& why) {
        for (const char* table : kDerived) {
            EXPECT_EQ(rows(table), built.at(table)) << table << "\n" << why;
            EXPECT_EQ(keysOf(table), keys.at(table)) << table << "\n" << why;
        }
        EXPECT_EQ(heldTables(), 0) << why;
    }

    void SetUp() override {
        server = std::get<0>(GetParam());
        auto base = morvane_test::serverConnection(server.env);
        if (!base) GTEST_SKIP() << "no test server: set " << server.env << " (scripts/test starts one)";
        mysql = dbtest::isMySql(server);
        box = std::make_unique<dbtest::Sandbox>(server, *base, "derivedruns");
        cdmBlock = std::string("driver: ") + (mysql ? "mariadb" : server.driver) +
                   " connection string: " + morvane_test::quotedForConfiguration(box->connection());
        auto first = configure(4, {}, true);
        const auto r = go(*first);
        ASSERT_EQ(r.exitCode, 0) << first->why(r);
        for (const char* table : kDerived) {
            built[table] = rows(table);
            keys[table] = keysOf(table);
            ASSERT_FALSE(built[table].empty()) << table << "\n" << first->why(r);
            ASSERT_GE(keys[table].size(), 2u) << table << "\n" << first->why(r);
        }
        ASSERT_EQ(heldTables(), 0) << first->why(r);
    }

    dbtest::Server server{};
    bool mysql = false;
    std::unique_ptr<dbtest::Sandbox> box;
    std::string cdmBlock;
    std::map<std::string, std::vector<std::string>> built, keys;
};

std::string caseName(const ::testing::TestParamInfo<std::tuple<dbtest::Server, int>>& info) {
    return std::string(std::get<0>(info.param).label) + "_" + std::to_string(std::get<1>(info.param)) + "_workers";
}

INSTANTIATE_TEST_SUITE_P(Workers, DerivedRuns,
                         ::testing::Combine(::testing::Values(dbtest::kServers[0], dbtest::kServers[1]),
                                            ::testing::ValuesIn(morvane_test::kWorkerCounts)),
                         caseName);

// Two runs with all four builds, the second started while the first is held after emptying its first
// table: the second says at once that it waits for the first one's builds, then builds; both end with
// 0 and the tables hold the rows of one build, with their keys, and nothing held.
TEST_P(DerivedRuns, TwoRunsBuildTheDerivedTablesOneAfterTheOther) {
    const int workers = std::get<1>(GetParam());
    auto one = configure(workers);
    auto two = configure(workers);
    Going first(*one, kMoments[0]);
    if (!first.held()) FAIL() << "the build did not reach " << kMoments[0] << "\n" << one->why(first.finish());
    Going second(*two);
    const bool waits = second.says([&] { return two->log("morvane"); },
                                   "Another run is building the derived tables of this CDM (");
    const morvane_test::RunOutcome& a = first.finish();
    const morvane_test::RunOutcome& b = second.finish();
    const std::string why = one->why(a) + two->why(b);
    EXPECT_TRUE(waits) << why;
    EXPECT_EQ(a.exitCode, 0) << why;
    EXPECT_EQ(b.exitCode, 0) << why;
    EXPECT_NE(
        two->log("morvane").find("The other run's builds of derived tables of this CDM are over: this run goes on"),
        std::string::npos)
        << why;
    expectAsBuilt(why);
}

// Each derived table's build stopped with SIGKILL at each moment, then a run that builds only another
// table, or none: it says what it puts back, ends with 0, and the stopped table has its rows,
// indexes, foreign keys and clustering as before.
TEST_P(DerivedRuns, AStoppedBuildIsPutBackByARunThatBuildsAnotherTable) {
    const int workers = std::get<1>(GetParam());
    for (const char* moment : kMoments) {
        for (const std::string table : {"condition_era", "drug_era", "observation_period", "dose_era"}) {
            // The last a run that builds none.
            const std::string other = table == "dose_era" ? "" : table == "condition_era" ? "drug_era" : "condition_era";
            SCOPED_TRACE(table + " stopped at " + moment);
            auto stopped = configure(workers, {table});
            // Only a build that lifted its keys puts them back after the rows.
            const bool lifts = !mysql && workers < 4;
            if (std::string(moment) == "derived-indexes-back" && !lifts) continue;
            ASSERT_TRUE(Going(*stopped, moment).stopWhereHeld()) << "the build did not reach " << moment << "\n"
                                                                 << stopped->log("morvane");
            ASSERT_GT(heldTables(), 0);
            ASSERT_TRUE(morvane_test::eventually([&] { return lockFree(); }));

            auto after = configure(5 - workers, {other});
            const auto r = go(*after);
            const std::string why = after->why(r);
            EXPECT_EQ(r.exitCode, 0) << why;
            EXPECT_NE(after->log("morvane").find(table + "_held_by_morvane was left by an earlier run that stopped "
                                                         "while building " + table),
                      std::string::npos)
                << why;
            expectAsBuilt(why);
        }
    }
}

// A build whose rows are written but whose holding table of the earlier rows cannot be dropped (a
// view of the site's was made on it meanwhile) does not stand: the next run takes that table for a
// stopped build's and puts its rows back. The step fails, the log saying where the earlier rows are;
// the next run puts them back and builds anew. PostgreSQL only: a view keeps no MariaDB table from
// being dropped.
TEST_P(DerivedRuns, ABuildWhoseHeldRowsCannotBeLetGoFailsItsStep) {
    if (mysql) GTEST_SKIP() << "a view keeps no table of MariaDB's from being dropped";
    const int workers = std::get<1>(GetParam());
    auto failing = configure(workers, {"condition_era"});
    Going held(*failing, "derived-written");
    if (!held.held()) FAIL() << "the build did not reach derived-written\n" << failing->why(held.finish());
    box->sql() << "CREATE VIEW site_eras AS SELECT * FROM condition_era_held_by_morvane";
    const morvane_test::RunOutcome& r = held.finish();
    std::string why = failing->why(r);
    EXPECT_EQ(r.exitCode, 1) << why;
    const std::string log = failing->log("morvane");
    EXPECT_NE(log.find("The rows condition_era had before its build are in condition_era_held_by_morvane"),
              std::string::npos)
        << why;
    EXPECT_NE(log.find("Automation post scripts failed: condition_era"), std::string::npos) << why;
    box->sql() << "DROP VIEW site_eras";

    auto after = configure(workers, {"condition_era"});
    const auto again = go(*after);
    why = after->why(again);
    EXPECT_EQ(again.exitCode, 0) << why;
    EXPECT_NE(after->log("morvane").find("condition_era_held_by_morvane was left by an earlier run"), std::string::npos)
        << why;
    expectAsBuilt(why);
}

// Runs that empty the data tables (`clean omop data: true`) beside runs that build derived tables,
// each order held at every moment by the pause hook, at 1, 4 and 8 workers.
class CleanRuns : public DerivedRuns {};

INSTANTIATE_TEST_SUITE_P(Workers, CleanRuns,
                         ::testing::Combine(::testing::Values(dbtest::kServers[0], dbtest::kServers[1]),
                                            ::testing::Values(1, 4, 8)),
                         caseName);

// A clean started while another run's builds are held at each moment waits for them, saying so,
// then empties the data tables: both end with 0, every data table is empty and nothing is held.
TEST_P(CleanRuns, ACleanWaitsForAnotherRunsBuilds) {
    const int workers = std::get<1>(GetParam());
    // The last moment first: the indexes are back before the foreign keys only where the build lifted
    // them, and a clean on PostgreSQL takes the keys off.
    for (const char* moment : {kMoments[2], kMoments[0], kMoments[1]}) {
        if (std::string(moment) == "derived-indexes-back" && (mysql || workers >= 4)) continue;
        SCOPED_TRACE(moment);
        if (count("person") == 0) {
            // The rows again, for the builds to hold.
            auto refill = configure(workers, {""});
            refill->setSources(sources());
            const auto r = go(*refill);
            ASSERT_EQ(r.exitCode, 0) << refill->why(r);
        }
        auto builds = configure(workers);
        auto cleans = configure(workers, {""}, false, true);
        Going first(*builds, moment);
        if (!first.held()) FAIL() << "the build did not reach " << moment << "\n" << builds->why(first.finish());
        Going second(*cleans);
        const bool waits = second.says([&] { return cleans->log("morvane"); },
                                       "Another run is building the derived tables of this CDM (");
        const morvane_test::RunOutcome& a = first.finish();
        const morvane_test::RunOutcome& b = second.finish();
        const std::string why = builds->why(a) + cleans->why(b);
        EXPECT_TRUE(waits) << why;
        EXPECT_EQ(a.exitCode, 0) << why;
        EXPECT_EQ(b.exitCode, 0) << why;
        EXPECT_NE(cleans->log("morvane").find(
                      "The other run's builds of derived tables of this CDM are over: this run goes on"),
                  std::string::npos)
            << why;
        EXPECT_NE(cleans->log("morvane").find("Cleaned OMOP data tables"), std::string::npos) << why;
        expectCleaned(why);
    }
}

// A build started while another run's clean is held before or after it empties the tables waits
// for the clean in its pre-run, saying so; then it builds from the empty tables: both end with 0,
// every data table is empty, nothing held.
TEST_P(CleanRuns, ABuildWaitsForAnotherRunsClean) {
    const int workers = std::get<1>(GetParam());
    for (const char* moment : {"data-tables-cleaning", "data-tables-cleaned"}) {
        SCOPED_TRACE(moment);
        auto cleans = configure(workers, {""}, false, true);
        auto builds = configure(workers);
        Going first(*cleans, moment);
        if (!first.held()) FAIL() << "the clean did not reach " << moment << "\n" << cleans->why(first.finish());
        Going second(*builds);
        const bool waits = second.says([&] { return builds->log("morvane"); },
                                       "Another run is emptying the data tables of this CDM (");
        const morvane_test::RunOutcome& a = first.finish();
        const morvane_test::RunOutcome& b = second.finish();
        const std::string why = cleans->why(a) + builds->why(b);
        EXPECT_TRUE(waits) << why;
        EXPECT_EQ(a.exitCode, 0) << why;
        EXPECT_EQ(b.exitCode, 0) << why;
        // Once let go, the clean empties the tables and loads its (no) rows beside this run, or is over.
        const std::string log = builds->log("morvane");
        EXPECT_TRUE(log.find("The other run has emptied the data tables of this CDM and loads rows into them: this "
                             "run goes on") != std::string::npos ||
                    log.find("The other run that was emptying the data tables of this CDM is over: this run goes "
                             "on") != std::string::npos)
            << why;
        expectCleaned(why);
    }
}

// A run waiting for another run's builds or vocabulary load that is then stopped with SIGKILL: once
// it holds the lock it says that the other run stopped, puts back what that run left and goes on.
TEST_P(CleanRuns, ARunThatWaitedForAStoppedRunPutsBackWhatItLeft) {
    const int workers = std::get<1>(GetParam());
    {
        SCOPED_TRACE("a clean waiting for builds");
        auto builds = configure(workers);
        auto cleans = configure(workers, {""}, false, true);
        Going first(*builds, kMoments[0]);
        if (!first.held()) FAIL() << "the build did not reach " << kMoments[0] << "\n" << builds->why(first.finish());
        Going second(*cleans);
        const bool waits = second.says([&] { return cleans->log("morvane"); },
                                       "Another run is building the derived tables of this CDM (");
        ASSERT_GT(heldTables(), 0);
        ASSERT_TRUE(first.stopWhereHeld());
        const morvane_test::RunOutcome& b = second.finish();
        const std::string why = cleans->why(b);
        EXPECT_TRUE(waits) << why;
        EXPECT_EQ(b.exitCode, 0) << why;
        const std::string log = cleans->log("morvane");
        EXPECT_NE(log.find("The other run's builds of derived tables of this CDM stopped before their end: this run "
                           "puts back what they left, then goes on"),
                  std::string::npos)
            << why;
        EXPECT_NE(log.find("observation_period_held_by_morvane was left by an earlier run that stopped while building"),
                  std::string::npos)
            << why;
        expectCleaned(why);
    }
    {
        SCOPED_TRACE("builds waiting for a vocabulary load");
        // Every key of the CDM is back after a stopped reload, those the clean above took off too.
        const auto allKeys = static_cast<long long>(CDMTables::getInstance(CDM_V5_4).getConstraints().size());
        auto reload = configure(workers, {""}, false, false, true);
        auto builds = configure(workers);
        Going first(*reload, "rows-loading");
        if (!first.held()) FAIL() << "the reload did not reach rows-loading\n" << reload->why(first.finish());
        Going second(*builds);
        const bool waits = second.says([&] { return builds->log("morvane"); },
                                       "Another run is loading the vocabulary of this CDM (");
        ASSERT_GT(loadTables(), 0);
        ASSERT_TRUE(first.stopWhereHeld());
        const morvane_test::RunOutcome& b = second.finish();
        const std::string why = builds->why(b);
        EXPECT_TRUE(waits) << why;
        EXPECT_EQ(b.exitCode, 0) << why;
        const std::string log = builds->log("morvane");
        EXPECT_NE(log.find("The other run's vocabulary load of this CDM stopped before its end: this run puts back "
                           "what it left, then goes on"),
                  std::string::npos)
            << why;
        EXPECT_NE(log.find("A vocabulary load that stopped left "), std::string::npos) << why;
        EXPECT_EQ(log.find("is done: this run goes on"), std::string::npos) << why;
        EXPECT_EQ(loadTables(), 0) << why;
        EXPECT_EQ(foreignKeys(), allKeys) << why;
        // The clean above left the tables empty, and the builds rebuilt them so.
        for (const char* table : kDerived) EXPECT_EQ(count(table), 0) << table << "\n" << why;
        EXPECT_EQ(heldTables(), 0) << why;
    }
}

// A run held just after it looked at what the run holding the lock does, while that run ends and a
// third run takes the lock to build: the look took nothing, so the third run builds and ends with 0;
// then the held run goes on, waits for the third one if need be, and cleans.
TEST_P(CleanRuns, ALookAtTheOtherRunsWorkTakesNothing) {
    const int workers = std::get<1>(GetParam());
    auto builds = configure(workers);
    auto looks = configure(workers, {""}, false, true);
    auto then = configure(workers);
    Going first(*builds, kMoments[0]);
    if (!first.held()) FAIL() << "the build did not reach " << kMoments[0] << "\n" << builds->why(first.finish());
    Going looking(*looks, "cdm-lock-looked");
    if (!looking.held()) FAIL() << "the clean did not look\n" << looks->why(looking.finish());
    const morvane_test::RunOutcome& a = first.finish();
    const auto c = go(*then);
    const morvane_test::RunOutcome& b = looking.finish();
    const std::string why = builds->why(a) + then->why(c) + looks->why(b);
    EXPECT_EQ(a.exitCode, 0) << why;
    EXPECT_EQ(c.exitCode, 0) << why;
    EXPECT_EQ(then->log("morvane").find("Could not take the lock of the CDM"), std::string::npos) << why;
    for (const char* table : {"observation_period", "condition_era", "drug_era", "dose_era"})
        EXPECT_NE(then->log("morvane").find("Emptied " + std::string(table) + " before building it"), std::string::npos)
            << table << "\n" << why;
    EXPECT_EQ(b.exitCode, 0) << why;
    expectCleaned(why);
}

}  // namespace
