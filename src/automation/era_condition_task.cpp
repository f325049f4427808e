#include "automation/era_condition_task.h"

#include <algorithm>
#include <memory>
#include <map>

#include <soci/soci.h>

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
    std::map<long long, std::unique_ptr<EraBuilder>> builders;
    try {
        std::string query = derived::conditionEraQuery(driverName);
        soci::rowset<soci::row> rows = (session.prepare << query, soci::use(personId));
        for (soci::row const& row : rows) {
            long long conceptId = derived::rowInteger(row, 0);
            auto& builder = builders[conceptId];
            if (!builder) {
                builder = std::make_unique<EraBuilder>(static_cast<TableCollector*>(table), *nextId, *header,
                                                       &response);
                builder->useLayout(&layout);
            }
            builder->insert(personId, conceptId, derived::rowDay(row, 1), derived::rowDay(row, 2));
        }
        flushAll(builders);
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

    bool cached = !job.threadManager.getCachedPersonIds().empty();
    long long lowest = 0, highest = 0;
    if (cached) {
        etllog::log(spdlog::level::debug, "Using cached person IDs from ETL phase");
    } else {
        ThreadManager::SessionGuard session = job.threadManager.borrowSession();
        if (!session) {
            etllog::log(spdlog::level::err, "No connection available for person_id query");
            return false;
        }
        *session << derived::kConditionPersonRangeQuery, soci::into(lowest), soci::into(highest);
        session.release();
        if (highest == 0) {
            etllog::log(spdlog::level::warn, "No condition occurrences found in database");
            return true;
        }
        etllog::log(spdlog::level::trace, "Will process person IDs from {} to {}", lowest, highest);
    }

    if (!job.makeTable(target)) return false;
    for (int i = 0; i < workerCount; ++i)
        job.addWorker(new ConditionEraWorker(i, job.database.getDriver(), job.threadManager, job.personQueue,
                                             job.producerDone, job.table, job.nextId, job.header,
                                             &job.recordCounter));
    etllog::log(spdlog::level::trace, "Created {} condition era workers", workerCount);
    job.threadManager.setCurrentState("Condition Era", "condition_era", &job.recordCounter);

    long long count = 0;
    if (cached) {
        std::vector<long long> ids = job.threadManager.getCachedPersonIds();
        std::sort(ids.begin(), ids.end());
        // A person row written twice would otherwise get its eras twice.
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        count = job.queueAll(ids);
        etllog::log(spdlog::level::trace, "Finished queuing {} cached person IDs", count);
    } else {
        for (long long id = lowest; id <= highest; ++id) {
            job.push(id);
            if (++count % 1000 == 0) job.threadManager.notifyWorkAvailable();
        }
        etllog::log(spdlog::level::trace, "Finished queuing {} person IDs (range {} to {})", count, lowest,
                       highest);
    }
    job.endProduction();
    job.finishWork();
    return job.report();
}
