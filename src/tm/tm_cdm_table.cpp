// The CDM table's life: construction and its log, the job queue and the consumer task, the
// writer's responses, and completion.
#include "tm/tm_cdm_table.h"

#include <spdlog/async.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <ctime>
#include <functional>
#include <memory>
#include <new>
#include <sstream>
#include <type_traits>
#include <utility>

#include "app/automation_configuration.h"
#include "app/etllog.h"
#include "app/structured_log.h"
#include "db/compact_row.h"
#include "db/database.h"
#include "db/row_slab.h"
#include "drivers/driver.h"
#include "index/index_map_config.h"
#include "index/index_map_manager.h"
#include "threads/thread_manager.h"
#include "tm/dependencies/dependency.h"
#include "tm/tm_field_rule_handler.h"
#include "tm/tm_source_table.h"
#include "tm/tm_rule.h"
#include "util/exception_text.h"
#include "util/exit_guard.h"
#include "util/test_pause.h"
#include "util/safe_path.h"
#include "util/utf8_file_sink.h"
#include "util/utf8_text.h"

namespace {

// A refused row as the table log shows it: a line per field as Row::toString writes it, each value
// shown as UTF-8 and a long one cut, with its length.
std::string shownRecord(Row const& row) {
    std::string out;
    bool first = true;
    for (auto const& [field, column] : row.getHeaders()) {
        if (!first) out += '\n';
        first = false;
        out += field->getName() + " (" + std::to_string(static_cast<int>(field->getType())) + "): ";
        Value const* value = row.getValue(column);
        if (value == nullptr || value->getType() == ValueType::Null) {
            out += "NULL";
        } else if (value->getType() == ValueType::String) {
            out += Morvane::shownValue(value->as_view(), "\"", "\"");
        } else {
            std::ostringstream text;
            text << *value;
            out += Morvane::shownValue(text.str(), "", "");
        }
    }
    return out;
}

std::vector<ItemToItemMap<Table> const*> tableMapsOf(Table const* table) {
    if (table == nullptr) return {};
    return table->getMaps();
}

// The table's log: asynchronous, appending, info level, flushed on info, registered under the
// table's name. A logger already registered under the name (a second object for the same table
// in one process) is shared.
spdlog::logger* openTableLog(std::string const& name, std::string const& logDir) {
    if (auto existing = spdlog::get(name)) return existing.get();
    if (!Morvane::isSafePathComponent(name))
        throw std::string("The CDM table name `" + name + "' cannot name a log file: it must be one path component");
    if (!spdlog::thread_pool()) spdlog::init_thread_pool(8192, 1);
    auto logger = spdlog::create_async<Morvane::Utf8FileSink>(name, logDir + name + ".log", false);
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::info);
    return logger.get();
}

// Per worker thread: the value and ownership buffers the primary row of a job is built over.
// They grow to the widest table the thread has run and never shrink.
struct RowBuffers {
    std::unique_ptr<Value*[]> values;
    std::unique_ptr<bool[]> owned;
    std::size_t size = 0;

    void ensure(std::size_t n) {
        if (n <= size) return;
        values = std::make_unique<Value*[]>(n);
        owned = std::make_unique<bool[]>(n);
        size = n;
    }
};

thread_local RowBuffers rowBuffers;

// A job over a copy of the row, cut from the calling thread's row slab (a heap copy when the row
// is too wide for one). With `take` the row's owned heap values move into the copy.
Job* makeJob(Dependency const* dependency, Row& row, bool take) {
    static_assert(std::is_trivially_destructible_v<Job>);
    Job* job;
    rowslab::Piece const piece = rowslab::copy(row, take, sizeof(Job));
    if (piece.row != nullptr) {
        job = new (piece.extra) Job();
        job->row = piece.row;
        job->slab = piece.slab;
    } else {
        std::unique_ptr<Row const> copy(compactClone(row, Value::valueMemoryPool));
        job = new Job();
        job->row = copy.release();
    }
    job->dependency = dependency;
    return job;
}

// The most jobs one execute() takes at once, and so the most a worker holds back from the others.
constexpr std::size_t kJobsPerCall = 16;

void sleepOneMillisecond() {
    timespec request{0, 1000000};
    while (nanosleep(&request, &request) != 0 && errno == EINTR) {
    }
}

}  // namespace

// --- construction -------------------------------------------------------------------------------

TMCdmTable::TMCdmTable(Table const* table, Driver const* driver, std::string const& logDir,
                       AutomationConfiguration const& automation, IndexMapManager const& indexMaps,
                       ThreadManager const& threads, bool newMode)
    : TMTable(table, driver),
      tableRuleHandler_(tableMapsOf(table)),
      table_(table),
      name_(table != nullptr ? table->getName() : "TMCdmTable"),
      newMode_(newMode),
      automation_(&automation),
      indexMaps_(&indexMaps),
      threads_(&threads) {
    logger_ = openTableLog(name_, logDir);
}

TMCdmTable::~TMCdmTable() {
    Morvane::exitguard::removeUnfinishedTable(this);
    if (started_.load()) threads_->removeTask(this);
    // A run that ended early leaves rows with the writer that have not had their outcome yet; the
    // writer outlives this table and would report them to it when it goes. They are reported now.
    if (TableCollector* writer = getCollector(); writer != nullptr && !completed_) {
        try {
            writer->finishWriting();
        } catch (...) {
            // The run has failed already; what the writer lost was reported row by row.
        }
    }
    for (auto& [tableName, byField] : sourceFieldChains_)
        for (auto& [fieldName, chains] : byField)
            for (TMRuleChain* chain : chains) delete chain;
    for (auto& [fieldName, chain] : fieldLogicChains_) delete chain;
    for (Dependency* dependency : dependencies_) delete dependency;
    for (FilterDefinition* filter : filters_) delete filter;
    // Jobs still queued belong to a run that ended early; their rows are freed with them.
    while (true) {
        try {
            releaseJob(jobQueue_.nw_pop());
        } catch (...) {
            break;
        }
    }
    if (logger_ != nullptr) logger_->flush();
}

char const* TMCdmTable::getName() const { return name_.c_str(); }

std::vector<AbstractField const*> TMCdmTable::tableFields() const {
    std::vector<AbstractField const*> fields;
    if (table_ == nullptr) return fields;
    for (AbstractField* field : table_->getAbstractFields()) fields.push_back(field);
    return fields;
}

UnreadableValues* TMCdmTable::unreadableValues(std::string const& rule, std::string const& problem,
                                               std::string const& outcome) const {
    std::lock_guard<std::mutex> lock(unreadableValuesMutex_);
    return &unreadableValues_.emplace_back(rule, problem, outcome);
}

bool TMCdmTable::dependenciesAreMet() const { return dependencies_.empty(); }

void TMCdmTable::recordError(std::string const& kind, std::string const& message) {
    if (!errorMessage_.empty()) return;
    errorKind_ = kind;
    errorMessage_ = message;
}

// --- the consumer task --------------------------------------------------------------------------

bool TMCdmTable::hasWork() const { return jobQueue_.itemCount() != 0; }

TaskPriority TMCdmTable::getPriority() const {
    std::size_t const n = jobQueue_.itemCount();
    if (n > 80) return TaskPriority::Urgent;
    if (n > 60) return TaskPriority::High;
    if (n > 40) return TaskPriority::Normal;
    if (n > 0) return TaskPriority::Low;
    return TaskPriority::Idle;
}

// The count, not the locked queue: the scheduler asks at every pick under its own lock. Once the
// dependencies are met nothing is pushed any more, so a count of zero is final.
bool TMCdmTable::isComplete() const { return pendingDependencies_.load() == 0 && jobQueue_.itemCount() == 0; }

void TMCdmTable::registerTask() {
    bool expected = false;
    if (!started_.compare_exchange_strong(expected, true)) return;
    threads_->addTask(this);
    // A Normalize key keeps the first of equal rows in the order they are handed over, and one
    // worker keeps the order of the source: there the file takes the rows in the order of the
    // calls. Otherwise each worker gathers its own lines and the workers meet once per block.
    if (TableCollector* writer = getCollector())
        writer->keepCallOrder(normalizeKey_.getFieldCount() > 0 || threads_->getWorkers() <= 1);
    // The writer's own count moves as rows reach the target (a CSV block counts as it is written,
    // a database batch as it is committed), ahead of this table's outcome callbacks.
    std::function<std::uint64_t()> stored = [this] { return insertedRows_.load(); };
    if (TableCollector const* writer = getCollector())
        stored = [writer, before = writer->rowCount()] { return writer->rowCount() - before; };
    Morvane::exitguard::addUnfinishedTable(this, name_, std::move(stored));
}

void TMCdmTable::startThreads() { registerTask(); }

void releaseJob(Job* job) noexcept {
    rowslab::Releaser releaser;
    releaseJob(job, releaser);
}

void releaseJob(Job* job, rowslab::Releaser& releaser) noexcept {
    if (job == nullptr) return;
    if (job->slab != nullptr) {
        // The job is trivially destructible and lies in the same piece as its row.
        releaser.release({job, const_cast<Row*>(job->row), job->slab});
        return;
    }
    delete job->row;
    delete job;
}

void TMCdmTable::insertRow(Dependency const* dependency, Row const* row) {
    registerTask();
    Job* job = makeJob(dependency, const_cast<Row&>(*row), false);
    if (!jobQueue_.push(job)) {
        releaseJob(job);
        if (taskFailed_.load()) return;  // it reports its failure when it completes
        throw std::string("The job queue of `" + name_ + "' is closed");
    }
    threads_->notifyWorkAvailable();
}

void JobBatch::roomForOne() {
    // Room first, so that a job once made is never lost to a failed append.
    if (jobs_.size() == jobs_.capacity()) jobs_.reserve(std::max<std::size_t>(16, jobs_.capacity() * 2));
}

void JobBatch::add(Row const& row) {
    roomForOne();
    jobs_.push_back(makeJob(dependency_, const_cast<Row&>(row), false));
}

void JobBatch::addTaken(Row* row) {
    std::unique_ptr<Row> taken(row);
    roomForOne();
    jobs_.push_back(makeJob(dependency_, *row, true));
}

bool JobBatch::addRead(TMSourceTable const& source) {
    std::size_t const columns = source.roomColumns();
    if (columns == 0) return false;
    roomForOne();
    rowslab::Room const room = rowslab::cut(columns, sizeof(Job));
    if (room.slab == nullptr) return false;
    Row* row;
    try {
        row = source.readInto(room.row);
    } catch (...) {
        rowslab::abandon(room);
        throw;
    }
    Job* job = new (room.extra) Job();
    job->row = row;
    job->slab = room.slab;
    job->dependency = dependency_;
    jobs_.push_back(job);
    return true;
}

void JobBatch::clear() noexcept {
    for (Job* job : jobs_) releaseJob(job);
    jobs_.clear();
}

void TMCdmTable::insertRows(JobBatch& batch) { queueJobs(batch, false); }

void TMCdmTable::blockingInsertRows(JobBatch& batch) { queueJobs(batch, true); }

void TMCdmTable::queueJobs(JobBatch& batch, bool blocking) {
    if (batch.empty()) return;
    registerTask();
    std::vector<Job*>& jobs = batch.jobs_;
    std::size_t queued = jobs.size();
    if (blocking)
        queued = jobQueue_.blockingPushBatch(jobs.begin(), jobs.end());
    else if (!jobQueue_.pushBatch(jobs.begin(), jobs.end()))
        queued = 0;
    // The queue owns what it took; the rest goes with the batch.
    bool const refused = queued != jobs.size();
    jobs.erase(jobs.begin(), jobs.begin() + static_cast<std::ptrdiff_t>(queued));
    batch.clear();
    if (queued != 0) threads_->notifyWorkAvailable(this);
    if (refused && !taskFailed_.load()) throw std::string("The job queue of `" + name_ + "' is closed");
}

void TMCdmTable::stopThreads() {
    if (!started_.load()) return;
    while (true) {
        if (!threads_->isRunning()) return;  // nobody is inside the task any more
        // Workers stop picking a failed task, so its jobs would never drain; the workers still
        // inside it are waited for all the same, so that no row of it is written after it completes.
        if (jobQueue_.empty() || hasFailed() || taskFailed_.load()) {
            threads_->drainTask(this);
            return;
        }
        threads_->notifyWorkAvailable();
        sleepOneMillisecond();
    }
}

void TMCdmTable::execute() {
    // The scheduler runs a task that threw no more. Its queue is closed, so that nobody waits for
    // room in it or queues rows nobody takes.
    struct CloseOnThrow {
        TMCdmTable& table;
        int const unwinding = std::uncaught_exceptions();
        ~CloseOnThrow() {
            if (std::uncaught_exceptions() <= unwinding) return;
            table.taskFailed_.store(true);
            table.jobQueue_.close();
        }
    } closeOnThrow{*this};
    // Another worker's step threw: the rows still queued are dropped with the queue, not mapped,
    // so that a table reported failed writes no more.
    if (taskFailed_.load()) {
        dropQueuedJobs();
        return;
    }
    auto* main = etllog::raw();
    if (main != nullptr && main->should_log(spdlog::level::trace))
        main->trace("TMCdmTable::execute() called for {} - queue size: {}", name_, jobQueue_.size());

    TableCollector* writer = getCollector();
    if (writer != nullptr && writer->isQueueNearFull()) {
        bool expected = false;
        if (yielding_.compare_exchange_strong(expected, true)) {
            yieldCount_.store(1);
            yieldStart_ = std::chrono::steady_clock::now();
            if (main != nullptr)
                main->warn("TMCdmTable::execute() - downstream queue near-full, yielding for {} (scheduling issue?)",
                           name_);
        } else {
            yieldCount_.fetch_add(1);
        }
        return;
    }
    bool expected = true;
    if (yielding_.load() && yielding_.compare_exchange_strong(expected, false)) {
        std::uint64_t const yields = yieldCount_.exchange(0);
        auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                              yieldStart_)
                            .count();
        if (main != nullptr)
            main->info("TMCdmTable::execute() - resumed for {} after {} yields over {}ms", name_, yields, ms);
    }

    if (normalizeKey_.getFieldCount() == 0) {
        executeJobs();
        return;
    }
    // A Normalize table: one job per call, numbered in the order it leaves the queue.
    Job* taken = nullptr;
    try {
        std::lock_guard<std::mutex> take(takeJobMutex_);
        taken = jobQueue_.nw_pop();
        taken->sequence = normalizeOrder_.take();
    } catch (NoElement const&) {
        if (main != nullptr) main->trace("TMCdmTable::execute() - queue empty for {}", name_);
        return;
    } catch (QueueClosed const&) {
        return;  // closed by another worker's failure, and emptied
    }
    struct ReleaseJob {
        Job* job;
        ~ReleaseJob() { releaseJob(job); }
    } release{taken};
    Job* job = taken;
    // However the job ends, the jobs after it may take their turn (a job that parked its row has
    // handed its turn over with it).
    struct FinishTurn {
        CommitOrder* order;
        std::uint64_t sequence;
        ~FinishTurn() {
            if (order != nullptr) order->finished(sequence);
        }
    } finishTurn{&normalizeOrder_, job->sequence};
    if (main != nullptr) main->trace("TMCdmTable::execute() - processing ONE job for {}", name_);

    rowBuffers.ensure(fieldIndex_.size());
    if (processJob(job, rowBuffers.values.get(), rowBuffers.owned.get())) finishTurn.order = nullptr;
    if (main != nullptr) main->trace("TMCdmTable::execute() - finished processing job for {}", name_);
}

void TMCdmTable::dropQueuedJobs() noexcept {
    rowslab::Releaser releaser;
    while (true) {
        Job* job = nullptr;
        try {
            job = jobQueue_.nw_pop();
        } catch (...) {
            return;
        }
        releaseJob(job, releaser);
    }
}

std::size_t TMCdmTable::itemsEachWorkerInTurnTakes() const {
    // A worker on a Normalize table takes one job per call.
    return normalizeKey_.getFieldCount() > 0 ? 1 : kJobsPerCall;
}

void TMCdmTable::executeJobs() {
    auto* main = etllog::raw();
    // A share of what waits, so that the other workers get theirs too: with few jobs queued each
    // call takes one.
    std::size_t const workers = static_cast<std::size_t>(std::max(1, threads_->getWorkers()));
    std::size_t const most = std::clamp<std::size_t>(jobQueue_.itemCount() / workers, 1, kJobsPerCall);
    std::array<Job*, kJobsPerCall> jobs;
    std::size_t count = 0;
    try {
        count = jobQueue_.nw_popBatch(jobs.begin(), most);
    } catch (NoElement const&) {
        if (main != nullptr) main->trace("TMCdmTable::execute() - queue empty for {}", name_);
        return;
    } catch (QueueClosed const&) {
        return;  // closed by another worker's failure, and emptied
    }
    // However a job ends, it and the jobs taken after it are released with their rows. Jobs read
    // one after another mostly lie in one slab: their slab counts go back a run at a time. The
    // releaser is declared before the guard, so that it counts off, last, what the guard releases.
    rowslab::Releaser releaser;
    struct ReleaseRest {
        std::array<Job*, kJobsPerCall>& jobs;
        std::size_t next;
        std::size_t count;
        rowslab::Releaser& releaser;
        ~ReleaseRest() {
            for (; next < count; ++next) releaseJob(jobs[next], releaser);
        }
    } rest{jobs, 0, count, releaser};
    rowBuffers.ensure(fieldIndex_.size());
    for (; rest.next < count; ++rest.next) {
        if (taskFailed_.load(std::memory_order_relaxed)) return;  // the guard releases the rest
        Job* job = jobs[rest.next];
        if (main != nullptr) main->trace("TMCdmTable::execute() - processing ONE job for {}", name_);
        processJob(job, rowBuffers.values.get(), rowBuffers.owned.get());
        // Released before the count moves on: a throw above leaves it to the guard.
        releaseJob(job, releaser);
        jobs[rest.next] = nullptr;
        if (main != nullptr) main->trace("TMCdmTable::execute() - finished processing job for {}", name_);
    }
}

// --- the writer's responses ---------------------------------------------------------------------

void TMCdmTable::insertRowSucceeded(Row const& row) const {
    insertedRows_.fetch_add(1);
    static std::string const suffix = "_concept_id";
    for (auto const& [field, column] : row.getHeaders()) {
        std::string const& name = field->getName();
        if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        Value const* value = row.getValue(column);
        if (value == nullptr || value->getType() != ValueType::Integer || value->as_int() != 0)
            continue;
        std::lock_guard<std::mutex> lock(zeroConceptMutex_);
        ++zeroConceptCounts_[name];
    }
    if (name_ == "person") {
        for (auto const& [field, column] : row.getHeaders()) {
            if (field->getName() != "person_id") continue;
            Value const* value = row.getValue(column);
            if (value != nullptr && value->getType() == ValueType::Integer)
                threads_->cachePersonId(value->as_int());
            break;
        }
    }
}

void TMCdmTable::insertRowFailed(Row const& row, std::string const& message) const {
    // A target that refuses one row mostly refuses them all: the first few are logged with their
    // row, the rest only counted, so the table log stays readable.
    Morvane::CappedLog::Turn const turn = failedRows_.next();
    if (turn == Morvane::CappedLog::Turn::Counted) return;
    std::lock_guard<std::mutex> lock(insertFailMutex_);
    // The target's message may quote the row's values (a server's refusal echoing the row).
    logger_->warn("Failed to insert record: {}", Morvane::shownText(message));
    logger_->info("Failed record:\n{}", shownRecord(row));
    if (turn == Morvane::CappedLog::Turn::LastLogged)
        logger_->warn("Further records that fail to insert are counted, not logged one by one");
}

void TMCdmTable::insertRowDone(void const* context) const {
    if (context == nullptr) return;
    auto* cache = const_cast<ContextCache*>(static_cast<ContextCache const*>(context));
    std::lock_guard<std::mutex> lock(cache->pendingMutex);
    --cache->pendingInserts;
    cache->pendingCondition.notify_one();
}

void TMCdmTable::captureRejectSample(std::string const& message) const {
    if (rejectSampleCaptured_.load()) return;
    std::lock_guard<std::mutex> lock(rejectSampleMutex_);
    if (rejectSampleCaptured_.load()) return;
    // A rule's message may quote a row's value: the event shows it as the table log does.
    rejectSample_ = Morvane::shownText(message);
    rejectSampleCaptured_.store(true);
}

// --- completion ---------------------------------------------------------------------------------

void TMCdmTable::dependencyMet(Dependency const* dependency) {
    stopThreads();
    for (auto it = dependencies_.begin(); it != dependencies_.end(); ++it) {
        if (*it != dependency) continue;
        for (SourceTableDependency const* source : (*it)->getSourceTableDependencies())
            sourcesRead_.emplace(source->getTable()->getTableName(), source->getTable());
        delete *it;
        dependencies_.erase(it);
        pendingDependencies_.store(dependencies_.size());
        logger_->info("Dependency fulfilled - {} remaining", dependencies_.size());
        break;
    }
    if (!dependencies_.empty() || completed_) return;
    completeTable();
}

void TMCdmTable::dependencyAbandoned(Dependency const* dependency, std::string const& kind,
                                     std::string const& reason) {
    if (failure_.empty()) failure_ = reason;
    if (failureKind_.empty()) failureKind_ = kind;
    abandoned_ = true;
    logger_->error("{}", reason);
    dependencyMet(dependency);
}

void TMCdmTable::completeTable() {
    completed_ = true;
    // Its own task failed: the rows queued after that were never mapped, so it did not load.
    if (hasFailed() && !abandoned_) {
        if (failure_.empty()) failure_ = "Processing its rows failed: " + getFailureMessage();
        failureKind_ = "task_failed";
        abandoned_ = true;
        logger_->error("{}", failure_);
    }
    auto* main = etllog::raw();
    // The next run would miss what this one could not store: the table counts as failed.
    auto indexStoreFailed = [&](std::string const& why) {
        if (main != nullptr) main->error("Failed to store indexes for: {} - {}", name_, why);
        logger_->error("Failed to store indexes: {}", why);
        if (failure_.empty()) failure_ = "Storing its index data failed: " + why;
    };
    if (TableCollector* writer = getCollector()) {
        // A writer that cannot finish fails this table only (the rows it lost were reported as
        // failed); the table is still counted and reported below, and the other tables go on.
        std::string writeFailure;
        try {
            writer->finishWriting();
        } catch (std::exception const& e) {
            writeFailure = Morvane::errorText(e);
        } catch (std::string const& text) {
            writeFailure = text;
        } catch (...) {
            writeFailure = "unknown error";
        }
        if (!writeFailure.empty()) {
            writerFailed_ = true;
            if (failure_.empty()) failure_ = "Writing the table failed: " + writeFailure;
            logger_->error("Writing the table failed: {}", writeFailure);
            if (main != nullptr) main->error("Writing table {} failed: {}", name_, writeFailure);
        }
    }
    // Every row has had its outcome: a stop from here on leaves nothing of this table unsaid.
    Morvane::exitguard::removeUnfinishedTable(this);
    logger_->info("Handled {} records", handledRows_.load());
    logger_->info("Inserted {} records", insertedRows_.load());
    // Every handled row is written, skipped by a rule, or refused by the target.
    logger_->info("Of {} handled records: {} written, {} skipped by rules, {} refused by the target, {} duplicates "
                  "dropped by Normalize",
                  handledRows_.load(), insertedRows_.load(), rejectedRows_.load(), failedRows_.total(),
                  deduplicatedRows_.load());
    // What never became a handled record: source lines that gave no row, and cells read as NULL.
    // A database row that could not be read is data lost: it fails the table.
    std::uint64_t unreadRows = 0;
    for (auto const& [sourceName, source] : sourcesRead_) {
        TableCollector const* reader = source->getCollector();
        ReadProblems const problems = reader != nullptr ? reader->readProblems() : ReadProblems{};
        if (problems.rowsUnread > 0) {
            unreadRows += problems.rowsUnread;
            logger_->error("Source table {}: {} row(s) could not be read (see the main log)", sourceName,
                           problems.rowsUnread);
        }
        if (problems.textsCut > 0)
            logger_->warn("Source table {}: {} text(s) handed out only in part by the database driver, read up to "
                          "their last whole character (see the main log)",
                          sourceName, problems.textsCut);
        if (problems.linesLeftOut == 0 && problems.unreadableCells == 0) continue;
        logger_->warn("Source table {}: {} line(s) left out, {} value(s) that could not be read set to NULL (see the "
                      "main log)",
                      sourceName, problems.linesLeftOut, problems.unreadableCells);
    }
    std::string const unreadText = std::to_string(unreadRows) + " source row(s) could not be read";
    if (unreadRows > 0 && failure_.empty()) failure_ = unreadText;
    // A big tree is built on as many threads as the run has workers.
    freezeIndices(static_cast<unsigned>(std::max(1, threads_->getWorkers())));

    if (storeIndexMaps_) {
        try {
            indexMaps_->storeTable(*this, *threads_);
            if (main != nullptr) main->info("Stored indexes for: {}", name_);
            structured_log::emit_index_stored(name_, static_cast<std::int64_t>(getCache().size()));
        } catch (MissingTableError const&) {
            indexStoreFailed("The table is not defined with the Index Map Manager");
        } catch (FilePermissionError const&) {
            indexStoreFailed("File permissions prohibit it");
        } catch (std::exception const& e) {
            indexStoreFailed(e.what());
        } catch (std::string const& text) {
            indexStoreFailed(text);
        }
    }

    std::uint64_t const inserted = insertedRows_.load();
    std::uint64_t const failed = failedRows_.total();
    std::uint64_t const rejected = rejectedRows_.load();
    if (main != nullptr) {
        main->info("Added {} record{} to {}", inserted, inserted == 1 ? "" : "s", name_);
        if (failed > 0) main->warn("  {} record(s) failed to insert (DB rejected)", failed);
    }
    // The table's rows are stored and the run goes on to the next: where a test holds a run beside
    // another that empties or makes the CDM.
    Morvane::testpause::at("loaded-" + name_);
    if (failed > failedRows_.limit())
        logger_->warn("{} records failed to insert in all; {} of them were not logged one by one", failed,
                      failed - failedRows_.limit());
    if (std::uint64_t const further = rowWarnings_.notLogged(); further > 0)
        logger_->warn("{} further row warnings were not logged", further);
    {
        std::lock_guard<std::mutex> lock(unreadableValuesMutex_);
        for (UnreadableValues const& values : unreadableValues_)
            if (values.total() > 0) logger_->warn("{}", values.summary());
    }

    std::string sample;
    {
        std::lock_guard<std::mutex> lock(rejectSampleMutex_);
        sample = rejectSample_;
    }
    if (!abandoned_) {
        structured_log::emit_table_loaded(name_, static_cast<std::int64_t>(inserted),
                                          static_cast<std::int64_t>(rejected), sample, static_cast<std::int64_t>(failed));
        // What was stored is reported above; rows the target refused fail the table all the same.
        if (failed > 0)
            structured_log::emit_table_error(name_, "rows_refused",
                                             std::to_string(failed) + " record(s) refused by the target");
        if (unreadRows > 0) structured_log::emit_table_error(name_, "rows_unread", unreadText);
    } else
        structured_log::emit_table_error(name_, failureKind_, failure_);
    if (main != nullptr) {
        std::lock_guard<std::mutex> lock(zeroConceptMutex_);
        for (auto const& [field, count] : zeroConceptCounts_) {
            double const share = inserted == 0 ? 0.0 : static_cast<double>(count) * 100.0 / static_cast<double>(inserted);
            main->info("  {} unmapped (concept_id=0): {} ({:.1f}%)", field, count, share);
        }
    }
}

void TMCdmTable::addStaticRecords() {
    TableCollector* writer = getCollector();
    if (writer == nullptr) throw TableUnconfigured(name_);
    for (Row* row : tableRuleHandler_.getRows()) writer->insertRow(this, row, nullptr, Value::valueMemoryPool, false);
}
