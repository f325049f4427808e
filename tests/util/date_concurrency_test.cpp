#include "util/date.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Both parsers run on every worker thread at once; the warn-once set is the only shared state.
TEST(DateConcurrency, ParsersFromManyThreads) {
    constexpr int threads = 8;
    constexpr int rounds = 2000;
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t, &wrong] {
            for (int i = 0; i < rounds; ++i) {
                int day = 1 + (i + t) % 28;
                std::string text = "2020-03-" + std::to_string(day) + " 10:3" + std::to_string(i % 10);
                Morvane::Date a = determineDate(text);
                Morvane::Date b = Morvane::Date::dateFromFormat("%Y-%m-%d %H:%M", text.c_str());
                if (a.getInt() != b.getInt() || a.day != day) ++wrong;
                // Failing formats, new ones and repeated ones, race for the warn-once set.
                std::string bad = "%Y concurrent " + std::to_string(i % 50);
                if (Morvane::Date::dateFromFormat(bad.c_str(), "2020").getInt() != 0) ++wrong;
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
