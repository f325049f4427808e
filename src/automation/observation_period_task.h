#pragma once
// Observation periods on a database target: one period per person, from the earliest start to
// the latest end of the person's rows in the seven clinical tables.
#include <atomic>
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

class ObservationPeriodWorker : public RowWorker {
public:
    ObservationPeriodWorker(int id, std::string const& driverName, ThreadManager const& threadManager,
                            PersonQueue& queue, std::atomic<bool>& producerDone, DatabaseTable* table,
                            std::atomic<long long>& nextId, HeaderDefinition const& header,
                            std::atomic<long>* recordCounter);
    // No thread limit for any driver.
    int32_t getMaxThreads() const override { return -1; }

    void processPersonObsPeriod(long long personId, soci::session& session);

private:
    void processPerson(long long personId, soci::session& session) override {
        processPersonObsPeriod(personId, session);
    }

    // Built once per worker, for the worker's own driver.
    std::string query;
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

    Driver const* driver;
    std::atomic<long>* progress;
    DerivedJob job;
};
