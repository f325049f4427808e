#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fake_tasks.h"
#include "log_capture_support.h"
#include "support/waiting.h"
#include "threads/thread_manager.h"
#include "threads/thread_safe_queue.h"

using morvane_test::eventually;
using morvane_test::kHangBound;
using threads_test::FakeConsumer;
using threads_test::FakePlain;
using threads_test::FakeProducer;
using threads_test::LogCapture;

// Each test declares its manager after the tasks it runs and what those tasks wait on, and after
// the manager what lets waiting workers go: however a test ends (a failed ASSERT returns at once),
// the workers are let go, then stopped, before any task they might still hold or the monitor
// might still read is destroyed. A failure then reports that failure and nothing else.

namespace {

// A one-shot event.
class Signal {
public:
    void set() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            raised = true;
        }
        cv.notify_all();
    }
    bool wait() {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, kHangBound, [&] { return raised; });
    }
    bool isSet() {
        std::lock_guard<std::mutex> lock(mutex);
        return raised;
    }

private:
    std::mutex mutex;
    std::condition_variable cv;
    bool raised = false;
};

// Records the names of the tasks in the order their execute() ran.
class Trace {
public:
    void add(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        names.push_back(name);
    }
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> lock(mutex);
        return names;
    }

private:
    std::mutex mutex;
    std::vector<std::string> names;
};

// A plain task whose one execute() blocks until released: it keeps a worker busy.
struct Blocker {
    FakePlain task{"blocker", 1};
    Signal entered;
    Signal release;
    Blocker() {
        task.maxThreads = 1;  // a second worker must not slip in before the work count drops
        task.completeWhenDone = false;  // complete only once released
        task.onExecute = [this] {
            entered.set();
            release.wait();
            task.complete = true;
        };
    }
};

// Runs `f` at the end of the scope, however the scope is left.
template <class F>
class AtScopeEnd {
public:
    explicit AtScopeEnd(F f) : f(std::move(f)) {}
    ~AtScopeEnd() { f(); }
    AtScopeEnd(AtScopeEnd const&) = delete;
    AtScopeEnd& operator=(AtScopeEnd const&) = delete;

private:
    F f;
};

std::vector<std::size_t> runLengths(const std::vector<std::string>& names) {
    std::vector<std::size_t> runs;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i == 0 || names[i] != names[i - 1])
            runs.push_back(1);
        else
            ++runs.back();
    }
    return runs;
}

TEST(SchedulerConcurrency, TurnLengthIsTenWithOneWorkerAndHundredOtherwise) {
    struct Case {
        int workers;
        std::size_t turn;
    };
    for (const Case c : {Case{1, 10}, Case{2, 100}}) {
        SCOPED_TRACE("workers " + std::to_string(c.workers));
        // With two workers one is kept busy, so that a single worker alternates between the two
        // tasks below and every turn shows as one run.
        Blocker hold;
        // The free worker waits at a gate until both tasks are registered.
        Blocker gate;
        Trace trace;
        std::atomic<const void*> lastRan{nullptr};
        FakeConsumer a("A", static_cast<long>(3 * c.turn));
        FakeConsumer b("B", static_cast<long>(3 * c.turn));
        ThreadManager manager(c.workers);
        AtScopeEnd letGo([&] {
            hold.release.set();
            gate.release.set();
        });
        if (c.workers == 2) {
            manager.addTask(&hold.task);
            ASSERT_TRUE(hold.entered.wait());
        }
        manager.addTask(&gate.task);
        ASSERT_TRUE(gate.entered.wait());
        for (FakeConsumer* t : {&a, &b}) {
            t->maxThreads = 1;
            // The task that did not run last comes first, so each turn ends in a switch.
            t->priorityFn = [t, &lastRan] { return lastRan.load() == t ? TaskPriority::Idle : TaskPriority::Critical; };
            t->onExecute = [t, &trace, &lastRan] {
                trace.add(t->name);
                lastRan = t;
            };
        }
        manager.addTask(&a);
        manager.addTask(&b);
        gate.release.set();
        manager.waitForTaskCompletion(&a);
        manager.waitForTaskCompletion(&b);
        hold.release.set();
        manager.shutdown();

        const auto names = trace.get();
        ASSERT_EQ(names.size(), 6 * c.turn);
        for (std::size_t run : runLengths(names)) EXPECT_EQ(run, c.turn);
    }
}

TEST(SchedulerConcurrency, PicksReadyConsumersByPriorityThenProducersThenTheRest) {
    Blocker gate;
    Trace trace;
    FakeConsumer c3("C3", 1), c4("C4", 1), c4big("C4big", 1), below("below-threshold", 1), idle("no-work", 0);
    FakeProducer producer("producer", 1);
    FakePlain plain("plain", 1);
    ThreadManager manager(1);
    AtScopeEnd letGo([&] { gate.release.set(); });
    manager.addTask(&gate.task);
    ASSERT_TRUE(gate.entered.wait());

    c3.priority = 3;
    c3.input = 5;
    c4.priority = 4;
    c4.input = 2;
    c4big.priority = 4;
    c4big.input = 9;
    below.priority = 5;  // high, but its input is below its threshold
    below.input = 5;
    below.threshold = 10;
    idle.completeWhenDone = false;  // never has work, never completes
    for (auto* t : {&c3, &c4, &c4big, &below, &idle}) t->onExecute = [t, &trace] { trace.add(t->name); };
    producer.onExecute = [&] { trace.add(producer.name); };
    plain.onExecute = [&] { trace.add(plain.name); };

    // Registered in an order unlike the expected one.
    for (Task* t : std::vector<Task*>{&plain, &below, &c3, &producer, &c4, &idle, &c4big}) manager.addTask(t);
    gate.release.set();
    for (Task* t : std::vector<Task*>{&plain, &below, &c3, &producer, &c4, &c4big}) manager.waitForTaskCompletion(t);

    const auto names = trace.get();
    ASSERT_EQ(names.size(), 6u);
    EXPECT_EQ(names[0], "C4big");
    EXPECT_EQ(names[1], "C4");
    EXPECT_EQ(names[2], "C3");
    EXPECT_EQ(names[3], "producer");
    // The rest come in no particular order.
    EXPECT_EQ(std::set<std::string>(names.begin() + 4, names.end()),
              (std::set<std::string>{"plain", "below-threshold"}));
    EXPECT_EQ(idle.executes.load(), 0);
    manager.removeTask(&idle);
}

TEST(SchedulerConcurrency, ThreadLimitHoldsAndIsReached) {
    constexpr int kWorkers = 4;
    for (const int limit : {1, 2, -1}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        const int target = limit < 0 ? kWorkers : limit;
        FakePlain task("limited", 20000);
        task.maxThreads = limit;
        std::mutex mutex;
        std::condition_variable cv;
        bool met = false;
        std::atomic<bool> timedOut{false};
        ThreadManager manager(kWorkers);
        task.onExecute = [&] {
            std::unique_lock<std::mutex> lock(mutex);
            if (!met) {
                // The first executes meet: as many workers as the limit lets in must get there.
                if (task.inside.load() >= target) {
                    met = true;
                    cv.notify_all();
                } else if (!cv.wait_for(lock, kHangBound, [&] { return met; })) {
                    timedOut = true;
                    met = true;
                }
                return;
            }
            lock.unlock();
            std::this_thread::yield();
        };
        manager.addTask(&task);
        manager.waitForTaskCompletion(&task);
        EXPECT_FALSE(timedOut.load());
        EXPECT_EQ(task.maxInside.load(), target);
        // Workers that saw the last unit of work at the same moment may each run once more.
        EXPECT_GE(task.executes.load(), 20000);
        EXPECT_LE(task.executes.load(), 20000 + target - 1);
    }
}

TEST(SchedulerConcurrency, RemoveTaskWaitsForWorkersAndCleansUpOnce) {
    FakePlain task("endless", 1'000'000'000);
    Signal running;
    Signal back;
    ThreadManager manager(3);
    task.onExecute = [&] { running.set(); };
    manager.addTask(&task);
    ASSERT_TRUE(running.wait());

    manager.removeTask(&task);
    EXPECT_EQ(task.inside.load(), 0);
    EXPECT_EQ(task.cleanups.load(), 1);
    EXPECT_TRUE(task.isDraining());
    const long executed = task.executes.load();

    manager.removeTask(&task);  // no longer registered: nothing happens
    EXPECT_EQ(task.cleanups.load(), 1);
    manager.shutdown();
    EXPECT_EQ(task.executes.load(), executed) << "a removed task ran again";

    // Added again, it is picked again.
    task.onExecute = [&] { back.set(); };  // no worker runs now
    manager.addTask(&task);
    EXPECT_TRUE(back.wait());
    manager.removeTask(&task);
    EXPECT_EQ(task.cleanups.load(), 2);
}

TEST(SchedulerConcurrency, RemovingATaskThatWasNeverAddedDoesNotCleanItUp) {
    FakePlain task("stranger", 5);
    ThreadManager manager(1);
    manager.removeTask(&task);
    manager.removeTask(nullptr);
    manager.drainTask(nullptr);
    manager.addTask(nullptr);
    EXPECT_EQ(task.cleanups.load(), 0);
    EXPECT_FALSE(task.isDraining());
}

TEST(SchedulerConcurrency, DrainWaitsForTheRunningExecuteAndKeepsTheTask) {
    FakePlain task("drained", 1'000'000'000);
    Signal entered;
    Signal release;
    Signal again;
    std::atomic<bool> firstDone{false};
    std::atomic<bool> blockOnce{true};
    std::atomic<bool> drained{false};
    ThreadManager manager(2);
    AtScopeEnd letGo([&] { release.set(); });
    task.onExecute = [&] {
        if (blockOnce.exchange(false)) {
            entered.set();
            release.wait();
            firstDone = true;
        } else if (drained.load()) {
            again.set();
        }
    };
    manager.addTask(&task);
    ASSERT_TRUE(entered.wait());

    std::thread drainer([&] {
        manager.drainTask(&task);
        drained = true;
    });
    // Once the drain has marked the task, let the blocked execute() finish.
    while (!task.isDraining() && !drained.load()) std::this_thread::yield();
    release.set();
    drainer.join();
    EXPECT_TRUE(firstDone.load()) << "drainTask returned while a worker was inside the task";
    EXPECT_FALSE(task.isDraining());

    // Still registered, so it is picked again.
    manager.notifyWorkAvailable();
    EXPECT_TRUE(again.wait());
    manager.removeTask(&task);
}

TEST(SchedulerConcurrency, DrainOfAnIdleTaskReturnsAtOnce) {
    FakePlain task("idle", 0);
    task.completeWhenDone = false;
    ThreadManager manager(1);
    manager.addTask(&task);
    manager.drainTask(&task);
    EXPECT_FALSE(task.isDraining());
    manager.removeTask(&task);
    EXPECT_EQ(task.cleanups.load(), 1);
}

TEST(SchedulerConcurrency, ThrowingTaskIsLoggedOnceMarkedFailedAndNotRunAgain) {
    struct Case {
        const char* label;
        std::function<void()> fail;
        const char* message;
    };
    const Case cases[] = {
        {"standard exception", [] { throw std::runtime_error("disk on fire"); }, "disk on fire"},
        {"thrown text", [] { throw std::string("bad logic"); }, "bad logic"},
        {"anything else", [] { throw 42; }, "unknown exception"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        LogCapture log;
        {
            FakePlain failing("failing", 1'000'000);
            failing.onExecute = c.fail;
            FakePlain after("after", 5);
            ThreadManager manager(1);
            manager.addTask(&failing);
            manager.addTask(&after);
            // With one worker and the failing task registered first, a scheduler that kept picking it
            // would run it again before "after" could finish.
            manager.waitForTaskCompletion(&after);
            manager.waitForTaskCompletion(&failing);  // a failed task counts as finished
            EXPECT_TRUE(failing.hasFailed());
            EXPECT_EQ(failing.getFailureMessage(), c.message);
            EXPECT_EQ(failing.executes.load(), 1);
            EXPECT_EQ(failing.cleanups.load(), 1);
            EXPECT_EQ(after.executes.load(), 5);
        }
        EXPECT_EQ(log.count(std::string("error: Task 'failing' failed and will not run again: ") + c.message), 1u);
    }
}

TEST(SchedulerConcurrency, ThrowingTaskOnManyWorkersIsLoggedOnceAndCounted) {
    LogCapture log;
    {
        FakePlain failing("failing", 1'000'000);
        failing.onExecute = [] { throw std::runtime_error("boom"); };
        ThreadManager manager(4);
        manager.addTask(&failing);
        manager.waitForTaskCompletion(&failing);
        manager.shutdown();
        EXPECT_TRUE(failing.hasFailed());
        EXPECT_GE(failing.executes.load(), 1);
        EXPECT_LE(failing.executes.load(), 4);
        EXPECT_EQ(failing.getFailureCount(), static_cast<uint64_t>(failing.executes.load()));
    }
    EXPECT_EQ(log.count("failed and will not run again"), 1u);
}

TEST(SchedulerConcurrency, WaitForCompletionReturnsWhenAllCompleteOrWorkersStop) {
    FakePlain done("done", 0);
    FakePlain stuck("stuck", 0);
    ThreadManager manager(2);
    manager.addTask(&done);
    manager.waitForCompletion();  // complete at once
    EXPECT_EQ(done.cleanups.load(), 0) << "nothing is removed when every task is complete";
    EXPECT_FALSE(manager.hasActiveTasks());

    stuck.completeWhenDone = false;  // never has work, never completes
    manager.addTask(&stuck);
    EXPECT_TRUE(manager.hasActiveTasks());
    std::thread waiter([&] { manager.waitForCompletion(); });
    manager.shutdown();
    waiter.join();
    // Nobody is left to finish the task: waiting for it must not hang either, and what it hands
    // back is no longer registered, since its owner may destroy it now.
    manager.waitForTaskCompletion(&stuck);
    EXPECT_EQ(stuck.cleanups.load(), 1);
    EXPECT_FALSE(manager.hasActiveTasks());
    manager.removeTask(&stuck);  // no longer registered: nothing happens
    EXPECT_EQ(stuck.cleanups.load(), 1);
    manager.removeTask(&done);
}

TEST(SchedulerConcurrency, ShutdownTwiceOnlyLogsTheSecondTime) {
    LogCapture log;
    {
        ThreadManager manager(3);
        manager.start();
        EXPECT_TRUE(manager.isRunning());
        manager.shutdown();
        EXPECT_FALSE(manager.isRunning());
        manager.shutdown();
    }
    EXPECT_EQ(log.count("debug: ThreadManager::shutdown() - joining worker thread"), 3u);
    EXPECT_EQ(log.count("debug: ThreadManager::shutdown() - all 3 worker threads joined"), 1u);
    EXPECT_EQ(log.count("debug: ThreadManager::shutdown() - complete"), 1u);
    // The second call and the destructor's.
    EXPECT_EQ(log.count("debug: ThreadManager::shutdown() - already shut down"), 2u);
}

TEST(SchedulerConcurrency, AddTaskStartsTheWorkersAgainAfterShutdown) {
    FakePlain first("first", 3);
    FakePlain second("second", 3);
    ThreadManager manager(2);
    EXPECT_FALSE(manager.isRunning());
    manager.addTask(&first);
    EXPECT_TRUE(manager.isRunning());
    manager.waitForTaskCompletion(&first);
    manager.shutdown();

    manager.addTask(&second);
    manager.waitForTaskCompletion(&second);
    EXPECT_EQ(second.executes.load(), 3);
}

TEST(SchedulerConcurrency, WorkerCountBelowOneIsTakenAsOneWithAWarning) {
    LogCapture log;
    {
        FakePlain task("runs", 4);
        ThreadManager manager(0);
        EXPECT_EQ(manager.getWorkers(), 1);
        manager.setWorkers(-3);
        EXPECT_EQ(manager.getWorkers(), 1);
        manager.setWorkers(6);
        EXPECT_EQ(manager.getWorkers(), 6);
        manager.setWorkers(0);
        manager.addTask(&task);
        manager.waitForTaskCompletion(&task);
        EXPECT_EQ(task.executes.load(), 4);
    }
    EXPECT_EQ(log.count("warning: Worker thread count 0 is below 1; using 1 worker thread"), 2u);
    EXPECT_EQ(log.count("warning: Worker thread count -3 is below 1; using 1 worker thread"), 1u);
}

TEST(SchedulerConcurrency, PersonIdsAreCollectedFromManyThreads) {
    ThreadManager manager(1);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 1000; ++i) manager.cachePersonId(t * 1000 + i);
        });
    for (auto& w : writers) w.join();
    auto ids = manager.getCachedPersonIds();
    std::sort(ids.begin(), ids.end());
    ASSERT_EQ(ids.size(), 4000u);
    for (int i = 0; i < 4000; ++i) EXPECT_EQ(ids[i], i);
}

// A producer task filling a bounded queue and consumer tasks draining it, run by the workers.
class NumberProducer : public Producer {
public:
    NumberProducer(ThreadSafeQueue<long, 64>& q, long n) : queue(q), total(n) {}
    void execute() override {
        std::lock_guard<std::mutex> lock(mutex);  // one producer step at a time keeps the order
        for (int i = 0; i < 50 && next < total; ++i) queue.push(next++);
        if (next == total) finished = true;
    }
    bool hasWork() const override { return !finished.load() && !shouldYieldForQueuePressure(); }
    TaskPriority getPriority() const override { return TaskPriority::Normal; }
    const char* getName() const override { return "numbers"; }
    bool isComplete() const override { return finished.load(); }
    void cleanup() override {}
    std::size_t getOutputQueueSize() const override { return queue.size(); }
    std::size_t getHighWaterMark() const override { return 200; }
    std::size_t getLowWaterMark() const override { return 20; }
    int32_t getCurrentMode() const override { return 0; }
    std::atomic<bool> finished{false};

private:
    ThreadSafeQueue<long, 64>& queue;
    std::mutex mutex;
    long next = 0;
    const long total;
};

class SumConsumer : public Consumer {
public:
    SumConsumer(ThreadSafeQueue<long, 64>& q, const NumberProducer& p) : queue(q), producer(p) {}
    void execute() override {
        try {
            const long v = queue.nw_pop();
            sum.fetch_add(v);
            count.fetch_add(1);
        } catch (const NoElement&) {
        }
    }
    bool hasWork() const override { return !queue.empty(); }
    TaskPriority getPriority() const override { return TaskPriority::High; }
    const char* getName() const override { return "sum"; }
    bool isComplete() const override { return producer.finished.load() && queue.empty(); }
    void cleanup() override {}
    std::size_t getInputQueueSize() const override { return queue.size(); }
    std::size_t getRequestThreshold() const override { return 10; }
    std::atomic<long> sum{0};
    std::atomic<long> count{0};

private:
    ThreadSafeQueue<long, 64>& queue;
    const NumberProducer& producer;
};

// One producer task and two consumer tasks move `items` numbers through a bounded queue.
void moveEveryItemExactlyOnce(int workers, ThreadManagerOptions options, long items) {
    ThreadSafeQueue<long, 64> queue;
    NumberProducer producer(queue, items);
    SumConsumer first(queue, producer);
    SumConsumer second(queue, producer);
    ThreadManager manager(workers, std::move(options));
    queue.setPushCallback([&] { manager.notifyWorkAvailable(); });
    manager.addTask(&first);
    manager.addTask(&second);
    manager.addTask(&producer);
    manager.waitForCompletion();
    EXPECT_FALSE(manager.hasActiveTasks());
    // A consumer counts as complete once the queue is empty, possibly while a worker still adds up
    // its last item: joining the workers settles the sums.
    manager.shutdown();
    EXPECT_EQ(first.count.load() + second.count.load(), items);
    EXPECT_EQ(first.sum.load() + second.sum.load(), items * (items - 1) / 2);
}

TEST(SchedulerConcurrency, ProducerAndConsumersMoveEveryItemExactlyOnce) {
    moveEveryItemExactlyOnce(4, ThreadManagerOptions{}, 30000);
}

// Idle workers that look for work by themselves only after hours: work reaches them through
// wake-ups alone, and a lost one leaves the work waiting until the test's hang bound runs out.
ThreadManagerOptions withoutPoll() {
    ThreadManagerOptions options;
    options.workerPoll = std::chrono::hours(10);
    return options;
}

// A consumer of numbers handed over by the test thread; it ends when the test closes it.
class HandOverConsumer : public Consumer {
public:
    explicit HandOverConsumer(ThreadSafeQueue<long, 64>& q) : queue(q) {}
    void execute() override {
        try {
            const long v = queue.nw_pop();
            sum.fetch_add(v);
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++taken;
            }
            takenChanged.notify_all();
        } catch (const NoElement&) {
        }
    }
    bool hasWork() const override { return !queue.empty(); }
    TaskPriority getPriority() const override { return TaskPriority::Normal; }
    const char* getName() const override { return "hand-over"; }
    bool isComplete() const override { return closed.load() && queue.empty(); }
    void cleanup() override {}
    std::size_t getInputQueueSize() const override { return queue.size(); }
    // As a table's consumer: its workers in a turn are left up to 16 items each.
    std::size_t itemsEachWorkerInTurnTakes() const override { return 16; }
    // False when fewer than `count` were taken before the hang bound.
    bool waitTaken(long count) {
        std::unique_lock<std::mutex> lock(mutex);
        return takenChanged.wait_for(lock, kHangBound, [&] { return taken >= count; });
    }
    std::atomic<bool> closed{false};
    std::atomic<long> sum{0};

private:
    ThreadSafeQueue<long, 64>& queue;
    std::mutex mutex;
    std::condition_variable takenChanged;
    long taken = 0;
};

TEST(SchedulerConcurrency, EveryHandOverReachesAWorkerWithoutThePoll) {
    struct Case {
        int workers;
        long perHandOver;
        // Wait until the workers have taken everything before the next hand-over: every worker
        // is then on its way to sleep or asleep when the next work comes, the moment a wake-up
        // can be lost.
        bool waitForIdle;
        long handOvers;
        // The notification names the consumer: its workers in a turn may then be left to take
        // the work, and one of them may be just leaving its turn.
        bool namesTheConsumer;
    };
    const Case cases[] = {
        {1, 1, true, 3000, false},   {2, 1, true, 3000, false},  {4, 1, true, 3000, false},
        {8, 1, true, 3000, false},   {4, 3, true, 2000, false},  {8, 5, true, 2000, false},
        {4, 1, false, 20000, false}, {8, 3, false, 20000, false}, {2, 1, true, 3000, true},
        {8, 1, true, 3000, true},    {4, 20, true, 2000, true},  {4, 1, false, 20000, true},
        {8, 7, false, 20000, true},  {8, 40, false, 2000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("workers " + std::to_string(c.workers) + ", " + std::to_string(c.perHandOver) +
                     " per hand-over, " + (c.waitForIdle ? "waiting for idle workers" : "back to back") +
                     (c.namesTheConsumer ? ", naming the consumer" : ""));
        ThreadSafeQueue<long, 64> queue;
        HandOverConsumer consumer(queue);
        ThreadManager manager(c.workers, withoutPoll());
        manager.addTask(&consumer);
        long next = 0;
        for (long round = 0; round < c.handOvers; ++round) {
            for (long i = 0; i < c.perHandOver; ++i) queue.push(next++);
            if (c.namesTheConsumer)
                manager.notifyWorkAvailable(&consumer);
            else
                manager.notifyWorkAvailable();
            if (c.waitForIdle) {
                ASSERT_TRUE(consumer.waitTaken(next)) << "hand-over " << round << " was never taken";
            }
        }
        ASSERT_TRUE(consumer.waitTaken(next)) << "the last hand-overs were never taken";
        consumer.closed = true;
        manager.waitForTaskCompletion(&consumer);
        manager.shutdown();
        EXPECT_EQ(consumer.sum.load(), next * (next - 1) / 2);
    }
}

TEST(SchedulerConcurrency, ProducerTaskReachesItsConsumersWithoutThePoll) {
    // The workers hand work to each other: a producer's hand-overs, the consumers draining the
    // producer's queue below its mark, and wake-ups passed on while more can be picked.
    for (const int workers : {2, 4, 8}) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        moveEveryItemExactlyOnce(workers, withoutPoll(), 60000);
    }
}

TEST(SchedulerConcurrency, AddTaskWakesEveryIdleWorkerANotificationOneAndNoneWhenNoneIsIdle) {
    constexpr int kWorkers = 4;
    Blocker blocker;
    FakePlain wide("wide", 1);
    std::atomic<int> entered{0};
    Signal release;
    ThreadManager manager(kWorkers, withoutPoll());
    AtScopeEnd letGo([&] {
        release.set();
        blocker.release.set();
    });
    manager.start();
    ASSERT_TRUE(eventually([&] { return manager.idleWorkers() == kWorkers; }));
    const std::uint64_t before = manager.wakeUpsGiven();

    // One worker takes the blocker; the others find nothing and go back to sleep. (A worker that
    // had counted itself idle but not yet fallen asleep may find the task by itself.)
    manager.addTask(&blocker.task);
    EXPECT_GE(manager.wakeUpsGiven(), before + kWorkers - 1) << "addTask did not wake every idle worker";
    ASSERT_TRUE(blocker.entered.wait());
    ASSERT_TRUE(eventually([&] { return manager.idleWorkers() == kWorkers - 1; }));

    const std::uint64_t woken = manager.wakeUpsGiven();
    manager.notifyWorkAvailable();
    EXPECT_EQ(manager.wakeUpsGiven(), woken + 1);
    ASSERT_TRUE(eventually([&] { return manager.idleWorkers() == kWorkers - 1; }));

    // Every worker busy: a notification wakes nobody. (No more than the three free workers can be
    // inside the wide task: the blocker holds the fourth.)
    wide.completeWhenDone = false;
    wide.work = kWorkers - 1;
    wide.onExecute = [&] {
        entered.fetch_add(1);
        release.wait();
    };
    manager.addTask(&wide);
    ASSERT_TRUE(eventually([&] { return entered.load() == kWorkers - 1; }));
    EXPECT_EQ(manager.idleWorkers(), 0);
    const std::uint64_t busy = manager.wakeUpsGiven();
    manager.notifyWorkAvailable();
    EXPECT_EQ(manager.wakeUpsGiven(), busy);

    release.set();
    blocker.release.set();
    wide.complete = true;
    manager.waitForTaskCompletion(&blocker.task);
    manager.waitForTaskCompletion(&wide);
}

TEST(SchedulerConcurrency, WorkQueuedOnAConsumerWakesAWorkerOnlyBeyondWhatItsWorkersInATurnTake) {
    // Each worker in a turn on a consumer that takes 16 queued items at a time takes them before
    // another is woken; a consumer that says nothing of what its workers take wakes one for any.
    struct Case {
        const char* label;
        bool consumer;  // else a plain task
        std::size_t takes;
        int inTurn;
        std::size_t queued;
        bool wakes;
    };
    const Case cases[] = {
        {"consumer, nobody in a turn", true, 16, 0, 1, true},
        {"consumer, 1 in a turn, 16 queued", true, 16, 1, 16, false},
        {"consumer, 1 in a turn, 17 queued", true, 16, 1, 17, true},
        {"consumer, 2 in a turn, 32 queued", true, 16, 2, 32, false},
        {"consumer, 2 in a turn, 33 queued", true, 16, 2, 33, true},
        {"consumer taking one at a time, 1 in a turn, 1 queued", true, 1, 1, 1, false},
        {"consumer taking one at a time, 1 in a turn, 2 queued", true, 1, 1, 2, true},
        {"consumer saying nothing, 1 in a turn, 1 queued", true, 0, 1, 1, true},
        {"plain task, 1 in a turn", false, 0, 1, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const int workers = c.inTurn + 1;
        std::atomic<int> inside{0};
        Signal release;
        auto hold = [&] {
            inside.fetch_add(1);
            release.wait();
        };
        FakeConsumer consumer("table", c.inTurn);
        consumer.takes = c.takes;
        FakePlain plain("plain", c.inTurn);
        consumer.onExecute = hold;
        plain.onExecute = hold;
        consumer.completeWhenDone = plain.completeWhenDone = false;
        // One unit of work per worker meant to hold, and no more workers let in: a fake's work
        // count drops only inside execute(), so a worker that picks the task before the one ahead
        // of it got there sees work left and would hold too, leaving no worker idle.
        consumer.maxThreads = plain.maxThreads = std::max(c.inTurn, 1);
        Task& task = c.consumer ? static_cast<Task&>(consumer) : static_cast<Task&>(plain);
        ThreadManager manager(workers, withoutPoll());
        AtScopeEnd letGo([&] { release.set(); });
        manager.addTask(&task);
        // The workers in their turn wait inside execute(); the one left goes to sleep.
        ASSERT_TRUE(eventually([&] { return inside.load() == c.inTurn && manager.idleWorkers() == 1; }))
            << inside.load() << " inside, " << manager.idleWorkers() << " idle";
        consumer.input = c.queued;
        const std::uint64_t before = manager.wakeUpsGiven();
        manager.notifyWorkAvailable(&task);
        EXPECT_EQ(manager.wakeUpsGiven(), before + (c.wakes ? 1 : 0));
        // Without naming the task a notification always wakes an idle worker.
        ASSERT_TRUE(eventually([&] { return manager.idleWorkers() == 1; }));
        manager.notifyWorkAvailable();
        EXPECT_EQ(manager.wakeUpsGiven(), before + (c.wakes ? 2 : 1));
        release.set();
        consumer.complete = plain.complete = true;
        manager.waitForTaskCompletion(&task);
    }
}

TEST(SchedulerConcurrency, ShutdownWakesAndJoinsWorkersAsleepWithoutThePoll) {
    // A lost wake-up here hangs the join: the test's timeout fails it.
    for (const int workers : {1, 4, 8}) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        FakePlain again("again", 3);
        ThreadManager manager(workers, withoutPoll());
        manager.start();
        ASSERT_TRUE(eventually([&] { return manager.idleWorkers() == workers; }));
        manager.shutdown();
        EXPECT_FALSE(manager.isRunning());
        EXPECT_EQ(manager.idleWorkers(), 0);

        // Started again, the workers sleep on the same wake-ups and still take new work.
        manager.addTask(&again);
        manager.waitForTaskCompletion(&again);
        EXPECT_EQ(again.executes.load(), 3);
    }
}

}  // namespace
