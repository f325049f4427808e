/*
 * Declares the worker that reads one batch of persons' condition rows and the task that runs a job
 * of such workers over every person.
 */
#pragma once
// Condition eras on a database target: each person's condition occurrences, concept by concept in
// start order, folded into eras.
#include <atomic>
#include <string>

#include "automation/derived_job.h"
#include "automation/era_batch_worker.h"

class AbstractDatabase;
class Driver;

// Supplies only readBatch; the batch loop, folding and writing come from EraBatchWorker.
class ConditionEraWorker : public EraBatchWorker {
public:
    ConditionEraWorker(int id, std::string const& driverName, ThreadManager const& threadManager, PersonQueue& queue,
                       std::atomic<bool>& producerDone, DatabaseTable* table, std::atomic<long long>& nextId,
                       HeaderDefinition const& header, std::atomic<long>* recordCounter);


private:
    void readBatch(std::vector<long long> const& persons, bool wholeRange, soci::session& session,
                   derivedcsv::EraRecords& records, std::vector<long long>& failed, std::string& why) override;
};

class ConditionEraTask {
public:
    ConditionEraTask(AbstractDatabase const& database, Driver const* driver, ThreadManager& threadManager,
                     std::atomic<long>* progress);

    bool execute();
    void waitForCompletion() { job.waitForCompletion(); }
    // Reads the shared id counter atomically: the id the next era would receive.
    long long getNextId() const { return job.nextId.load(); }

private:
    bool run();

    Driver const* driver;
    std::atomic<long>* progress;
    // Owns the queue, counter, table and header that every worker is given references to.
    DerivedJob job;
};
