#pragma once
// The figures of one progress report and the pieces the monitor thread of ThreadManager builds it
// from, kept apart from the thread so that they can be checked on their own.
#include <chrono>
#include <cstdint>
#include <string>

// One report of the monitor thread.
struct ProgressReport {
    std::string state;  // empty when idle
    std::string table;  // empty when the state concerns no table
    long records = 0;
    long speed = 0;  // records per second over the last period
    double cpuPercent = 0.0;
    long long rssMb = -1;
    std::size_t inputQueue = 0;
    std::size_t outputQueue = 0;
};

// The "run.log" line of a report.
std::string formatProgressLine(const ProgressReport& report);

// Records per second: the records counted over one period, truncated towards zero.
long progressSpeed(long records, long lastRecords, std::chrono::milliseconds period);

// CPU share in percent of one core over one period; 0 for the first report (lastCpuSeconds 0).
double cpuSharePercent(double nowCpuSeconds, double lastCpuSeconds, std::chrono::milliseconds period);

// The process's CPU time in seconds.
double processCpuSeconds();

// Resident memory in MB from a statm-style file (total and resident pages), or -1 when the file
// cannot be read or does not start with two numbers.
long long residentMemoryMb(const char* statmPath = "/proc/self/statm");

// An accumulator of samples with an integer average.
class QueueCounter {
public:
    void add(uint64_t n) {
        sum += n;
        ++count;
    }
    void reset() {
        sum = 0;
        count = 0;
    }
    uint64_t getAverage() const { return count == 0 ? 0 : sum / count; }

private:
    uint64_t sum = 0;
    uint64_t count = 0;
};
