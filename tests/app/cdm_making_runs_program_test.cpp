// Runs after a run that was stopped while `create omop cdm: always` made the CDM, on the real binary
// against PostgreSQL and MariaDB. The making run is held by MORVANE_TEST_PAUSE (in the build of the
// program with that hook) at each moment of the making (its mark made, half the tables made, half
// the indexes, half the foreign keys) and stopped there with SIGKILL. The CDM is then known for half
// made: a run with `create omop cdm: never` says so and fails, putting nothing back; `once` and
// `always` make it anew, whole, and leave no mark. A run that starts while another makes the CDM
// waits for it.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "app/cdm_making_support.h"

namespace {

using cdmtest::kHalfMade;
using cdmtest::Loaded;

// The moments of the making a run is stopped at, in their order.
const char* const kMoments[] = {"cdm-marked", "cdm-tables", "cdm-indexes", "cdm-keys"};

class CdmMakingRuns : public ::testing::TestWithParam<std::tuple<dbtest::Server, int>> {
protected:
    void SetUp() override {
        const dbtest::Server server = std::get<0>(GetParam());
        target = cdmtest::targetOn(server, "cdmmaking");
        if (!target) GTEST_SKIP() << "no test server: set " << server.env << " (scripts/test starts one)";
        // A whole CDM to start from, made as every later one is: a whole making leaves no mark.
        auto first = target->configure("always", "always", 4);
        const auto r = target->go(*first);
        ASSERT_EQ(r.exitCode, 0) << first->why(r);
        target->expectWhole(first->why(r));
    }

    std::unique_ptr<cdmtest::Target> target;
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
        auto stopped = target->configure("always", populate, workers);
        ASSERT_TRUE(target->stoppedAt(*stopped, moment)) << "the making did not reach " << moment << "\n"
                                                 << stopped->log("morvane");
        ASSERT_EQ(target->marks(), std::set<std::string>{"cdm_being_made_by_morvane"});
        // Held with its mark made, the run has not dropped the old CDM yet.
        const std::vector<std::string> lacking = target->missing();
        ASSERT_EQ(lacking.empty(), moment == "cdm-marked");

        auto never = target->configure("never", "never", 5 - workers);
        const auto refused = target->go(*never);
        std::string why = never->why(refused);
        const std::string log = never->log("morvane");
        EXPECT_EQ(refused.exitCode, 1) << why;
        EXPECT_NE(log.find(std::string(kHalfMade) + ", so tables, keys or indexes may be missing. Run again "
                                                    "with `create omop cdm: always' to make it anew"),
                  std::string::npos)
            << why;
        EXPECT_EQ(log.find("A vocabulary load that stopped"), std::string::npos) << why;
        EXPECT_EQ(refused.loaded(), Loaded{}) << why;
        EXPECT_EQ(target->missing(), lacking) << why;
        EXPECT_EQ(target->marks(), std::set<std::string>{"cdm_being_made_by_morvane"}) << why;

        auto once = target->configure("once", "always", 5 - workers);
        const auto remade = target->go(*once);
        why = once->why(remade);
        EXPECT_EQ(remade.exitCode, 0) << why;
        EXPECT_NE(once->log("morvane").find(std::string(kHalfMade) + "; it is made anew"), std::string::npos) << why;
        EXPECT_EQ(remade.loaded(), (Loaded{{"person", {2, 0}}})) << why;
        target->expectWhole(why);

        auto again = target->configure("always", populate, 5 - workers);
        ASSERT_TRUE(target->stoppedAt(*again, moment)) << again->log("morvane");
        ASSERT_EQ(target->marks(), std::set<std::string>{"cdm_being_made_by_morvane"});
        auto always = target->configure("always", "always", workers);
        const auto made = target->go(*always);
        why = always->why(made);
        EXPECT_EQ(made.exitCode, 0) << why;
        EXPECT_NE(always->log("morvane").find(std::string(kHalfMade) + "; it is made anew"), std::string::npos) << why;
        EXPECT_EQ(made.loaded(), (Loaded{{"person", {2, 0}}})) << why;
        target->expectWhole(why);
    }
}

// With a vocabulary load, the foreign keys of the CDM being made come after the load, and the load's
// mark of keys off takes them over once the tables and indexes are made. A making stopped while it
// adds them is no half-made CDM: the run after it, with `never`, puts every key back, saying so,
// and ends with 0.
TEST_P(CdmMakingRuns, AStopAtTheKeysAfterAVocabularyLoadLeavesThemToTheLoadsMark) {
    const int workers = std::get<1>(GetParam());
    auto stopped = target->configure("always", "always", workers);
    ASSERT_TRUE(target->stoppedAt(*stopped, "cdm-keys")) << stopped->log("morvane");
    ASSERT_EQ(target->marks(), std::set<std::string>{"vocabulary_keys_off_by_morvane"});

    auto never = target->configure("never", "never", 5 - workers);
    const auto r = target->go(*never);
    const std::string why = never->why(r);
    EXPECT_EQ(r.exitCode, 0) << why;
    EXPECT_NE(never->log("morvane").find("A vocabulary load that stopped left "), std::string::npos) << why;
    EXPECT_EQ(never->log("morvane").find("half made"), std::string::npos) << why;
    EXPECT_EQ(r.loaded(), (Loaded{{"person", {2, 0}}})) << why;
    target->expectWhole(why);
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
        if (fresh) target->dropCdm();
        auto making = target->configure(fresh ? "once" : "always", fresh ? "never" : "always", workers);
        if (fresh) making->setSources({{"patients.csv", "patient_id,born\n"}});
        morvane_test::GoingRun first(*making, making->held, "cdm-tables");
        if (!first.held()) FAIL() << "the making did not reach cdm-tables\n" << making->why(first.finish());

        auto after = target->configure("never", "never", 5 - workers);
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
        EXPECT_EQ(target->missing(), std::vector<std::string>{}) << why;
        EXPECT_EQ(target->marks(), std::set<std::string>{}) << why;
    }
}

}  // namespace
