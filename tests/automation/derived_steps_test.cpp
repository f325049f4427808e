// The derived-table steps run at the same time: whatever order they end in, the main log holds
// each step's lines in step order, the failed steps come back in step order, a step that must wait
// for another sees its work, and an escaping exception still reaches the caller.
#include "automation/derived_steps.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/etllog.h"
#include "derived_test_support.h"

namespace {

using derivedsteps::Step;

std::vector<std::string> const kInOrder = {"info: a1", "info: a2", "info: b1", "warning: c1", "info: c2", "info: d1"};

// Four steps; the last ones end first when several threads run them: step a waits until step d has
// logged. b and d fail.
std::vector<Step> fourSteps(bool threaded, std::promise<void>& dLogged) {
    std::shared_future<void> dDone = dLogged.get_future().share();
    return {
        {"a",
         [threaded, dDone] {
             if (threaded) dDone.wait();
             etllog::log(spdlog::level::info, "a1");
             etllog::log(spdlog::level::info, "a2");
             return true;
         }},
        {"b",
         [] {
             etllog::log(spdlog::level::info, "b1");
             etllog::log(spdlog::level::trace, "b below the log's level");
             return false;
         }},
        {"c",
         [] {
             etllog::log(spdlog::level::warn, "c1");
             etllog::log(spdlog::level::info, "c2");
             return true;
         }},
        {"d",
         [&dLogged] {
             etllog::log(spdlog::level::info, "d1");
             dLogged.set_value();
             return false;
         }},
    };
}

TEST(DerivedSteps, LinesAndFailuresComeInStepOrderWhateverOrderTheStepsEndIn) {
    for (int threads : {1, 2, 4, 8}) {
        SCOPED_TRACE("threads: " + std::to_string(threads));
        dbtest::LogCapture log;
        std::promise<void> dLogged;
        // With two threads step a would wait for a step no thread can start: it waits only when
        // every step has a thread.
        std::vector<Step> steps = fourSteps(threads >= 4, dLogged);
        EXPECT_EQ(derivedsteps::run(steps, threads), (std::vector<std::string>{"b", "d"}));
        EXPECT_EQ(log.lines(), kInOrder);
    }
}

// A step that runs steps of its own the same way: their lines join its own, in order, even when the
// calling step is itself a later one whose lines are kept.
TEST(DerivedSteps, NestedStepsKeepTheirLinesInTheCallersPlace) {
    for (int threads : {1, 3}) {
        SCOPED_TRACE("threads: " + std::to_string(threads));
        dbtest::LogCapture log;
        std::vector<Step> steps = {
            {"first",
             [] {
                 etllog::log(spdlog::level::info, "first");
                 return true;
             }},
            {"outer",
             [threads] {
                 etllog::log(spdlog::level::info, "outer begins");
                 std::vector<Step> inner;
                 for (int i = 0; i < 4; ++i)
                     inner.push_back({"inner", [i] {
                                          etllog::log(spdlog::level::info, "inner {}", i);
                                          return true;
                                      }});
                 derivedsteps::run(inner, threads);
                 etllog::log(spdlog::level::info, "outer ends");
                 return true;
             }},
            {"last",
             [] {
                 etllog::log(spdlog::level::info, "last");
                 return true;
             }},
        };
        EXPECT_TRUE(derivedsteps::run(steps, threads).empty());
        EXPECT_EQ(log.lines(),
                  (std::vector<std::string>{"info: first", "info: outer begins", "info: inner 0", "info: inner 1",
                                            "info: inner 2", "info: inner 3", "info: outer ends", "info: last"}));
    }
}

// The preceding visit ids rewrite the file that the observation periods read: the step named to
// come after another starts only once that one has ended, while the others overlap.
TEST(DerivedSteps, AStepAfterAnotherSeesItsWork) {
    for (int threads : {1, 2, 5}) {
        SCOPED_TRACE("threads: " + std::to_string(threads));
        std::atomic<bool> written{false};
        std::atomic<bool> seenWritten{false};
        std::vector<Step> steps = {
            {"reads",
             [&] {
                 written = true;
                 return true;
             }},
            {"other", [] { return true; }},
            {"rewrites",
             [&] {
                 seenWritten = written.load();
                 return true;
             },
             0},
        };
        EXPECT_TRUE(derivedsteps::run(steps, threads).empty());
        EXPECT_TRUE(seenWritten);
    }
}

// An exception that escapes a step reaches the caller once the started steps have ended; the lines
// of the steps before it are on the log.
TEST(DerivedSteps, AnEscapingExceptionReachesTheCaller) {
    for (int threads : {1, 3}) {
        SCOPED_TRACE("threads: " + std::to_string(threads));
        dbtest::LogCapture log;
        std::atomic<bool> lastRan{false};
        std::vector<Step> steps = {
            {"first",
             [] {
                 etllog::log(spdlog::level::info, "first");
                 return true;
             }},
            {"throws",
             []() -> bool {
                 etllog::log(spdlog::level::info, "about to throw");
                 throw std::runtime_error("escaped");
             }},
            {"last",
             [&] {
                 lastRan = true;
                 return true;
             }},
        };
        EXPECT_THROW(derivedsteps::run(steps, threads), std::runtime_error);
        std::vector<std::string> lines = log.lines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[0], "info: first");
        EXPECT_EQ(lines[1], "info: about to throw");
        if (threads == 1) EXPECT_FALSE(lastRan);
    }
}

}  // namespace
