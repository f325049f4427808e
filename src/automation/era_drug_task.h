#pragma once
// Drug eras on a database target: each drug exposure mapped to the RxNorm ingredients of its drug
// concept, and the exposures of each person and ingredient folded into eras.
#include <atomic>
#include <string>
#include <unordered_map>
#include <vector>

#include "automation/derived_job.h"
#include "automation/era_batch_worker.h"

class AbstractDatabase;
class Driver;

using IngredientCache = std::unordered_map<long long, std::vector<long long>>;

class DrugEraWorker : public EraBatchWorker {
public:
    DrugEraWorker(int id, std::string const& driverName, ThreadManager const& threadManager, PersonQueue& queue,
                  std::atomic<bool>& producerDone, DatabaseTable* table, std::atomic<long long>& nextId,
                  HeaderDefinition const& header, IngredientCache const& ingredientCache,
                  std::atomic<long>* recordCounter);


private:
    void readBatch(std::vector<long long> const& persons, bool wholeRange, soci::session& session,
                   derivedcsv::EraRecords& records, std::vector<long long>& failed, std::string& why) override;

    IngredientCache const& ingredientCache;
};

class DrugEraTask {
public:
    DrugEraTask(AbstractDatabase const& database, Driver const* driver, ThreadManager& threadManager,
                std::atomic<long>* progress);

    bool execute();
    // Drug concept to its RxNorm ingredients (ascending), from the exposures and the vocabulary.
    IngredientCache buildIngredientCache(soci::session& session) const;
    // Reads the person ids of drug_exposure, queues them and ends production; false when they could
    // not be read.
    bool producePersonIds();
    void waitForCompletion() { job.waitForCompletion(); }
    long long getNextId() const { return job.nextId.load(); }
    IngredientCache const& getIngredientCache() const { return ingredientCache; }

private:
    bool run();

    Driver const* driver;
    std::atomic<long>* progress;
    IngredientCache ingredientCache;
    // The persons of drug_exposure, ascending, as producePersonIds read them.
    std::vector<long long> personIds;
    // Declared after the cache and the persons: the workers that read them go first.
    DerivedJob job;
};
