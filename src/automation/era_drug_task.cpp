/*
 * Builds drug_era on a database target. run prepares the job, builds a map from each drug concept
 * to its ingredients on a borrowed session, makes the table and starts workers that share the map,
 * the person list, the queue and the counters. producePersonIds then fills the list and queues the
 * persons. Each worker's readBatch runs the drug era query for a batch of persons and emits one
 * record per ingredient of each exposure's drug. execute wraps run and always lets the job finish.
 */
#include "automation/era_drug_task.h"

#include <algorithm>
#include <optional>

#include <soci/soci.h>

#include "automation/derived_batch.h"
#include "automation/derived_csv_support.h"
#include "automation/derived_sql.h"
#include "automation/era_builder.h"
#include "db/database.h"
#include "drivers/database_table.h"

DrugEraWorker::DrugEraWorker(int id, std::string const& driverName, ThreadManager const& threadManager,
                             PersonQueue& queue, std::atomic<bool>& producerDone, DatabaseTable* table_,
                             std::atomic<long long>& nextId_, HeaderDefinition const& header_,
                             IngredientCache const& ingredientCache_, std::atomic<long>* recordCounter)
    : EraBatchWorker(id, driverName, "DrugEraWorker", threadManager, queue, producerDone, table_, nextId_, header_,
                     recordCounter, "drug_era"),
      ingredientCache(ingredientCache_) {}

void DrugEraWorker::readBatch(std::vector<long long> const& persons, bool wholeRange, soci::session& session,
                              derivedcsv::EraRecords& records, std::vector<long long>& failed, std::string& why) {
    derived::BatchColumns<long long, long long, std::tm, std::tm, long long> rows;
    // The row columns are person, drug concept, start, end and days of supply. Only the drug, end
    // and days are tested for null.
    rows.forEachRow(session, derived::drugErasQuery(persons, wholeRange), [&](std::size_t i) {
        long long const person = rows.value<0>(i);
        // A null drug concept marks the row unreadable, whereas a drug missing from the cache is
        // skipped without notice.
        if (rows.isNull<1>(i)) return unreadableRow(person, failed, why);
        // Each exposure counts for every RxNorm ingredient of its drug; a drug without one adds nothing.
        auto found = ingredientCache.find(rows.value<1>(i));
        if (found == ingredientCache.end()) return;
        long long const start = derived::daySeconds(rows.value<2>(i));
        std::optional<long long> const end =
            rows.isNull<3>(i) ? std::nullopt : std::optional(derived::daySeconds(rows.value<3>(i)));
        std::optional<long long> const days = rows.isNull<4>(i) ? std::nullopt : std::optional(rows.value<4>(i));
        long long const last = eraRecordEnd(start, end, days);
        // A drug whose cache entry is {3, 10} yields two records with the same person, start and
        // end.
        for (long long ingredient : found->second) records.push_back({person, ingredient, start, last});
    });
}

DrugEraTask::DrugEraTask(AbstractDatabase const& database, Driver const* driver_, ThreadManager& threadManager,
                         std::atomic<long>* progress_)
    : driver(driver_), progress(progress_), job(database, threadManager, "drug_era") {}

bool DrugEraTask::execute() {
    bool const built = derived::runTask("drug era", [this] { return run(); });
    // A build whose hold cannot be let go does not stand.
    return job.finish(built) && built;
}

IngredientCache DrugEraTask::buildIngredientCache(soci::session& session) const {
    IngredientCache cache;
    soci::rowset<soci::row> rows = (session.prepare << derived::kIngredientCacheQuery);
    // Column 0 is the key and column 1 is appended to its list. Sorting then makes each list
    // ascending but does not remove repeats.
    for (soci::row const& row : rows) cache[derived::rowInteger(row, 0)].push_back(derived::rowInteger(row, 1));
    for (auto& entry : cache) std::sort(entry.second.begin(), entry.second.end());
    return cache;
}

bool DrugEraTask::producePersonIds() {
    // No value means the ids could not be read, while an empty vector is a successful read with no
    // persons.
    std::optional<std::vector<long long>> ids = job.queryPersonIds(derived::kDrugPersonIdsQuery);
    if (ids) personIds = std::move(*ids);
    if (ids && personIds.empty()) etllog::log(spdlog::level::warn, "No drug exposures found in database");
    if (ids && !personIds.empty()) {
        etllog::log(spdlog::level::trace, "Will process {} distinct person IDs from drug_exposure", personIds.size());
        long long count = job.queueAll(personIds);
        etllog::log(spdlog::level::trace, "Finished queuing {} person IDs", count);
    }
    // endProduction runs on every path and is told whether the ids were read.
    job.endProduction(ids.has_value());
    return ids.has_value();
}

bool DrugEraTask::run() {
    int workerCount = 0;
    // A null target stops the run; otherwise workerCount is set for the loop below.
    AbstractTable const* target = job.begin("drug era", workerCount);
    if (target == nullptr) return false;
    etllog::log(spdlog::level::debug, "Using shared connection pool with {} connections",
                   job.database.getMaxConnections());
    {
        // The session is held only within this block, so it is given back once the cache is built.
        ThreadManager::SessionGuard session = job.threadManager.borrowSession();
        if (!session) {
            etllog::log(spdlog::level::err, "No connection available for ingredient cache build");
            return false;
        }
        // The cache is complete before any worker is created, because each worker keeps a
        // reference to it. A failed borrow above returns before makeTable, so the table is never
        // touched.
        ingredientCache = buildIngredientCache(*session);
    }
    etllog::log(spdlog::level::info, "Built drug ingredient cache: {} distinct drug concepts mapped",
                   ingredientCache.size());
    if (!job.makeTable(target)) return false;
    for (int i = 0; i < workerCount; ++i) {
        auto* worker = new DrugEraWorker(i, job.database.getDriver(), job.threadManager, job.personQueue,
                                         job.producerDone, job.table, job.nextId, job.header, ingredientCache,
                                         &job.recordCounter);
        // Filled by producePersonIds before it queues the first id.
        worker->useListedPersons(&personIds);
        job.addWorker(worker);
    }
    etllog::log(spdlog::level::trace, "Created {} drug era workers", workerCount);
    job.threadManager.setCurrentState("Drug Era", "drug_era", &job.recordCounter);
    bool const listed = producePersonIds();
    job.finishWork();
    // Without the persons the table was emptied for nothing: the build fails and the rows come back.
    return listed && job.report();
}
