#include "util/capped_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

// The caps decide which warnings reach a log and how many are told as "not logged": exactly the
// first `limit` events are logged, and logged plus not logged is every event.
TEST(CappedLog, LogsTheFirstLimitEventsAndCountsTheRest) {
    struct Case {
        std::uint64_t limit, events, logged, notLogged;
    };
    const Case cases[] = {
        {10, 0, 0, 0}, {10, 1, 1, 0}, {10, 9, 9, 0}, {10, 10, 10, 0}, {10, 11, 10, 1}, {10, 25, 10, 15},
        {0, 3, 0, 3},  {1, 1, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("limit " + std::to_string(c.limit) + ", events " + std::to_string(c.events));
        Morvane::CappedLog log(c.limit);
        std::uint64_t logged = 0;
        for (std::uint64_t i = 0; i < c.events; ++i) logged += log.logThis() ? 1 : 0;
        EXPECT_EQ(logged, c.logged);
        EXPECT_EQ(log.total(), c.events);
        EXPECT_EQ(log.notLogged(), c.notLogged);
    }
    // add() hands out places in order; the last logged place is limit() - 1.
    Morvane::CappedLog places(2);
    EXPECT_EQ(places.add(), 0u);
    EXPECT_EQ(places.add(), 1u);
    EXPECT_EQ(places.add(), 2u);
    EXPECT_EQ(places.limit(), 2u);
}

// Each event's turn: the first limit - 1 logged, the limit-th logged as the last (its log says the
// rest are only counted), the rest counted; a limit of 0 logs none.
TEST(CappedLog, TurnsMarkTheLastLoggedEvent) {
    using Turn = Morvane::CappedLog::Turn;
    struct Case {
        std::uint64_t limit;
        std::vector<Turn> turns;
    };
    const Case cases[] = {
        {0, {Turn::Counted, Turn::Counted}},
        {1, {Turn::LastLogged, Turn::Counted}},
        {3, {Turn::Logged, Turn::Logged, Turn::LastLogged, Turn::Counted, Turn::Counted}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("limit " + std::to_string(c.limit));
        Morvane::CappedLog log(c.limit);
        for (std::size_t i = 0; i < c.turns.size(); ++i) EXPECT_EQ(log.next(), c.turns[i]) << "event " << i;
        EXPECT_EQ(log.notLogged(), c.turns.size() - std::min<std::size_t>(c.limit, c.turns.size()));
    }
}

TEST(CappedLog, EventsFromManyThreadsAreEachCountedOnce) {
    constexpr int kThreads = 8;
    constexpr std::uint64_t kEach = 20000, kLimit = 1000;
    Morvane::CappedLog log(kLimit);
    std::atomic<std::uint64_t> logged{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (std::uint64_t i = 0; i < kEach; ++i)
                if (log.logThis()) logged.fetch_add(1);
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(logged.load(), kLimit);
    EXPECT_EQ(log.total(), kThreads * kEach);
    EXPECT_EQ(log.notLogged(), kThreads * kEach - kLimit);
}

}  // namespace
