#pragma once
// The workers of the condition-era and drug-era jobs on a database target. A query per person costs
// the server a statement and the worker a round trip for a handful of rows, so a worker takes a
// batch of persons from the queue and reads all their records with one query; the records are
// folded by the fold every target shares (derivedcsv::foldEras), so the eras do not depend on
// how the persons were batched.
#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "automation/derived_csv_support.h"
#include "automation/derived_job.h"
#include "automation/era_builder.h"

class EraBatchWorker : public RowWorker {
public:
    // A batch is sized for about this many records, from the records per person seen so far...
    static constexpr std::size_t kBatchRecords = 50000;
    // ...and holds at most this many persons (the length of the query's list of ids).
    static constexpr std::size_t kMaxBatchPersons = 1000;
    // The first batch, before anything is known of the records per person.
    static constexpr std::size_t kFirstBatchPersons = 100;

    // The persons the worker will take for its next batch.
    std::size_t batchPersons() const override { return nextBatch.load(std::memory_order_relaxed); }
    // Every person id the job queues, ascending, filled before the first is queued: a batch that
    // holds all of them between its first and its last is read as a range. Set before the worker
    // is added to the thread manager; not owned. Without it a batch lists its persons.
    void useListedPersons(std::vector<long long> const* listed_) { listed = listed_; }

protected:
    EraBatchWorker(int id, std::string const& driverName, const char* kind, ThreadManager const& threadManager,
                   PersonQueue& queue, std::atomic<bool>& producerDone, DatabaseTable* table,
                   std::atomic<long long>& nextId, HeaderDefinition const& header, std::atomic<long>* recordCounter,
                   std::string tableName);

    // Reads the records of the persons (ascending ids, each once) into `records`: a person, a concept,
    // a start and an end in seconds; with `wholeRange` the persons are every listed one between the
    // first and the last (see the era queries). A person with a row that cannot be folded (a NULL
    // concept) goes to `failed`, with the error's text in `why`. A database error of the query is
    // thrown. Records of a person outside the batch are left out by the caller.
    virtual void readBatch(std::vector<long long> const& persons, bool wholeRange, soci::session& session,
                           derivedcsv::EraRecords& records, std::vector<long long>& failed, std::string& why) = 0;

    // Reads, folds and writes the eras of the persons; a database error loses the whole batch,
    // an unreadable row only its person.
    void processPersons(std::vector<long long> const& persons, soci::session& session) override;
    void processPerson(long long personId, soci::session& session) override {
        processPersons(std::vector<long long>{personId}, session);
    }

private:
    // The era columns of the job's header, worked out once for every era this worker writes.
    EraLayout layout;
    std::atomic<std::size_t> nextBatch{kFirstBatchPersons};
    std::vector<long long> const* listed = nullptr;
};
