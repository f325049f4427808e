#pragma once
// Moves the rows of one row source (a source table read as it goes) into one CDM table, as a
// producer task of the scheduler: up to 10 rows per call, queued on the table together, and no
// work offered while the CDM table's queue holds more than 80 jobs.
#include <atomic>
#include <memory>
#include <string>

#include "threads/task.h"

class Dependency;
class JobBatch;
class RowCreator;
class ThreadManager;
class TMCdmTable;
class TMSourceTable;

class TMReaderTask : public Producer {
public:
    TMReaderTask(RowCreator const* source, TMCdmTable* destination, Dependency const* dependency,
                 std::string const& name, ThreadManager& threads);
    ~TMReaderTask() override;

    void execute() override;
    bool hasWork() const override;
    TaskPriority getPriority() const override { return TaskPriority::Low; }
    char const* getName() const override { return name_.c_str(); }
    bool isComplete() const override { return finished_.load(); }
    void cleanup() override;
    int32_t getMaxThreads() const override { return 1; }
    std::size_t getOutputQueueSize() const override;
    std::size_t getHighWaterMark() const override { return 80; }
    std::size_t getLowWaterMark() const override { return 20; }
    int32_t getCurrentMode() const override { return 0; }

    // The rows handed on so far.
    long rowsRead() const { return rowsRead_.load(); }

private:
    static constexpr int kRowsPerCall = 10;
    // Queues the rows of this call on the table, which owns them from then on.
    void handOver();

    RowCreator const* source_;
    // The source as a source table, whose uncached rows the jobs take over; null for others.
    TMSourceTable const* sourceTable_;
    TMCdmTable* destination_;
    Dependency const* dependency_;
    std::string name_;
    ThreadManager* threads_;
    std::atomic<bool> finished_{false};
    std::atomic<long> rowsRead_{0};
    // The jobs of the running call, before they are handed over.
    std::unique_ptr<JobBatch> batch_;
};
