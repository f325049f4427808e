#pragma once
// Drug eras on a database target: each drug exposure mapped to the RxNorm ingredients of its drug
// concept, and the exposures of each person and ingredient folded into eras.
#include <atomic>
#include <string>
#include <unordered_map>
#include <vector>

#include "automation/derived_job.h"
#include "automation/era_builder.h"

class AbstractDatabase;
class Driver;

using IngredientCache = std::unordered_map<long long, std::vector<long long>>;

class DrugEraWorker : public RowWorker {
public:
    DrugEraWorker(int id, std::string const& driverName, ThreadManager const& threadManager, PersonQueue& queue,
                  std::atomic<bool>& producerDone, DatabaseTable* table, std::atomic<long long>& nextId,
                  HeaderDefinition const& header, IngredientCache const& ingredientCache,
                  std::atomic<long>* recordCounter);

    void processPersonDrugs(long long personId, soci::session& session);

private:
    void processPerson(long long personId, soci::session& session) override { processPersonDrugs(personId, session); }

    IngredientCache const& ingredientCache;
    // The era columns of the job's header, worked out once for every era this worker writes.
    EraLayout layout;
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
    // Declared after the cache: the workers that read it go first.
    DerivedJob job;
};
