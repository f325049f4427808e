#pragma once
// Dose eras on a database target: dose records derived in SQL from drug_exposure and
// drug_strength, folded per person and (ingredient, unit, daily dose).
#include <atomic>
#include <string>
#include <vector>

#include "automation/derived_job.h"
#include "automation/era_batch_worker.h"
#include "automation/era_dose_builder.h"

class AbstractDatabase;
class Driver;

class DoseEraWorker : public BatchWorker<DoseRecord> {
public:
    DoseEraWorker(int id, std::string const& driverName, ThreadManager const& threadManager, PersonQueue& queue,
                  std::atomic<bool>& producerDone, DatabaseTable* table, std::atomic<long long>& nextId,
                  HeaderDefinition const& header, std::atomic<long>* recordCounter);

private:
    void readBatch(std::vector<long long> const& persons, bool wholeRange, soci::session& session, Records& records,
                   std::vector<long long>& failed, std::string& why) override;
    long long fold(Records const& records) override;
};

class DoseEraTask {
public:
    DoseEraTask(AbstractDatabase const& database, Driver const* driver, ThreadManager& threadManager,
                std::atomic<long>* progress);

    bool execute();
    // Reads the person ids of drug_exposure, queues them and ends production; false when they could
    // not be read.
    bool producePersonIds();
    void waitForCompletion() { job.waitForCompletion(); }
    long long getNextId() const { return job.nextId.load(); }

private:
    bool run();

    Driver const* driver;
    std::atomic<long>* progress;
    // The persons queued, ascending, as producePersonIds read them.
    std::vector<long long> personIds;
    // Declared after the persons: the workers that read them go first.
    DerivedJob job;
};
