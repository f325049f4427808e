#pragma once
// The workers of the era jobs on a database target: condition, drug and dose eras. A query per
// person costs the server a statement and the worker a round trip for a handful of rows, so a
// worker takes a batch of persons from the queue and reads all their records with one query; the
// records are sorted and folded person by person in one order, so the eras do not depend on how
// the persons were batched.
#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "automation/derived_csv_support.h"
#include "automation/derived_job.h"
#include "automation/era_builder.h"

// `Record` is what the job's query gives per row: trivially copyable, ordered by its person first,
// with the person in `person`.
template <typename Record>
class BatchWorker : public RowWorker {
public:
    using Records = derivedcsv::RecordList<Record>;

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
    BatchWorker(int id, std::string const& driverName, const char* kind, ThreadManager const& threadManager,
                PersonQueue& queue, std::atomic<bool>& producerDone, DatabaseTable* table,
                std::atomic<long long>& nextId, HeaderDefinition const& header, std::atomic<long>* recordCounter,
                std::string tableName)
        : RowWorker(id, driverName, kind, threadManager, queue, producerDone, table, nextId, header, recordCounter,
                    std::move(tableName)) {}

    // Reads the records of the persons (ascending ids, each once) into `records`; with `wholeRange`
    // the persons are every listed one between the first and the last (see the era queries). A
    // person with a row that cannot be folded (a NULL concept) goes to `failed`, with the error's
    // text in `why`. A database error of the query is thrown. Records of a person outside the batch
    // are left out by the caller.
    virtual void readBatch(std::vector<long long> const& persons, bool wholeRange, soci::session& session,
                           Records& records, std::vector<long long>& failed, std::string& why) = 0;
    // A row of `person` that cannot be folded (a NULL where a value must be): the person fails.
    static void unreadableRow(long long person, std::vector<long long>& failed, std::string& why) {
        failed.push_back(person);
        why = "Null value not allowed for this type.";
    }
    // Folds the sorted records into eras and writes them; the number of eras written.
    virtual long long fold(Records const& records) = 0;

private:
    // Reads, folds and writes the eras of the persons; a database error loses the whole batch,
    // an unreadable row only its person.
    void processPersons(std::vector<long long> const& persons, soci::session& session) override;
    // A batch of one.
    void processPerson(long long personId, soci::session& session) override {
        processPersons(std::vector<long long>{personId}, session);
    }

    std::atomic<std::size_t> nextBatch{kFirstBatchPersons};
    std::vector<long long> const* listed = nullptr;
};

// The condition and drug era workers: records of a person, a concept, a start and an end, folded by
// the fold every target shares (derivedcsv::foldEras).
class EraBatchWorker : public BatchWorker<derivedcsv::EraRecord> {
protected:
    EraBatchWorker(int id, std::string const& driverName, const char* kind, ThreadManager const& threadManager,
                   PersonQueue& queue, std::atomic<bool>& producerDone, DatabaseTable* table,
                   std::atomic<long long>& nextId, HeaderDefinition const& header, std::atomic<long>* recordCounter,
                   std::string tableName);

private:
    long long fold(Records const& records) override;

    // The era columns of the job's header, worked out once for every era this worker writes.
    EraLayout layout;
};
