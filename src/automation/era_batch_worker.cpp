#include "automation/era_batch_worker.h"

#include <algorithm>

#include <soci/soci.h>

#include "automation/era_dose_builder.h"
#include "drivers/database_table.h"

template <typename Record>
void BatchWorker<Record>::processPersons(std::vector<long long> const& given, soci::session& session) {
    if (given.empty()) return;
    // The list of a query names each person once, in order; the queue holds them so already.
    std::vector<long long> persons = given;
    std::sort(persons.begin(), persons.end());
    persons.erase(std::unique(persons.begin(), persons.end()), persons.end());

    bool wholeRange = false;
    if (listed != nullptr) {
        auto first = std::lower_bound(listed->begin(), listed->end(), persons.front());
        auto last = std::upper_bound(first, listed->end(), persons.back());
        wholeRange = static_cast<std::size_t>(last - first) == persons.size();
    }

    Records records;
    std::vector<long long> failed;
    std::string why;
    try {
        readBatch(persons, wholeRange, session, records, failed, why);
    } catch (soci::soci_error const& e) {
        personsFailed(persons, e);
        return;
    }
    // Records per person so far decide the next batch: about kBatchRecords records a query.
    std::size_t const perPerson = std::max<std::size_t>(1, (records.size() + persons.size() - 1) / persons.size());
    nextBatch.store(std::clamp<std::size_t>(kBatchRecords / perPerson, 1, kMaxBatchPersons),
                    std::memory_order_relaxed);

    // Folded in one order on every target: the server's order of records that start together is
    // its own.
    std::sort(records.begin(), records.end());
    std::sort(failed.begin(), failed.end());
    failed.erase(std::unique(failed.begin(), failed.end()), failed.end());
    for (long long person : failed)
        if (std::binary_search(persons.begin(), persons.end(), person)) personFailed(person, soci::soci_error(why));
    // Only the batch's persons, and none that failed: a range may hold a person written since the
    // persons were listed, who is not this job's.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        long long const person = records[i].person;
        if (std::binary_search(persons.begin(), persons.end(), person) &&
            !std::binary_search(failed.begin(), failed.end(), person))
            records[kept++] = records[i];
    }
    records.shrink(kept);
    addRecords(static_cast<long>(fold(records)));
}

template class BatchWorker<derivedcsv::EraRecord>;
template class BatchWorker<DoseRecord>;

EraBatchWorker::EraBatchWorker(int id, std::string const& driverName, const char* kind,
                               ThreadManager const& threadManager, PersonQueue& queue, std::atomic<bool>& producerDone,
                               DatabaseTable* table_, std::atomic<long long>& nextId_,
                               HeaderDefinition const& header_, std::atomic<long>* recordCounter,
                               std::string tableName)
    : BatchWorker(id, driverName, kind, threadManager, queue, producerDone, table_, nextId_, header_, recordCounter,
                  std::move(tableName)),
      layout(header_) {}

long long EraBatchWorker::fold(Records const& records) {
    return derivedcsv::foldEras(records.begin(), records.end(), table, *nextId, *header, &response, &layout);
}
