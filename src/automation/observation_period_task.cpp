/*
 * Writes one observation_period row per person on a database target. ObservationPeriodTask::run
 * first tries readPeriods, a single statement over all persons. If that fails, it reads a list of
 * person ids instead. It then starts workers that share the job's person queue, id counter and
 * record counter. Each worker looks its person up in the shared, read-only periods vector by
 * binary search, or runs the per-person query when there is no vector or no entry. The vector is a
 * local of run, so usePeriods must come before addWorker, and finishWork must return before run
 * does.
 */
#include "automation/observation_period_task.h"

#include <algorithm>
#include <mutex>

#include <soci/soci.h>

#include "automation/derived_sql.h"
#include "db/database.h"
#include "drivers/database_table.h"
#include "util/exception_text.h"

// Procedure, measurement and observation give the same column for start and end, so one dated row
// bounds both ends of a period.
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
    : RowWorker(id, driverName, "ObservationPeriodWorker", threadManager, queue, producerDone, table_, nextId_, header_,
                recordCounter, "observation_period"),
      query(derived::buildObservationPeriodQuery(driverName)) {}

// With no periods vector, each person costs one query on the worker's session.
void ObservationPeriodWorker::processPerson(long long personId, soci::session& session) {
    if (periods == nullptr) {
        processPersonObsPeriod(personId, session);
        return;
    }
    // Without a query per person the work of one is a lookup and a row: take a run of persons at
    // once instead of a scheduling round and a session each.
    std::vector<long long> persons{personId};
    // The batch counts the person already handed in, so at most kBatchPersons are taken. Either
    // queue exception ends the batch with the persons already held, and they are still processed.
    while (persons.size() < kBatchPersons) {
        try {
            persons.push_back(queue->nw_pop());
        } catch (NoElement const&) {
            break;
        } catch (QueueClosed const&) {
            break;
        }
    }
    for (long long person : persons) {
        // lower_bound is only correct because readPeriods keeps the vector only when its ids
        // strictly ascend.
        auto found = std::lower_bound(periods->begin(), periods->end(), person,
                                      [](PersonPeriod const& p, long long id) { return p.personId < id; });
        // A person missing from the vector still gets a period, through the per-person query.
        if (found == periods->end() || found->personId != person) {
            processPersonObsPeriod(person, session);
            continue;
        }
        // Same rule as the per-person path: a null start writes no row.
        if (!found->hasStart) continue;
        // Only the date fields are filled; the time fields stay zero, giving midnight, as the
        // periods were read.
        auto tmOf = [](PeriodDay const& day) {
            std::tm tm{};
            tm.tm_year = day.year;
            tm.tm_mon = day.month;
            tm.tm_mday = day.day;
            return tm;
        };
        std::tm start = tmOf(found->start), end = tmOf(found->end);
        // A failure is caught per person, so one bad write does not drop the rest of the batch.
        try {
            writePeriod(person, start, found->hasEnd ? &end : nullptr);
        } catch (soci::soci_error const& e) {
            workFailed();
            etllog::log(spdlog::level::err, "ObservationPeriodWorker {}: Error processing person {}: {}", id, person,
                        Morvane::errorText(e));
        }
    }
}

void ObservationPeriodWorker::processPersonObsPeriod(long long personId, soci::session& session) {
    try {
        std::tm start{}, end{};
        soci::indicator startInd = soci::i_null, endInd = soci::i_null;
        // The same id is bound seven times, once for each placeholder of the query built in the
        // constructor, in order.
        session << query, soci::use(personId), soci::use(personId), soci::use(personId), soci::use(personId),
            soci::use(personId), soci::use(personId), soci::use(personId), soci::into(start, startInd),
            soci::into(end, endInd);
        // A null start means no clinical row of the person had a start, so nothing is written. A
        // null end alone still writes a row with an empty end date.
        if (startInd == soci::i_null) return;
        writePeriod(personId, start, endInd == soci::i_null ? nullptr : &end);
    } catch (soci::soci_error const& e) {
        personFailed(personId, e);
    }
}

void ObservationPeriodWorker::writePeriod(long long personId, std::tm const& start, std::tm const* end) {
    // fetch_add gives every row a distinct id, even with workers writing at the same time.
    long long id = nextId->fetch_add(1);
    Value startValue = derived::dayValue(start);
    Value endValue = end == nullptr ? Value() : derived::dayValue(*end);

    auto const& columns = header->getOrderedHeaders();
    auto const& map = header->getHeaders();
    // Every slot starts as the shared null value, not owned, so any header column not named below
    // is written as null.
    Value** values = new Value*[columns.size()];
    bool* owned = new bool[columns.size()];
    for (std::size_t i = 0; i < columns.size(); ++i) {
        values[i] = &Row::nullValue;
        owned[i] = false;
    }
    for (AbstractField const* field : columns) {
        std::string const& name = field->getName();
        Value* v = nullptr;
        // Columns are matched by name; any other column of the description stays null.
        if (name == "observation_period_id") v = new Value(id);
        else if (name == "person_id") v = new Value(personId);
        else if (name == "observation_period_start_date") v = new Value(startValue);
        else if (name == "observation_period_end_date") v = new Value(endValue);
        else if (name == "period_type_concept_id") v = new Value(kPeriodTypeConceptId);
        if (v == nullptr) continue;
        auto slot = static_cast<std::size_t>(map.at(field));
        // If two header fields share a slot, the earlier value is freed before it is replaced.
        if (owned[slot]) delete values[slot];
        values[slot] = v;
        owned[slot] = true;
    }
    Row* row = new Row(map, values, owned, true, true, Value::valueMemoryPool);
    table->insertRow(&response, row, nullptr, Value::valueMemoryPool, true);
    addRecords(1);
}

ObservationPeriodTask::ObservationPeriodTask(AbstractDatabase const& database, Driver const* driver_,
                                             ThreadManager& threadManager, std::atomic<long>* progress_)
    : driver(driver_), progress(progress_), job(database, threadManager, "observation_period") {}

// job.finish runs even when run failed, and the result is true only when both succeed.
bool ObservationPeriodTask::execute() {
    bool const built = derived::runTask("observation period", [this] { return run(); });
    // A build whose hold cannot be let go does not stand.
    return job.finish(built) && built;
}

bool ObservationPeriodTask::run() {
    int workerCount = 0;
    // A null target ends the task before any session is borrowed.
    AbstractTable const* target = job.begin("observation period", workerCount);
    if (target == nullptr) return false;

    // The persons: those of the periods, or, when those could not be read, the person-id list.
    std::vector<long long> ids;
    std::vector<PersonPeriod> periods;
    bool havePeriods = false;
    {
        // The session is scoped so that it is returned to the pool before the workers need
        // connections.
        ThreadManager::SessionGuard session = job.threadManager.borrowSession();
        if (!session) {
            etllog::log(spdlog::level::err, "No connection available for observation period person_id query");
            return false;
        }
        havePeriods = readPeriods(*session, periods);
        if (!havePeriods) {
            // Fallback path: only the ids are read here, and each worker queries its own person
            // later.
            soci::rowset<soci::row> rows = (session->prepare << derived::kObservationPersonIdsQuery);
            for (soci::row const& row : rows) ids.push_back(derived::rowInteger(row, 0));
        }
    }
    // Either the periods or the ids count the persons, never both, because ids is filled here only
    // when the periods failed.
    std::size_t const persons = havePeriods ? periods.size() : ids.size();
    if (persons == 0) {
        etllog::log(spdlog::level::warn, "No clinical events found — skipping observation period creation");
        return true;
    }
    etllog::log(spdlog::level::trace, "Will create observation periods for {} persons", persons);
    // The table is made only when there are persons, so an empty source returns true without
    // making it.
    if (!job.makeTable(target)) return false;
    for (int i = 0; i < workerCount; ++i) {
        auto* worker = new ObservationPeriodWorker(i, job.database.getDriver(), job.threadManager, job.personQueue,
                                                   job.producerDone, job.table, job.nextId, job.header,
                                                   &job.recordCounter);
        // The workers keep a pointer to this local vector. It stays valid because finishWork,
        // below, returns before run does.
        if (havePeriods) worker->usePeriods(&periods);
        job.addWorker(worker);
    }
    job.threadManager.setCurrentState("Observation Period", "observation_period", &job.recordCounter);
    // The queue gets the ids in the periods' ascending order, so each batch a worker takes is
    // looked up in order.
    if (havePeriods) {
        ids.reserve(periods.size());
        for (PersonPeriod const& period : periods) ids.push_back(period.personId);
    }
    // The order matters: queue every id, mark production done so workers stop once the queue is
    // empty, wait for them, then report.
    job.queueAll(ids);
    job.endProduction();
    job.finishWork();
    return job.report();
}

bool ObservationPeriodTask::readPeriods(soci::session& session, std::vector<PersonPeriod>& periods) const {
    // One pass over the clinical tables instead of a query per person: the same minimum and
    // maximum, read through the same date conversion as the per-person query.
    constexpr std::size_t kFetchRows = 10000;
    try {
        // Buffers of kFetchRows rows. A fetch shrinks them to the number of rows it returned.
        std::vector<long long> persons(kFetchRows);
        std::vector<std::tm> starts(kFetchRows), ends(kFetchRows);
        std::vector<soci::indicator> personInds(kFetchRows), startInds(kFetchRows), endInds(kFetchRows);
        soci::statement statement =
            (session.prepare << derived::observationPeriodsQuery(job.database.getDriver()),
             soci::into(persons, personInds), soci::into(starts, startInds), soci::into(ends, endInds));
        statement.execute();
        while (statement.fetch()) {
            // persons.size() is now the count of the last fetch, not kFetchRows.
            for (std::size_t i = 0; i < persons.size(); ++i) {
                // The person-id query fails on a NULL id; asking person by person repeats that.
                if (personInds[i] == soci::i_null) throw soci::soci_error("Null value not allowed for this type.");
                PersonPeriod period;
                period.personId = persons[i];
                period.hasStart = startInds[i] != soci::i_null;
                period.hasEnd = endInds[i] != soci::i_null;
                // Only the calendar day of a date is written.
                auto dayOf = [](std::tm const& tm) {
                    return PeriodDay{tm.tm_year, static_cast<std::int8_t>(tm.tm_mon),
                                     static_cast<std::int8_t>(tm.tm_mday)};
                };
                if (period.hasStart) period.start = dayOf(starts[i]);
                if (period.hasEnd) period.end = dayOf(ends[i]);
                periods.push_back(period);
            }
            // The vectors are restored to full size before the next fetch, or it would fetch only
            // as many rows as the last one did.
            persons.resize(kFetchRows);
            starts.resize(kFetchRows);
            ends.resize(kFetchRows);
            personInds.resize(kFetchRows);
            startInds.resize(kFetchRows);
            endInds.resize(kFetchRows);
        }
    } catch (soci::soci_error const& e) {
        etllog::log(spdlog::level::debug,
                    "Observation periods: reading all persons at once failed ({}); asking person by person",
                    Morvane::errorText(e));
        // Rows from fetches before the failure are discarded, so the workers never see a partial
        // vector.
        periods.clear();
        return false;
    }
    // The workers look persons up by strictly ascending id; ids the server orders otherwise (ids
    // that are no numbers to it) are left to the person-by-person way.
    if (std::adjacent_find(periods.begin(), periods.end(), [](PersonPeriod const& a, PersonPeriod const& b) {
            return a.personId >= b.personId;
        }) != periods.end()) {
        periods.clear();
        return false;
    }
    return true;
}
