#include "automation/era_drug_task.h"

#include <algorithm>
#include <memory>

#include <soci/soci.h>

#include "automation/derived_sql.h"
#include "automation/era_builder.h"
#include "db/database.h"
#include "drivers/database_table.h"

DrugEraWorker::DrugEraWorker(int id, std::string const& driverName, ThreadManager const& threadManager,
                             PersonQueue& queue, std::atomic<bool>& producerDone, DatabaseTable* table_,
                             std::atomic<long long>& nextId_, HeaderDefinition const& header_,
                             IngredientCache const& ingredientCache_, std::atomic<long>* recordCounter)
    : PersonWorker(id, driverName, "DrugEraWorker:" + std::to_string(id), threadManager, queue, producerDone,
                   recordCounter),
      table(table_),
      nextId(&nextId_),
      header(&header_),
      ingredientCache(ingredientCache_) {}

void DrugEraWorker::processPersonDrugs(long long personId, soci::session& session) {
    std::unordered_map<long long, std::unique_ptr<EraBuilder>> builders;
    try {
        std::string query = derived::drugEraQuery(driverName);
        soci::rowset<soci::row> rows = (session.prepare << query, soci::use(personId));
        for (soci::row const& row : rows) {
            long long drug = derived::rowInteger(row, 0);
            auto found = ingredientCache.find(drug);
            if (found == ingredientCache.end()) continue;
            Value start = derived::rowDay(row, 1);
            Value end = derived::rowDay(row, 2);
            for (long long ingredient : found->second) {
                auto& builder = builders[ingredient];
                if (!builder)
                    builder = std::make_unique<EraBuilder>(static_cast<TableCollector*>(table), *nextId, *header,
                                                           &response);
                builder->insert(personId, ingredient, start, end);
            }
        }
        std::vector<long long> ingredients;
        for (auto const& entry : builders) ingredients.push_back(entry.first);
        std::sort(ingredients.begin(), ingredients.end());
        for (long long ingredient : ingredients) {
            EraBuilder& builder = *builders[ingredient];
            builder.flush();
            addRecords(static_cast<long>(builder.shipped));
        }
    } catch (soci::soci_error const& e) {
        workFailed();
        derived::logAt(spdlog::level::err, "DrugEraWorker {}: Error processing person {}: {}", id, personId,
                       e.what());
    }
}

DrugEraTask::DrugEraTask(AbstractDatabase const& database, Driver const* driver_, ThreadManager& threadManager,
                         std::atomic<long>* progress_)
    : driver(driver_), progress(progress_), job(database, threadManager, "drug_era") {}

bool DrugEraTask::execute() {
    try {
        return run();
    } catch (std::exception const& e) {
        derived::logAt(spdlog::level::err, "Drug era creation failed: {}", e.what());
    } catch (std::string const& text) {
        derived::logAt(spdlog::level::err, "Drug era creation failed: {}", text);
    }
    return false;
}

IngredientCache DrugEraTask::buildIngredientCache(soci::session& session) const {
    IngredientCache cache;
    soci::rowset<soci::row> rows = (session.prepare << derived::kIngredientCacheQuery);
    for (soci::row const& row : rows) cache[derived::rowInteger(row, 0)].push_back(derived::rowInteger(row, 1));
    for (auto& entry : cache) std::sort(entry.second.begin(), entry.second.end());
    return cache;
}

void DrugEraTask::producePersonIds() {
    std::vector<long long> ids;
    bool queried = false;
    try {
        ThreadManager::SessionGuard session = job.threadManager.borrowSession();
        if (!session) {
            derived::logAt(spdlog::level::err, "No connection available for producePersonIds");
        } else {
            queried = true;
            soci::rowset<soci::row> rows = (session->prepare << derived::kDrugPersonIdsQuery);
            for (soci::row const& row : rows) ids.push_back(derived::rowInteger(row, 0));
        }
    } catch (soci::soci_error const& e) {
        derived::logAt(spdlog::level::err, "Error querying person IDs: {}", e.what());
        ids.clear();
    }
    if (queried && ids.empty()) derived::logAt(spdlog::level::warn, "No drug exposures found in database");
    if (!ids.empty()) {
        derived::logAt(spdlog::level::trace, "Will process {} distinct person IDs from drug_exposure", ids.size());
        long long count = 0;
        for (long long id : ids) {
            if (!job.push(id)) break;
            if (++count % 1000 == 0) job.threadManager.notifyWorkAvailable();
        }
        derived::logAt(spdlog::level::trace, "Finished queuing {} person IDs", count);
    }
    job.producerDone.store(true);
    job.personQueue.close();
    if (queried) job.threadManager.notifyWorkAvailable();
}

bool DrugEraTask::run() {
    derived::logAt(spdlog::level::debug, "Starting drug era creation");
    job.openTableLog();
    AbstractTable const* target = DerivedJob::findTable(job.database, "drug_era");
    if (target == nullptr) {
        derived::logAt(spdlog::level::err, "drug_era table not found in database schema");
        return false;
    }
    int workerCount = job.setUpPool();
    if (!job.emptyTable()) return false;
    derived::logAt(spdlog::level::debug, "Using shared connection pool with {} connections",
                   job.database.getMaxConnections());
    {
        ThreadManager::SessionGuard session = job.threadManager.borrowSession();
        if (!session) {
            derived::logAt(spdlog::level::err, "No connection available for ingredient cache build");
            return false;
        }
        ingredientCache = buildIngredientCache(*session);
    }
    derived::logAt(spdlog::level::info, "Built drug ingredient cache: {} distinct drug concepts mapped",
                   ingredientCache.size());
    if (!job.makeTable(target)) return false;
    for (int i = 0; i < workerCount; ++i)
        job.addWorker(new DrugEraWorker(i, job.database.getDriver(), job.threadManager, job.personQueue,
                                        job.producerDone, job.table, job.nextId, job.header, ingredientCache,
                                        &job.recordCounter));
    derived::logAt(spdlog::level::trace, "Created {} drug era workers", workerCount);
    job.threadManager.setCurrentState("Drug Era", "drug_era", &job.recordCounter);
    producePersonIds();
    job.finishWork();
    return job.report();
}
