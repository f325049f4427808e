#include "automation/era_dose_task.h"

#include <map>
#include <memory>
#include <tuple>

#include <soci/soci.h>

#include "automation/derived_sql.h"
#include "automation/era_dose_builder.h"
#include "db/database.h"
#include "drivers/database_table.h"

DoseEraWorker::DoseEraWorker(int id, std::string const& driverName, ThreadManager const& threadManager,
                             PersonQueue& queue, std::atomic<bool>& producerDone, DatabaseTable* table_,
                             std::atomic<long long>& nextId_, HeaderDefinition const& header_,
                             std::atomic<long>* recordCounter)
    : PersonWorker(id, driverName, "DoseEraWorker:" + std::to_string(id), threadManager, queue, producerDone,
                   recordCounter),
      table(table_),
      nextId(&nextId_),
      header(&header_) {}

void DoseEraWorker::processPersonDoses(long long personId, soci::session& session) {
    std::map<std::tuple<long long, long long, double>, std::unique_ptr<DoseEraBuilder>> builders;
    try {
        std::string query = derived::doseEraQuery(driverName);
        soci::rowset<soci::row> rows = (session.prepare << query, soci::use(personId));
        for (soci::row const& row : rows) {
            long long ingredient = derived::rowInteger(row, 0);
            long long unit = derived::rowInteger(row, 1);
            double dailyDose = derived::rowDouble(row, 2);
            Value start = derived::rowDay(row, 3);
            Value end = derived::rowDay(row, 4);
            double totalDose = derived::rowDouble(row, 5);
            auto& builder = builders[{ingredient, unit, dailyDose}];
            if (!builder)
                builder = std::make_unique<DoseEraBuilder>(static_cast<TableCollector*>(table), *nextId, *header,
                                                           &response);
            builder->insert(personId, ingredient, unit, dailyDose, totalDose, start, end);
        }
        for (auto& entry : builders) {
            entry.second->flush();
            addRecords(static_cast<long>(entry.second->shipped));
        }
    } catch (soci::soci_error const& e) {
        workFailed();
        derived::logAt(spdlog::level::err, "DoseEraWorker {}: Error processing person {}: {}", id, personId,
                       e.what());
    }
}

DoseEraTask::DoseEraTask(AbstractDatabase const& database, Driver const* driver_, ThreadManager& threadManager,
                         std::atomic<long>* progress_)
    : driver(driver_), progress(progress_), job(database, threadManager, "dose_era") {}

bool DoseEraTask::execute() {
    try {
        return run();
    } catch (std::exception const& e) {
        derived::logAt(spdlog::level::err, "Dose era creation failed: {}", e.what());
    } catch (std::string const& text) {
        derived::logAt(spdlog::level::err, "Dose era creation failed: {}", text);
    }
    return false;
}

void DoseEraTask::producePersonIds() {
    std::vector<long long> ids;
    bool queried = false;
    try {
        ThreadManager::SessionGuard session = job.threadManager.borrowSession();
        if (!session) {
            derived::logAt(spdlog::level::err, "No connection available for producePersonIds");
        } else {
            queried = true;
            soci::rowset<soci::row> rows = (session->prepare << derived::kDosePersonIdsQuery);
            for (soci::row const& row : rows) ids.push_back(derived::rowInteger(row, 0));
        }
    } catch (soci::soci_error const& e) {
        derived::logAt(spdlog::level::err, "Error querying person IDs: {}", e.what());
        ids.clear();
    }
    long long count = 0;
    for (long long id : ids) {
        if (!job.push(id)) break;
        ++count;
        if (count % 1000 == 0) job.threadManager.notifyWorkAvailable();
        if (count % 100000 == 0)
            derived::logAt(spdlog::level::trace, "Queued {} person IDs for dose era processing", count);
    }
    if (queried) derived::logAt(spdlog::level::trace, "Finished queuing {} person IDs", count);
    job.producerDone.store(true);
    job.personQueue.close();
    if (queried) job.threadManager.notifyWorkAvailable();
}

bool DoseEraTask::run() {
    derived::logAt(spdlog::level::debug, "Starting dose era creation");
    job.openTableLog();
    AbstractTable const* target = DerivedJob::findTable(job.database, "dose_era");
    if (target == nullptr) {
        derived::logAt(spdlog::level::err, "dose_era table not found in database schema");
        return false;
    }
    int workerCount = job.setUpPool();
    if (!job.emptyTable()) return false;
    derived::logAt(spdlog::level::debug, "Using shared connection pool with {} connections",
                   job.database.getMaxConnections());
    if (!job.makeTable(target)) return false;
    for (int i = 0; i < workerCount; ++i)
        job.addWorker(new DoseEraWorker(i, job.database.getDriver(), job.threadManager, job.personQueue,
                                        job.producerDone, job.table, job.nextId, job.header, &job.recordCounter));
    derived::logAt(spdlog::level::trace, "Created {} dose era workers", workerCount);
    job.threadManager.setCurrentState("Dose Era", "dose_era", &job.recordCounter);
    producePersonIds();
    job.finishWork();
    return job.report();
}
