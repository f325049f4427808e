// The gate between the database writers' commits and a stop on a signal: the stop waits for the
// batches being committed, and once it has begun no writer starts another, however steadily they
// commit (a reader-preferring shared mutex lets them keep the stop out until its bound runs out,
// and the count it then reads may miss a batch).
#include "util/exit_guard.h"

#include <gtest/gtest.h>

#include "support/waiting.h"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace {

using Morvane::exitguard::CommitGate;
using morvane_test::eventually;
using morvane_test::kHangBound;
using namespace std::chrono_literals;

// A writer that arrives after a stop waits for ever, as it does while the process ends. A gate
// that such writers wait at outlives the test, and their threads are detached.
CommitGate& lastingGate() {
    static std::mutex mutex;
    static std::vector<CommitGate*> gates;  // never freed: threads wait at them until the process ends
    std::lock_guard<std::mutex> lock(mutex);
    gates.push_back(new CommitGate);
    return *gates.back();
}

TEST(CommitGate, AWriterThatArrivesAfterTheStopBeganStaysOutAndTheStopWaitsForTheOneInside) {
    CommitGate& gate = lastingGate();
    std::promise<void> leave;
    std::atomic<bool> firstInside{false};
    std::thread first([&gate, &firstInside, left = leave.get_future()]() mutable {
        std::shared_lock<CommitGate> committing(gate);
        firstInside.store(true);
        left.wait();
    });
    ASSERT_TRUE(eventually([&] { return firstInside.load(); }));

    std::atomic<bool> stopped{false};
    std::thread stop([&gate, &stopped] { stopped.store(gate.try_lock_for(kHangBound)); });
    ASSERT_TRUE(eventually([&] { return gate.closing(); }));

    // Arrives while the stop waits for the batch in flight: it must not get in, then or later.
    auto* secondInside = new std::atomic<bool>(false);
    std::thread([&gate, secondInside] {
        std::shared_lock<CommitGate> committing(gate);
        secondInside->store(true);
    }).detach();
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(secondInside->load());
    EXPECT_EQ(gate.inside(), 1);
    EXPECT_FALSE(stopped.load()) << "the stop went on while a batch was being committed";

    leave.set_value();
    first.join();
    stop.join();
    EXPECT_TRUE(stopped.load());
    EXPECT_EQ(gate.inside(), 0);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(secondInside->load()) << "a batch was committed after the stop read the counts";
}

// Writers whose commits overlap, so that one is always inside, as under steady commits from
// several tables: the stop gets in as soon as those inside have left, not at the end of its bound.
TEST(CommitGate, SteadyCommitsDoNotKeepTheStopOut) {
    constexpr int kWriters = 4;
    CommitGate& gate = lastingGate();
    auto* commits = new std::atomic<long>(0);
    for (int w = 0; w < kWriters; ++w) {
        std::thread([&gate, commits] {
            while (true) {
                std::shared_lock<CommitGate> committing(gate);
                commits->fetch_add(1);
                std::this_thread::sleep_for(200us);
            }
        }).detach();
    }
    ASSERT_TRUE(eventually([&] { return commits->load() > 100; }));
    // Far longer than any batch here: a stop that had to wait for a pause between commits, which
    // never comes, would run to the end of this bound and fail.
    EXPECT_TRUE(gate.try_lock_for(kHangBound));
    long const atStop = commits->load();
    EXPECT_EQ(gate.inside(), 0);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(commits->load(), atStop) << "writers kept committing after the stop";
}

// A writer inside that does not finish within the stop's bound: the stop gives up waiting and
// says so, and the gate stays closed to new writers all the same.
TEST(CommitGate, AStopThatRunsOutOfTimeStillKeepsNewWritersOut) {
    CommitGate& gate = lastingGate();
    std::promise<void> leave;
    std::atomic<bool> firstInside{false};
    std::thread first([&gate, &firstInside, left = leave.get_future()]() mutable {
        std::shared_lock<CommitGate> committing(gate);
        firstInside.store(true);
        left.wait();
    });
    ASSERT_TRUE(eventually([&] { return firstInside.load(); }));
    EXPECT_FALSE(gate.try_lock_for(10ms));
    EXPECT_TRUE(gate.closing());
    leave.set_value();
    first.join();
    EXPECT_EQ(gate.inside(), 0);

    auto* laterInside = new std::atomic<bool>(false);
    std::thread([&gate, laterInside] {
        std::shared_lock<CommitGate> committing(gate);
        laterInside->store(true);
    }).detach();
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(laterInside->load());
}

// Before any stop the gate holds nobody up: writers enter side by side.
TEST(CommitGate, WritersEnterSideBySideWhileNoStopHasBegun) {
    CommitGate gate;
    std::shared_lock<CommitGate> one(gate);
    std::shared_lock<CommitGate> two(gate);
    EXPECT_EQ(gate.inside(), 2);
    EXPECT_FALSE(gate.closing());
    one.unlock();
    two.unlock();
    EXPECT_EQ(gate.inside(), 0);
    EXPECT_TRUE(gate.try_lock_for(0ms));
}

}  // namespace
