// The append log filled by several threads at once, read while it fills: every entry is there
// exactly once, each thread's entries keep that thread's order, and a reader that takes the
// claimed positions gets every entry whose append ended before it looked.
#include "tm/append_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

// Entry of thread t's i-th append: never zero, and it names both.
std::uintptr_t entryOf(std::size_t thread, std::size_t i) { return ((i + 1) << 8) | thread; }

TEST(AppendLogConcurrency, EveryEntryOnceInEachThreadsOrderWhileAReaderFollows) {
    for (std::size_t threads : {2u, 4u, 8u}) {
        SCOPED_TRACE(threads);
        std::size_t const perThread = 3 * AppendLog::firstSegment + 17;
        AppendLog log;
        // done[t]: appends of thread t that have returned.
        std::vector<std::atomic<std::size_t>> done(threads);
        std::atomic<bool> finished{false};
        std::atomic<std::size_t> readerMisses{0};

        // The reader takes what is claimed, again and again, and checks that it never gets less
        // than the appends that had ended before it read the tail.
        std::thread reader([&] {
            std::size_t taken = 0;
            std::vector<std::size_t> seen(threads, 0);
            bool last = false;
            while (!last) {
                last = finished.load();
                std::vector<std::size_t> before(threads);
                for (std::size_t t = 0; t < threads; ++t) before[t] = done[t].load();
                std::size_t const end = log.claimed();
                for (; taken < end; ++taken) {
                    std::uintptr_t const entry = log.waitFor(taken);
                    ++seen[entry & 0xff];
                }
                for (std::size_t t = 0; t < threads; ++t)
                    if (seen[t] < before[t]) ++readerMisses;
            }
        });

        std::vector<std::thread> appenders;
        for (std::size_t t = 0; t < threads; ++t) {
            appenders.emplace_back([&, t] {
                for (std::size_t i = 0; i < perThread; ++i) {
                    log.append(entryOf(t, i));
                    done[t].store(i + 1);
                }
            });
        }
        for (auto& appender : appenders) appender.join();
        finished.store(true);
        reader.join();
        EXPECT_EQ(readerMisses.load(), 0u);

        ASSERT_EQ(log.claimed(), threads * perThread);
        // Each thread's entries appear once each, in the order the thread appended them.
        std::vector<std::size_t> next(threads, 0);
        std::size_t outOfOrder = 0;
        for (std::size_t position = 0; position < log.claimed(); ++position) {
            std::uintptr_t const entry = log.waitFor(position);
            std::size_t const t = entry & 0xff;
            ASSERT_LT(t, threads);
            if (entry != entryOf(t, next[t])) ++outOfOrder;
            ++next[t];
        }
        EXPECT_EQ(outOfOrder, 0u);
        for (std::size_t t = 0; t < threads; ++t) EXPECT_EQ(next[t], perThread);
    }
}

}  // namespace
