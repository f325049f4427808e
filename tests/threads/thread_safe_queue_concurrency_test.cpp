#include "threads/thread_safe_queue.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(ThreadSafeQueueConcurrency, BlockingPushWaitsForRoomAndNeverOvertakes) {
    ThreadSafeQueue<int, 2> queue;
    queue.push(1);
    queue.push(2);
    queue.push(3);  // overflow: the deque is full
    std::thread pusher([&] { EXPECT_TRUE(queue.blocking_push(4)); });
    // Each take refills the deque from the overflow list first, so 4 lands behind 3.
    std::vector<int> got;
    for (int i = 0; i < 4; ++i) got.push_back(queue.pop());
    pusher.join();
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
}

TEST(ThreadSafeQueueConcurrency, CloseWakesABlockedPusherWithoutAdding) {
    ThreadSafeQueue<int, 1> queue;
    queue.push(1);
    std::atomic<int> result{-1};
    std::thread pusher([&] { result = queue.blocking_push(2) ? 1 : 0; });
    queue.close();
    pusher.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(queue.size(), 1u);
}

TEST(ThreadSafeQueueConcurrency, CloseWakesABlockedPopper) {
    ThreadSafeQueue<int, 4> queue;
    std::atomic<bool> closedSeen{false};
    std::thread popper([&] {
        try {
            queue.pop();
        } catch (const QueueClosed&) {
            closedSeen = true;
        }
    });
    queue.close();
    popper.join();
    EXPECT_TRUE(closedSeen.load());
}

TEST(ThreadSafeQueueConcurrency, ManyProducersAndConsumersLoseNothingAndKeepEachProducersOrder) {
    constexpr int kProducers = 6;
    constexpr int kConsumers = 5;
    constexpr int kPerProducer = 4000;
    // A small bound so that both the overflow list and the blocking waits are exercised.
    ThreadSafeQueue<long long, 16> queue;

    std::vector<std::vector<long long>> taken(kConsumers);
    std::vector<std::thread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
        consumers.emplace_back([&, c] {
            while (true) {
                try {
                    // Half the consumers wait, the others poll.
                    if (c % 2 == 0) {
                        taken[c].push_back(queue.pop());
                    } else {
                        try {
                            taken[c].push_back(queue.nw_pop());
                        } catch (const NoElement&) {
                            std::this_thread::yield();
                        }
                    }
                } catch (const QueueClosed&) {
                    return;
                }
            }
        });
    }
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (long long i = 0; i < kPerProducer; ++i) {
                const long long value = p * 1'000'000LL + i;
                // Mix the two kinds of push.
                const bool ok = (i % 3 == 0) ? queue.blocking_push(value) : queue.push(value);
                ASSERT_TRUE(ok);
            }
        });
    }
    for (auto& t : producers) t.join();
    queue.close();
    for (auto& t : consumers) t.join();

    std::size_t total = 0;
    std::vector<long long> all;
    for (const auto& list : taken) {
        // Within one consumer, the elements of one producer come out in push order.
        std::map<int, long long> last;
        for (long long v : list) {
            const int producer = static_cast<int>(v / 1'000'000);
            auto found = last.find(producer);
            if (found != last.end()) {
                EXPECT_LT(found->second, v);
            }
            last[producer] = v;
        }
        total += list.size();
        all.insert(all.end(), list.begin(), list.end());
    }
    EXPECT_EQ(total, static_cast<std::size_t>(kProducers * kPerProducer));
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "an element came out twice";
    EXPECT_EQ(queue.itemCount(), 0u);
}

TEST(ThreadSafeQueueConcurrency, SingleConsumerSeesGlobalPushOrderFromOneProducer) {
    // One producer, one consumer: the whole stream comes out in order across spill and refill.
    ThreadSafeQueue<int, 8> queue;
    constexpr int kCount = 20000;
    std::thread producer([&] {
        for (int i = 0; i < kCount; ++i) (i % 5 == 0) ? queue.blocking_push(i) : queue.push(i);
        queue.close();
    });
    int expected = 0;
    try {
        while (true) {
            ASSERT_EQ(queue.pop(), expected);
            ++expected;
        }
    } catch (const QueueClosed&) {
    }
    producer.join();
    EXPECT_EQ(expected, kCount);
}

TEST(ThreadSafeQueueConcurrency, BlockedBatchPusherGetsEverythingThroughWhateverTheTakes) {
    // A deque of 4 and 1,000 elements: the pusher blocks again and again and is woken only when
    // the deque is down to half; single takes, batch takes and waiting pops must all keep it going.
    enum class Take { Single, Batch, Waiting };
    for (Take take : {Take::Single, Take::Batch, Take::Waiting}) {
        SCOPED_TRACE(static_cast<int>(take));
        ThreadSafeQueue<int, 4> queue;
        std::vector<int> in(1000);
        for (int i = 0; i < 1000; ++i) in[static_cast<std::size_t>(i)] = i;
        std::atomic<std::size_t> pushed{0};
        std::thread pusher([&] { pushed = queue.blockingPushBatch(in.begin(), in.end()); });
        std::vector<int> out;
        while (out.size() < in.size()) {
            try {
                if (take == Take::Single)
                    out.push_back(queue.nw_pop());
                else if (take == Take::Batch)
                    queue.nw_popBatch(std::back_inserter(out), 3);
                else
                    out.push_back(queue.pop());
            } catch (const NoElement&) {
                std::this_thread::yield();
            }
        }
        pusher.join();
        EXPECT_EQ(pushed.load(), in.size());
        EXPECT_EQ(out, in);
    }
}

TEST(ThreadSafeQueueConcurrency, SingleAndBatchPushersBlockedTogetherBothGetThrough) {
    // Both kinds wait on one condition but are woken at different fills: neither may be left asleep.
    constexpr int kEach = 500;
    ThreadSafeQueue<int, 4> queue;
    std::vector<int> batch;
    for (int i = 0; i < kEach; ++i) batch.push_back(i);
    std::thread batchPusher([&] { EXPECT_EQ(queue.blockingPushBatch(batch.begin(), batch.end()), batch.size()); });
    std::thread singlePusher([&] {
        for (int i = 0; i < kEach; ++i) EXPECT_TRUE(queue.blocking_push(kEach + i));
    });
    std::vector<int> out;
    while (out.size() < 2 * static_cast<std::size_t>(kEach)) {
        try {
            queue.nw_popBatch(std::back_inserter(out), 1);
        } catch (const NoElement&) {
            std::this_thread::yield();
        }
    }
    batchPusher.join();
    singlePusher.join();
    // Each pusher's elements in its own order, none lost.
    std::vector<int> fromBatch;
    std::vector<int> fromSingles;
    for (int v : out) (v < kEach ? fromBatch : fromSingles).push_back(v);
    EXPECT_EQ(fromBatch, batch);
    ASSERT_EQ(fromSingles.size(), static_cast<std::size_t>(kEach));
    EXPECT_TRUE(std::is_sorted(fromSingles.begin(), fromSingles.end()));
}

TEST(ThreadSafeQueueConcurrency, CloseWakesABlockedBatchPusherWithWhatItPushed) {
    ThreadSafeQueue<int, 2> queue;
    std::vector<int> in{1, 2, 3, 4};
    std::atomic<std::size_t> pushed{99};
    std::thread pusher([&] { pushed = queue.blockingPushBatch(in.begin(), in.end()); });
    while (queue.size() < 2) std::this_thread::yield();
    queue.close();
    pusher.join();
    EXPECT_EQ(pushed.load(), 2u);
    EXPECT_EQ(queue.size(), 2u);
}

}  // namespace
