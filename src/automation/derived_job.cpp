/*
 * The frame that derived-table jobs build on. A producer queues person ids into one bounded queue,
 * and pooled PersonWorker tasks take one id or a batch per execute() and work on a borrowed
 * session. DerivedJob owns that queue, the workers, the shared DatabaseTable writer and the hold
 * over the target's old rows and keys. A task calls begin, makeTable, addWorker, then queueAll or
 * push, endProduction, finishWork and report, and finish(done) last. finish runs only once, and
 * the destructor calls finish(false) for a task that never reached it. The derived helpers read
 * numbers and days out of generic soci rows.
 */
#include "automation/derived_job.h"

#include <chrono>
#include <iterator>
#include <map>
#include <set>
#include <thread>

#include <soci/soci.h>
#include <spdlog/async.h>

#include "automation/derived_batch.h"
#include "cdm/stopped_run_leftovers.h"
#include "db/database.h"
#include "drivers/database_table.h"
#include "drivers/sql_dialect.h"
#include "util/date.h"
#include "threads/session_pool.h"
#include "util/exit_guard.h"
#include "util/test_pause.h"
#include "util/utf8_file_sink.h"
#include "util/exception_text.h"

namespace {

// Consecutive takes without a session after which a worker stops putting persons back: the
// database is out of reach and retrying forever would never end the job.
constexpr int kMaxSessionMisses = 5;
// How many refused rows per response have their message logged; later ones are only counted.
constexpr long kRowErrorsLogged = 10;

}  // namespace

// fetch_add returns the count before this row, so old values 0 to 9 log the first ten refusals,
// and from the eleventh (old value 10) on the row only adds to failedCount.
void EraInsertResponse::insertRowFailed(Row const&, std::string const& message) const {
    // A refusing target refuses every row: the first few say why, the job's report gives the count.
    if (failedCount.fetch_add(1) < kRowErrorsLogged)
        etllog::log(spdlog::level::err, "{} insert failed: {}", tableName, message);
}

// ---------------------------------------------------------------------------------------------------
// Worker

PersonWorker::PersonWorker(int id_, std::string driverName_, std::string name_, ThreadManager const& threadManager_,
                           PersonQueue& queue_, std::atomic<bool>& producerDone_, std::atomic<long>* recordCounter_)
    : id(id_),
      driverName(std::move(driverName_)),
      name(std::move(name_)),
      threadManager(&threadManager_),
      queue(&queue_),
      producerDone(&producerDone_),
      recordCounter(recordCounter_) {}

// Each call takes up to batchPersons() ids without waiting and runs them on a borrowed session, or
// hands them back when no session is free.
void PersonWorker::execute() {
    if (complete.load()) return;
    std::vector<long long> persons;
    try {
        // An empty take throws NoElement, and a take from a closed queue throws QueueClosed;
        // either way nothing was taken.
        queue->nw_popBatch(std::back_inserter(persons), batchPersons());
    } catch (NoElement const&) {
        // The queue can be empty for a moment while the producer is still queueing, so the worker
        // is complete only once both hold.
        if (producerDone->load() && queue->empty()) complete.store(true);
        return;
    } catch (QueueClosed const&) {
        // A closed queue that still holds ids leaves the worker running, and a later call takes
        // them.
        if (queue->empty()) complete.store(true);
        return;
    }
    ThreadManager::SessionGuard session = threadManager->borrowSession();
    if (!session) {
        // The value counts this miss too. With a limit of 5, misses 1 to 4 put the ids back, and
        // the fifth and every later one abandon them until a session is borrowed again.
        if (sessionMisses.fetch_add(1) + 1 < kMaxSessionMisses) {
            for (long long person : persons) queue->push(person);
        } else {
            // Abandoned persons count as lost in report and make anyAbandoned true.
            abandoned.fetch_add(static_cast<long>(persons.size()));
            if (persons.size() == 1)
                etllog::log(spdlog::level::err, "{}: no database session available, person {} skipped", name,
                            persons.front());
            else
                etllog::log(spdlog::level::err, "{}: no database session available, {} persons ({} to {}) skipped",
                            name, persons.size(), persons.front(), persons.back());
        }
        return;
    }
    // Only consecutive misses count, so a borrowed session starts the count again.
    sessionMisses.store(0);
    // isComplete reads busy, so the taken ids, which are no longer in the queue, keep the worker
    // from counting as done while they run.
    busy.store(true);
    try {
        processPersons(persons, *session);
    } catch (std::exception const& e) {
        // The work handles database errors itself; anything else loses these persons only.
        workFailed(static_cast<long>(persons.size()));
        // Only the first person of the batch is named, but every person of the batch is counted as
        // failed.
        etllog::log(spdlog::level::err, "{}: Error processing person {}: {}", name, persons.front(),
                    Morvane::errorText(e));
    } catch (std::string const& text) {
        workFailed(static_cast<long>(persons.size()));
        etllog::log(spdlog::level::err, "{}: Error processing person {}: {}", name, persons.front(), text);
    }
    // The session goes back to the pool before the worker reads as idle.
    session.release();
    busy.store(false);
}

bool PersonWorker::hasWork() const { return !complete.load() && !queue->empty(); }

// The priority rises with the backlog: 6000 queued ids give Normal, 2000 give Low and 800 give
// Idle.
TaskPriority PersonWorker::getPriority() const {
    std::size_t n = queue->size();
    if (n > 5000) return TaskPriority::Normal;
    if (n > 1000) return TaskPriority::Low;
    return TaskPriority::Idle;
}

// Read from the shared queue and the producer flag rather than from `complete`, so it also holds
// before execute() has seen the end.
bool PersonWorker::isComplete() const { return producerDone->load() && queue->empty() && !busy.load(); }

// Only worker 0 reports the size, so workers sharing one queue count it once in total.
std::size_t PersonWorker::getInputQueueSize() const { return id == 0 ? queue->size() : 0; }

// The task-wide counter may be null; the worker's own count is always kept.
void PersonWorker::addRecords(long n) {
    recordCount.fetch_add(n);
    if (recordCounter != nullptr) recordCounter->fetch_add(n);
}

RowWorker::RowWorker(int id_, std::string const& driverName_, const char* kind_, ThreadManager const& threadManager_,
                     PersonQueue& queue_, std::atomic<bool>& producerDone_, DatabaseTable* table_,
                     std::atomic<long long>& nextId_, HeaderDefinition const& header_,
                     std::atomic<long>* recordCounter_, std::string tableName)
    : PersonWorker(id_, driverName_, std::string(kind_) + ":" + std::to_string(id_), threadManager_, queue_,
                   producerDone_, recordCounter_),
      kind(kind_),
      table(table_),
      nextId(&nextId_),
      header(&header_),
      response(std::move(tableName)) {}

// Counts exactly one failed person.
void RowWorker::personFailed(long long personId, std::exception const& error) {
    workFailed();
    etllog::log(spdlog::level::err, "{} {}: Error processing person {}: {}", kind, id, personId,
                Morvane::errorText(error));
}

// A batch of one is logged in the single-person form; a longer batch is logged as a range from its
// first to its last id.
void RowWorker::personsFailed(std::vector<long long> const& persons, std::exception const& error) {
    if (persons.size() == 1) {
        personFailed(persons.front(), error);
        return;
    }
    workFailed(static_cast<long>(persons.size()));
    etllog::log(spdlog::level::err, "{} {}: Error processing {} persons ({} to {}): {}", kind, id, persons.size(),
                persons.front(), persons.back(), Morvane::errorText(error));
}

// ---------------------------------------------------------------------------------------------------
// Job

DerivedJob::DerivedJob(AbstractDatabase const& database_, ThreadManager& threadManager_, std::string tableName_)
    : database(database_),
      threadManager(threadManager_),
      tableName(std::move(tableName_)),
      hold(sqldialect::dialectOf(database.getDriver()), threadManager, tableName) {
    // The header gets every field of the target; when the table is not found it stays empty and
    // begin reports the missing table.
    if (AbstractTable const* target = findTable(database, tableName))
        for (AbstractField const* field : target->getAbstractFields()) header.addHeader(field);
}

// The table log is dropped only when this job created it and report has not closed it.
DerivedJob::~DerivedJob() {
    if (ownsTableLog)
        if (std::shared_ptr<spdlog::logger> logger = spdlog::get(tableName)) dropTableLog(std::move(logger));
    // A job the task did not finish (it threw) did not build its table.
    finish(false);
}

// Only the first call does the work; later calls return the result it settled.
bool DerivedJob::finish(bool done) {
    if (finished) return settled;
    finished = true;
    Morvane::exitguard::removeUnfinishedTable(this);
    // An early end with workers registered: let them finish what is queued.
    if (!producerDone.load() && !workers.empty()) endProduction();
    for (PersonWorker* worker : workers) {
        if (worker == nullptr) continue;
        // Every worker is drained and removed, whether it had to be waited for or not.
        if (!worker->isComplete()) threadManager.waitForTaskCompletion(worker);
        threadManager.drainTask(worker);
        threadManager.removeTask(worker);
    }
    // Workers are deleted only after all of them have left the manager, so no task still scheduled
    // is freed.
    for (PersonWorker* worker : workers) delete worker;
    workers.clear();
    if (table != nullptr) {
        // An error while finishing writing is swallowed, so the writer is still deleted and the
        // hold still settled.
        try {
            table->finishWriting();
        } catch (...) {
        }
        delete table;
        table = nullptr;
    }
    // `done` decides whether the held rows are let go or the build is undone; the result is kept
    // for later calls.
    settled = hold.settle(done);
    return settled;
}

// A linear search that skips null entries and returns the first exact name match.
AbstractTable const* DerivedJob::findTable(AbstractDatabase const& database, std::string const& name) {
    for (AbstractTable const* table : database.getAbstractTables())
        if (table != nullptr && table->getName() == name) return table;
    return nullptr;
}

AbstractTable const* DerivedJob::begin(const char* activity, int& workerCount) {
    etllog::log(spdlog::level::debug, "Starting {} creation", activity);
    openTableLog();
    AbstractTable const* target = findTable(database, tableName);
    if (target == nullptr) {
        etllog::log(spdlog::level::err, "{} table not found in database schema", tableName);
        return nullptr;
    }
    // The pool is set up first because emptying the table borrows a session from it.
    workerCount = setUpPool();
    // Either step failing returns null; the task's finish then settles whatever the hold took.
    if (!emptyTable() || !hold.liftKeys()) return nullptr;
    Morvane::testpause::at("derived-emptied");
    return target;
}

// An empty optional means the query did not run, while an empty vector means it ran and found no
// persons.
std::optional<std::vector<long long>> DerivedJob::queryPersonIds(const char* query) {
    std::optional<std::vector<long long>> ids;
    try {
        ThreadManager::SessionGuard session = threadManager.borrowSession();
        if (!session) {
            etllog::log(spdlog::level::err, "No connection available for producePersonIds");
        } else {
            // Emplaced before the query, so a query with no rows gives an empty list rather than
            // none.
            ids.emplace();
            soci::rowset<soci::row> rows = (session->prepare << query);
            for (soci::row const& row : rows) ids->push_back(derived::rowInteger(row, 0));
        }
    } catch (soci::soci_error const& e) {
        // No list at all, not an empty one: a build from no persons would empty the table.
        etllog::log(spdlog::level::err, "Error querying person IDs: {}", Morvane::errorText(e));
        // Ids read before the error are dropped with the list.
        ids.reset();
    }
    return ids;
}

// Wakes the workers at each thousandth id, so 2500 ids give two wake-ups and a result of 2500. A
// closed queue stops the loop, and the count then holds only the ids queued.
long long DerivedJob::queueAll(std::vector<long long> const& ids) {
    long long count = 0;
    for (long long id : ids) {
        if (!push(id)) break;
        if (++count % 1000 == 0) threadManager.notifyWorkAvailable();
    }
    return count;
}

// The path is the directory followed directly by "<table>.log", so the directory must end in its
// separator.
void DerivedJob::openTableLog() const {
    std::string dir = threadManager.getLogDir();
    if (dir.empty() || spdlog::get(tableName)) return;
    try {
        // A logger of this name that already exists was not made here, so ownsTableLog stays false
        // and this job will not drop it.
        auto logger = spdlog::create_async<Morvane::Utf8FileSink>(tableName, dir + tableName + ".log",
                                                                               false);
        logger->set_level(spdlog::level::info);
        logger->flush_on(spdlog::level::info);
        ownsTableLog = true;
    } catch (spdlog::spdlog_ex const& e) {
        etllog::log(spdlog::level::warn, "Cannot open the log of {}: {}", tableName, Morvane::errorText(e));
    }
}

bool DerivedJob::closeTableLog(long long count) const {
    std::shared_ptr<spdlog::logger> logger = spdlog::get(tableName);
    // With no logger there is nothing to write or wait for, which counts as success.
    if (!logger) return true;
    logger->info("Dependency fulfilled - 0 remaining");
    logger->info("Inserted {} records", count);
    // Handed over, not copied: a copy held here would keep the logger alive through the wait below.
    return dropTableLog(std::move(logger));
}

bool DerivedJob::dropTableLog(std::shared_ptr<spdlog::logger> logger) const {
    // Cleared first, so the destructor does not drop the log a second time.
    ownsTableLog = false;
    logger->flush();
    // The weak pointer shows when every strong reference, including the asynchronous thread's, has
    // gone.
    std::weak_ptr<spdlog::logger> written = logger;
    logger.reset();
    spdlog::drop(tableName);
    // The asynchronous logger is gone once its thread has written what was queued before the drop.
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls every millisecond until the logger is freed or 5 seconds pass.
    while (!written.expired() && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (written.expired()) return true;
    etllog::log(spdlog::level::warn, "The log of {} was still held after 5 s; its last lines may come later", tableName);
    return false;
}

// The pool is sized by the database's connection limit, but a sqlserver target gets one worker,
// matching the one thread its workers allow. A limit of 8 gives 8 workers elsewhere, and a limit
// of 0 still gives 1.
int DerivedJob::setUpPool() const {
    int n = database.getMaxConnections();
    if (!threadManager.isPoolInitialized())
        threadManager.initConnectionPool(database.getDriver(), database.getConnectionString(), n);
    if (database.getDriver() == "sqlserver") return 1;
    return n < 1 ? 1 : n;
}

bool DerivedJob::emptyTable() {
    ThreadManager::SessionGuard session = threadManager.borrowSession();
    if (!session) {
        etllog::log(spdlog::level::err, "No connection available to empty {}", tableName);
        return false;
    }
    // The rows are held before anything is removed; when holding fails the table stays untouched.
    if (!hold.holdRows(*session)) return false;
    sqldialect::Dialect dialect = sqldialect::dialectOf(database.getDriver());
    std::string const target = sqldialect::quoteIdentifier(dialect, tableName);
    long long removed = 0;
    *session << "SELECT COUNT(*) FROM " + sqldialect::quoteIdentifier(dialect, hold.heldTableName()), soci::into(removed);
    // The rows are held, so the table is truncated: a delete would leave the build to write among
    // the dead rows and index entries of the old ones. A table that a foreign key refers to cannot
    // be truncated; its rows are deleted.
    try {
        *session << "TRUNCATE TABLE " + target;
    } catch (soci::soci_error const&) {
        *session << "DELETE FROM " + target;
    }
    // The count logged is the number of held rows, read before the table was emptied.
    etllog::log(spdlog::level::info, "Emptied {} before building it ({} rows removed)", tableName, removed);
    return true;
}

// The writer covers every field of the target in schema order, and the job deletes it in finish.
bool DerivedJob::makeTable(AbstractTable const* target) {
    std::vector<AbstractField const*> fields(target->getAbstractFields().begin(), target->getAbstractFields().end());
    ThreadManager::SessionGuard session = threadManager.borrowSession();
    if (!session) {
        etllog::log(spdlog::level::err, "No connection available for DatabaseTable creation");
        return false;
    }
    table = new DatabaseTable(*session, database, target, fields, threadManager);
    // The exit guard measures rows written since the writer was made: 100 rows at creation and 350
    // now report 250.
    Morvane::exitguard::addUnfinishedTable(this, tableName, [written = table, before = table->rowCount()] {
        return written->rowCount() - before;
    });
    return true;
}

// Registered with the manager before being kept, so finish can wait for, drain and remove every
// worker it lists.
void DerivedJob::addWorker(PersonWorker* worker) {
    threadManager.addTask(worker);
    workers.push_back(worker);
}

// After close, pushes return false and empty takes throw QueueClosed, which lets the workers
// finish.
void DerivedJob::endProduction(bool wake) {
    producerDone.store(true);
    personQueue.close();
    if (wake) threadManager.notifyWorkAvailable();
}

void DerivedJob::waitForCompletion() {
    // Every worker is waited for before any is drained.
    for (PersonWorker* worker : workers) threadManager.waitForTaskCompletion(worker);
    for (PersonWorker* worker : workers) threadManager.drainTask(worker);
}

void DerivedJob::finishWork() {
    waitForCompletion();
    for (PersonWorker* worker : workers) threadManager.removeTask(worker);
    // Writing ends before the keys go back, so their check sees every written row.
    if (table != nullptr) table->finishWriting();
    Morvane::exitguard::removeUnfinishedTable(this);
    Morvane::testpause::at("derived-written");
    // Within the build's time: the keys are checked over the rows just written.
    if (hold.keysLifted() && !hold.putKeysBack()) keysRefused = true;
    threadManager.clearCurrentState();
}

bool DerivedJob::anyAbandoned() const {
    for (PersonWorker const* worker : workers)
        if (worker->getAbandonedCount() > 0) return true;
    return false;
}

// Workers without a response add only their lost persons. For example, 120 rows stored with one
// failed person log an error and return false.
bool DerivedJob::report() const {
    long stored = 0, failed = 0, lostPersons = 0;
    for (PersonWorker const* worker : workers) {
        if (EraInsertResponse const* response = worker->insertResponse()) {
            stored += response->storedCount.load();
            failed += response->failedCount.load();
        }
        lostPersons += worker->getFailureCount() + worker->getAbandonedCount();
    }
    if (failed == 0 && lostPersons == 0) {
        etllog::log(spdlog::level::info, "Added {} records to {}", stored, tableName);
    } else {
        etllog::log(spdlog::level::err, "Added {} records to {}; {} record(s) failed, {} person(s) not processed",
                    stored, tableName, failed, lostPersons);
    }
    // The log's result does not change the outcome of the build.
    closeTableLog(stored);
    return failed == 0 && lostPersons == 0 && !keysRefused;
}

// ---------------------------------------------------------------------------------------------------
// Reading rows

namespace derived {

namespace {

[[noreturn]] void nullCell() { throw soci::soci_error("Null value not allowed for this type."); }

}  // namespace

// A double is truncated toward zero (3.9 gives 3), and a string is parsed with std::stoll, so
// "-2.7" gives -2 and text that is not a number throws a standard exception, not a soci error.
long long rowInteger(soci::row const& row, std::size_t column) {
    if (row.get_indicator(column) == soci::i_null) nullCell();
    switch (row.get_properties(column).get_data_type()) {
        case soci::dt_integer: return row.get<int>(column);
        case soci::dt_long_long: return row.get<long long>(column);
        case soci::dt_unsigned_long_long: return static_cast<long long>(row.get<unsigned long long>(column));
        case soci::dt_double: return static_cast<long long>(row.get<double>(column));
        case soci::dt_string: return std::stoll(row.get<std::string>(column));
        default: throw soci::soci_error("Column " + std::to_string(column) + " is not a number");
    }
}

// The same types as rowInteger; a string is parsed with std::stod.
double rowDouble(soci::row const& row, std::size_t column) {
    if (row.get_indicator(column) == soci::i_null) nullCell();
    switch (row.get_properties(column).get_data_type()) {
        case soci::dt_integer: return row.get<int>(column);
        case soci::dt_long_long: return static_cast<double>(row.get<long long>(column));
        case soci::dt_unsigned_long_long: return static_cast<double>(row.get<unsigned long long>(column));
        case soci::dt_double: return row.get<double>(column);
        case soci::dt_string: return std::stod(row.get<std::string>(column));
        default: throw soci::soci_error("Column " + std::to_string(column) + " is not a number");
    }
}

// std::tm counts years from 1900 and months from 0, so both are shifted before the date at
// midnight is built.
long long daySeconds(std::tm const& tm) {
    return Morvane::Date(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, 0, 0, 0).getInt();
}

Value dayValue(std::tm const& tm) { return Value(Morvane::Date(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, 0, 0, 0)); }

// NULL gives an empty Value here, unlike the numeric readers, which throw. Text is parsed with
// determineDate and its time of day dropped; any other type is read as std::tm.
Value rowDay(soci::row const& row, std::size_t column) {
    if (row.get_indicator(column) == soci::i_null) return Value();
    if (row.get_properties(column).get_data_type() == soci::dt_string) {
        Morvane::Date d = determineDate(row.get<std::string>(column));
        return Value(Morvane::Date(d.year, d.month, d.day, 0, 0, 0));
    }
    return dayValue(row.get<std::tm>(column));
}

}  // namespace derived
