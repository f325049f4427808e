#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "app/structured_log.h"
#include "fake_tasks.h"
#include "support/test_support.h"
#include "support/waiting.h"
#include "threads/thread_manager.h"

using morvane_test::kHangBound;
using threads_test::FakePlain;
using threads_test::FakeProducer;

namespace {

// Lets the monitor make one report at a time and keeps what it reported. The monitor waits in
// the CPU-time source until the test allows the next report.
class ReportGate {
public:
    explicit ReportGate(std::vector<double> cpu) : cpuValues(std::move(cpu)) {}

    ThreadManagerOptions options() {
        ThreadManagerOptions o;
        o.monitorPeriod = std::chrono::milliseconds(2);
        o.cpuSeconds = [this] { return awaitTurn(); };
        o.residentMemoryMb = [] { return 321LL; };
        o.onReport = [this](const ProgressReport& r) { record(r); };
        return o;
    }

    void allowOne() {
        std::lock_guard<std::mutex> lock(mutex);
        ++allowed;
        cv.notify_all();
    }
    // Lets every later report through, so that the monitor can be stopped.
    void openForever() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        cv.notify_all();
    }
    // The n-th report (1-based), once it has been made.
    ProgressReport next() {
        std::unique_lock<std::mutex> lock(mutex);
        const std::size_t n = taken + 1;
        if (!cv.wait_for(lock, kHangBound, [&] { return reports.size() >= n; })) {
            ADD_FAILURE() << "report " << n << " never came";
            return {};
        }
        taken = n;
        return reports[n - 1];
    }

private:
    double awaitTurn() {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return open || allowed > 0; });
        if (!open) --allowed;
        const double value = calls < cpuValues.size() ? cpuValues[calls] : cpuValues.back();
        ++calls;
        return value;
    }
    void record(const ProgressReport& r) {
        std::lock_guard<std::mutex> lock(mutex);
        reports.push_back(r);
        cv.notify_all();
    }

    std::mutex mutex;
    std::condition_variable cv;
    int allowed = 0;
    bool open = false;
    std::vector<double> cpuValues;
    std::size_t calls = 0;
    std::vector<ProgressReport> reports;
    std::size_t taken = 0;
};

std::vector<std::string> eventLines(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("{\"event\":", 0) == 0) lines.push_back(line);
    return lines;
}

TEST(ProgressMonitorConcurrency, ReportsFollowTheStateIntoRunLogAndEvents) {
    morvane_test::TempDir dir;
    setenv("MORVANE_STRUCTURED_STDOUT", "1", 1);
    structured_log::detail::resetForTests();
    structured_log::init();
    testing::internal::CaptureStdout();

    ReportGate gate({10.0, 10.002, 10.003, 10.003, 10.004});
    std::vector<std::string> lines;
    {
        FakePlain plain("plain", 0);
        plain.completeWhenDone = false;
        plain.monitorInput = 3;
        plain.monitorOutput = 4;
        FakeProducer producer("producer", 0);
        producer.completeWhenDone = false;
        producer.monitorInput = 5;
        ThreadManager manager(1, gate.options());
        manager.setLogDir(dir.path().string() + "/");
        manager.setLogLevel(spdlog::level::err);  // the run log stays at info all the same
        manager.addTask(&plain);
        manager.addTask(&producer);

        gate.allowOne();
        const ProgressReport idle = gate.next();
        EXPECT_EQ(idle.state, "");
        EXPECT_EQ(idle.cpuPercent, 0.0);  // the first report has nothing to compare with
        EXPECT_EQ(idle.rssMb, 321);
        EXPECT_EQ(idle.inputQueue, 8u);
        EXPECT_EQ(idle.outputQueue, 4u);

        manager.setCurrentState("Loading", "", nullptr);
        gate.allowOne();
        const ProgressReport loading = gate.next();
        EXPECT_EQ(loading.state, "Loading");
        EXPECT_EQ(loading.speed, 0);
        EXPECT_NEAR(loading.cpuPercent, 100.0, 1e-6);  // 2 ms of CPU in a 2 ms period

        std::atomic<long> counter{1000};
        manager.setCurrentState("Storing Data", "person", &counter);
        counter += 12;
        gate.allowOne();
        const ProgressReport storing = gate.next();
        EXPECT_EQ(storing.table, "person");
        EXPECT_EQ(storing.records, 1012);
        EXPECT_EQ(storing.speed, 6000);  // 12 records in 2 ms

        gate.allowOne();
        const ProgressReport still = gate.next();
        EXPECT_EQ(still.records, 1012);
        EXPECT_EQ(still.speed, 0);

        manager.clearCurrentState();
        gate.allowOne();
        const ProgressReport cleared = gate.next();
        EXPECT_EQ(cleared.state, "");
        EXPECT_EQ(cleared.records, 0);

        gate.openForever();
        manager.stopMonitoring();
        manager.stopMonitoring();  // once is enough
        EXPECT_EQ(spdlog::get("run"), nullptr);
        manager.removeTask(&plain);
        manager.removeTask(&producer);
        lines = {formatProgressLine(idle), formatProgressLine(loading), formatProgressLine(storing),
                 formatProgressLine(still), formatProgressLine(cleared)};
    }
    const std::string out = testing::internal::GetCapturedStdout();
    structured_log::detail::resetForTests();
    unsetenv("MORVANE_STRUCTURED_STDOUT");

    EXPECT_EQ(lines[0], "State: Idle - Speed: 0 rec/s - CPU: 0% - RSS: 321 MB - Input queue: 8 - Output queue: 4");
    EXPECT_EQ(lines[1], "State: Loading - CPU: 100% - RSS: 321 MB - Input queue: 8 - Output queue: 4");
    EXPECT_EQ(lines[2],
              "State: Storing Data (person) - Records: 1012 - Speed: 6000 rec/s - CPU: 50% - RSS: 321 MB - Input "
              "queue: 8 - Output queue: 4");
    const std::string runLog = morvane_test::readFile(dir / "run.log");
    for (const auto& line : lines) EXPECT_NE(runLog.find("[info] " + line), std::string::npos) << line;

    const auto events = eventLines(out);
    ASSERT_GE(events.size(), 5u);
    const char* expected[] = {
        ",\"state\":\"Idle\"}",
        ",\"state\":\"Loading\"}",
        ",\"table\":\"person\",\"rows_so_far\":1012,\"rate_hint\":6000,\"state\":\"Storing Data\"}",
        ",\"table\":\"person\",\"rows_so_far\":1012,\"rate_hint\":0,\"state\":\"Storing Data\"}",
        ",\"state\":\"Idle\"}",
    };
    const char* kinds[] = {"heartbeat", "heartbeat", "table_progress", "table_progress", "heartbeat"};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(events[i].rfind(std::string("{\"event\":\"") + kinds[i] + "\",\"ts\":", 0), 0u) << events[i];
        const std::string tail = expected[i];
        EXPECT_TRUE(events[i].size() >= tail.size() &&
                    events[i].compare(events[i].size() - tail.size(), tail.size(), tail) == 0)
            << events[i];
    }
}

// Tables filling side by side are each reported with their own count and rate, before the current
// state: one that waits shows 0 beside one that fills, one shown again (its next delivery) keeps
// its rate, and one leaves only when hidden as often as shown.
TEST(ProgressMonitorConcurrency, EachTableShownIsReportedWithItsOwnCountAndRate) {
    setenv("MORVANE_STRUCTURED_STDOUT", "1", 1);
    structured_log::detail::resetForTests();
    structured_log::init();
    testing::internal::CaptureStdout();

    struct Seen {
        std::string state, table;
        long records, speed;
    };
    std::vector<std::vector<Seen>> periods;
    {
        ReportGate gate({10.0});
        ThreadManager manager(1, gate.options());
        std::atomic<long> visits{0}, measurements{0}, stored{500};
        // The next period's reports, `count` of them.
        const auto period = [&](std::size_t count) {
            gate.allowOne();
            std::vector<Seen> seen;
            for (std::size_t i = 0; i < count; ++i) {
                const ProgressReport r = gate.next();
                seen.push_back({r.state, r.table, r.records, r.speed});
            }
            periods.push_back(seen);
        };
        manager.showProgress("Mapping", "visit_occurrence", &visits);
        manager.showProgress("Mapping", "measurement", &measurements);
        visits = 20;
        period(2);
        manager.setCurrentState("Storing Data", "person", &stored);
        manager.showProgress("Mapping", "visit_occurrence", &visits);
        visits = 30;
        period(3);
        manager.hideProgress(&visits);  // shown twice: still there
        manager.clearCurrentState();
        visits = 31;
        period(2);
        manager.hideProgress(&visits);
        measurements = 4;
        period(1);
        manager.hideProgress(&measurements);
        manager.hideProgress(&measurements);  // no longer shown: nothing happens
        period(1);
        gate.openForever();
        manager.stopMonitoring();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    structured_log::detail::resetForTests();
    unsetenv("MORVANE_STRUCTURED_STDOUT");

    // With a 2 ms period, 10 records more make a speed of 5000 rec/s.
    const std::vector<std::vector<Seen>> expected = {
        {{"Mapping", "visit_occurrence", 20, 10000}, {"Mapping", "measurement", 0, 0}},
        {{"Mapping", "visit_occurrence", 30, 5000}, {"Mapping", "measurement", 0, 0}, {"Storing Data", "person", 500, 0}},
        {{"Mapping", "visit_occurrence", 31, 500}, {"Mapping", "measurement", 0, 0}},
        {{"Mapping", "measurement", 4, 2000}},
        {{"", "", 0, 0}},
    };
    ASSERT_EQ(periods.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("period " + std::to_string(i + 1));
        ASSERT_EQ(periods[i].size(), expected[i].size());
        for (std::size_t j = 0; j < expected[i].size(); ++j) {
            EXPECT_EQ(periods[i][j].state, expected[i][j].state) << j;
            EXPECT_EQ(periods[i][j].table, expected[i][j].table) << j;
            EXPECT_EQ(periods[i][j].records, expected[i][j].records) << j;
            EXPECT_EQ(periods[i][j].speed, expected[i][j].speed) << j;
        }
    }
    // One event per report, each table's own figures in its own event.
    const auto events = eventLines(out);
    ASSERT_GE(events.size(), 9u) << out;
    EXPECT_NE(events[0].find(R"("table":"visit_occurrence","rows_so_far":20,"rate_hint":10000,"state":"Mapping")"),
              std::string::npos)
        << events[0];
    EXPECT_NE(events[1].find(R"("table":"measurement","rows_so_far":0,"rate_hint":0,"state":"Mapping")"),
              std::string::npos)
        << events[1];
    EXPECT_NE(events[4].find(R"("table":"person","rows_so_far":500,"rate_hint":0,"state":"Storing Data")"),
              std::string::npos)
        << events[4];
    EXPECT_NE(events[8].find(R"("event":"heartbeat")"), std::string::npos) << events[8];
}

// A plain task that counts the monitor's reads of it once its owner has it back.
class HandedBackTask : public FakePlain {
public:
    using FakePlain::FakePlain;
    std::size_t monitoringInputQueueSize() const override {
        if (handedBack.load()) readsAfterHandBack.fetch_add(1);
        return 0;
    }
    std::atomic<bool> handedBack{false};
    mutable std::atomic<int> readsAfterHandBack{0};
};

// waitForTaskCompletion hands the task back, and its owner may destroy it then: the monitor,
// reporting every millisecond, never reads it again, whether it completed or the workers were
// stopped before it could.
TEST(ProgressMonitorConcurrency, ATaskHandedBackByTheCompletionWaitIsNeverReadAgain) {
    for (const bool stoppedFirst : {false, true}) {
        SCOPED_TRACE(stoppedFirst ? "workers stopped before it completed" : "completed");
        std::mutex mutex;
        std::condition_variable reported;
        long reports = 0;
        // Three whole reports made after the hand-back (the one under way then may have begun
        // before it).
        const auto threeMoreReports = [&] {
            std::unique_lock<std::mutex> lock(mutex);
            const long until = reports + 3;
            return reported.wait_for(lock, kHangBound, [&] { return reports >= until; });
        };
        auto task = std::make_unique<HandedBackTask>("handed back", stoppedFirst ? 0 : 3);
        task->completeWhenDone = !stoppedFirst;  // else it never completes
        ThreadManagerOptions options;
        options.monitorPeriod = std::chrono::milliseconds(1);
        options.onReport = [&](const ProgressReport&) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++reports;
            }
            reported.notify_all();
        };
        ThreadManager manager(2, options);
        manager.addTask(task.get());
        ASSERT_TRUE(threeMoreReports()) << "the monitor made no reports";
        if (stoppedFirst) manager.shutdown();
        manager.waitForTaskCompletion(task.get());
        task->handedBack = true;
        ASSERT_TRUE(threeMoreReports()) << "the monitor stopped reporting";
        EXPECT_EQ(task->readsAfterHandBack.load(), 0) << "the monitor read a task handed back to its owner";
        EXPECT_EQ(task->cleanups.load(), 1);
        // Destroyed as an owner would: a sanitizer sees any later read of it.
        task.reset();
        ASSERT_TRUE(threeMoreReports()) << "the monitor stopped reporting";
    }
}

TEST(ProgressMonitorConcurrency, StoppingDoesNotWaitForThePeriod) {
    // With the real five-second period, stopping right away must not wait for a report.
    ThreadManager manager(1);
    manager.setLogLevel(spdlog::level::info);  // no log directory: no run logger
    EXPECT_EQ(spdlog::get("run"), nullptr);
    manager.stopMonitoring();
}

}  // namespace
