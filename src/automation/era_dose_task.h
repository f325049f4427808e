#pragma once
// Dose eras on a database target: dose records derived in SQL from drug_exposure and
// drug_strength, folded per person and (ingredient, unit, daily dose).
#include <atomic>
#include <string>

#include "automation/derived_job.h"

class AbstractDatabase;
class Driver;

class DoseEraWorker : public RowWorker {
public:
    DoseEraWorker(int id, std::string const& driverName, ThreadManager const& threadManager, PersonQueue& queue,
                  std::atomic<bool>& producerDone, DatabaseTable* table, std::atomic<long long>& nextId,
                  HeaderDefinition const& header, std::atomic<long>* recordCounter);

    void processPersonDoses(long long personId, soci::session& session);

private:
    void processPerson(long long personId, soci::session& session) override { processPersonDoses(personId, session); }
};

class DoseEraTask {
public:
    DoseEraTask(AbstractDatabase const& database, Driver const* driver, ThreadManager& threadManager,
                std::atomic<long>* progress);

    bool execute();
    // Reads the person ids that have a drug strength with a unit, queues them and ends production;
    // false when they could not be read.
    bool producePersonIds();
    void waitForCompletion() { job.waitForCompletion(); }
    long long getNextId() const { return job.nextId.load(); }

private:
    bool run();

    Driver const* driver;
    std::atomic<long>* progress;
    DerivedJob job;
};
