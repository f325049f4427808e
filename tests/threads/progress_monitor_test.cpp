/*
 * Checks the pure helpers behind the progress status line: the line's text, records-per-second
 * speed, CPU share, resident memory from a statm file and the queue-size average. Fixed inputs
 * drive each helper; only processCpuSeconds and the no-argument residentMemoryMb are checked
 * against the running process.
 */
#include "threads/progress_monitor.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

// An empty state prints as Idle with Speed 0, even with a table set. A state without a table drops
// Records and Speed. CPU rounds, so 37.6 prints as 38.
TEST(ProgressMonitor, LineFormsFollowStateAndTable) {
    struct Case {
        ProgressReport report;
        const char* line;
    };
    const Case cases[] = {
        {{"Storing Data", "person", 1012, 2, 37.6, 512, 10, 20},
         "State: Storing Data (person) - Records: 1012 - Speed: 2 rec/s - CPU: 38% - RSS: 512 MB - Input queue: 10 - "
         "Output queue: 20"},
        {{"Cool down", "", 5, 1, 0.0, -1, 0, 0},
         "State: Cool down - CPU: 0% - RSS: -1 MB - Input queue: 0 - Output queue: 0"},
        {{"", "", 0, 0, 250.4, 64, 1, 2},
         "State: Idle - Speed: 0 rec/s - CPU: 250% - RSS: 64 MB - Input queue: 1 - Output queue: 2"},
        // A table without a state is still the idle form.
        {{"", "person", 7, 7, 1.0, 1, 0, 0},
         "State: Idle - Speed: 0 rec/s - CPU: 1% - RSS: 1 MB - Input queue: 0 - Output queue: 0"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatProgressLine(c.report), c.line);
}

// Speed is the record difference over the period in seconds, truncated toward zero. So 12 over 5 s
// gives 2, -12 gives -2, and 12 over 2 ms gives 6000.
TEST(ProgressMonitor, SpeedIsRecordsPerSecondTruncated) {
    struct Case {
        long records;
        long last;
        std::chrono::milliseconds period;
        long speed;
    };
    const Case cases[] = {
        {1012, 1000, 5000ms, 2},   // 12 / 5 truncated
        {1000, 1000, 5000ms, 0},   // a counter that has not moved
        {988, 1000, 5000ms, -2},   // towards zero, not down
        {1014, 1000, 5000ms, 2},
        {1015, 1000, 5000ms, 3},
        {1012, 1000, 2ms, 6000},  // a short test period scales the same way
    };
    for (const auto& c : cases)
        EXPECT_EQ(progressSpeed(c.records, c.last, c.period), c.speed) << c.records << " after " << c.last;
}

// A previous reading of 0.0 counts as the first sample and yields 0. Otherwise 1 CPU second over 5
// s is 20%, and 20 seconds is 400%.
TEST(ProgressMonitor, CpuShareIsZeroFirstThenPercentOfThePeriod) {
    EXPECT_EQ(cpuSharePercent(12.5, 0.0, 5000ms), 0.0);
    EXPECT_DOUBLE_EQ(cpuSharePercent(11.0, 10.0, 5000ms), 20.0);
    EXPECT_DOUBLE_EQ(cpuSharePercent(30.0, 10.0, 5000ms), 400.0);  // several busy threads
    EXPECT_GT(processCpuSeconds(), 0.0);
}

TEST(ProgressMonitor, ResidentMemoryFromStatm) {
    morvane_test::TempDir dir;
    const long long page = sysconf(_SC_PAGESIZE);
    struct Case {
        const char* content;
        long long mb;
    };
    // The second field is resident pages, converted to whole MiB. Fewer than two fields,
    // non-numbers or an empty file give -1.
    const Case cases[] = {
        {"1000 2560 10 1 0 100 0\n", page * 2560 / 1048576},
        {"1000 0\n", 0},
        {"1000\n", -1},
        {"abc def\n", -1},
        {"", -1},
    };
    for (const auto& c : cases) {
        const auto path = dir / "statm";
        morvane_test::writeFile(path, c.content);
        EXPECT_EQ(residentMemoryMb(path.c_str()), c.mb) << '"' << c.content << '"';
    }
    EXPECT_EQ(residentMemoryMb((dir / "missing").c_str()), -1);
    EXPECT_GT(residentMemoryMb(), 0);
}

// Integer average: 3 and 4 give 3; empty or reset gives 0.
TEST(ProgressMonitor, QueueCounterAveragesWholeNumbers) {
    QueueCounter counter;
    EXPECT_EQ(counter.getAverage(), 0u);
    counter.add(3);
    counter.add(4);
    EXPECT_EQ(counter.getAverage(), 3u);
    counter.reset();
    EXPECT_EQ(counter.getAverage(), 0u);
}

}  // namespace
