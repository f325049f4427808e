#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "app/structured_log.h"
#include "fake_tasks.h"
#include "support/test_support.h"
#include "threads/thread_manager.h"

using threads_test::FakePlain;
using threads_test::FakeProducer;

namespace {

constexpr auto kSafety = std::chrono::seconds(30);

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
        if (!cv.wait_for(lock, kSafety, [&] { return reports.size() >= n; })) {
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
        ThreadManager manager(1, gate.options());
        manager.setLogDir(dir.path().string() + "/");
        manager.setLogLevel(spdlog::level::err);  // the run log stays at info all the same

        FakePlain plain("plain", 0);
        plain.completeWhenDone = false;
        plain.monitorInput = 3;
        plain.monitorOutput = 4;
        FakeProducer producer("producer", 0);
        producer.completeWhenDone = false;
        producer.monitorInput = 5;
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

TEST(ProgressMonitorConcurrency, StoppingDoesNotWaitForThePeriod) {
    // With the real five-second period, stopping right away must not wait for a report.
    ThreadManager manager(1);
    manager.setLogLevel(spdlog::level::info);  // no log directory: no run logger
    EXPECT_EQ(spdlog::get("run"), nullptr);
    manager.stopMonitoring();
}

}  // namespace
