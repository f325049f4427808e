#include "threads/thread_manager.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <utility>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

#include <soci/soci.h>

#include "app/etllog.h"
#include "threads/brief_lock.h"
#include "util/exception_text.h"
#include "util/exit_guard.h"

namespace {

// How often the completion waits look again when no turn ends in between.
constexpr std::chrono::milliseconds kCompletionPoll{100};
constexpr std::chrono::milliseconds kTaskCompletionPoll{10};
// The drain and removal waits are woken when the turn they wait for ends; the poll only covers a
// second drain of the same task clearing the mark the first one set.
constexpr std::chrono::milliseconds kDrainPoll{10};

int hardwareWorkers() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(n);
}

// The program's options: the real ones, but for a progress period that MORVANE_PROGRESS_PERIOD_MS
// may give in whole milliseconds above 0 (anything else leaves it at 5 seconds).
ThreadManagerOptions programOptions() {
    ThreadManagerOptions options;
    if (const char* text = std::getenv("MORVANE_PROGRESS_PERIOD_MS"); text != nullptr && *text != '\0') {
        char* end = nullptr;
        errno = 0;
        const long long ms = std::strtoll(text, &end, 10);
        if (*end == '\0' && errno == 0 && ms > 0) options.monitorPeriod = std::chrono::milliseconds(ms);
    }
    return options;
}

int clampedWorkers(long long n) {
    if (n >= 1) return static_cast<int>(std::min<long long>(n, INT32_MAX));
    if (auto* log = etllog::raw()) log->warn("Worker thread count {} is below 1; using 1 worker thread", n);
    return 1;
}

}  // namespace

// One worker's wake-up: a word that a waker sets to "token" and the worker takes back to "empty",
// sleeping on it (a futex) while it is neither. A token given while the worker is awake is kept
// for its next sleep, which then ends at once; a wake-up is never lost, at worst one comes twice.
class ThreadManager::Parker {
public:
    void wake() {
        if (word.exchange(kToken, std::memory_order_release) == kSleeping)
            syscall(SYS_futex, address(), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }

    // Takes the token, sleeping for it at most `timeout`; false when the time ran out.
    bool sleep(std::chrono::milliseconds timeout) {
        std::uint32_t expected = kEmpty;
        if (!word.compare_exchange_strong(expected, kSleeping, std::memory_order_acquire)) {
            word.store(kEmpty, std::memory_order_relaxed);
            return true;
        }
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (word.load(std::memory_order_acquire) == kSleeping) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::nanoseconds::zero()) break;
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
            timespec wait{};
            wait.tv_sec = static_cast<time_t>(seconds.count());
            wait.tv_nsec = static_cast<long>(std::chrono::nanoseconds(left - seconds).count());
            // Returns on a wake, at the timeout, on a signal, or at once when the word moved on.
            syscall(SYS_futex, address(), FUTEX_WAIT_PRIVATE, kSleeping, &wait, nullptr, 0);
        }
        return word.exchange(kEmpty, std::memory_order_acquire) == kToken;
    }

private:
    static constexpr std::uint32_t kEmpty = 0;
    static constexpr std::uint32_t kToken = 1;
    static constexpr std::uint32_t kSleeping = 2;
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free);

    std::uint32_t* address() { return reinterpret_cast<std::uint32_t*>(&word); }

    std::atomic<std::uint32_t> word{kEmpty};
};

ThreadManager::ThreadManager() : ThreadManager(hardwareWorkers(), programOptions()) {}

ThreadManager::ThreadManager(int workers) : ThreadManager(workers, ThreadManagerOptions{}) {}

ThreadManager::ThreadManager(int workers, ThreadManagerOptions opts) : options(std::move(opts)) {
    if (options.monitorPeriod <= std::chrono::milliseconds::zero()) options.monitorPeriod = std::chrono::milliseconds(1);
    if (options.workerPoll <= std::chrono::milliseconds::zero()) options.workerPoll = std::chrono::milliseconds(1);
    workerCount.store(clampedWorkers(workers), std::memory_order_relaxed);
    monitorThread = std::thread([this] { monitorLoop(); });
    // A run stopped by a signal tells the total as a run that ends does.
    Morvane::exitguard::addExitNote(this, [this] { return reconnectFailureTotal(); });
}

ThreadManager::~ThreadManager() {
    Morvane::exitguard::removeExitNote(this);
    shutdown();
    stopMonitoring();
    std::lock_guard<std::mutex> lock(poolMutex);
    pool.clear();
}

// ---------------------------------------------------------------------------------------------------
// Registration and lifecycle

void ThreadManager::setWorkers(long long n) { workerCount.store(clampedWorkers(n), std::memory_order_relaxed); }

void ThreadManager::start() const {
    std::string failure;
    {
        std::lock_guard<std::mutex> lifecycle(lifecycleMutex);
        if (running.load(std::memory_order_acquire)) return;
        running.store(true, std::memory_order_release);
        shutdown_requested.store(false, std::memory_order_release);
        const int count = workerCount.load(std::memory_order_relaxed);
        try {
            workerThreads.reserve(static_cast<std::size_t>(count));
            // Parkers of an earlier start are taken again: none of their workers runs now.
            while (parkers.size() < static_cast<std::size_t>(count)) parkers.push_back(std::make_unique<Parker>());
            {
                std::lock_guard<std::mutex> lock(idleMutex);
                idleStack.reserve(static_cast<std::size_t>(count));
            }
            for (int i = 0; i < count; ++i) {
                Parker* parker = parkers[static_cast<std::size_t>(i)].get();
                workerThreads.emplace_back([this, parker] { selfPollingWorkerLoop(*parker); });
            }
        } catch (std::exception const& e) {
            // The bare system text ("Resource temporarily unavailable") would not say what was asked.
            failure = "Cannot start " + std::to_string(count) + " worker threads (" +
                      std::to_string(workerThreads.size()) + " started): " + e.what() +
                      "; lower `worker threads' in the configuration";
        }
    }
    if (!failure.empty()) {
        shutdown();  // joins the workers that did start
        throw std::runtime_error(failure);
    }
}

void ThreadManager::addTask(Task* task) const {
    if (task == nullptr) return;
    {
        brieflock::Guard lock(tasksMutex);
        task->manager.store(this, std::memory_order_release);
        if (std::find(tasks.begin(), tasks.end(), task) == tasks.end()) {
            tasks.push_back(task);
            activeThreads[task] = 0;
            // A task removed earlier keeps its draining mark; added again, it must be runnable.
            task->draining.store(false, std::memory_order_release);
        }
    }
    if (!running.load(std::memory_order_acquire)) start();
    wakeAllIdle();
}

void ThreadManager::notifyWorkAvailable() const {
    // The work was made visible before this fence, and a worker going idle counts itself before
    // its own fence and then looks for work: either it finds the work or this finds it counted.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (idleCount.load(std::memory_order_relaxed) == 0) return;
    wakeOneIdle();
}

void ThreadManager::notifyWorkAvailable(Task const* task) const {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (idleCount.load(std::memory_order_relaxed) == 0) return;
    if (task != nullptr && coveredByItsWorkers(task)) return;
    wakeOneIdle();
}

bool ThreadManager::coveredByItsWorkers(Task const* task) {
    if (task->getTaskType() != 2) return false;
    // The fence of the caller pairs with the one a worker passes after it leaves its turn and
    // before it looks for work again: either that look finds the jobs or this sees it gone.
    const int32_t inTurn = task->workersInTurn.load(std::memory_order_relaxed);
    if (inTurn <= 0) return false;
    // A consumer's workers in a turn take its queued items as they come; waking another for fewer
    // than they take cost the waker more than it gained: the woken worker found the items gone.
    auto const* consumer = dynamic_cast<Consumer const*>(task);
    if (consumer == nullptr) return false;
    const std::size_t each = consumer->itemsEachWorkerInTurnTakes();
    return each > 0 && consumer->getInputQueueSize() <= static_cast<std::size_t>(inTurn) * each;
}

void ThreadManager::wakeOneIdle() const {
    Parker* picked = nullptr;
    {
        std::lock_guard<std::mutex> lock(idleMutex);
        if (idleStack.empty()) return;  // they left to look for work themselves
        picked = idleStack.back();
        idleStack.pop_back();
        idleCount.fetch_sub(1, std::memory_order_relaxed);
    }
    wakeUps.fetch_add(1, std::memory_order_relaxed);
    picked->wake();
}

void ThreadManager::wakeAllIdle() const {
    // Woken under the lock, so that nothing is allocated here: shutdown() must not throw.
    std::lock_guard<std::mutex> lock(idleMutex);
    wakeUps.fetch_add(idleStack.size(), std::memory_order_relaxed);
    for (Parker* parker : idleStack) parker->wake();
    idleStack.clear();
    idleCount.store(0, std::memory_order_relaxed);
}

bool ThreadManager::leaveIdle(Parker& self) const {
    std::lock_guard<std::mutex> lock(idleMutex);
    auto found = std::find(idleStack.begin(), idleStack.end(), &self);
    if (found == idleStack.end()) return false;
    idleStack.erase(found);
    idleCount.fetch_sub(1, std::memory_order_relaxed);
    return true;
}

void ThreadManager::requestThread(Task* /*task*/, TaskPriority /*priority*/) const {
    // A request is a hint that there is work: the woken worker selects as usual.
    notifyWorkAvailable();
}

bool ThreadManager::isInsideWorker(Task* task) const {
    for (const auto& entry : currentTask)
        if (entry.second == task) return true;
    return false;
}

void ThreadManager::drainTask(Task* task) const {
    if (task == nullptr) return;
    task->draining.store(true, std::memory_order_release);
    {
        std::unique_lock<std::mutex> lock(tasksMutex);
        while (isInsideWorker(task)) turnEnded.wait_for(lock, kDrainPoll);
    }
    task->draining.store(false, std::memory_order_release);
}

void ThreadManager::removeTask(Task* task) const {
    if (task == nullptr) return;
    {
        std::unique_lock<std::mutex> lock(tasksMutex);
        auto found = std::find(tasks.begin(), tasks.end(), task);
        if (found == tasks.end()) return;
        tasks.erase(found);
        activeThreads.erase(task);
        task->draining.store(true, std::memory_order_release);
        while (isInsideWorker(task)) turnEnded.wait_for(lock, kDrainPoll);
        turnEnded.notify_all();
    }
    if (task->getFailureCount() > 1) {
        if (auto* log = etllog::raw())
            log->warn("Task '{}' failed {} times in all", task->getName(), task->getFailureCount());
    }
    task->cleanup();
}

void ThreadManager::removeCompletedTasks() const {
    std::vector<Task*> finished;
    {
        brieflock::Guard lock(tasksMutex);
        for (Task* task : tasks)
            if (isFinished(task)) finished.push_back(task);
    }
    for (Task* task : finished) removeTask(task);
}

bool ThreadManager::hasActiveTasks() const {
    brieflock::Guard lock(tasksMutex);
    return std::any_of(tasks.begin(), tasks.end(), [](const Task* task) { return !isFinished(task); });
}

void ThreadManager::waitForCompletion() const {
    while (hasActiveTasks() && running.load(std::memory_order_acquire)) {
        removeCompletedTasks();
        std::unique_lock<std::mutex> lock(tasksMutex);
        turnEnded.wait_for(lock, kCompletionPoll);
    }
}

void ThreadManager::waitForTaskCompletion(Task* task) const {
    if (task == nullptr) return;
    while (true) {
        removeCompletedTasks();
        std::unique_lock<std::mutex> lock(tasksMutex);
        if (activeThreads.count(task) == 0) return;
        if (!running.load(std::memory_order_acquire)) {
            lock.unlock();
            if (auto* log = etllog::raw())
                log->warn("Stopped waiting for task '{}': the worker threads have been shut down", task->getName());
            // Handed back all the same: the caller may destroy the task once this returns, so it
            // must be gone from the registry that the monitor reads.
            removeTask(task);
            return;
        }
        turnEnded.wait_for(lock, kTaskCompletionPoll);
    }
}

bool ThreadManager::hasWorkAvailable() const {
    brieflock::Guard lock(tasksMutex);
    return std::any_of(tasks.begin(), tasks.end(), [this](Task* task) { return isPickable(task); });
}

bool ThreadManager::isPickable(Task* task) const {
    if (isFinished(task) || !task->hasWork() || task->draining.load(std::memory_order_acquire)) return false;
    const int32_t limit = task->getMaxThreads();
    if (limit < 0) return true;
    auto active = activeThreads.find(task);
    return active != activeThreads.end() && active->second < limit;
}

void ThreadManager::shutdown() const {
    std::lock_guard<std::mutex> lifecycle(lifecycleMutex);
    auto* log = etllog::raw();
    if (!running.load(std::memory_order_acquire)) {
        if (log) log->debug("ThreadManager::shutdown() - already shut down");
        tellReconnectFailures();
        return;
    }
    if (log) log->debug("ThreadManager::shutdown() - setting shutdown_requested");
    // Set before the idle workers are taken off their stack: a worker that registers as idle
    // after that sees the request when it looks again.
    shutdown_requested.store(true, std::memory_order_seq_cst);
    wakeAllIdle();
    {
        std::lock_guard<std::mutex> lock(poolMutex);
    }
    poolCondition.notify_all();
    if (log) log->debug("ThreadManager::shutdown() - notified all worker threads");
    std::size_t joined = 0;
    for (auto& worker : workerThreads) {
        ++joined;
        if (log) log->debug("ThreadManager::shutdown() - joining worker thread {}", joined);
        if (worker.joinable()) worker.join();
    }
    workerThreads.clear();
    if (log) log->debug("ThreadManager::shutdown() - all {} worker threads joined", joined);
    tellReconnectFailures();
    running.store(false, std::memory_order_release);
    {
        // Wake the completion waits so that they see the workers are gone.
        brieflock::Guard lock(tasksMutex);
        turnEnded.notify_all();
    }
    if (log) log->debug("ThreadManager::shutdown() - complete");
}

std::string ThreadManager::reconnectFailureTotal() const {
    const std::uint64_t further = reconnectFailures.notLogged();
    if (further == 0) return "";
    return "Failed to reconnect " + std::to_string(reconnectFailures.total()) + " times in all; " +
           std::to_string(further) + " of them were not logged one by one";
}

void ThreadManager::tellReconnectFailures() const {
    auto* log = etllog::raw();
    if (log == nullptr) return;
    const std::string total = reconnectFailureTotal();
    if (total.empty() || reconnectFailuresTold.exchange(true)) return;
    log->error("{}", total);
}

void ThreadManager::cachePersonId(long long id) const {
    std::lock_guard<std::mutex> lock(personIdsMutex);
    personIds.push_back(id);
}

std::vector<long long> ThreadManager::getCachedPersonIds() const {
    std::lock_guard<std::mutex> lock(personIdsMutex);
    return personIds;
}

// ---------------------------------------------------------------------------------------------------
// Selection and the worker loop

std::vector<Task*> const& ThreadManager::getTasksByPriority() const {
    // Runs at every pick under the registry lock, which every worker waits for: nothing here
    // allocates once the lists have grown to the number of tasks.
    std::vector<ReadyTask>& ready = readyTasks;
    std::vector<Task*>& producers = producerTasks;
    std::vector<Task*>& rest = otherTasks;
    ready.clear();
    producers.clear();
    rest.clear();
    for (Task* task : tasks) {
        if (task == nullptr || isFinished(task)) continue;
        switch (task->getTaskType()) {
            case 2: {
                if (!task->hasWork()) break;
                auto* consumer = dynamic_cast<Consumer*>(task);
                if (consumer == nullptr) {
                    rest.push_back(task);
                    break;
                }
                const std::size_t input = consumer->getInputQueueSize();
                if (input >= consumer->getRequestThreshold())
                    ready.push_back({task, static_cast<int32_t>(task->getPriority()), input});
                else
                    rest.push_back(task);
                break;
            }
            case 1:
                producers.push_back(task);
                break;
            default:
                rest.push_back(task);
                break;
        }
    }
    // A stable insertion sort: a handful of tasks, and std::stable_sort would ask for a buffer.
    auto before = [](const ReadyTask& a, const ReadyTask& b) {
        if (a.priority != b.priority) return a.priority > b.priority;
        return a.input > b.input;
    };
    for (std::size_t i = 1; i < ready.size(); ++i) {
        ReadyTask const moving = ready[i];
        std::size_t j = i;
        for (; j > 0 && before(moving, ready[j - 1]); --j) ready[j] = ready[j - 1];
        ready[j] = moving;
    }
    std::vector<Task*>& order = selectionOrder;
    order.clear();
    for (const ReadyTask& r : ready) order.push_back(r.task);
    order.insert(order.end(), producers.begin(), producers.end());
    order.insert(order.end(), rest.begin(), rest.end());
    return order;
}

Task* ThreadManager::selectLocked(bool& more) const {
    more = false;
    if (shutdown_requested.load(std::memory_order_acquire)) return nullptr;
    Task* picked = nullptr;
    for (Task* task : getTasksByPriority()) {
        if (picked == nullptr) {
            if (!isPickable(task)) continue;
            ++activeThreads[task];
            task->workersInTurn.fetch_add(1, std::memory_order_relaxed);
            currentTask[std::this_thread::get_id()] = task;
            picked = task;
        }
        // Whether another worker would find something too (the picked task included, when it
        // takes more workers).
        if (isPickable(task) && !coveredByItsWorkers(task)) {
            more = true;
            break;
        }
    }
    return picked;
}

void ThreadManager::selfPollingWorkerLoop(Parker& self) const {
    const int turnLength = workerCount.load(std::memory_order_relaxed) == 1 ? 10 : 100;
    Task* task = nullptr;
    while (true) {
        if (shutdown_requested.load(std::memory_order_acquire)) {
            if (task != nullptr) endTurn();
            return;
        }
        bool more = false;
        {
            // One pass under the registry lock ends the last turn and picks the next task, so a
            // busy worker takes that lock once per turn.
            brieflock::Guard lock(tasksMutex);
            if (task != nullptr) endTurnLocked();
            task = selectLocked(more);
        }
        if (task == nullptr) {
            task = idle(self, more);
            if (task == nullptr) continue;
        }
        // Pass a wake-up on while more can be picked, so that idle workers join without waiting
        // for their poll.
        if (more) notifyWorkAvailable();
        runTurn(task, turnLength);
    }
}

Task* ThreadManager::idle(Parker& self, bool& more) const {
    {
        std::lock_guard<std::mutex> lock(idleMutex);
        idleStack.push_back(&self);  // room reserved by start()
        idleCount.fetch_add(1, std::memory_order_relaxed);
    }
    // Pairs with the fence of notifyWorkAvailable (see there).
    std::atomic_thread_fence(std::memory_order_seq_cst);
    Task* task = nullptr;
    if (!shutdown_requested.load(std::memory_order_acquire)) {
        brieflock::Guard lock(tasksMutex);
        task = selectLocked(more);
    }
    if (task != nullptr || shutdown_requested.load(std::memory_order_acquire)) {
        // A waker that took this worker off the stack meanwhile meant some other work, perhaps
        // not the task picked here: its wake-up goes on to the next idle worker.
        if (!leaveIdle(self)) more = true;
        return task;
    }
    self.sleep(options.workerPoll);
    leaveIdle(self);
    return nullptr;
}

void ThreadManager::runTurn(Task* task, int turnLength) const {
    const int32_t type = task->getTaskType();
    Producer* producer = type == 1 ? dynamic_cast<Producer*>(task) : nullptr;
    Consumer* consumer = type == 2 ? dynamic_cast<Consumer*>(task) : nullptr;
    auto stopRequested = [this] { return shutdown_requested.load(std::memory_order_acquire); };
    int count = 0;
    try {
        // Selection found the task registered; removeTask marks it draining before it waits for
        // this turn to end, so the draining mark alone stops the turn without taking the tasks
        // mutex.
        while (true) {
            if (stopRequested()) break;
            if (!task->hasWork() || task->isDraining()) break;
            task->execute();
            ++count;
            if (task->isDraining()) break;
            if (producer != nullptr)
                producer->checkQueuePressure();
            else if (consumer != nullptr)
                consumer->afterIteration();
            if (!task->hasWork() || count >= turnLength || stopRequested()) break;
        }
    } catch (const std::exception& e) {
        taskFailed(task, e.what());
    } catch (const std::string& text) {
        taskFailed(task, text);
    } catch (const char* text) {
        taskFailed(task, text != nullptr ? text : "unknown error");
    } catch (...) {
        taskFailed(task, "unknown exception");
    }
}

void ThreadManager::taskFailed(Task* task, const std::string& message) const {
    if (!task->recordFailure(message)) return;  // later failures are only counted
    if (auto* log = etllog::raw())
        log->error("Task '{}' failed and will not run again: {}", task->getName(),
                   Morvane::shownServerMessage(message));
}

void ThreadManager::endTurn() const {
    brieflock::Guard lock(tasksMutex);
    endTurnLocked();
}

void ThreadManager::endTurnLocked() const {
    auto current = currentTask.find(std::this_thread::get_id());
    if (current == currentTask.end() || current->second == nullptr) return;
    Task* task = current->second;
    auto active = activeThreads.find(task);
    if (active != activeThreads.end() && active->second > 0) --active->second;
    task->workersInTurn.fetch_sub(1, std::memory_order_relaxed);
    // Pairs with the fence of a waker that saw this worker in its turn (see coveredByItsWorkers):
    // the selection that follows sees what it queued.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    current->second = nullptr;
    // The waits on turnEnded are for a task to empty (it is draining: the mark is set before the
    // drain looks under this mutex) or to finish; an ordinary turn end wakes nobody, so the
    // main thread is not woken once per turn while it waits for a table.
    if (task->draining.load(std::memory_order_acquire) || isFinished(task)) turnEnded.notify_all();
}
