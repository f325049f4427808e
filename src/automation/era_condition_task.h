#pragma once
// Condition eras on a database target: each person's condition occurrences, concept by concept in
// start order, folded into eras.
#include <atomic>
#include <string>

#include "automation/derived_job.h"
#include "automation/era_builder.h"

class AbstractDatabase;
class Driver;

class ConditionEraWorker : public RowWorker {
public:
    ConditionEraWorker(int id, std::string const& driverName, ThreadManager const& threadManager, PersonQueue& queue,
                       std::atomic<bool>& producerDone, DatabaseTable* table, std::atomic<long long>& nextId,
                       HeaderDefinition const& header, std::atomic<long>* recordCounter);

    void processPersonConditions(long long personId, soci::session& session);

private:
    void processPerson(long long personId, soci::session& session) override {
        processPersonConditions(personId, session);
    }

    // The era columns of the job's header, worked out once for every era this worker writes.
    EraLayout layout;
};

class ConditionEraTask {
public:
    ConditionEraTask(AbstractDatabase const& database, Driver const* driver, ThreadManager& threadManager,
                     std::atomic<long>* progress);

    bool execute();
    void waitForCompletion() { job.waitForCompletion(); }
    long long getNextId() const { return job.nextId.load(); }

private:
    bool run();

    Driver const* driver;
    std::atomic<long>* progress;
    DerivedJob job;
};
