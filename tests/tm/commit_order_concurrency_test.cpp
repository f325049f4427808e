// Jobs numbered in the order they are taken reach their last step in that order, whether they wait
// for their turn or park the step for the job in turn to run; jobs that end without the step (a
// rejected row) still pass the turn on. Several threads race through the jobs; a small window
// makes jobs far ahead of the turn wait instead of parking.
#include "tm/commit_order.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// A step that runs a function and counts its own destruction.
class FunctionStep : public CommitOrder::Step {
public:
    FunctionStep(std::function<void()> body, std::atomic<int>* destroyed = nullptr)
        : body_(std::move(body)), destroyed_(destroyed) {}
    ~FunctionStep() override {
        if (destroyed_ != nullptr) ++*destroyed_;
    }
    void run() noexcept override { body_(); }

private:
    std::function<void()> body_;
    std::atomic<int>* destroyed_;
};

std::unique_ptr<CommitOrder::Step> stepOf(std::function<void()> body, std::atomic<int>* destroyed = nullptr) {
    return std::make_unique<FunctionStep>(std::move(body), destroyed);
}

TEST(CommitOrder, StepsAndFinishesOutOfTurnWaitForTheJobsBeforeThem) {
    CommitOrder order;
    std::vector<int> written;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(order.take(), static_cast<std::uint64_t>(i));
    EXPECT_TRUE(order.inTurn(0));
    EXPECT_FALSE(order.inTurn(1));
    // Job 3 parks, job 1 ends without a step, job 2 parks: nothing runs before job 0 is done.
    EXPECT_EQ(order.park(3, stepOf([&] { written.push_back(3); })), nullptr);
    order.finished(1);
    EXPECT_EQ(order.park(2, stepOf([&] { written.push_back(2); })), nullptr);
    EXPECT_TRUE(written.empty());
    EXPECT_FALSE(order.inTurn(2));
    // Job 0 finishing runs the parked steps here, in their order, and the turn moves past them.
    written.push_back(0);
    order.finished(0);
    EXPECT_EQ(written, (std::vector<int>{0, 2, 3}));
    EXPECT_TRUE(order.inTurn(4));
    // A job in turn gets its step back to run itself.
    EXPECT_EQ(order.take(), 4u);
    std::unique_ptr<CommitOrder::Step> back = order.park(4, stepOf([&] { written.push_back(4); }));
    ASSERT_NE(back, nullptr);
    back->run();
    order.finished(4);
    EXPECT_EQ(written, (std::vector<int>{0, 2, 3, 4}));
    EXPECT_TRUE(order.inTurn(5));
}

TEST(CommitOrder, StepsLeftParkedAreFreedWithTheOrder) {
    std::atomic<int> destroyed{0};
    {
        CommitOrder order;
        order.take();
        order.take();
        EXPECT_EQ(order.park(1, stepOf([] {}, &destroyed)), nullptr);
    }
    EXPECT_EQ(destroyed.load(), 1);
}

// Threads take numbered jobs from a shared counter and end each one in one of three ways; the
// steps that write must write in job order, and every job must be passed.
TEST(CommitOrder, ThreadsWriteInJobOrderHoweverTheyEndTheirJobs) {
    enum class End { Park, Wait, Reject };
    struct Case {
        std::string name;
        std::size_t window;
        // How job n ends.
        std::function<End(int)> end;
    };
    const std::vector<Case> cases = {
        {"every job parks", 4096, [](int) { return End::Park; }},
        {"every job waits", 4096, [](int) { return End::Wait; }},
        {"parks, waits and rejections mixed", 4096,
         [](int n) { return n % 3 == 0 ? End::Park : n % 3 == 1 ? End::Wait : End::Reject; }},
        {"most rejected", 4096, [](int n) { return n % 10 == 0 ? End::Park : End::Reject; }},
        // Jobs further ahead than the window wait for their turn instead of parking or finishing.
        {"window of one", 1, [](int n) { return n % 4 == 0 ? End::Reject : End::Park; }},
        {"window of three", 3, [](int n) { return n % 4 == 0 ? End::Reject : End::Park; }},
    };
    constexpr int kJobs = 20000;
    constexpr int kThreads = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CommitOrder order(c.window);
        std::mutex takeMutex;
        int nextJob = 0;
        // Written only in turn: the order itself keeps the writers apart.
        std::vector<int> written;
        written.reserve(kJobs);
        std::atomic<int> writers{0};
        std::atomic<int> overlaps{0};
        auto write = [&](int job) {
            if (writers.fetch_add(1, std::memory_order_relaxed) != 0) overlaps.fetch_add(1, std::memory_order_relaxed);
            written.push_back(job);
            writers.fetch_sub(1, std::memory_order_relaxed);
        };
        auto worker = [&] {
            while (true) {
                int job;
                std::uint64_t number;
                {
                    std::lock_guard<std::mutex> lock(takeMutex);
                    if (nextJob == kJobs) return;
                    job = nextJob++;
                    number = order.take();
                }
                switch (c.end(job)) {
                    case End::Reject:
                        order.finished(number);
                        break;
                    case End::Wait:
                        order.waitTurn(number);
                        write(job);
                        order.finished(number);
                        break;
                    case End::Park: {
                        std::unique_ptr<CommitOrder::Step> back =
                            order.park(number, stepOf([&write, job] { write(job); }));
                        if (back == nullptr) break;
                        order.waitTurn(number);
                        back->run();
                        order.finished(number);
                        break;
                    }
                }
            }
        };
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker);
        for (auto& thread : threads) thread.join();
        std::vector<int> expected;
        for (int n = 0; n < kJobs; ++n)
            if (c.end(n) != End::Reject) expected.push_back(n);
        EXPECT_EQ(overlaps.load(), 0);
        ASSERT_EQ(written.size(), expected.size());
        EXPECT_EQ(written, expected);
        EXPECT_TRUE(order.inTurn(kJobs));
    }
}

}  // namespace
