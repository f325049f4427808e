#include "threads/thread_safe_queue.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

template <typename Q>
std::vector<int> drain(Q& queue) {
    std::vector<int> out;
    while (true) {
        try {
            out.push_back(queue.nw_pop());
        } catch (const NoElement&) {
            return out;
        } catch (const QueueClosed&) {
            return out;
        }
    }
}

TEST(ThreadSafeQueue, SpillsPastTheBoundAndRefillsOnPop) {
    ThreadSafeQueue<int, 100> queue;
    for (int i = 0; i < 101; ++i) ASSERT_TRUE(queue.push(i));
    EXPECT_EQ(queue.size(), 101u);
    EXPECT_EQ(queue.itemCount(), 101u);
    EXPECT_FALSE(queue.empty());
    EXPECT_TRUE(queue.isSpillingOver());

    EXPECT_EQ(queue.pop(), 0);
    EXPECT_EQ(queue.size(), 100u);
    EXPECT_EQ(queue.itemCount(), 100u);
    EXPECT_FALSE(queue.isSpillingOver());  // the overflow element moved into the deque
}

TEST(ThreadSafeQueue, KeepsPushOrderAcrossTheSpill) {
    // Pushes and takes interleaved so that elements pass through the overflow list while the
    // deque has just been refilled.
    ThreadSafeQueue<int, 3> queue;
    std::vector<int> expected;
    std::vector<int> got;
    int next = 0;
    const int pushesPerRound[] = {5, 1, 4, 0, 7, 2};
    const int popsPerRound[] = {2, 3, 1, 2, 4, 3};
    for (std::size_t round = 0; round < std::size(pushesPerRound); ++round) {
        for (int i = 0; i < pushesPerRound[round]; ++i) {
            expected.push_back(next);
            queue.push(next++);
        }
        for (int i = 0; i < popsPerRound[round]; ++i) got.push_back(i % 2 == 0 ? queue.pop() : queue.nw_pop());
    }
    for (int v : drain(queue)) got.push_back(v);
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.itemCount(), 0u);
}

TEST(ThreadSafeQueue, EmptyPopsReportOpenOrClosed) {
    ThreadSafeQueue<int, 4> queue;
    EXPECT_THROW(queue.nw_pop(), NoElement);
    queue.close();
    EXPECT_TRUE(queue.isClosed());
    EXPECT_THROW(queue.nw_pop(), QueueClosed);
    EXPECT_THROW(queue.pop(), QueueClosed);
}

TEST(ThreadSafeQueue, ClosedQueueYieldsWhatItHoldsAndRefusesPushes) {
    ThreadSafeQueue<int, 2> queue;
    for (int i = 1; i <= 3; ++i) queue.push(i);  // one of them in the overflow list
    queue.close();
    EXPECT_FALSE(queue.push(4));
    EXPECT_FALSE(queue.blocking_push(5));
    EXPECT_EQ(queue.size(), 3u);
    EXPECT_EQ(queue.pop(), 1);
    EXPECT_EQ(queue.pop(), 2);
    EXPECT_EQ(queue.pop(), 3);
    EXPECT_THROW(queue.pop(), QueueClosed);
}

TEST(ThreadSafeQueue, RefusedPointerStaysWithTheCaller) {
    // The queue never deletes what pointer elements point to, so a refused push must tell.
    ThreadSafeQueue<std::string*, 2> queue;
    queue.close();
    auto owned = std::make_unique<std::string>("row");
    EXPECT_FALSE(queue.push(owned.get()));
    EXPECT_EQ(*owned, "row");
}

TEST(ThreadSafeQueue, PushCallbackRunsAfterEveryAcceptedPushOnly) {
    ThreadSafeQueue<int, 2> queue;
    int calls = 0;
    queue.setPushCallback([&] {
        // Outside the mutex: the queue can be used from the callback.
        EXPECT_FALSE(queue.empty());
        ++calls;
    });
    queue.push(1);
    queue.push(2);
    queue.push(3);  // into the overflow list
    queue.nw_pop();
    queue.nw_pop();
    queue.blocking_push(4);  // room again
    EXPECT_EQ(calls, 4);
    queue.close();
    queue.push(5);
    queue.blocking_push(6);
    EXPECT_EQ(calls, 4);
}

TEST(ThreadSafeQueue, MovesElementsThrough) {
    ThreadSafeQueue<std::unique_ptr<int>, 1> queue;
    queue.push(std::make_unique<int>(7));
    queue.push(std::make_unique<int>(8));
    EXPECT_EQ(*queue.pop(), 7);
    EXPECT_EQ(*queue.nw_pop(), 8);
}

}  // namespace
