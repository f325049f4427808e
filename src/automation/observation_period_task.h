#pragma once
// Observation periods on a database target: one period per person, from the earliest start to
// the latest end of the person's rows in the seven clinical tables.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "automation/derived_job.h"

class AbstractDatabase;
class Driver;

// One clinical table that bounds observation periods.
struct ClinicalTable {
    const char* table;
    const char* startDateColumn;
    const char* endDateColumn;
};

// The seven clinical tables, in the order they are walked.
extern const std::vector<ClinicalTable> CLINICAL_TABLES;

// A calendar day as the database gave it (a row's dates are days at midnight).
struct PeriodDay {
    std::int32_t year = 0;  // as in std::tm: years since 1900
    std::int8_t month = 0;  // as in std::tm: 0 to 11
    std::int8_t day = 0;
};

// One person's period as the statement over all persons found it; no start (and no row to write)
// when none of the person's clinical rows has a start. Kept small: one is held per person.
struct PersonPeriod {
    long long personId = 0;
    PeriodDay start;
    PeriodDay end;
    bool hasStart = false;
    bool hasEnd = false;
};

class ObservationPeriodWorker : public RowWorker {
public:
    ObservationPeriodWorker(int id, std::string const& driverName, ThreadManager const& threadManager,
                            PersonQueue& queue, std::atomic<bool>& producerDone, DatabaseTable* table,
                            std::atomic<long long>& nextId, HeaderDefinition const& header,
                            std::atomic<long>* recordCounter);
    // No thread limit for any driver.
    int32_t getMaxThreads() const override { return -1; }

    // One person by the per-person query.
    void processPersonObsPeriod(long long personId, soci::session& session);
    // The periods read for all persons at once, by ascending person id; a person found there needs
    // no query of its own. Set before the worker is added to the thread manager; not owned.
    void usePeriods(std::vector<PersonPeriod> const* periods_) { periods = periods_; }

    // The most persons one execute() takes from the queue when the periods are at hand.
    static constexpr std::size_t kBatchPersons = 1000;

private:
    void processPerson(long long personId, soci::session& session) override;
    void writePeriod(long long personId, std::tm const& start, std::tm const* end);

    // Built once per worker, for the worker's own driver.
    std::string query;
    std::vector<PersonPeriod> const* periods = nullptr;
};

class ObservationPeriodTask {
public:
    ObservationPeriodTask(AbstractDatabase const& database, Driver const* driver, ThreadManager& threadManager,
                          std::atomic<long>* progress);

    // Runs the whole job; false when the table or a session is missing or a query failed.
    bool execute();
    void waitForCompletion() { job.waitForCompletion(); }
    // The id the next row would take: minus one, the number of rows made.
    long long getNextId() const { return job.nextId.load(); }

private:
    bool run();
    // The periods of every person by one statement, in person order; false (and nothing kept) when
    // that statement fails, and the job then asks person by person.
    bool readPeriods(soci::session& session, std::vector<PersonPeriod>& periods) const;

    Driver const* driver;
    std::atomic<long>* progress;
    DerivedJob job;
};
