#pragma once
// The frame shared by the derived-table jobs of a database target: the task (on the caller's
// thread) queues person ids, pooled worker tasks handle one person per execute() on a borrowed
// session, and the rows go through one shared DatabaseTable writer.
#include <atomic>
#include <cstddef>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "app/etllog.h"
#include "cdm/derived_build_hold.h"
#include "db/row.h"
#include "db/value.h"
#include "drivers/table_collector.h"
#include "threads/task.h"
#include "threads/thread_manager.h"
#include "threads/thread_safe_queue.h"
#include "util/exception_text.h"

class AbstractDatabase;
class AbstractTable;
class DatabaseTable;

namespace soci {
class session;
class row;
}  // namespace soci

using PersonQueue = ThreadSafeQueue<long long, 10000>;

// The insert response of the observation-period and era workers: counts the rows the target
// stored and those it refused, and logs the refused ones.
class EraInsertResponse : public InsertResponse {
public:
    explicit EraInsertResponse(std::string tableName) : tableName(std::move(tableName)) {}
    void insertRowSucceeded(Row const&) const override { storedCount.fetch_add(1); }
    void insertRowFailed(Row const& row, std::string const& message) const override;
    void insertRowDone(void const*) const override {}

    std::string tableName;
    mutable std::atomic<long> storedCount{0};
    mutable std::atomic<long> failedCount{0};
};

// One worker of a job: takes one person id per execute(), borrows a session and runs the job's
// per-person work on it.
class PersonWorker : public Consumer {
public:
    PersonWorker(int id, std::string driverName, std::string name, ThreadManager const& threadManager,
                 PersonQueue& queue, std::atomic<bool>& producerDone, std::atomic<long>* recordCounter);
    ~PersonWorker() override = default;

    void execute() override;
    bool hasWork() const override;
    TaskPriority getPriority() const override;
    const char* getName() const override { return name.c_str(); }
    bool isComplete() const override;
    void cleanup() override {}
    int32_t getMaxThreads() const override { return driverName == "sqlserver" ? 1 : -1; }
    std::size_t getInputQueueSize() const override;

    int getId() const { return id; }
    long getRecordCount() const { return recordCount.load(); }
    // Persons given up because the pool had no session for them.
    long getAbandonedCount() const { return abandoned.load(); }
    // Persons (or batches) whose work an error lost.
    long getFailureCount() const { return failures.load(); }
    // Where the worker's rows report; null for a worker that writes through statements of its own.
    virtual EraInsertResponse const* insertResponse() const { return nullptr; }

protected:
    // One person's work; database errors are handled inside.
    virtual void processPerson(long long personId, soci::session& session) = 0;
    // The most persons one execute() takes from the queue: 1 unless the worker reads a batch of
    // persons with one query (processPersons).
    virtual std::size_t batchPersons() const { return 1; }
    // The work of the persons one execute() took, in queue order, on one session; database errors
    // are handled inside. By default person by person.
    virtual void processPersons(std::vector<long long> const& persons, soci::session& session) {
        for (long long person : persons) processPerson(person, session);
    }
    // Adds a finished person's rows to the worker's and the task's counts.
    void addRecords(long n);
    // Persons whose work was lost to an error: the job will not report success.
    void workFailed(long persons = 1) { failures.fetch_add(persons); }

    int id;
    std::string driverName;
    std::string name;
    ThreadManager const* threadManager;
    PersonQueue* queue;
    std::atomic<bool>* producerDone;
    std::atomic<long>* recordCounter;
    std::atomic<bool> complete{false};
    std::atomic<bool> busy{false};
    std::atomic<long> recordCount{0};
    std::atomic<long> abandoned{0};
    std::atomic<long> failures{0};
    // Consecutive takes without a session, shared by nobody else.
    std::atomic<int> sessionMisses{0};
};

// A worker that builds rows of its own (eras, observation periods) and writes them through the
// job's shared writer, which reports every row to the worker's response.
class RowWorker : public PersonWorker {
public:
    EraInsertResponse const* insertResponse() const override { return &response; }

protected:
    // Named "<kind>:<id>"; the table, counter and header are the job's.
    RowWorker(int id, std::string const& driverName, const char* kind, ThreadManager const& threadManager,
              PersonQueue& queue, std::atomic<bool>& producerDone, DatabaseTable* table, std::atomic<long long>& nextId,
              HeaderDefinition const& header, std::atomic<long>* recordCounter, std::string tableName);
    // A database error lost the person's work: "<kind> <id>: Error processing person <person>: <error>".
    void personFailed(long long personId, std::exception const& error);
    // A database error lost the work of a batch of persons (in ascending order), logged as one line.
    void personsFailed(std::vector<long long> const& persons, std::exception const& error);
    // Writes the open era of each of a person's builders, in key order, and counts the rows written.
    template <typename Builders>
    void flushAll(Builders& builders) {
        for (auto& entry : builders) {
            entry.second->flush();
            addRecords(static_cast<long>(entry.second->shipped));
        }
    }

    const char* kind;
    DatabaseTable* table;
    std::atomic<long long>* nextId;
    HeaderDefinition const* header;
    EraInsertResponse response;
};

// The state of one job that its task and workers share, and the steps every task runs.
class DerivedJob {
public:
    DerivedJob(AbstractDatabase const& database, ThreadManager& threadManager, std::string tableName);
    // Waits for and removes the workers, deletes them, finishes and deletes the writer.
    ~DerivedJob();
    DerivedJob(DerivedJob const&) = delete;
    DerivedJob& operator=(DerivedJob const&) = delete;

    // The first table of the description with this exact name, or null.
    static AbstractTable const* findTable(AbstractDatabase const& database, std::string const& name);

    // The steps that open every job: "Starting <activity> creation", the table log, the target
    // table, the session pool (its worker count to `workerCount`) and emptying the table. Null when
    // the table is missing ("<table> table not found in database schema") or cannot be emptied.
    AbstractTable const* begin(const char* activity, int& workerCount);
    // The person ids a query lists, on a pooled session; none (logged) without a session or when the
    // query fails, and the build then fails.
    std::optional<std::vector<long long>> queryPersonIds(const char* query);
    // Queues the ids in order, waking the workers every 1000 ids; stops once the queue is closed.
    // How many were queued.
    long long queueAll(std::vector<long long> const& ids);

    // Creates the job's table log ("<table>.log" directly behind the log directory) unless a
    // logger of the table's name exists or there is no log directory.
    void openTableLog() const;
    // Writes the completion lines to the table log, flushes and drops it; false when the log was
    // still held by someone after the wait (see dropTableLog).
    bool closeTableLog(long long count) const;
    // Flushes and drops the table log and waits, at most 5 s, until its thread has written what was
    // queued and let it go; false, with a warning, when the wait ran out.
    bool dropTableLog(std::shared_ptr<spdlog::logger> logger) const;
    // Opens the manager's session pool unless it is open; returns the number of workers.
    int setUpPool() const;
    // Deletes every row of the target table, so that a second run builds the table anew instead of
    // adding a second copy; false (logged) when it cannot. The rows are first copied into a holding
    // table, so that a build that fails leaves the table as it was (see finish).
    bool emptyTable();
    // Ends the job once the task's work is over: the workers and the writer done, then a table
    // `done` lets its held rows go, any other has the rows written removed and the held rows put
    // back. False when what the build held could not be let go or put back (logged): a holding table
    // left behind is taken for a stopped build's by the next run, which puts its rows back, so the
    // build does not stand. Once only; the destructor ends a job not ended as not done.
    bool finish(bool done);
    // Makes the shared writer over every field of the target table on a pooled session.
    bool makeTable(AbstractTable const* target);
    void addWorker(PersonWorker* worker);
    // Queues one id (waiting while 10000 wait); false once the queue is closed.
    bool push(long long id) { return personQueue.blocking_push(id); }
    // No more ids: the workers finish what is queued. `wake` tells them at once.
    void endProduction(bool wake = true);
    void waitForCompletion();
    // waitForCompletion, removal of the workers, the end of writing and of the progress state.
    void finishWork();
    // Some worker gave persons up for want of a session.
    bool anyAbandoned() const;
    // After finishWork: logs the rows the target stored and those it refused, closes the table log
    // with the stored count, and says whether all the work was done (nothing refused, lost or given up,
    // every foreign key of the table back in place).
    bool report() const;

    AbstractDatabase const& database;
    ThreadManager& threadManager;
    std::string tableName;
    PersonQueue personQueue;
    std::atomic<bool> producerDone{false};
    std::atomic<long long> nextId{1};
    std::atomic<long> recordCounter{0};
    HeaderDefinition header;
    DatabaseTable* table = nullptr;
    std::vector<PersonWorker*> workers;

private:
    // The rows and keys the build holds while it runs.
    DerivedBuildHold hold;
    bool keysRefused = false;
    bool finished = false;
    bool settled = false;
    // The table log this job made and has not closed: a job that ends early (nothing to build)
    // drops it, so that the next job of the table makes its own.
    mutable bool ownsTableLog = false;
};

// Reading the generic rows of a query.
namespace derived {

// Runs a task's work; an error that escapes it is logged as "<Activity> creation failed: <error>"
// (the activity with a capital) and the task fails.
template <typename Work>
bool runTask(std::string activity, Work&& work);

// The integer in a column; a NULL raises the database error "Null value not allowed for this type.".
long long rowInteger(soci::row const& row, std::size_t column);
// The number in a column (a NULL raises the database error).
double rowDouble(soci::row const& row, std::size_t column);
// The calendar day of a date or date-time column as a date value at midnight; a null value for NULL.
Value rowDay(soci::row const& row, std::size_t column);
// Midnight of a calendar day.
Value dayValue(std::tm const& tm);

template <typename Work>
bool runTask(std::string activity, Work&& work) {
    if (!activity.empty() && activity[0] >= 'a' && activity[0] <= 'z')
        activity[0] = static_cast<char>(activity[0] - 'a' + 'A');
    try {
        return work();
    } catch (std::exception const& e) {
        etllog::log(spdlog::level::err, "{} creation failed: {}", activity, Morvane::errorText(e));
    } catch (std::string const& text) {
        etllog::log(spdlog::level::err, "{} creation failed: {}", activity, text);
    }
    return false;
}

}  // namespace derived
