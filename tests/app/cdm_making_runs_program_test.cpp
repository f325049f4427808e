// Runs after a run that was stopped while `create omop cdm: always` made the CDM, on the real binary
// against PostgreSQL and MariaDB. The making run is held by MORVANE_TEST_PAUSE (in the build of the
// program with that hook) at each moment of the making (its mark made, half the tables made, half
// the indexes, half the foreign keys) and stopped there with SIGKILL. The CDM is then known for half
// made: a run with `create omop cdm: never` says so and fails, putting nothing back; `once` and
// `always` make it anew, whole, and leave no mark. A run that starts while another makes the CDM
// waits for it.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "automation/vocab_test_support.h"
#include "cdm/cdm_tables.h"
#include "drivers/database_test_support.h"
#include "support/going_run.h"
#include "support/mapping_builder.h"
#include "support/run_folder.h"
#include "support/test_support.h"
#include "support/waiting.h"

namespace {

namespace fs = std::filesystem;
using morvane_test::writeFile;

// The moments of the making a run is stopped at, in their order.
const char* const kMoments[] = {"cdm-marked", "cdm-tables", "cdm-indexes", "cdm-keys"};

const char* const kHalfMade =
    "The OMOP CDM is half made: a run stopped while it made it (table cdm_being_made_by_morvane marks it)";

using Loaded = std::map<std::string, std::pair<int64_t, int64_t>>;

class CdmMakingRuns : public ::testing::TestWithParam<std::tuple<dbtest::Server, int>> {
protected:
    struct Run : morvane_test::RunFolder {
        // Each run its own two persons.
        explicit Run(int first)
            : RunFolder(autotest::personMapping(0),
                        {{"patients.csv", "patient_id,born\n" + std::to_string(first) + ",1980\n" +
                                              std::to_string(first + 1) + ",1975\n"}}) {}
        fs::path held = dir / "held";
        fs::path vocabulary = dir / "vocab";
    };

    // A run from a new folder with `create omop cdm: <create>` and `populate vocabulary: <populate>`.
    std::unique_ptr<Run> configure(const std::string& create, const std::string& populate, int workers) {
        auto run = std::make_unique<Run>(static_cast<int>(runs++) * 2 + 1);
        fs::create_directories(run->held);
        fs::create_directories(run->vocabulary);
        autotest::writeKeyedVocabulary(run->vocabulary / "vocabulary_download_v5_x.zip", 3);
        const std::string vocabulary = morvane_test::quotedForConfiguration(run->vocabulary.string() + "/");
        writeFile(
            run->run / "etl.conf",
            morvane_test::configurationText(workers, morvane_test::kCsvSource, cdmBlock, "index directory: idx/") +
                "automation { pre { create omop cdm: " + create + " populate vocabulary: " + populate +
                " vocabulary directory: " + vocabulary + " vocabulary backup: " + vocabulary + " } }\n");
        return run;
    }
    static morvane_test::RunOutcome go(const Run& run, const std::string& moment = "") {
        return morvane_test::goHeldAt(run, run.held, moment);
    }
    // Whether the run, held at `moment`, was there and stopped with SIGKILL; then the server has let
    // its lock go.
    bool stoppedAt(const Run& run, const std::string& moment) {
        return morvane_test::GoingRun(run, run.held, moment).stopWhereHeld() &&
               morvane_test::eventually([&] { return lockFree(); });
    }

    long long count(const std::string& from) {
        long long n = -1;
        box->sql() << "SELECT COUNT(*) FROM " + from, soci::into(n);
        return n;
    }
    std::string schema() const { return mysql ? "DATABASE()" : "current_schema()"; }
    std::set<std::string> names(const std::string& query) {
        std::set<std::string> found;
        soci::rowset<std::string> rows = (box->sql().prepare << query);
        for (const std::string& name : rows) found.insert(name);
        return found;
    }
    std::string cast() const { return mysql ? "CHAR" : "VARCHAR"; }
    // What the CDM lacks of its tables, foreign keys and indexes, each named.
    std::vector<std::string> missing() {
        const std::set<std::string> tables =
            names("SELECT CAST(table_name AS " + cast() +
                  "(255)) FROM information_schema.tables WHERE table_schema = " + schema());
        const std::set<std::string> keys =
            names("SELECT CAST(constraint_name AS " + cast() +
                  "(255)) FROM information_schema.table_constraints WHERE constraint_type = 'FOREIGN KEY' AND "
                  "table_schema = " +
                  schema());
        const std::set<std::string> indexes =
            names(mysql ? "SELECT CAST(index_name AS CHAR(255)) FROM information_schema.statistics WHERE table_schema "
                          "= DATABASE()"
                        : "SELECT CAST(indexname AS VARCHAR(255)) FROM pg_indexes WHERE schemaname = current_schema()");
        const CDMTables& cdm = CDMTables::getInstance(CDM_V5_4);
        std::vector<std::string> lacking;
        for (const CDM_Table& table : cdm.getTables())
            if (!tables.contains(table.name)) lacking.push_back("table " + table.name);
        for (const CDM_Constraint& fk : cdm.getConstraints())
            if (!keys.contains("fpk_" + fk.table + "_" + fk.column))
                lacking.push_back("key fpk_" + fk.table + "_" + fk.column);
        for (const CDM_Index& index : cdm.getIndices())
            if (!indexes.contains(index.name)) lacking.push_back("index " + index.name);
        return lacking;
    }
    long long uncheckedKeys() {
        return mysql ? 0
                     : count(
                           "pg_constraint WHERE contype = 'f' AND NOT convalidated AND connamespace = "
                           "current_schema()::regnamespace");
    }
    // The tables a run leaves only when it stops: the mark of the CDM being made, of keys off, holding tables.
    std::set<std::string> marks() {
        return names("SELECT CAST(table_name AS " + cast() +
                     "(255)) FROM information_schema.tables WHERE table_schema = " + schema() +
                     " AND table_name LIKE '%\\_by\\_morvane'");
    }
    // Every table of the CDM gone, as in a database no run has made a CDM in.
    void dropCdm() {
        std::string list;
        for (const CDM_Table& table : CDMTables::getInstance(CDM_V5_4).getTables())
            list += (list.empty() ? "" : ", ") + table.name;
        if (mysql) box->sql() << "SET FOREIGN_KEY_CHECKS = 0";
        box->sql() << "DROP TABLE IF EXISTS " + list;
        if (mysql) box->sql() << "SET FOREIGN_KEY_CHECKS = 1";
        ASSERT_EQ(missing().size(), CDMTables::getInstance(CDM_V5_4).getTables().size() +
                                        CDMTables::getInstance(CDM_V5_4).getConstraints().size() +
                                        CDMTables::getInstance(CDM_V5_4).getIndices().size());
    }
    bool lockFree() {
        if (mysql)
            return count(
                       "(SELECT 1 AS x FROM DUAL WHERE IS_FREE_LOCK(CONCAT('morvane_vocabulary_', "
                       "MD5(DATABASE()))) = 1) f") == 1;
        const std::string key = "1836020342, hashtext(COALESCE(current_schema(), ''))";
        if (count("(SELECT 1 AS x WHERE pg_try_advisory_lock(" + key + ")) f") != 1) return false;
        box->sql() << "SELECT pg_advisory_unlock(" + key + ")";
        return true;
    }
    // A CDM made whole by the run: every table, key and index, every key checked, the vocabulary
    // loaded, nothing marked.
    void expectWhole(const std::string& why) {
        EXPECT_EQ(missing(), std::vector<std::string>{}) << why;
        EXPECT_EQ(uncheckedKeys(), 0) << why;
        EXPECT_EQ(count("concept"), 3) << why;
        EXPECT_EQ(marks(), std::set<std::string>{}) << why;
    }

    void SetUp() override {
        server = std::get<0>(GetParam());
        auto base = morvane_test::serverConnection(server.env);
        if (!base) GTEST_SKIP() << "no test server: set " << server.env << " (scripts/test starts one)";
        mysql = dbtest::isMySql(server);
        box = std::make_unique<dbtest::Sandbox>(server, *base, "cdmmaking");
        cdmBlock = std::string("driver: ") + (mysql ? "mariadb" : server.driver) +
                   " connection string: " + morvane_test::quotedForConfiguration(box->connection());
        // A whole CDM to start from, made as every later one is: a whole making leaves no mark.
        auto first = configure("always", "always", 4);
        const auto r = go(*first);
        ASSERT_EQ(r.exitCode, 0) << first->why(r);
        expectWhole(first->why(r));
    }

    dbtest::Server server{};
    bool mysql = false;
    std::unique_ptr<dbtest::Sandbox> box;
    std::string cdmBlock;
    std::size_t runs = 0;
};

std::string caseName(const ::testing::TestParamInfo<std::tuple<dbtest::Server, int>>& info) {
    return std::string(std::get<0>(info.param).label) + "_" + std::to_string(std::get<1>(info.param)) + "_workers";
}

INSTANTIATE_TEST_SUITE_P(Workers, CdmMakingRuns,
                         ::testing::Combine(::testing::Values(dbtest::kServers[0], dbtest::kServers[1]),
                                            ::testing::ValuesIn(morvane_test::kWorkerCounts)),
                         caseName);

// The making stopped with SIGKILL at each moment, the stopped run loading the vocabulary too (but
// at the keys, which with a vocabulary load are the load's to put back: see below). A run with
// `never` then says the CDM is half made and how to go on, puts back nothing, ends with 1 and loads
// nothing; one with `once` makes the CDM anew and loads. Stopped there again, one with `always`
// makes it anew and loads. Each remade CDM is whole and holds no mark.
TEST_P(CdmMakingRuns, AHalfMadeCdmIsRefusedByNeverAndMadeAnewByOnceAndAlways) {
    const int workers = std::get<1>(GetParam());
    for (const std::string moment : kMoments) {
        SCOPED_TRACE("stopped at " + moment);
        const std::string populate = moment == "cdm-keys" ? "never" : "always";
        auto stopped = configure("always", populate, workers);
        ASSERT_TRUE(stoppedAt(*stopped, moment)) << "the making did not reach " << moment << "\n"
                                                 << stopped->log("morvane");
        ASSERT_EQ(marks(), std::set<std::string>{"cdm_being_made_by_morvane"});
        // Held with its mark made, the run has not dropped the old CDM yet.
        const std::vector<std::string> lacking = missing();
        ASSERT_EQ(lacking.empty(), moment == "cdm-marked");

        auto never = configure("never", "never", 5 - workers);
        const auto refused = go(*never);
        std::string why = never->why(refused);
        const std::string log = never->log("morvane");
        EXPECT_EQ(refused.exitCode, 1) << why;
        EXPECT_NE(log.find(std::string(kHalfMade) + ", so tables, keys or indexes may be missing. Run again "
                                                    "with `create omop cdm: always' to make it anew"),
                  std::string::npos)
            << why;
        EXPECT_EQ(log.find("A vocabulary load that stopped"), std::string::npos) << why;
        EXPECT_EQ(refused.loaded(), Loaded{}) << why;
        EXPECT_EQ(missing(), lacking) << why;
        EXPECT_EQ(marks(), std::set<std::string>{"cdm_being_made_by_morvane"}) << why;

        auto once = configure("once", "always", 5 - workers);
        const auto remade = go(*once);
        why = once->why(remade);
        EXPECT_EQ(remade.exitCode, 0) << why;
        EXPECT_NE(once->log("morvane").find(std::string(kHalfMade) + "; it is made anew"), std::string::npos) << why;
        EXPECT_EQ(remade.loaded(), (Loaded{{"person", {2, 0}}})) << why;
        expectWhole(why);

        auto again = configure("always", populate, 5 - workers);
        ASSERT_TRUE(stoppedAt(*again, moment)) << again->log("morvane");
        ASSERT_EQ(marks(), std::set<std::string>{"cdm_being_made_by_morvane"});
        auto always = configure("always", "always", workers);
        const auto made = go(*always);
        why = always->why(made);
        EXPECT_EQ(made.exitCode, 0) << why;
        EXPECT_NE(always->log("morvane").find(std::string(kHalfMade) + "; it is made anew"), std::string::npos) << why;
        EXPECT_EQ(made.loaded(), (Loaded{{"person", {2, 0}}})) << why;
        expectWhole(why);
    }
}

// With a vocabulary load, the foreign keys of the CDM being made come after the load, and the load's
// mark of keys off takes them over once the tables and indexes are made. A making stopped while it
// adds them is no half-made CDM: the run after it, with `never`, puts every key back, saying so,
// and ends with 0.
TEST_P(CdmMakingRuns, AStopAtTheKeysAfterAVocabularyLoadLeavesThemToTheLoadsMark) {
    const int workers = std::get<1>(GetParam());
    auto stopped = configure("always", "always", workers);
    ASSERT_TRUE(stoppedAt(*stopped, "cdm-keys")) << stopped->log("morvane");
    ASSERT_EQ(marks(), std::set<std::string>{"vocabulary_keys_off_by_morvane"});

    auto never = configure("never", "never", 5 - workers);
    const auto r = go(*never);
    const std::string why = never->why(r);
    EXPECT_EQ(r.exitCode, 0) << why;
    EXPECT_NE(never->log("morvane").find("A vocabulary load that stopped left "), std::string::npos) << why;
    EXPECT_EQ(never->log("morvane").find("half made"), std::string::npos) << why;
    EXPECT_EQ(r.loaded(), (Loaded{{"person", {2, 0}}})) << why;
    expectWhole(why);
}

// A run with `never` started while another makes the CDM (held with half its tables made) waits for
// it, saying so, rather than take the tables there are for a CDM, or take a live making for a stopped
// one; then loads into the CDM made whole. The making run drops a CDM to make it anew (`always`,
// with its vocabulary), or makes one where there is none (`once`, without vocabulary: neither run
// then loads a person, whose concept the CDM would lack).
TEST_P(CdmMakingRuns, ARunWaitsForTheRunThatMakesTheCdm) {
    const int workers = std::get<1>(GetParam());
    for (const bool fresh : {false, true}) {
        SCOPED_TRACE(fresh ? "once, where there is no CDM" : "always");
        if (fresh) dropCdm();
        auto making = configure(fresh ? "once" : "always", fresh ? "never" : "always", workers);
        if (fresh) making->setSources({{"patients.csv", "patient_id,born\n"}});
        morvane_test::GoingRun first(*making, making->held, "cdm-tables");
        if (!first.held()) FAIL() << "the making did not reach cdm-tables\n" << making->why(first.finish());

        auto after = configure("never", "never", 5 - workers);
        if (fresh) after->setSources({{"patients.csv", "patient_id,born\n"}});
        morvane_test::GoingRun second(*after, after->held, "");
        const bool waits = second.says([&] { return after->log("morvane"); }, "Another run is making this CDM (");
        const morvane_test::RunOutcome& a = first.finish();
        const morvane_test::RunOutcome& b = second.finish();
        const std::string why = making->why(a) + after->why(b);
        EXPECT_TRUE(waits) << why;
        EXPECT_EQ(a.exitCode, 0) << why;
        EXPECT_EQ(b.exitCode, 0) << why;
        EXPECT_NE(after->log("morvane").find("The other run that made this CDM is over: this run goes on"),
                  std::string::npos)
            << why;
        EXPECT_EQ(after->log("morvane").find("half made"), std::string::npos) << why;
        EXPECT_EQ(b.loaded(), (Loaded{{"person", {fresh ? 0 : 2, 0}}})) << why;
        EXPECT_EQ(missing(), std::vector<std::string>{}) << why;
        EXPECT_EQ(marks(), std::set<std::string>{}) << why;
    }
}

}  // namespace
