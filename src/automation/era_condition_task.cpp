/*
 * Builds condition eras on a database target with a pool of workers sharing one DerivedJob. run
 * takes the target and worker count from job.begin, queries every person id, and recreates the
 * table. It then creates workerCount ConditionEraWorker objects over the job's queue, id counter,
 * header and record counter, and queues all ids. Each worker's readBatch turns its batch's query
 * rows into era records for EraBatchWorker to fold and write. execute wraps run and always lets
 * the job finish.
 */
#include "automation/era_condition_task.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include <soci/soci.h>

#include "automation/derived_batch.h"
#include "automation/derived_csv_support.h"
#include "automation/derived_sql.h"
#include "automation/era_builder.h"
#include "db/database.h"
#include "drivers/database_table.h"

ConditionEraWorker::ConditionEraWorker(int id, std::string const& driverName, ThreadManager const& threadManager,
                                       PersonQueue& queue, std::atomic<bool>& producerDone, DatabaseTable* table_,
                                       std::atomic<long long>& nextId_, HeaderDefinition const& header_,
                                       std::atomic<long>* recordCounter)
    : EraBatchWorker(id, driverName, "ConditionEraWorker", threadManager, queue, producerDone, table_, nextId_,
                     header_, recordCounter, "condition_era") {}

void ConditionEraWorker::readBatch(std::vector<long long> const& persons, bool wholeRange, soci::session& session,
                                   derivedcsv::EraRecords& records, std::vector<long long>& failed,
                                   std::string& why) {
    // Columns follow the query's order: person, concept id, start date and end date, and the value
    // and isNull indices below rely on it.
    derived::BatchColumns<long long, long long, std::tm, std::tm> rows;
    rows.forEachRow(session, derived::conditionErasQuery(persons, wholeRange), [&](std::size_t i) {
        long long const person = rows.value<0>(i);
        // A null concept sends the whole person to failed with a reason through unreadableRow, and
        // this row is not recorded.
        if (rows.isNull<1>(i)) return unreadableRow(person, failed, why);
        long long const start = derived::daySeconds(rows.value<2>(i));
        // A null end date leaves the end to eraRecordEnd; conditions have no days supply, so that
        // argument is always empty.
        std::optional<long long> const end =
            rows.isNull<3>(i) ? std::nullopt : std::optional(derived::daySeconds(rows.value<3>(i)));
        records.push_back({person, rows.value<1>(i), start, eraRecordEnd(start, end, std::nullopt)});
    });
}

ConditionEraTask::ConditionEraTask(AbstractDatabase const& database, Driver const* driver_,
                                   ThreadManager& threadManager, std::atomic<long>* progress_)
    : driver(driver_), progress(progress_), job(database, threadManager, "condition_era") {}

bool ConditionEraTask::execute() {
    bool const built = derived::runTask("condition era", [this] { return run(); });
    // A build whose hold cannot be let go does not stand.
    return job.finish(built) && built;
}

bool ConditionEraTask::run() {
    int workerCount = 0;
    AbstractTable const* target = job.begin("condition era", workerCount);
    // begin gives no target when the job cannot start; on success it also sets workerCount.
    if (target == nullptr) return false;
    etllog::log(spdlog::level::debug, "Using shared connection pool with {} connections",
                   job.database.getMaxConnections());

    // Every person of the CDM, not only those this run wrote: the table is built anew.
    std::optional<std::vector<long long>> ids = job.queryPersonIds(derived::kConditionPersonIdsQuery);
    // A failed id query fails the task before the table is touched.
    if (!ids) return false;
    if (ids->empty()) {
        etllog::log(spdlog::level::warn, "No condition occurrences found in database");
        // An empty person list succeeds without makeTable, so the existing table is left as it
        // was.
        return true;
    }
    etllog::log(spdlog::level::trace, "Will process {} distinct person IDs from condition_occurrence", ids->size());

    if (!job.makeTable(target)) return false;
    for (int i = 0; i < workerCount; ++i) {
        auto* worker = new ConditionEraWorker(i, job.database.getDriver(), job.threadManager, job.personQueue,
                                              job.producerDone, job.table, job.nextId, job.header,
                                              &job.recordCounter);
        // Every worker gets a pointer to the same list, not a copy, so ids, a local of run, must
        // stay alive while the workers read it.
        worker->useListedPersons(&*ids);
        job.addWorker(worker);
    }
    etllog::log(spdlog::level::trace, "Created {} condition era workers", workerCount);
    job.threadManager.setCurrentState("Condition Era", "condition_era", &job.recordCounter);

    // All ids are queued only after every worker exists; count is the number queued.
    long long count = job.queueAll(*ids);
    etllog::log(spdlog::level::trace, "Finished queuing {} person IDs", count);
    // Production is marked over before finishWork so workers can stop once the queue is drained.
    job.endProduction();
    job.finishWork();
    // The task's result is whatever report returns after the work is done.
    return job.report();
}
