/*
 * Keeps the failure bookkeeping that tasks share with the scheduler and the default hooks of
 * Producer and Consumer. recordFailure counts every failure but keeps only the first message,
 * under failureMutex. The consumer hooks only ask the owning ThreadManager for a worker, and do
 * nothing before addTask has set the manager.
 */
#include "threads/task.h"

#include "threads/thread_manager.h"

std::string Task::getFailureMessage() const {
    std::lock_guard<std::mutex> lock(failureMutex);
    return failureMessage;
}

bool Task::recordFailure(const std::string& message) {
    // Counted before the lock, so every throw counts, not only the first.
    failureCount.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(failureMutex);
    // The check and the store are under one mutex, so two workers failing at once agree on which
    // failure is first.
    if (failed.load(std::memory_order_relaxed)) return false;
    failureMessage = message;
    failed.store(true, std::memory_order_release);
    return true;
}

bool Producer::shouldYieldForQueuePressure() const { return getOutputQueueSize() > getHighWaterMark(); }

void Producer::checkQueuePressure() {
    // The figures are asked for; nothing follows from them yet.
    (void)getOutputQueueSize();
    (void)getHighWaterMark();
}

void Producer::onModeChange() {
    const int32_t mode = getCurrentMode();
    if (mode != currentMode.load(std::memory_order_relaxed)) currentMode.store(mode, std::memory_order_relaxed);
}

// Mode 1 allows any number of workers; every other mode allows one.
int32_t Producer::getOptimalThreadsForMode() const { return getCurrentMode() == 1 ? -1 : 1; }

void Consumer::afterIteration() {
    ThreadManager const* owner = getManager();
    // Growth above 0.1 asks for a worker at Normal priority after every such iteration.
    if (owner != nullptr && calculateGrowthRate() > 0.1f) owner->requestThread(this, TaskPriority::Normal);
}

void Consumer::reportQueuePressure() {
    ThreadManager const* owner = getManager();
    if (owner != nullptr) owner->requestThread(this, TaskPriority::Normal);
}

void Consumer::checkAndRequestThread() {
    ThreadManager const* owner = getManager();
    if (owner != nullptr && getInputQueueSize() >= getRequestThreshold())
        owner->requestThread(this, TaskPriority::Low);
}
