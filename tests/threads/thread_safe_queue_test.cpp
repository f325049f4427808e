/*
 * Single-threaded tests of ThreadSafeQueue<T, N>. N bounds a deque, further pushes spill into an
 * overflow list, and takes refill the deque from that list. The tests follow push order through
 * spill and refill, and what empty and closed queues do on pops and pushes. They also cover when
 * the push callback fires, moving move-only elements, and batch pushes and batch takes. drain
 * empties a queue without waiting.
 */
#include "threads/thread_safe_queue.h"

#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Takes with nw_pop until the queue is empty, whether that shows as NoElement while open or
// QueueClosed once closed, and returns the elements in the order taken.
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
    // Both size and itemCount count the element in the overflow list as well as the 100 in the
    // deque.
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
    // The rounds push 19 in all and take 15, and a round never asks for more than is held. Round
    // 3, for example, holds 4 and takes 2, so pop never blocks. drain takes the last 4.
    const int pushesPerRound[] = {5, 1, 4, 0, 7, 2};
    const int popsPerRound[] = {2, 3, 1, 2, 4, 3};
    for (std::size_t round = 0; round < std::size(pushesPerRound); ++round) {
        for (int i = 0; i < pushesPerRound[round]; ++i) {
            expected.push_back(next);
            queue.push(next++);
        }
        // Alternates the waiting pop and nw_pop within a round, so both take paths refill from the
        // overflow list.
        for (int i = 0; i < popsPerRound[round]; ++i) got.push_back(i % 2 == 0 ? queue.pop() : queue.nw_pop());
    }
    for (int v : drain(queue)) got.push_back(v);
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.itemCount(), 0u);
}

TEST(ThreadSafeQueue, EmptyPopsReportOpenOrClosed) {
    ThreadSafeQueue<int, 4> queue;
    // Empty and open gives NoElement. Empty and closed gives QueueClosed from both kinds of pop.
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
    // Both kinds of push return false once the queue is closed. The 3 elements already held still
    // come out in order, including the one from the overflow list.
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
    // The refused push returns false and leaves the string owned by the unique_ptr and unchanged.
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
    // Three pushes, one of them spilling, plus the blocking push made after two takes, give 4
    // calls.
    EXPECT_EQ(calls, 4);
    queue.close();
    queue.push(5);
    queue.blocking_push(6);
    // Pushes that close refuses do not fire the callback.
    EXPECT_EQ(calls, 4);
}

TEST(ThreadSafeQueue, MovesElementsThrough) {
    // With a bound of 1, the 8 goes to the overflow list, so the move-only pointer passes through
    // both parts intact.
    ThreadSafeQueue<std::unique_ptr<int>, 1> queue;
    queue.push(std::make_unique<int>(7));
    queue.push(std::make_unique<int>(8));
    EXPECT_EQ(*queue.pop(), 7);
    EXPECT_EQ(*queue.nw_pop(), 8);
}

TEST(ThreadSafeQueue, BatchesKeepOrderBehindSinglePushesAndTakeAtMostWhatIsAsked) {
    struct Case {
        const char* name;
        int singles;                     // pushed one by one first, onto a queue of 4
        int batch;                       // then pushed as one batch
        std::size_t most;                // asked per take
        std::vector<std::size_t> takes;  // sizes of the takes until empty
    };
    // Worked case: 7 batched onto a deque of 4 spill 3, and takes of at most 3 give 3, 3, 1. An
    // empty batch is still accepted and adds nothing.
    const Case cases[] = {
        {"fits the deque", 0, 3, 2, {2, 1}},
        {"spills past the bound", 0, 7, 3, {3, 3, 1}},
        {"behind single pushes already spilling", 5, 2, 4, {4, 3}},
        {"zero is taken as one", 0, 2, 0, {1, 1}},
        {"more than held", 1, 4, 100, {5}},
        {"an empty batch", 2, 0, 1, {1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ThreadSafeQueue<int, 4> queue;
        int callbacks = 0;
        queue.setPushCallback([&] { ++callbacks; });
        int next = 0;
        for (; next < c.singles; ++next) ASSERT_TRUE(queue.push(next));
        std::vector<int> batch;
        for (int i = 0; i < c.batch; ++i) batch.push_back(next++);
        // pushBatch returns true even for an empty range, as in the last case.
        ASSERT_TRUE(queue.pushBatch(batch.begin(), batch.end()));
        // One callback per accepted push, a whole batch being one push.
        EXPECT_EQ(callbacks, c.singles + (c.batch > 0 ? 1 : 0));
        EXPECT_EQ(queue.itemCount(), static_cast<std::size_t>(next));
        EXPECT_EQ(queue.size(), static_cast<std::size_t>(next));
        // Spilling holds exactly when more than the bound of 4 is held.
        EXPECT_EQ(queue.isSpillingOver(), next > 4);

        std::vector<int> out;
        std::vector<std::size_t> takes;
        while (true) {
            try {
                // nw_popBatch returns how many it took, at most the number asked for, with 0
                // treated as 1. The loop ends on NoElement once the queue is empty.
                takes.push_back(queue.nw_popBatch(std::back_inserter(out), c.most));
            } catch (const NoElement&) {
                break;
            }
            // itemCount drops by exactly what each take moved out.
            EXPECT_EQ(queue.itemCount(), static_cast<std::size_t>(next) - out.size());
        }
        EXPECT_EQ(takes, c.takes);
        std::vector<int> all(static_cast<std::size_t>(next));
        for (int i = 0; i < next; ++i) all[static_cast<std::size_t>(i)] = i;
        EXPECT_EQ(out, all);
        EXPECT_TRUE(queue.empty());
    }
}

TEST(ThreadSafeQueue, BatchesAQueueRefusesStayWithTheCaller) {
    // The elements own what they point to: one the queue did not take must be left untouched.
    ThreadSafeQueue<std::unique_ptr<int>, 2> queue;
    std::vector<std::unique_ptr<int>> held;
    held.push_back(std::make_unique<int>(1));
    held.push_back(std::make_unique<int>(2));
    // Both elements fit within the bound of 2 and are moved into the queue.
    ASSERT_TRUE(queue.pushBatch(held.begin(), held.end()));
    queue.close();

    std::vector<std::unique_ptr<int>> more;
    more.push_back(std::make_unique<int>(3));
    more.push_back(std::make_unique<int>(4));
    EXPECT_FALSE(queue.pushBatch(more.begin(), more.end()));
    // On a closed queue blockingPushBatch pushes nothing and returns 0 without waiting.
    EXPECT_EQ(queue.blockingPushBatch(more.begin(), more.end()), 0u);
    // The refused elements were not moved from, so each still owns its int.
    ASSERT_TRUE(more[0] && more[1]);
    EXPECT_EQ(*more[0], 3);
    EXPECT_EQ(*more[1], 4);

    std::vector<std::unique_ptr<int>> out;
    // A closed queue still hands over the 2 it holds, even when 10 are asked for. Only the next
    // take throws QueueClosed.
    EXPECT_EQ(queue.nw_popBatch(std::back_inserter(out), 10), 2u);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(*out[0], 1);
    EXPECT_EQ(*out[1], 2);
    EXPECT_THROW(queue.nw_popBatch(std::back_inserter(out), 10), QueueClosed);
}

}  // namespace
