// Runs on one CDM database while a run reloads its vocabulary, and the run after a reload that was
// stopped, on the real binary against PostgreSQL and MariaDB. The reloading run is held at each
// moment of its load (keys taken off, rows loading, tables finished, keys being checked) by
// MORVANE_TEST_PAUSE, in the build of the program with that hook, and there either stopped with
// SIGKILL or let go on; a second run meanwhile that loads no vocabulary leaves what the load holds
// alone, and one that loads it waits, saying so, and loads it after. Afterwards nothing is lost:
// every table with its rows, every foreign key of the CDM back (and checked), no holding table left.
#include <gtest/gtest.h>

#include <filesystem>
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
using morvane_test::readFile;
using morvane_test::writeFile;

// The moments of a reload a run is held at, in their order.
const char* const kMoments[] = {"keys-off", "rows-loading", "tables-finished", "key-check"};

// The CDM of a sandbox, and runs on it each from a folder of its own.
class VocabularyRuns : public ::testing::TestWithParam<std::tuple<dbtest::Server, int>> {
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

    // A run from a new folder with `populate vocabulary: <populate>`, `create omop cdm: <create>`
    // and `concepts` concepts in its zip.
    std::unique_ptr<Run> configure(const std::string& populate, int concepts, int workers,
                                   const std::string& create = "once") {
        auto run = std::make_unique<Run>(static_cast<int>(runs++) * 2 + 1);
        fs::create_directories(run->held);
        fs::create_directories(run->vocabulary);
        autotest::writeKeyedVocabulary(run->vocabulary / "vocabulary_download_v5_x.zip", concepts);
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
    // The setting that holds a run built with the test pause at `moment`.
    static std::string pauseAt(const Run& run, const std::string& moment) {
        return morvane_test::pauseSetting(run.held, moment);
    }
    struct Going : morvane_test::GoingRun {
        explicit Going(const Run& run, const std::string& moment = "")
            : GoingRun(run, run.held, moment), run(run) {}
        // Whether the run says that it waits for another run's load, looked for until it says so or ends.
        bool saysItWaits() const {
            return says([this] { return run.log("morvane"); }, "Another run is loading the vocabulary of this CDM (");
        }
        const Run& run;
    };

    // Whether the run, held at `moment`, was there and stopped with SIGKILL.
    static bool stoppedAt(const Run& run, const std::string& moment) { return Going(run, moment).stopWhereHeld(); }

    long long count(const std::string& from) {
        long long n = -1;
        box->sql() << "SELECT COUNT(*) FROM " + from, soci::into(n);
        return n;
    }
    std::string schema() const { return mysql ? "DATABASE()" : "current_schema()"; }
    long long keys() {
        return count("information_schema.table_constraints WHERE constraint_type = 'FOREIGN KEY' AND table_schema = " +
                     schema());
    }
    long long uncheckedKeys() {
        return mysql ? 0
                     : count(
                           "pg_constraint WHERE contype = 'f' AND NOT convalidated AND connamespace = "
                           "current_schema()::regnamespace");
    }
    // The foreign keys of the CDM that are not there.
    std::vector<std::string> missingKeys() {
        std::set<std::string> present;
        soci::rowset<std::string> names =
            (box->sql().prepare << "SELECT CAST(constraint_name AS " + std::string(mysql ? "CHAR" : "VARCHAR") +
                                       "(255)) FROM information_schema.table_constraints WHERE constraint_type = "
                                       "'FOREIGN KEY' AND table_schema = " +
                                       schema());
        for (const std::string& name : names) present.insert(name);
        std::vector<std::string> missing;
        for (const CDM_Constraint& fk : CDMTables::getInstance(CDM_V5_4).getConstraints())
            if (!present.contains("fpk_" + fk.table + "_" + fk.column))
                missing.push_back("fpk_" + fk.table + "_" + fk.column);
        return missing;
    }
    // Tables a load leaves while it runs: holding tables and the mark of keys taken off.
    long long loadTables() {
        return count(
            "information_schema.tables WHERE table_schema = " + schema() +
            " AND (table_name LIKE '%loading\\_by\\_morvane' OR table_name = 'vocabulary_keys_off_by_morvane')");
    }
    // What every run must leave once the load is done or put right.
    void expectWhole(long long conceptRows, const std::string& why) {
        EXPECT_EQ(count("concept"), conceptRows) << why;
        EXPECT_EQ(count("concept_ancestor"), 2) << why;
        EXPECT_EQ(count("domain"), 1) << why;
        EXPECT_EQ(keys(), allKeys) << why;
        EXPECT_EQ(uncheckedKeys(), 0) << why;
        EXPECT_EQ(loadTables(), 0) << why;
    }

    void SetUp() override {
        server = std::get<0>(GetParam());
        auto base = morvane_test::serverConnection(server.env);
        if (!base) GTEST_SKIP() << "no test server: set " << server.env << " (scripts/test starts one)";
        mysql = dbtest::isMySql(server);
        box = std::make_unique<dbtest::Sandbox>(server, *base, "vocabruns");
        cdmBlock = std::string("driver: ") + (mysql ? "mariadb" : server.driver) +
                   " connection string: " + morvane_test::quotedForConfiguration(box->connection());
        // The CDM with its vocabulary, loaded into empty tables.
        auto first = configure("always", 3, 4);
        const auto r = go(*first);
        ASSERT_EQ(r.exitCode, 0) << first->why(r);
        allKeys = static_cast<long long>(CDMTables::getInstance(CDM_V5_4).getConstraints().size());
        expectWhole(3, first->why(r));
    }

    dbtest::Server server{};
    bool mysql = false;
    std::unique_ptr<dbtest::Sandbox> box;
    std::string cdmBlock;
    long long allKeys = 0;
    std::size_t runs = 0;
};

std::string caseName(const ::testing::TestParamInfo<std::tuple<dbtest::Server, int>>& info) {
    std::string moment = kMoments[std::get<1>(info.param)];
    for (char& c : moment)
        if (c == '-') c = '_';
    return std::string(std::get<0>(info.param).label) + "_" + moment;
}

INSTANTIATE_TEST_SUITE_P(Moments, VocabularyRuns,
                         ::testing::Combine(::testing::Values(dbtest::kServers[0], dbtest::kServers[1]),
                                            ::testing::Range(0, static_cast<int>(std::size(kMoments)))),
                         caseName);

// The program itself has no test pause: told to hold a reload at the moment, it goes through,
// writes no mark of being held and ends with 0, the new vocabulary loaded and every key back. (The
// build with the pause is held there: the tests below find it held.)
TEST_P(VocabularyRuns, TheProgramItselfHoldsAReloadAtNoMoment) {
    const std::string moment = kMoments[std::get<1>(GetParam())];
    const int workers = std::get<1>(GetParam()) % 2 == 0 ? 4 : 1;
    auto reload = configure("always", 4, workers);
    morvane_test::RunOptions options;
    options.shellSetup = pauseAt(*reload, moment);
    const auto r = reload->goAsConfigured(options);
    const std::string why = reload->why(r);
    EXPECT_EQ(r.exitCode, 0) << why;
    EXPECT_EQ(r.loaded(), (std::map<std::string, std::pair<int64_t, int64_t>>{{"person", {2, 0}}})) << why;
    EXPECT_TRUE(fs::is_empty(reload->held)) << why;
    expectWhole(4, why);
}

// A reload stopped with SIGKILL at the moment, then a run that loads no vocabulary: every foreign
// key of the CDM is back and checked, the tables hold the rows of the old vocabulary or, once the
// load had finished them, of the new one; the run says what it put back and ends with 0.
TEST_P(VocabularyRuns, AReloadStoppedAtEachMomentHasEveryKeyPutBackByTheNextRun) {
    const std::string moment = kMoments[std::get<1>(GetParam())];
    const bool finished = std::get<1>(GetParam()) >= 2;
    // Worker counts alternate with the moment: each appears with both.
    const int workers = std::get<1>(GetParam()) % 2 == 0 ? 1 : 4;
    auto reload = configure("always", 4, workers);
    ASSERT_TRUE(stoppedAt(*reload, moment)) << "the reload did not reach " << moment << "\n" << reload->log("morvane");
    ASSERT_LT(keys(), allKeys);

    auto after = configure("never", 4, 5 - workers);
    const auto r = go(*after);
    const std::string why = after->why(r);
    EXPECT_EQ(r.exitCode, 0) << why;
    EXPECT_EQ(r.loaded(), (std::map<std::string, std::pair<int64_t, int64_t>>{{"person", {2, 0}}})) << why;
    EXPECT_NE(after->log("morvane").find("A vocabulary load that stopped left "), std::string::npos) << why;
    expectWhole(finished ? 4 : 3, why);
}

// A first load, into the empty tables of a CDM made anew, stopped with SIGKILL at the moment, then a
// run that loads no vocabulary: every foreign key of the CDM is back and checked but one whose rows
// the stopped load left broken (rows of a table loaded in place before a table they refer to), which
// the run names in a warning; nothing of the load is left behind and the run ends with 0.
TEST_P(VocabularyRuns, AFirstLoadStoppedAtEachMomentHasItsKeysPutBackByTheNextRun) {
    const std::string moment = kMoments[std::get<1>(GetParam())];
    const bool finished = std::get<1>(GetParam()) >= 2;
    const int workers = std::get<1>(GetParam()) % 2 == 0 ? 4 : 1;
    auto first = configure("always", 4, workers, "always");
    ASSERT_TRUE(stoppedAt(*first, moment)) << "the load did not reach " << moment << "\n" << first->log("morvane");
    ASSERT_LT(keys(), allKeys);

    // No persons: a load stopped before its concepts are in leaves none for them to name.
    auto after = configure("never", 4, 5 - workers);
    after->setSources({{"patients.csv", "patient_id,born\n"}});
    const auto r = go(*after);
    const std::string why = after->why(r);
    const std::string log = after->log("morvane");
    EXPECT_EQ(r.exitCode, 0) << why;
    EXPECT_EQ(r.loaded(), (std::map<std::string, std::pair<int64_t, int64_t>>{{"person", {0, 0}}})) << why;
    EXPECT_NE(log.find("A vocabulary load that stopped left "), std::string::npos) << why;
    const std::vector<std::string> missing = missingKeys();
    for (const std::string& key : missing)
        EXPECT_NE(log.find("Could not add constraint " + key + ": "), std::string::npos) << key << "\n" << why;
    // Only rows being loaded can break a key.
    if (moment != "rows-loading") {
        EXPECT_TRUE(missing.empty()) << missing.front() << "\n" << why;
    }
    EXPECT_EQ(uncheckedKeys(), 0) << why;
    EXPECT_EQ(loadTables(), 0) << why;
    // The load made concept's indexes anew: the table is clustered on its id again.
    if (!mysql) {
        EXPECT_EQ(count("pg_index i JOIN pg_class c ON c.oid = i.indexrelid WHERE i.indisclustered AND c.relname = "
                        "'idx_concept_concept_id' AND c.relnamespace = current_schema()::regnamespace"),
                  1)
            << why;
    }
    if (finished) expectWhole(4, why);
}

// A run that drops the CDM to make it anew (`create omop cdm: always`, no vocabulary) while a reload
// is held at the moment waits for the load, saying so, rather than destroy it: the load ends with 0,
// then the CDM is made anew, empty, with every key and nothing of the load left.
TEST_P(VocabularyRuns, ARunThatMakesTheCdmAnewWaitsForALiveLoad) {
    const std::string moment = kMoments[std::get<1>(GetParam())];
    const int workers = std::get<1>(GetParam()) % 2 == 0 ? 1 : 4;
    auto reload = configure("always", 4, workers);
    Going first(*reload, moment);
    if (!first.held()) FAIL() << "the reload did not reach " << moment << "\n" << reload->why(first.finish());

    // No persons: the CDM made anew holds no concept for them to name.
    auto anew = configure("never", 4, 5 - workers, "always");
    anew->setSources({{"patients.csv", "patient_id,born\n"}});
    Going making(*anew);
    const bool waits = making.saysItWaits();
    const morvane_test::RunOutcome& loaded = first.finish();
    const morvane_test::RunOutcome& then = making.finish();
    const std::string why = reload->why(loaded) + anew->why(then);
    EXPECT_TRUE(waits) << why;
    EXPECT_EQ(loaded.exitCode, 0) << why;
    EXPECT_NE(reload->log("morvane").find("Vocabulary table concept now holds the 4 rows of its load"),
              std::string::npos)
        << why;
    EXPECT_EQ(then.exitCode, 0) << why;
    EXPECT_EQ(then.loaded(), (std::map<std::string, std::pair<int64_t, int64_t>>{{"person", {0, 0}}})) << why;
    EXPECT_EQ(count("concept"), 0) << why;
    EXPECT_EQ(keys(), allKeys) << why;
    EXPECT_EQ(uncheckedKeys(), 0) << why;
    EXPECT_EQ(loadTables(), 0) << why;
}

// A reload held at the moment while two more runs start. One that loads no vocabulary waits for the
// load, saying why, and takes nothing of its holding tables and keys meanwhile; one that loads it
// waits too, and loads it once the first is done. All three end with 0 and the CDM is whole.
TEST_P(VocabularyRuns, ASecondRunLeavesALiveLoadAloneAndAThirdWaitsForIt) {
    const std::string moment = kMoments[std::get<1>(GetParam())];
    const int workers = std::get<1>(GetParam()) % 2 == 0 ? 4 : 1;
    auto reload = configure("always", 4, workers);
    Going first(*reload, moment);
    if (!first.held()) FAIL() << "the reload did not reach " << moment << "\n" << reload->why(first.finish());
    const long long holding = loadTables();

    auto plain = configure("never", 4, 5 - workers);
    Going loading(*plain);
    const bool plainWaits = loading.saysItWaits();
    EXPECT_EQ(loadTables(), holding);

    auto second = configure("always", 5, 5 - workers);
    Going waiting(*second);
    const bool waits = waiting.saysItWaits();
    const morvane_test::RunOutcome& loaded = first.finish();
    const morvane_test::RunOutcome& r = loading.finish();
    const morvane_test::RunOutcome& then = waiting.finish();
    EXPECT_TRUE(plainWaits) << plain->why(r);
    EXPECT_EQ(r.exitCode, 0) << plain->why(r);
    EXPECT_TRUE(waits) << second->why(then);
    EXPECT_EQ(loaded.exitCode, 0) << reload->why(loaded);
    EXPECT_EQ(then.exitCode, 0) << second->why(then);
    EXPECT_NE(second->log("morvane").find("this run waits until that load is done"), std::string::npos);
    expectWhole(5, reload->why(loaded) + second->why(then));
}

}  // namespace
