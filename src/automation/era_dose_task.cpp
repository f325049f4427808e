#include "automation/era_dose_task.h"

#include <map>
#include <memory>
#include <optional>
#include <tuple>

#include <soci/soci.h>

#include "automation/derived_sql.h"
#include "automation/era_builder.h"
#include "automation/era_dose_builder.h"
#include "db/database.h"
#include "drivers/database_table.h"
#include "util/date.h"

DoseEraWorker::DoseEraWorker(int id, std::string const& driverName, ThreadManager const& threadManager,
                             PersonQueue& queue, std::atomic<bool>& producerDone, DatabaseTable* table_,
                             std::atomic<long long>& nextId_, HeaderDefinition const& header_,
                             std::atomic<long>* recordCounter)
    : RowWorker(id, driverName, "DoseEraWorker", threadManager, queue, producerDone, table_, nextId_, header_,
                recordCounter, "dose_era") {}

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
            Value stored = derived::rowDay(row, 4);
            double totalDose = derived::rowDouble(row, 5);
            std::optional<long long> days;
            if (row.get_indicator(6) != soci::i_null) days = derived::rowInteger(row, 6);
            // The end a record lacks comes from the rule every target shares.
            Value end(Morvane::dateFromSeconds(eraRecordEnd(
                start.as_date().getInt(), stored.isNull() ? std::nullopt : std::optional(stored.as_date().getInt()),
                days)));
            auto& builder = builders[{ingredient, unit, dailyDose}];
            if (!builder)
                builder = std::make_unique<DoseEraBuilder>(static_cast<TableCollector*>(table), *nextId, *header,
                                                           &response);
            builder->insert(personId, ingredient, unit, dailyDose, totalDose, start, end);
        }
        flushAll(builders);
    } catch (soci::soci_error const& e) {
        personFailed(personId, e);
    }
}

DoseEraTask::DoseEraTask(AbstractDatabase const& database, Driver const* driver_, ThreadManager& threadManager,
                         std::atomic<long>* progress_)
    : driver(driver_), progress(progress_), job(database, threadManager, "dose_era") {}

bool DoseEraTask::execute() {
    bool const built = derived::runTask("dose era", [this] { return run(); });
    job.setBuilt(built);
    return built;
}

bool DoseEraTask::producePersonIds() {
    std::optional<std::vector<long long>> queried = job.queryPersonIds(derived::kDosePersonIdsQuery);
    std::vector<long long> const ids = queried ? std::move(*queried) : std::vector<long long>();
    long long count = 0;
    for (long long id : ids) {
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
    for (int i = 0; i < workerCount; ++i)
        job.addWorker(new DoseEraWorker(i, job.database.getDriver(), job.threadManager, job.personQueue,
                                        job.producerDone, job.table, job.nextId, job.header, &job.recordCounter));
    etllog::log(spdlog::level::trace, "Created {} dose era workers", workerCount);
    job.threadManager.setCurrentState("Dose Era", "dose_era", &job.recordCounter);
    bool const listed = producePersonIds();
    job.finishWork();
    // Without the persons the table was emptied for nothing: the build fails and the rows come back.
    return listed && job.report();
}
