#include "automation/era_dose_task.h"

#include <optional>

#include <soci/soci.h>

#include "automation/derived_batch.h"
#include "automation/derived_sql.h"
#include "automation/era_builder.h"
#include "db/database.h"
#include "drivers/database_table.h"

DoseEraWorker::DoseEraWorker(int id, std::string const& driverName, ThreadManager const& threadManager,
                             PersonQueue& queue, std::atomic<bool>& producerDone, DatabaseTable* table_,
                             std::atomic<long long>& nextId_, HeaderDefinition const& header_,
                             std::atomic<long>* recordCounter)
    : BatchWorker(id, driverName, "DoseEraWorker", threadManager, queue, producerDone, table_, nextId_, header_,
                  recordCounter, "dose_era") {}

void DoseEraWorker::readBatch(std::vector<long long> const& persons, bool wholeRange, soci::session& session,
                              Records& records, std::vector<long long>& failed, std::string& why) {
    derived::BatchColumns<long long, long long, long long, double, std::tm, std::tm, double, long long, int> rows;
    rows.forEachRow(session, derived::doseErasQuery(driverName, persons, wholeRange), [&](std::size_t i) {
        long long const person = rows.value<0>(i);
        if (rows.isNull<1>(i) || rows.isNull<2>(i) || rows.isNull<3>(i) || rows.isNull<6>(i))
            return unreadableRow(person, failed, why);
        // Its daily dose came back cut to the largest the type holds: folded, it would join the eras
        // of another dose. The person fails, as for a row that cannot be read.
        if (rows.value<8>(i) == 0) {
            failed.push_back(person);
            why = "the daily dose of ingredient " + std::to_string(rows.value<1>(i)) +
                  " is too large for the DECIMAL(20,4) the server works it out in";
            return;
        }
        long long const start = derived::daySeconds(rows.value<4>(i));
        std::optional<long long> const end =
            rows.isNull<5>(i) ? std::nullopt : std::optional(derived::daySeconds(rows.value<5>(i)));
        std::optional<long long> const days = rows.isNull<7>(i) ? std::nullopt : std::optional(rows.value<7>(i));
        // The end a record lacks comes from the rule every target shares.
        records.push_back({person, rows.value<1>(i), rows.value<2>(i), rows.value<3>(i), start,
                           eraRecordEnd(start, end, days), rows.value<6>(i)});
    });
}

long long DoseEraWorker::fold(Records const& records) {
    return foldDoseEras(records.begin(), records.end(), table, *nextId, *header, &response);
}

DoseEraTask::DoseEraTask(AbstractDatabase const& database, Driver const* driver_, ThreadManager& threadManager,
                         std::atomic<long>* progress_)
    : driver(driver_), progress(progress_), job(database, threadManager, "dose_era") {}

bool DoseEraTask::execute() {
    bool const built = derived::runTask("dose era", [this] { return run(); });
    // A build whose hold cannot be let go does not stand.
    return job.finish(built) && built;
}

bool DoseEraTask::producePersonIds() {
    // The persons of drug_exposure, as the drug eras read them: joining every exposure to its
    // strengths only to leave out the persons whose batch query would find no dose record costs
    // the server more than those persons' share of a batch.
    std::optional<std::vector<long long>> queried = job.queryPersonIds(derived::kDrugPersonIdsQuery);
    if (queried) personIds = std::move(*queried);
    long long count = 0;
    for (long long id : personIds) {
        if (!job.push(id)) break;
        ++count;
        if (count % 1000 == 0) job.threadManager.notifyWorkAvailable();
        if (count % 100000 == 0)
            etllog::log(spdlog::level::trace, "Queued {} person IDs for dose era processing", count);
    }
    if (queried) etllog::log(spdlog::level::trace, "Finished queuing {} person IDs", count);
    job.endProduction(queried.has_value());
    return queried.has_value();
}

bool DoseEraTask::run() {
    int workerCount = 0;
    AbstractTable const* target = job.begin("dose era", workerCount);
    if (target == nullptr) return false;
    etllog::log(spdlog::level::debug, "Using shared connection pool with {} connections",
                job.database.getMaxConnections());
    if (!job.makeTable(target)) return false;
    for (int i = 0; i < workerCount; ++i) {
        auto* worker = new DoseEraWorker(i, job.database.getDriver(), job.threadManager, job.personQueue,
                                         job.producerDone, job.table, job.nextId, job.header, &job.recordCounter);
        // Filled by producePersonIds before it queues the first id.
        worker->useListedPersons(&personIds);
        job.addWorker(worker);
    }
    etllog::log(spdlog::level::trace, "Created {} dose era workers", workerCount);
    job.threadManager.setCurrentState("Dose Era", "dose_era", &job.recordCounter);
    bool const listed = producePersonIds();
    job.finishWork();
    // Without the persons the table was emptied for nothing: the build fails and the rows come back.
    return listed && job.report();
}
