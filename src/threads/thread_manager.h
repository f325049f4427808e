#pragma once
// The scheduler of the run: a fixed pool of worker threads that run every Task, the progress monitor
// thread with its progress state, the pool of database sessions and the list of person ids written.
//
// Most operations are const: the tasks, tables and drivers that use the manager hold it by const
// reference, and everything they touch is guarded internally.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <spdlog/common.h>

#include "threads/progress_monitor.h"
#include "threads/task.h"
#include "util/capped_log.h"

namespace soci {
class session;
}

// What the monitor and the session pool read from the outside world. The defaults are the real
// ones; tests replace them so that they need no five-second or one-minute waits.
struct ThreadManagerOptions {
    // Time between two progress reports.
    std::chrono::milliseconds monitorPeriod{5000};
    // The process's CPU time in seconds (default: the process CPU-time clock).
    std::function<double()> cpuSeconds;
    // Resident memory in MB, or -1 when unknown (default: "/proc/self/statm").
    std::function<long long()> residentMemoryMb;
    // The monotonic clock behind the sessions' idle times (default: std::chrono::steady_clock).
    std::function<std::chrono::steady_clock::time_point()> steadyNow;
    // Called on the monitor thread after each report has been logged and emitted (a period makes
    // one report per step shown, then one for the current state). It must not hide a step.
    std::function<void(const ProgressReport&)> onReport;
    // How long an idle worker sleeps before it looks for work by itself. Every hand-over of work
    // wakes a worker, so this is only a safety net; tests set it to hours so that a lost wake-up
    // shows as a hang.
    std::chrono::milliseconds workerPoll{500};
};

class ThreadManager {
public:
    class SessionGuard;

    // The program's own: as many workers as the platform reports hardware threads (at least 1), and
    // the progress period of MORVANE_PROGRESS_PERIOD_MS (milliseconds) when that is set.
    ThreadManager();
    explicit ThreadManager(int workers);
    ThreadManager(int workers, ThreadManagerOptions options);
    ThreadManager(const ThreadManager&) = delete;
    ThreadManager& operator=(const ThreadManager&) = delete;
    // Shuts the workers down, stops the monitor and closes the pooled sessions. Tasks are not
    // destroyed: their owners do that.
    ~ThreadManager();

    // ---- Scheduler ----

    // Takes effect at the next start(). A count below 1 is taken as 1, with a warning.
    void setWorkers(long long n);
    int getWorkers() const { return workerCount.load(std::memory_order_relaxed); }
    // Starts the workers unless they run already.
    void start() const;
    bool isRunning() const { return running.load(std::memory_order_acquire); }
    // Registers a task (null is ignored), starts the workers when they are not running and wakes
    // every idle worker.
    void addTask(Task* task) const;
    // There may be new work: wakes one idle worker, the one that went idle last. Does nothing when
    // no worker is idle (the busy ones look for work at the end of their turn).
    void notifyWorkAvailable() const;
    // The same for work queued on `task`, but a consumer whose queued items are no more than its
    // workers in a turn take (itemsEachWorkerInTurnTakes() each) wakes nobody: they take them
    // before they end the turn.
    void notifyWorkAvailable(Task const* task) const;
    // A task asks for a worker; the level does not change what the scheduler picks.
    void requestThread(Task* task, TaskPriority priority) const;
    // Returns once no worker is inside the task; the task stays registered. Never call it from the
    // task's own execute().
    void drainTask(Task* task) const;
    // Unregisters the task, waits until no worker is inside it and calls its cleanup() once. A task
    // that is not registered is left alone. Never call it from the task's own execute().
    void removeTask(Task* task) const;
    // Removes every registered task that is complete or has failed.
    void removeCompletedTasks() const;
    // True while some registered task is neither complete nor failed.
    bool hasActiveTasks() const;
    // Removes finished tasks until none is active or the workers have stopped.
    void waitForCompletion() const;
    // Returns once the task is no longer registered (the scheduler removes it when it is complete or
    // has failed). Once the workers have been shut down nobody would complete it: it is then removed
    // as removeTask does. Either way the caller may destroy the task when this returns.
    void waitForTaskCompletion(Task* task) const;
    // True when some registered task could be picked now.
    bool hasWorkAvailable() const;
    // Stops and joins the workers; a worker inside execute() finishes that call first. Wakes the
    // session waiters, which then get null. Registered tasks stay registered.
    void shutdown() const;
    // Workers asleep for want of work, and the wake-ups given to them so far (for tests and
    // benchmarks: a wake-up is counted when a waker takes an idle worker, not at a timed-out poll).
    int idleWorkers() const { return idleCount.load(std::memory_order_acquire); }
    std::uint64_t wakeUpsGiven() const { return wakeUps.load(std::memory_order_relaxed); }

    // Person ids of the rows written to the CDM table "person", for the derived tables.
    void cachePersonId(long long id) const;
    std::vector<long long> getCachedPersonIds() const;

    // ---- Progress monitor ----

    // The log directory, ending in a separator; "run.log" is put directly behind it.
    void setLogDir(const std::string& dir);
    const std::string& getLogDir() const { return logDir; }
    // Creates the "run" logger on the run log (always at info level) unless it exists.
    void setLogLevel(spdlog::level::level_enum level);
    // The state, the table it concerns (or empty) and a records counter (or null) that the monitor
    // reports. The caller keeps the counter alive until it clears or replaces the state.
    void setCurrentState(const std::string& state, const std::string& table, std::atomic<long>* counter) const;
    void clearCurrentState() const;
    // A step that runs beside others, such as each table filling at the same time as others: every
    // report names each one shown, with its own count and rate, before the current state. A step is
    // known by its counter, which the caller keeps alive until it hides it. Shown again, it takes
    // the newer state and table and keeps its rate; it leaves when hidden as often as shown.
    void showProgress(const std::string& state, const std::string& table, std::atomic<long>* counter) const;
    void hideProgress(const std::atomic<long>* counter) const;
    // Stops the monitor thread and drops the "run" logger. Later calls do nothing.
    void stopMonitoring();

    // ---- Database session pool ----

    // Opens the pool once per run with `count` sessions of the driver ("postgresql", "mysql", "odbc",
    // "sqlserver", "psql-odbc"). Later calls change nothing. Throws the database error of a failed
    // connection (masked), and std::invalid_argument for a "searchpath=" that is not a list of
    // identifiers.
    void initConnectionPool(const std::string& driver, const std::string& connection, int count) const;
    // The oldest pooled session, after a health check when it has been idle for a minute. Waits while
    // every session is lent out. Null once shutdown was requested and the pool is empty, when the
    // pool holds no session at all, or when a lost session could not be reconnected.
    std::unique_ptr<soci::session> getSession() const;
    // Puts a session back at the end of the pool and wakes one waiter; null is ignored.
    void returnSession(std::unique_ptr<soci::session> session) const;
    // getSession() held through a guard that gives the session back when it goes out of scope.
    SessionGuard borrowSession() const;
    // Closes every pooled session and wakes all waiters. The pool stays marked initialised.
    void clearConnectionPool() const;
    // The number of sessions asked for; writers run at most this many workers.
    int getPoolSize() const { return poolSize.load(std::memory_order_acquire); }
    bool isPoolInitialized() const { return poolInitialized.load(std::memory_order_acquire); }

private:
    struct PooledSession {
        std::unique_ptr<soci::session> session;  // null: a lost session, reconnected when taken
        std::chrono::steady_clock::time_point lastUsed;
    };

    // Scheduler internals.
    class Parker;
    void selfPollingWorkerLoop(Parker& self) const;
    // A worker that found nothing to do registers as idle, looks once more (work handed over
    // before it registered is found here; work handed over after finds it registered) and only
    // then sleeps. Returns the task picked by that look, or null after the sleep.
    Task* idle(Parker& self, bool& more) const;
    // Takes the worker off the idle stack; false when a waker took it off first.
    bool leaveIdle(Parker& self) const;
    void wakeOneIdle() const;
    void wakeAllIdle() const;
    // A consumer whose workers in a turn will take all its queued jobs.
    static bool coveredByItsWorkers(Task const* task);
    void runTurn(Task* task, int turnLength) const;
    void endTurn() const;
    void endTurnLocked() const;  // tasksMutex held
    // Picks the next task for this worker by priority (selection), with tasksMutex held;
    // `more` tells whether another worker would find a task too. Null once shutdown is asked.
    Task* selectLocked(bool& more) const;
    // Not finished, has work, not draining and below its thread limit; tasksMutex held.
    bool isPickable(Task* task) const;
    void taskFailed(Task* task, const std::string& message) const;
    // The order lives in selectionOrder until the next call; tasksMutex held.
    std::vector<Task*> const& getTasksByPriority() const;
    bool isInsideWorker(Task* task) const;  // tasksMutex held
    static bool isFinished(const Task* task) { return task->hasFailed() || task->isComplete(); }

    // Monitor internals.
    void monitorLoop();
    // CPU share, memory and queue sizes, common to the reports of one period.
    ProgressReport measureMachine();
    // One report per step shown, then one for the current state; the Idle one when there is neither.
    std::vector<ProgressReport> makeReports(const ProgressReport& machine);

    // Pool internals.
    std::unique_ptr<soci::session> validateSessionIfNeeded(PooledSession taken) const;
    // Opens a new session for a slot; on failure the slot goes back empty and null is returned.
    std::unique_ptr<soci::session> reconnect(const char* why) const;
    // Gives a slot back to the pool: the session, or an empty slot for a lost one.
    void returnSlot(std::unique_ptr<soci::session> session) const;
    std::chrono::steady_clock::time_point steadyNow() const;

    ThreadManagerOptions options;

    // Scheduler state.
    std::atomic<int> workerCount{1};
    mutable std::mutex lifecycleMutex;  // start() and shutdown()
    mutable std::vector<std::thread> workerThreads;
    mutable std::atomic<bool> running{false};
    mutable std::atomic<bool> shutdown_requested{false};
    // Each worker sleeps on a wake-up of its own, so that wakers of different workers never meet
    // on one condition variable. Owned here, not by the worker threads, so that a waker that took
    // a worker off the stack may still wake it after that worker has ended.
    mutable std::vector<std::unique_ptr<Parker>> parkers;
    // The idle workers, a stack: the last to go idle is woken first. idleCount mirrors its size
    // (changed under idleMutex) so that a waker finds "nobody idle" without the lock.
    mutable std::mutex idleMutex;
    mutable std::vector<Parker*> idleStack;
    mutable std::atomic<int> idleCount{0};
    mutable std::atomic<std::uint64_t> wakeUps{0};
    mutable std::mutex tasksMutex;
    // Registration order; the selection imposes its own order.
    mutable std::vector<Task*> tasks;
    mutable std::unordered_map<Task*, int32_t> activeThreads;
    // A worker's entry stays once made and is null between turns: no allocation per turn.
    mutable std::unordered_map<std::thread::id, Task*> currentTask;
    // The selection's working lists, kept for their room (they are refilled at every pick).
    struct ReadyTask {
        Task* task;
        int32_t priority;
        std::size_t input;
    };
    mutable std::vector<ReadyTask> readyTasks;
    mutable std::vector<Task*> producerTasks;
    mutable std::vector<Task*> otherTasks;
    mutable std::vector<Task*> selectionOrder;
    // Signalled (under tasksMutex) whenever a turn ends or a task leaves the registry.
    mutable std::condition_variable turnEnded;
    mutable std::mutex personIdsMutex;
    mutable std::vector<long long> personIds;

    // Progress state.
    mutable std::mutex stateMutex;
    mutable std::string stateText;
    mutable std::string stateTable;
    mutable std::atomic<long>* recordsCounter = nullptr;
    mutable long lastRecords = 0;
    struct ShownProgress {
        std::string state;
        std::string table;
        std::atomic<long>* counter;
        long lastRecords;
        int shown;  // times shown and not yet hidden
    };
    mutable std::vector<ShownProgress> shownProgress;  // in the order first shown
    // Held by the monitor from making its reports until they are sent out, and by hideProgress:
    // no report sent after a step was hidden shows it.
    mutable std::mutex reportingMutex;

    // Monitor state.
    double lastCpuSeconds = 0.0;
    std::mutex monitorMutex;
    std::condition_variable monitorCondition;
    bool monitorStopped = false;
    std::once_flag monitorStopOnce;
    std::thread monitorThread;
    std::string logDir;
    std::string runLogPath;

    // Pool state.
    mutable std::mutex poolMutex;
    mutable std::condition_variable poolCondition;
    mutable std::deque<PooledSession> pool;
    // Sessions lent out and not yet given back.
    mutable int lentSessions = 0;
    mutable std::atomic<int32_t> poolSize{0};
    mutable std::atomic<bool> poolInitialized{false};
    mutable std::string poolDriver;
    mutable std::string poolConnection;
    mutable std::string searchPathStatement;
    // A lost server fails every reconnect of every writer: the first few are logged in full, the
    // rest counted and told at shutdown.
    static constexpr std::uint64_t kReconnectFailureLogLimit = 10;
    mutable Morvane::CappedLog reconnectFailures{kReconnectFailureLogLimit};
    mutable std::atomic<bool> reconnectFailuresTold{false};
    // The line that says how many failures to reconnect went unlogged; empty when all were logged.
    std::string reconnectFailureTotal() const;
    // Logs that line, once.
    void tellReconnectFailures() const;
};

// A borrowed pooled session that goes back to the pool when the guard is destroyed, on every path.
class ThreadManager::SessionGuard {
public:
    SessionGuard() = default;
    SessionGuard(SessionGuard&& other) noexcept;
    SessionGuard& operator=(SessionGuard&& other) noexcept;
    SessionGuard(const SessionGuard&) = delete;
    SessionGuard& operator=(const SessionGuard&) = delete;
    ~SessionGuard();

    // Null when the pool gave no session (shutdown, or a lost session that could not be reconnected).
    soci::session* get() const { return session.get(); }
    soci::session& operator*() const { return *session; }
    soci::session* operator->() const { return session.get(); }
    explicit operator bool() const { return session != nullptr; }

    // The session is known to be broken: the pool gets its slot back empty and opens a new session
    // in it on the next take.
    void discard();
    // Gives the session back now instead of at the end of the scope.
    void release();

private:
    friend class ThreadManager;
    SessionGuard(ThreadManager const* owner, std::unique_ptr<soci::session> session);

    ThreadManager const* owner = nullptr;
    std::unique_ptr<soci::session> session;
    bool holdsSlot = false;
};
