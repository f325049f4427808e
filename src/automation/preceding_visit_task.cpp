#include "automation/preceding_visit_task.h"

#include <algorithm>

#include <soci/soci.h>

#include "db/database.h"

const VisitTableSpec PrecedingVisitTask::OCCURRENCE = {"visit_occurrence", "visit_occurrence_id",
                                                       "preceding_visit_occurrence_id", "visit_start_datetime",
                                                       "visit_start_date"};
const VisitTableSpec PrecedingVisitTask::DETAIL = {"visit_detail", "visit_detail_id", "preceding_visit_detail_id",
                                                   "visit_detail_start_datetime", "visit_detail_start_date"};

std::optional<UpdateDialect> UpdateDialect::forDriver(std::string const& driver) {
    if (driver == "postgresql" || driver == "psql-odbc") return UpdateDialect{PostgreSQL};
    if (driver == "mysql") return UpdateDialect{MariaDB};
    if (driver == "sqlserver") return UpdateDialect{SQLServer};
    return std::nullopt;
}

std::string UpdateDialect::buildBatch(VisitTableSpec const& spec, VisitPairs const& pairs) const {
    std::string const& t = spec.table;
    std::string const& i = spec.idColumn;
    std::string const& p = spec.precedingColumn;
    std::string rows;
    if (kind == MariaDB) {
        // MariaDB has no row constructors with column names: a derived table of SELECTs.
        for (std::size_t k = 0; k < pairs.size(); ++k) {
            if (k == 0)
                rows += "SELECT " + std::to_string(pairs[k].first) + " AS v," + std::to_string(pairs[k].second) +
                        " AS prev";
            else
                rows += " UNION ALL SELECT " + std::to_string(pairs[k].first) + "," + std::to_string(pairs[k].second);
        }
        return "UPDATE " + t + " AS tgt JOIN (" + rows + ") AS s ON tgt." + i + " = s.v SET tgt." + p +
               " = s.prev WHERE tgt." + p + " IS NULL";
    }
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        if (k) rows += ",";
        rows += "(" + std::to_string(pairs[k].first) + "," + std::to_string(pairs[k].second) + ")";
    }
    if (kind == PostgreSQL)
        return "UPDATE " + t + " AS tgt SET " + p + " = s.prev FROM (VALUES " + rows + ") AS s(v, prev) WHERE tgt." +
               i + " = s.v AND tgt." + p + " IS NULL";
    if (kind == SQLServer)
        return "UPDATE tgt SET " + p + " = s.prev FROM " + t + " AS tgt JOIN (VALUES " + rows +
               ") AS s(v, prev) ON tgt." + i + " = s.v WHERE tgt." + p + " IS NULL";
    return std::string();
}

// ---------------------------------------------------------------------------------------------------
// Worker

PrecedingVisitWorker::PrecedingVisitWorker(int id, std::string const& driverName, ThreadManager const& threadManager,
                                           PersonQueue& queue, std::atomic<bool>& producerDone,
                                           VisitTableSpec const& spec_, UpdateDialect const& dialect_,
                                           std::atomic<long>* recordCounter)
    : PersonWorker(id, driverName, "PrecedingVisitWorker:" + spec_.table + ":" + std::to_string(id), threadManager,
                   queue, producerDone, recordCounter),
      spec(&spec_),
      dialect(&dialect_),
      selectSql("SELECT " + spec_.idColumn + ", COALESCE(" + spec_.startDatetimeColumn + ", " +
                spec_.startDateColumn + ") FROM " + spec_.table + " WHERE person_id = :pid ORDER BY 2, 1") {}

void PrecedingVisitWorker::processPersonVisits(long long personId, soci::session& session) {
    try {
        std::vector<long long> ids;
        {
            soci::rowset<soci::row> rows = (session.prepare << selectSql, soci::use(personId));
            for (soci::row const& row : rows) ids.push_back(derived::rowInteger(row, 0));
        }
        if (ids.size() < 2) return;
        VisitPairs full;
        {
            std::lock_guard<std::mutex> lock(batchMutex);
            if (batch.capacity() - batch.size() < kBatchPairs) batch.reserve(batch.size() + kBatchPairs);
            for (std::size_t k = 1; k < ids.size(); ++k) batch.emplace_back(ids[k], ids[k - 1]);
            if (batch.size() >= kBatchPairs) {
                full = std::move(batch);
                batch = VisitPairs();
                batch.reserve(kBatchPairs);
                pendingPairs.store(0);
            } else {
                pendingPairs.store(static_cast<long>(batch.size()));
            }
        }
        if (!full.empty()) flushBatch(session, full);
    } catch (soci::soci_error const& e) {
        workFailed();
        etllog::log(spdlog::level::err, "PrecedingVisitWorker {}: person {}: {}", id, personId, e.what());
    }
}

void PrecedingVisitWorker::flushBatch(soci::session& session, VisitPairs& pairs) {
    session << dialect->buildBatch(*spec, pairs);
    addRecords(static_cast<long>(pairs.size()));
}

void PrecedingVisitWorker::cleanup() {
    VisitPairs rest;
    {
        std::lock_guard<std::mutex> lock(batchMutex);
        if (batch.empty()) return;
        rest = std::move(batch);
        batch = VisitPairs();
        pendingPairs.store(0);
    }
    ThreadManager::SessionGuard session = threadManager->borrowSession();
    if (!session) {
        workFailed();
        etllog::log(spdlog::level::err,
                    "PrecedingVisitWorker {}: cleanup: no session for final flush, {} pairs left for next run's IS "
                    "NULL pickup",
                    id, rest.size());
        return;
    }
    try {
        flushBatch(*session, rest);
    } catch (soci::soci_error const& e) {
        workFailed();
        etllog::log(spdlog::level::err, "PrecedingVisitWorker {}: cleanup flush failed: {}", id, e.what());
    }
}

// ---------------------------------------------------------------------------------------------------
// Task

PrecedingVisitTask::PrecedingVisitTask(AbstractDatabase const& database_, Driver const* driver_,
                                       ThreadManager& threadManager_, VisitTableSpec const& spec_)
    : database(database_),
      driver(driver_),
      threadManager(threadManager_),
      spec(spec_),
      dialect(UpdateDialect::forDriver(database_.getDriver())) {}

PrecedingVisitTask::~PrecedingVisitTask() {
    if (!producerDone.load() && !workers.empty()) {
        producerDone.store(true);
        personQueue.close();
        threadManager.notifyWorkAvailable();
    }
    for (PrecedingVisitWorker* worker : workers) {
        if (!worker->isComplete()) threadManager.waitForTaskCompletion(worker);
        threadManager.drainTask(worker);
        threadManager.removeTask(worker);
    }
    for (PrecedingVisitWorker* worker : workers) delete worker;
}

void PrecedingVisitTask::waitForCompletion() {
    for (PrecedingVisitWorker* worker : workers) threadManager.waitForTaskCompletion(worker);
    for (PrecedingVisitWorker* worker : workers) threadManager.drainTask(worker);
}

bool PrecedingVisitTask::execute() {
    try {
        return run();
    } catch (std::exception const& e) {
        etllog::log(spdlog::level::err, "Preceding visit ID assignment for {} failed: {}", spec.table, e.what());
    } catch (std::string const& text) {
        etllog::log(spdlog::level::err, "Preceding visit ID assignment for {} failed: {}", spec.table, text);
    }
    return false;
}

bool PrecedingVisitTask::run() {
    etllog::log(spdlog::level::debug, "Starting preceding visit ID assignment for {}", spec.table);
    if (!dialect) {
        etllog::log(spdlog::level::debug, "PrecedingVisitTask: driver {} not supported, skipping",
                    database.getDriver());
        return false;
    }
    int n = database.getMaxConnections();
    if (!threadManager.isPoolInitialized())
        threadManager.initConnectionPool(database.getDriver(), database.getConnectionString(), n);
    int workerCount = database.getDriver() == "sqlserver" ? 1 : std::max(n, 1);

    std::vector<long long> cached = threadManager.getCachedPersonIds();
    long long lowest = 0, highest = 0;
    if (cached.empty()) {
        ThreadManager::SessionGuard session = threadManager.borrowSession();
        if (!session) {
            etllog::log(spdlog::level::err, "PrecedingVisitTask: no connection for person_id range query");
            return false;
        }
        *session << "SELECT COALESCE(MIN(person_id), 0), COALESCE(MAX(person_id), 0) FROM " + spec.table,
            soci::into(lowest), soci::into(highest);
        session.release();
        if (highest == 0) {
            etllog::log(spdlog::level::info, "PrecedingVisitTask: {} is empty, nothing to do", spec.table);
            return true;
        }
    }
    threadManager.setCurrentState("Automation Post", "Preceding Visit ID: " + spec.table, &recordCounter);
    for (int i = 0; i < workerCount; ++i) {
        auto* worker = new PrecedingVisitWorker(i, database.getDriver(), threadManager, personQueue, producerDone,
                                                spec, *dialect, &recordCounter);
        threadManager.addTask(worker);
        workers.push_back(worker);
    }
    if (cached.empty()) {
        for (long long id = lowest; id <= highest; ++id) {
            personQueue.blocking_push(id);
            if ((id - lowest + 1) % 1000 == 0) threadManager.notifyWorkAvailable();
        }
    } else {
        std::sort(cached.begin(), cached.end());
        long long count = 0;
        for (long long id : cached) {
            personQueue.blocking_push(id);
            if (++count % 1000 == 0) threadManager.notifyWorkAvailable();
        }
    }
    producerDone.store(true);
    personQueue.close();
    threadManager.notifyWorkAvailable();
    waitForCompletion();
    for (PrecedingVisitWorker* worker : workers) threadManager.removeTask(worker);
    long count = recordCounter.load();
    addedCount.fetch_add(count);
    etllog::log(spdlog::level::info, "Added {} preceding visit IDs to {}", count, spec.table);
    threadManager.clearCurrentState();
    bool lost = false;
    for (PrecedingVisitWorker const* worker : workers)
        lost = lost || worker->getAbandonedCount() > 0 || worker->getFailureCount() > 0;
    return !lost;
}
