#pragma once
// The unit of scheduled work. Tasks own no threads: the ThreadManager's workers pick a task and call
// its execute() repeatedly; the progress monitor reads its queue sizes.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

class ThreadManager;

// Urgency of a task, 0 to 5, 5 the most urgent.
enum class TaskPriority : int32_t {
    Idle = 0,
    Low = 1,
    Normal = 2,
    High = 3,
    Urgent = 4,
    Critical = 5,
};

class Task {
public:
    Task() = default;
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    virtual ~Task() = default;

    // One bounded step of work. A thrown exception marks the task failed: the scheduler logs it and
    // never runs the task again (see hasFailed()).
    virtual void execute() = 0;
    virtual bool hasWork() const = 0;
    virtual TaskPriority getPriority() const = 0;
    virtual const char* getName() const = 0;
    virtual bool isComplete() const = 0;
    // Called exactly once by ThreadManager::removeTask, after no worker is inside the task.
    virtual void cleanup() = 0;
    // The most workers that may run this task at once; -1 for no limit.
    virtual int32_t getMaxThreads() const { return -1; }
    // 0 plain task, 1 producer, 2 consumer.
    virtual int32_t getTaskType() const { return 0; }
    virtual std::size_t getQueueSize() const { return 0; }
    virtual bool isQueueEmpty() const { return true; }
    virtual bool isQueueFull() const { return false; }
    virtual float getQueuePressure() const { return 0.0f; }
    virtual std::size_t monitoringInputQueueSize() const { return 0; }
    virtual std::size_t monitoringOutputQueueSize() const { return 0; }

    // Set by the scheduler when execute() (or the hook after it) threw. A failed task is never picked
    // again and counts as finished for the completion waits, so its owner must look here and report
    // the failure in its own words.
    bool hasFailed() const { return failed.load(std::memory_order_acquire); }
    // The text of the first exception; empty while the task has not failed.
    std::string getFailureMessage() const;
    // How many times execute() threw (several workers may have been inside the task at once).
    uint64_t getFailureCount() const { return failureCount.load(std::memory_order_relaxed); }

    ThreadManager const* getManager() const { return manager.load(std::memory_order_acquire); }
    bool isDraining() const { return draining.load(std::memory_order_acquire); }

protected:
    // Set by ThreadManager::addTask; not owned.
    std::atomic<ThreadManager const*> manager{nullptr};
    // While set, no worker starts a new execute() on the task.
    std::atomic<bool> draining{false};

private:
    friend class ThreadManager;
    // Records one failure; true for the first one.
    bool recordFailure(const std::string& message);

    std::atomic<bool> failed{false};
    std::atomic<uint64_t> failureCount{0};
    // Workers in a turn on the task, read without the registry lock by wakers.
    std::atomic<int32_t> workersInTurn{0};
    mutable std::mutex failureMutex;
    std::string failureMessage;
};

// Fills an output queue; has water marks and a mode of its own choosing.
class Producer : public Task {
public:
    int32_t getTaskType() const override { return 1; }
    // A producer's "input" figure for the monitor is its output queue.
    std::size_t monitoringInputQueueSize() const override { return getOutputQueueSize(); }

    virtual std::size_t getOutputQueueSize() const = 0;
    virtual std::size_t getHighWaterMark() const = 0;
    virtual std::size_t getLowWaterMark() const = 0;
    virtual int32_t getCurrentMode() const = 0;

    // True when the output queue holds more than the high water mark.
    bool shouldYieldForQueuePressure() const;
    // Called by a worker after each execute(); looks at the queue and changes nothing.
    void checkQueuePressure();
    // Stores getCurrentMode() in currentMode when it differs.
    void onModeChange();
    // -1 (no limit) in mode 1, otherwise 1.
    int32_t getOptimalThreadsForMode() const;

protected:
    std::atomic<int32_t> currentMode{0};
};

// Drains an input queue; has a request threshold and a growth rate.
class Consumer : public Task {
public:
    int32_t getTaskType() const override { return 2; }

    virtual std::size_t getInputQueueSize() const = 0;
    virtual float calculateGrowthRate() const { return 0.0f; }
    // Ready for the scheduler once the input queue holds at least this many items.
    virtual std::size_t getRequestThreshold() const { return 1; }
    virtual bool shouldContinueProcessing() const { return hasWork(); }
    virtual bool canBeForced() const { return true; }
    // How many queued items one of its workers in a turn takes before waking another worker is
    // worth it; 0 (the default): any queued item may need a worker of its own.
    virtual std::size_t itemsEachWorkerInTurnTakes() const { return 0; }

    // Called by a worker after each execute(): asks for another worker while the input grows fast.
    void afterIteration();
    // Asks the manager for a worker at level 2.
    void reportQueuePressure();
    // Asks the manager for a worker at level 1 once the input reaches the request threshold.
    void checkAndRequestThread();
};
