#include "tm/tm_reader_task.h"

#include <spdlog/spdlog.h>

#include "app/etllog.h"
#include "db/row.h"
#include "threads/thread_manager.h"
#include "tm/tm_cdm_table.h"
#include "tm/tm_source_table.h"

TMReaderTask::TMReaderTask(RowCreator const* source, TMCdmTable* destination, Dependency const* dependency,
                           std::string const& name, ThreadManager& threads)
    : source_(source),
      sourceTable_(dynamic_cast<TMSourceTable const*>(source)),
      destination_(destination),
      dependency_(dependency),
      name_(name),
      threads_(&threads),
      batch_(std::make_unique<JobBatch>(dependency)) {
    etllog::log(spdlog::level::trace, "TMReaderTask::TMReaderTask() - created for {}", name_);
}

TMReaderTask::~TMReaderTask() {
    etllog::log(spdlog::level::trace, "TMReaderTask::~TMReaderTask() - destroying {}", name_);
}

std::size_t TMReaderTask::getOutputQueueSize() const { return destination_->getInputQueueSize(); }

bool TMReaderTask::hasWork() const {
    // A failed table's queue never drains: the reader is picked once more, to finish.
    return !finished_.load() && (destination_->hasFailed() || !shouldYieldForQueuePressure());
}

void TMReaderTask::cleanup() { etllog::log(spdlog::level::trace, "TMReaderTask::cleanup() for {}", name_); }

void TMReaderTask::execute() {
    etllog::log(spdlog::level::trace, "TMReaderTask::execute() called for {}", name_);
    if (finished_.load()) return;
    // A failed table takes no more rows; it reports its failure when it completes.
    if (destination_->hasFailed()) {
        finished_.store(true);
        return;
    }
    // The rows of one call reach the table in one hand-over: one queue lock and one wake-up per
    // call, not per row. Each row is read (or copied) into its job before the next is read.
    bool end = false;
    try {
        for (int i = 0; i < kRowsPerCall; ++i) {
            Row const* row = nullptr;
            try {
                // A streamed source table reads its row straight into the job.
                if (sourceTable_ != nullptr && batch_->addRead(*sourceTable_)) continue;
                row = source_->getRow();
            } catch (NoMoreRowsException const&) {
                end = true;
                break;
            }
            // A row the source keeps nothing of hands its heap values to the job; others are copied.
            Row* taken = sourceTable_ != nullptr ? sourceTable_->takeRow(row) : nullptr;
            if (taken != nullptr) batch_->addTaken(taken);
            else batch_->add(*row);
        }
    } catch (...) {
        // The rows read before the error still reach the table.
        try {
            handOver();
        } catch (...) {
        }
        throw;
    }
    handOver();
    if (end) {
        // Complete only once its last rows are queued.
        finished_.store(true);
        etllog::log(spdlog::level::trace, "TMReaderTask::execute() - finished reading all rows for {}", name_);
        return;
    }
    // The next call may run on another worker: what this one read is freed on this thread.
    if (sourceTable_ != nullptr) sourceTable_->releaseLastRow();
    etllog::log(spdlog::level::trace, "TMReaderTask::execute() - read {} rows for {}, continuing", kRowsPerCall,
                name_);
}

void TMReaderTask::handOver() {
    std::size_t const rows = batch_->size();
    if (rows == 0) return;
    destination_->insertRows(*batch_);
    rowsRead_.fetch_add(static_cast<long>(rows));
}
