#include "automation/era_condition_task.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include <soci/soci.h>

#include "automation/derived_csv_support.h"
#include "automation/derived_sql.h"
#include "automation/era_builder.h"
#include "db/database.h"
#include "drivers/database_table.h"

ConditionEraWorker::ConditionEraWorker(int id, std::string const& driverName, ThreadManager const& threadManager,
                                       PersonQueue& queue, std::atomic<bool>& producerDone, DatabaseTable* table_,
                                       std::atomic<long long>& nextId_, HeaderDefinition const& header_,
                                       std::atomic<long>* recordCounter)
    : RowWorker(id, driverName, "ConditionEraWorker", threadManager, queue, producerDone, table_, nextId_, header_,
                recordCounter, "condition_era"),
      layout(header_) {}

void ConditionEraWorker::processPersonConditions(long long personId, soci::session& session) {
    try {
        // Folded in one order on every target (concept, start, end): the server's order of rows
        // that start together is its own.
        derivedcsv::EraRecords records;
        soci::rowset<soci::row> rows = (session.prepare << derived::conditionEraQuery(driverName), soci::use(personId));
        for (soci::row const& row : rows) {
            long long conceptId = derived::rowInteger(row, 0);
            long long start = derived::rowDay(row, 1).as_date().getInt();
            Value end = derived::rowDay(row, 2);
            records.push_back({personId, conceptId, start,
                               eraRecordEnd(start,
                                            end.isNull() ? std::nullopt : std::optional(end.as_date().getInt()),
                                            std::nullopt)});
        }
        std::sort(records.begin(), records.end());
        addRecords(static_cast<long>(derivedcsv::foldEras(records.begin(), records.end(), table, *nextId, *header,
                                                          &response, &layout)));
    } catch (soci::soci_error const& e) {
        personFailed(personId, e);
    }
}

ConditionEraTask::ConditionEraTask(AbstractDatabase const& database, Driver const* driver_,
                                   ThreadManager& threadManager, std::atomic<long>* progress_)
    : driver(driver_), progress(progress_), job(database, threadManager, "condition_era") {}

bool ConditionEraTask::execute() {
    bool const built = derived::runTask("condition era", [this] { return run(); });
    job.setBuilt(built);
    return built;
}

bool ConditionEraTask::run() {
    int workerCount = 0;
    AbstractTable const* target = job.begin("condition era", workerCount);
    if (target == nullptr) return false;
    etllog::log(spdlog::level::debug, "Using shared connection pool with {} connections",
                   job.database.getMaxConnections());

    // Every person of the CDM, not only those this run wrote: the table is built anew.
    std::optional<std::vector<long long>> ids = job.queryPersonIds(derived::kConditionPersonIdsQuery);
    if (!ids) return false;
    if (ids->empty()) {
        etllog::log(spdlog::level::warn, "No condition occurrences found in database");
        return true;
    }
    etllog::log(spdlog::level::trace, "Will process {} distinct person IDs from condition_occurrence", ids->size());

    if (!job.makeTable(target)) return false;
    for (int i = 0; i < workerCount; ++i)
        job.addWorker(new ConditionEraWorker(i, job.database.getDriver(), job.threadManager, job.personQueue,
                                             job.producerDone, job.table, job.nextId, job.header,
                                             &job.recordCounter));
    etllog::log(spdlog::level::trace, "Created {} condition era workers", workerCount);
    job.threadManager.setCurrentState("Condition Era", "condition_era", &job.recordCounter);

    long long count = job.queueAll(*ids);
    etllog::log(spdlog::level::trace, "Finished queuing {} person IDs", count);
    job.endProduction();
    job.finishWork();
    return job.report();
}
