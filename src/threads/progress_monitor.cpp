/*
 * Samples the process and turns what the running steps say into progress reports. The monitor
 * thread wakes once per monitorPeriod, measures CPU share, resident memory and queue sizes, then
 * builds one report per shown progress entry plus one for the current state. Each report goes to
 * the run log, the structured log and the optional onReport hook. Steps set and clear that state
 * under stateMutex from their own threads. stopMonitoring ends the loop once and waits for the
 * asynchronous run log to be written out.
 */
#include "threads/progress_monitor.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/async.h>
#include <spdlog/spdlog.h>

#include "app/structured_log.h"
#include "threads/thread_manager.h"
#include "util/utf8_file_sink.h"

namespace {
constexpr const char* kRunLoggerName = "run";
}

// Picks one of three line shapes: state and table add records and speed; state alone omits them;
// no state reads as Idle with speed 0.
std::string formatProgressLine(const ProgressReport& r) {
    if (!r.state.empty() && !r.table.empty()) {
        return fmt::format(
            "State: {} ({}) - Records: {} - Speed: {} rec/s - CPU: {:.0f}% - RSS: {} MB - Input queue: {} - Output "
            "queue: {}",
            r.state, r.table, r.records, r.speed, r.cpuPercent, r.rssMb, r.inputQueue, r.outputQueue);
    }
    if (!r.state.empty()) {
        return fmt::format("State: {} - CPU: {:.0f}% - RSS: {} MB - Input queue: {} - Output queue: {}", r.state,
                           r.cpuPercent, r.rssMb, r.inputQueue, r.outputQueue);
    }
    return fmt::format("State: Idle - Speed: 0 rec/s - CPU: {:.0f}% - RSS: {} MB - Input queue: {} - Output queue: {}",
                       r.cpuPercent, r.rssMb, r.inputQueue, r.outputQueue);
}

long progressSpeed(long records, long lastRecords, std::chrono::milliseconds period) {
    // A zero or negative period counts as 1 ms so the division cannot fail. Example: records 1500,
    // last 500, period 2000 ms gives 1000 * 1000 / 2000 = 500 rec/s.
    const long long ms = period.count() > 0 ? period.count() : 1;
    // Integer division truncates towards zero, as the rate of a counter that went back should.
    return static_cast<long>(static_cast<long long>(records - lastRecords) * 1000 / ms);
}

double cpuSharePercent(double nowCpuSeconds, double lastCpuSeconds, std::chrono::milliseconds period) {
    // A previous sample of zero or less means there is nothing to compare against, so the first
    // report shows 0%. Example: 3.0 s to 4.5 s over 1000 ms gives 150%, which can exceed 100 when
    // several cores work.
    if (lastCpuSeconds <= 0.0) return 0.0;
    const double seconds = std::chrono::duration<double>(period).count();
    return (nowCpuSeconds - lastCpuSeconds) / seconds * 100.0;
}

double processCpuSeconds() {
    timespec ts{};
    // On failure this returns 0.0, which makes the next cpuSharePercent call report 0%.
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return 0.0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Reads the second field of a statm file, the resident size in pages. It returns -1 when the file
// can't be opened or doesn't hold two numbers. Example: 25600 pages of 4096 bytes gives 100 MB.
long long residentMemoryMb(const char* statmPath) {
    std::FILE* file = std::fopen(statmPath, "r");
    if (file == nullptr) return -1;
    long total = 0;
    long resident = 0;
    const int read = std::fscanf(file, "%ld %ld", &total, &resident);
    std::fclose(file);
    if (read != 2) return -1;
    const long long pageSize = sysconf(_SC_PAGESIZE);
    return pageSize * static_cast<long long>(resident) / 1048576;
}

// ---------------------------------------------------------------------------------------------------
// The monitor side of ThreadManager

void ThreadManager::setLogDir(const std::string& dir) {
    logDir = dir;
    // The name is appended directly, so `dir` must end with a separator for run.log to land inside
    // it.
    runLogPath = dir + "run.log";
}

// The run logger is made only once, and only after setLogDir gave it a path. Flushing on every
// info message queues each progress line for writing as soon as it is logged.
void ThreadManager::setLogLevel(spdlog::level::level_enum /*level*/) {
    // The run log always records at info level, whatever the main log's level.
    if (runLogPath.empty() || spdlog::get(kRunLoggerName)) return;
    auto logger = spdlog::create_async<Morvane::Utf8FileSink>(kRunLoggerName, runLogPath, false);
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::info);
}

void ThreadManager::setCurrentState(const std::string& state, const std::string& table,
                                    std::atomic<long>* counter) const {
    std::lock_guard<std::mutex> lock(stateMutex);
    stateText = state;
    stateTable = table;
    recordsCounter = counter;
    // Taking the counter's current value here makes the first reported speed count only records
    // that came after this call.
    lastRecords = counter != nullptr ? counter->load(std::memory_order_relaxed) : 0;
}

void ThreadManager::clearCurrentState() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    stateText.clear();
    stateTable.clear();
    recordsCounter = nullptr;
    lastRecords = 0;
}

void ThreadManager::stopMonitoring() {
    // Setting the flag under monitorMutex before notifying lets the wait's predicate see it. The
    // join comes before the logger is dropped, so no report is written to a dropped logger.
    std::call_once(monitorStopOnce, [this] {
        {
            std::lock_guard<std::mutex> lock(monitorMutex);
            monitorStopped = true;
        }
        monitorCondition.notify_all();
        if (monitorThread.joinable()) monitorThread.join();
        std::weak_ptr<spdlog::logger> written;
        if (auto run = spdlog::get(kRunLoggerName)) {
            run->flush();
            written = run;
            spdlog::drop(kRunLoggerName);
        }
        // An asynchronous flush only queues: the logging thread lets go of the logger once it has
        // written everything queued before it, so wait for that (boundedly) to leave a complete file.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!written.expired() && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
}

void ThreadManager::showProgress(const std::string& state, const std::string& table,
                                 std::atomic<long>* counter) const {
    // Entries are keyed by counter: showing the same counter again updates its texts and bumps a
    // show count. hideProgress removes the entry only when that count reaches zero.
    if (counter == nullptr) return;
    std::lock_guard<std::mutex> lock(stateMutex);
    for (ShownProgress& shown : shownProgress) {
        if (shown.counter != counter) continue;
        shown.state = state;
        shown.table = table;
        ++shown.shown;
        return;
    }
    shownProgress.push_back({state, table, counter, counter->load(std::memory_order_relaxed), 1});
}

void ThreadManager::hideProgress(const std::atomic<long>* counter) const {
    // A report made before this returns has been sent out by then: whatever the caller says next
    // (a table's table_loaded) comes after every report that shows the step.
    std::lock_guard<std::mutex> reporting(reportingMutex);
    std::lock_guard<std::mutex> lock(stateMutex);
    const auto found = std::find_if(shownProgress.begin(), shownProgress.end(),
                                    [counter](const ShownProgress& shown) { return shown.counter == counter; });
    if (found != shownProgress.end() && --found->shown == 0) shownProgress.erase(found);
}

ProgressReport ThreadManager::measureMachine() {
    ProgressReport machine;
    // When the options supply their own measures they replace the process's.
    const double cpuNow = options.cpuSeconds ? options.cpuSeconds() : processCpuSeconds();
    machine.cpuPercent = cpuSharePercent(cpuNow, lastCpuSeconds, options.monitorPeriod);
    lastCpuSeconds = cpuNow;
    machine.rssMb = options.residentMemoryMb ? options.residentMemoryMb() : residentMemoryMb();
    {
        std::lock_guard<std::mutex> lock(tasksMutex);
        for (const Task* task : tasks) {
            machine.inputQueue += task->monitoringInputQueueSize();
            machine.outputQueue += task->monitoringOutputQueueSize();
        }
    }
    return machine;
}

std::vector<ProgressReport> ThreadManager::makeReports(const ProgressReport& machine) {
    std::vector<ProgressReport> reports;
    std::lock_guard<std::mutex> lock(stateMutex);
    for (ShownProgress& shown : shownProgress) {
        ProgressReport& report = reports.emplace_back(machine);
        report.state = shown.state;
        report.table = shown.table;
        report.records = shown.counter->load(std::memory_order_relaxed);
        report.speed = progressSpeed(report.records, shown.lastRecords, options.monitorPeriod);
        shown.lastRecords = report.records;
    }
    // While steps show their own progress and no current state is set, only their reports go out.
    // Otherwise a report for the current state is added, even an empty one, which is reported as
    // Idle.
    if (stateText.empty() && !reports.empty()) return reports;
    ProgressReport& report = reports.emplace_back(machine);
    report.state = stateText;
    report.table = stateTable;
    if (recordsCounter != nullptr) {
        report.records = recordsCounter->load(std::memory_order_relaxed);
        report.speed = progressSpeed(report.records, lastRecords, options.monitorPeriod);
        lastRecords = report.records;
    } else {
        // Without a counter, the last known count is repeated at speed 0.
        report.records = lastRecords;
        report.speed = 0;
    }
    return reports;
}

void ThreadManager::monitorLoop() {
    while (true) {
        {
            // A stop request ends the wait at once rather than after the period.
            std::unique_lock<std::mutex> lock(monitorMutex);
            // wait_for with a predicate returns true once monitorStopped is set, whether woken or
            // timed out.
            if (monitorCondition.wait_for(lock, options.monitorPeriod, [this] { return monitorStopped; })) return;
        }
        // The machine is measured before the reports are: a slow measure never holds up a step that
        // hides its progress.
        const ProgressReport machine = measureMachine();
        // Holding reportingMutex until every report is sent makes hideProgress wait for reports
        // already being made.
        std::lock_guard<std::mutex> reporting(reportingMutex);
        for (const ProgressReport& report : makeReports(machine)) {
            // The logger is looked up on each report because it exists only after setLogLevel and
            // is dropped at stop.
            if (auto run = spdlog::get(kRunLoggerName)) run->info(formatProgressLine(report));
            if (!report.table.empty())
                structured_log::emit_table_progress(report.table, report.records, report.speed, report.state);
            else
                structured_log::emit_heartbeat(report.state.empty() ? "Idle" : report.state);
            if (options.onReport) options.onReport(report);
        }
    }
}
