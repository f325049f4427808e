#include "automation/era_drug_task.h"

#include <algorithm>
#include <optional>

#include <soci/soci.h>

#include "automation/derived_csv_support.h"
#include "automation/derived_sql.h"
#include "automation/era_builder.h"
#include "db/database.h"
#include "drivers/database_table.h"

DrugEraWorker::DrugEraWorker(int id, std::string const& driverName, ThreadManager const& threadManager,
                             PersonQueue& queue, std::atomic<bool>& producerDone, DatabaseTable* table_,
                             std::atomic<long long>& nextId_, HeaderDefinition const& header_,
                             IngredientCache const& ingredientCache_, std::atomic<long>* recordCounter)
    : RowWorker(id, driverName, "DrugEraWorker", threadManager, queue, producerDone, table_, nextId_, header_,
                recordCounter, "drug_era"),
      ingredientCache(ingredientCache_),
      layout(header_) {}

void DrugEraWorker::processPersonDrugs(long long personId, soci::session& session) {
    try {
        // Folded in one order on every target (ingredient, start, end): the gap of an era must not
        // follow the server's order of exposures that start together.
        derivedcsv::EraRecords records;
        soci::rowset<soci::row> rows = (session.prepare << derived::drugEraQuery(driverName), soci::use(personId));
        for (soci::row const& row : rows) {
            long long drug = derived::rowInteger(row, 0);
            auto found = ingredientCache.find(drug);
            if (found == ingredientCache.end()) continue;
            long long start = derived::rowDay(row, 1).as_date().getInt();
            Value end = derived::rowDay(row, 2);
            std::optional<long long> days;
            if (row.get_indicator(3) != soci::i_null) days = derived::rowInteger(row, 3);
            long long const last = eraRecordEnd(
                start, end.isNull() ? std::nullopt : std::optional(end.as_date().getInt()), days);
            for (long long ingredient : found->second) records.push_back({personId, ingredient, start, last});
        }
        std::sort(records.begin(), records.end());
        addRecords(static_cast<long>(derivedcsv::foldEras(records.begin(), records.end(), table, *nextId, *header,
                                                          &response, &layout)));
    } catch (soci::soci_error const& e) {
        personFailed(personId, e);
    }
}

DrugEraTask::DrugEraTask(AbstractDatabase const& database, Driver const* driver_, ThreadManager& threadManager,
                         std::atomic<long>* progress_)
    : driver(driver_), progress(progress_), job(database, threadManager, "drug_era") {}

bool DrugEraTask::execute() {
    bool const built = derived::runTask("drug era", [this] { return run(); });
    job.setBuilt(built);
    return built;
}

IngredientCache DrugEraTask::buildIngredientCache(soci::session& session) const {
    IngredientCache cache;
    soci::rowset<soci::row> rows = (session.prepare << derived::kIngredientCacheQuery);
    for (soci::row const& row : rows) cache[derived::rowInteger(row, 0)].push_back(derived::rowInteger(row, 1));
    for (auto& entry : cache) std::sort(entry.second.begin(), entry.second.end());
    return cache;
}

bool DrugEraTask::producePersonIds() {
    std::optional<std::vector<long long>> ids = job.queryPersonIds(derived::kDrugPersonIdsQuery);
    if (ids && ids->empty()) etllog::log(spdlog::level::warn, "No drug exposures found in database");
    if (ids && !ids->empty()) {
        etllog::log(spdlog::level::trace, "Will process {} distinct person IDs from drug_exposure", ids->size());
        long long count = job.queueAll(*ids);
        etllog::log(spdlog::level::trace, "Finished queuing {} person IDs", count);
    }
    job.endProduction(ids.has_value());
    return ids.has_value();
}

bool DrugEraTask::run() {
    int workerCount = 0;
    AbstractTable const* target = job.begin("drug era", workerCount);
    if (target == nullptr) return false;
    etllog::log(spdlog::level::debug, "Using shared connection pool with {} connections",
                   job.database.getMaxConnections());
    {
        ThreadManager::SessionGuard session = job.threadManager.borrowSession();
        if (!session) {
            etllog::log(spdlog::level::err, "No connection available for ingredient cache build");
            return false;
        }
        ingredientCache = buildIngredientCache(*session);
    }
    etllog::log(spdlog::level::info, "Built drug ingredient cache: {} distinct drug concepts mapped",
                   ingredientCache.size());
    if (!job.makeTable(target)) return false;
    for (int i = 0; i < workerCount; ++i)
        job.addWorker(new DrugEraWorker(i, job.database.getDriver(), job.threadManager, job.personQueue,
                                        job.producerDone, job.table, job.nextId, job.header, ingredientCache,
                                        &job.recordCounter));
    etllog::log(spdlog::level::trace, "Created {} drug era workers", workerCount);
    job.threadManager.setCurrentState("Drug Era", "drug_era", &job.recordCounter);
    bool const listed = producePersonIds();
    job.finishWork();
    // Without the persons the table was emptied for nothing: the build fails and the rows come back.
    return listed && job.report();
}
