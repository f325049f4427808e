#include "tm/tm_reader_task.h"

#include <spdlog/spdlog.h>

#include "app/etllog.h"
#include "db/row.h"
#include "threads/thread_manager.h"
#include "tm/tm_cdm_table.h"

namespace {

template <typename... Args>
void trace(spdlog::format_string_t<Args...> fmt, Args&&... args) {
    if (auto* logger = etllog::raw()) logger->trace(fmt, std::forward<Args>(args)...);
}

}  // namespace

TMReaderTask::TMReaderTask(RowCreator const* source, TMCdmTable* destination, Dependency const* dependency,
                           std::string const& name, ThreadManager& threads)
    : source_(source), destination_(destination), dependency_(dependency), name_(name), threads_(&threads) {
    trace("TMReaderTask::TMReaderTask() - created for {}", name_);
}

TMReaderTask::~TMReaderTask() { trace("TMReaderTask::~TMReaderTask() - destroying {}", name_); }

std::size_t TMReaderTask::getOutputQueueSize() const { return destination_->getInputQueueSize(); }

bool TMReaderTask::hasWork() const { return !finished_.load() && !shouldYieldForQueuePressure(); }

void TMReaderTask::cleanup() { trace("TMReaderTask::cleanup() for {}", name_); }

void TMReaderTask::execute() {
    trace("TMReaderTask::execute() called for {}", name_);
    if (finished_.load()) return;
    for (int i = 0; i < 10; ++i) {
        Row const* row = nullptr;
        try {
            row = source_->getRow();
        } catch (NoMoreRowsException const&) {
            finished_.store(true);
            trace("TMReaderTask::execute() - finished reading all rows for {}", name_);
            return;
        }
        destination_->insertRow(dependency_, row);
        rowsRead_.fetch_add(1);
    }
    trace("TMReaderTask::execute() - read {} rows for {}, continuing", 10, name_);
}
