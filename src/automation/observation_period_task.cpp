#include "automation/observation_period_task.h"

#include <mutex>

#include <soci/soci.h>

#include "automation/derived_sql.h"
#include "db/database.h"
#include "drivers/database_table.h"

const std::vector<ClinicalTable> CLINICAL_TABLES = {
    {"visit_occurrence", "visit_start_date", "visit_end_date"},
    {"condition_occurrence", "condition_start_date", "condition_end_date"},
    {"drug_exposure", "drug_exposure_start_date", "drug_exposure_end_date"},
    {"procedure_occurrence", "procedure_date", "procedure_date"},
    {"device_exposure", "device_exposure_start_date", "device_exposure_end_date"},
    {"measurement", "measurement_date", "measurement_date"},
    {"observation", "observation_date", "observation_date"},
};

namespace {

constexpr long long kPeriodTypeConceptId = 32817;

}  // namespace

ObservationPeriodWorker::ObservationPeriodWorker(int id, std::string const& driverName,
                                                 ThreadManager const& threadManager, PersonQueue& queue,
                                                 std::atomic<bool>& producerDone, DatabaseTable* table_,
                                                 std::atomic<long long>& nextId_, HeaderDefinition const& header_,
                                                 std::atomic<long>* recordCounter)
    : PersonWorker(id, driverName, "ObservationPeriodWorker:" + std::to_string(id), threadManager, queue,
                   producerDone, recordCounter),
      table(table_),
      nextId(&nextId_),
      header(&header_),
      query(derived::buildObservationPeriodQuery(driverName)) {}

void ObservationPeriodWorker::processPersonObsPeriod(long long personId, soci::session& session) {
    try {
        std::tm start{}, end{};
        soci::indicator startInd = soci::i_null, endInd = soci::i_null;
        session << query, soci::use(personId), soci::use(personId), soci::use(personId), soci::use(personId),
            soci::use(personId), soci::use(personId), soci::use(personId), soci::into(start, startInd),
            soci::into(end, endInd);
        if (startInd == soci::i_null) return;
        long long id = nextId->fetch_add(1);
        Value startValue = derived::dayValue(start);
        Value endValue = endInd == soci::i_null ? Value() : derived::dayValue(end);

        auto const& columns = header->getOrderedHeaders();
        auto const& map = header->getHeaders();
        Value** values = new Value*[columns.size()];
        bool* owned = new bool[columns.size()];
        for (std::size_t i = 0; i < columns.size(); ++i) {
            values[i] = &Row::nullValue;
            owned[i] = false;
        }
        for (AbstractField const* field : columns) {
            std::string const& name = field->getName();
            Value* v = nullptr;
            if (name == "observation_period_id") v = new Value(id);
            else if (name == "person_id") v = new Value(personId);
            else if (name == "observation_period_start_date") v = new Value(startValue);
            else if (name == "observation_period_end_date") v = new Value(endValue);
            else if (name == "period_type_concept_id") v = new Value(kPeriodTypeConceptId);
            if (v == nullptr) continue;
            auto slot = static_cast<std::size_t>(map.at(field));
            if (owned[slot]) delete values[slot];
            values[slot] = v;
            owned[slot] = true;
        }
        Row* row = new Row(map, values, owned, true, true, Value::valueMemoryPool);
        table->insertRow(&response, row, nullptr, Value::valueMemoryPool, true);
        addRecords(1);
    } catch (soci::soci_error const& e) {
        workFailed();
        etllog::log(spdlog::level::err, "ObservationPeriodWorker {}: Error processing person {}: {}", id, personId,
                    e.what());
    }
}

ObservationPeriodTask::ObservationPeriodTask(AbstractDatabase const& database, Driver const* driver_,
                                             ThreadManager& threadManager, std::atomic<long>* progress_)
    : driver(driver_), progress(progress_), job(database, threadManager, "observation_period") {}

bool ObservationPeriodTask::execute() {
    try {
        return run();
    } catch (std::exception const& e) {
        etllog::log(spdlog::level::err, "Observation period creation failed: {}", e.what());
    } catch (std::string const& text) {
        etllog::log(spdlog::level::err, "Observation period creation failed: {}", text);
    }
    return false;
}

bool ObservationPeriodTask::run() {
    etllog::log(spdlog::level::debug, "Starting observation period creation");
    job.openTableLog();
    AbstractTable const* target = DerivedJob::findTable(job.database, "observation_period");
    if (target == nullptr) {
        etllog::log(spdlog::level::err, "observation_period table not found in database schema");
        return false;
    }
    int workerCount = job.setUpPool();
    if (!job.emptyTable()) return false;

    std::vector<long long> ids;
    {
        ThreadManager::SessionGuard session = job.threadManager.borrowSession();
        if (!session) {
            etllog::log(spdlog::level::err, "No connection available for observation period person_id query");
            return false;
        }
        soci::rowset<soci::row> rows = (session->prepare << derived::kObservationPersonIdsQuery);
        for (soci::row const& row : rows) ids.push_back(derived::rowInteger(row, 0));
    }
    if (ids.empty()) {
        etllog::log(spdlog::level::warn, "No clinical events found — skipping observation period creation");
        return true;
    }
    etllog::log(spdlog::level::trace, "Will create observation periods for {} persons", ids.size());
    if (!job.makeTable(target)) return false;
    for (int i = 0; i < workerCount; ++i)
        job.addWorker(new ObservationPeriodWorker(i, job.database.getDriver(), job.threadManager, job.personQueue,
                                                  job.producerDone, job.table, job.nextId, job.header,
                                                  &job.recordCounter));
    job.threadManager.setCurrentState("Observation Period", "observation_period", &job.recordCounter);
    std::size_t count = 0;
    for (long long id : ids) {
        job.push(id);
        if (++count % 1000 == 0) job.threadManager.notifyWorkAvailable();
    }
    job.endProduction();
    job.finishWork();
    return job.report();
}
