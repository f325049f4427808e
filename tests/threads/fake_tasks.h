/*
 * Test doubles for the scheduler's task interfaces, one template over the base class, so plain
 * tasks, producers and consumers share the same counters. Each execute() spends one unit of work
 * and records how many calls overlap. Tests script the behaviour by setting the public fields
 * (priority, completion, queue sizes, thread limit) or by installing onExecute. These fields are
 * read back through the overridden getters.
 */
#pragma once
// Scripted tasks for the scheduler tests: a budget of execute() calls, counters of what happened
// and an optional hook that runs inside execute().
#include <algorithm>
#include <atomic>
#include <functional>
#include <string>

#include "threads/task.h"

namespace threads_test {

template <typename Base>
class FakeTaskBase : public Base {
public:
    explicit FakeTaskBase(std::string taskName, long workUnits = 0) : name(std::move(taskName)), work(workUnits) {}

    void execute() override {
        const int now = inside.fetch_add(1) + 1;
        int seen = maxInside.load();
        // maxInside keeps the largest overlap seen. On failure, compare_exchange_weak reloads
        // `seen`, so the loop ends once this thread stored `now` or another stored a value at
        // least as large. Three threads inside at once leave it at 3.
        while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
        }
        executes.fetch_add(1);
        // The work count may go below zero when execute() runs past the budget. hasWork and
        // isComplete compare with zero, so that still reads as done.
        work.fetch_sub(1);
        struct Leave {
            std::atomic<int>& inside;
            ~Leave() { inside.fetch_sub(1); }
        } leave{inside};
        if (onExecute) onExecute();
    }
    bool hasWork() const override { return work.load() > 0; }
    TaskPriority getPriority() const override {
        // priorityFn, when set, takes precedence over the stored priority.
        return priorityFn ? priorityFn() : static_cast<TaskPriority>(priority.load());
    }
    const char* getName() const override { return name.c_str(); }
    // With completeWhenDone the task completes once its work is spent; without it, only when a
    // test sets `complete`.
    bool isComplete() const override { return completeWhenDone ? work.load() <= 0 : complete.load(); }
    void cleanup() override { cleanups.fetch_add(1); }
    int32_t getMaxThreads() const override { return maxThreads; }
    std::size_t monitoringInputQueueSize() const override { return monitorInput; }
    std::size_t monitoringOutputQueueSize() const override { return monitorOutput; }

    std::string name;
    std::atomic<long> work;
    std::atomic<long> executes{0};
    std::atomic<int> inside{0};
    std::atomic<int> maxInside{0};
    std::atomic<int> cleanups{0};
    std::atomic<int> priority{0};
    std::atomic<bool> complete{false};
    bool completeWhenDone = true;
    int32_t maxThreads = -1;
    std::size_t monitorInput = 0;
    std::size_t monitorOutput = 0;
    std::function<TaskPriority()> priorityFn;
    std::function<void()> onExecute;
};

using FakePlain = FakeTaskBase<Task>;

class FakeProducer : public FakeTaskBase<Producer> {
public:
    using FakeTaskBase::FakeTaskBase;
    std::size_t monitoringInputQueueSize() const override { return monitorInput; }
    std::size_t getOutputQueueSize() const override { return 0; }
    std::size_t getHighWaterMark() const override { return 0; }
    std::size_t getLowWaterMark() const override { return 0; }
    int32_t getCurrentMode() const override { return 0; }
};

class FakeConsumer : public FakeTaskBase<Consumer> {
public:
    using FakeTaskBase::FakeTaskBase;
    std::size_t getInputQueueSize() const override { return input.load(); }
    std::size_t getRequestThreshold() const override { return threshold; }
    std::size_t itemsEachWorkerInTurnTakes() const override { return takes; }

    // getInputQueueSize reports 1 until a test stores another value. It is atomic so that a test
    // can change it while the task is in use.
    std::atomic<std::size_t> input{1};
    std::size_t threshold = 1;
    std::size_t takes = 0;
};

}  // namespace threads_test
