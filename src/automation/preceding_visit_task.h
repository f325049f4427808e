#pragma once
// Preceding visit ids on a database target: every visit of a person but the first gets the id of
// the same person's previous visit in start order, through batched UPDATE statements that fill
// only empty cells.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "automation/derived_job.h"

class AbstractDatabase;
class Driver;

// The names of one visit table and its preceding-visit columns.
struct VisitTableSpec {
    std::string table;
    std::string idColumn;
    std::string precedingColumn;
    std::string startDatetimeColumn;
    std::string startDateColumn;
};

using VisitPairs = std::vector<std::pair<long long, long long>>;

// The UPDATE form of a driver.
struct UpdateDialect {
    enum Kind : std::int32_t { PostgreSQL = 0, MariaDB = 1, SQLServer = 2 };
    Kind kind;

    // The dialect of a CDM driver name; none for a driver without an UPDATE form.
    static std::optional<UpdateDialect> forDriver(std::string const& driver);
    // One UPDATE for all pairs (visit id, preceding visit id); fills only NULL cells.
    std::string buildBatch(VisitTableSpec const& spec, VisitPairs const& pairs) const;
};

class PrecedingVisitWorker : public PersonWorker {
public:
    static constexpr std::size_t kBatchPairs = 1000;

    PrecedingVisitWorker(int id, std::string const& driverName, ThreadManager const& threadManager,
                         PersonQueue& queue, std::atomic<bool>& producerDone, VisitTableSpec const& spec,
                         UpdateDialect const& dialect, std::atomic<long>* recordCounter);

    // Sends what is left of the batch.
    void cleanup() override;
    std::size_t monitoringInputQueueSize() const override { return getInputQueueSize(); }
    std::size_t monitoringOutputQueueSize() const override { return static_cast<std::size_t>(pendingPairs.load()); }

    void processPersonVisits(long long personId, soci::session& session);
    void flushBatch(soci::session& session, VisitPairs& pairs);
    std::string const& getSelectSql() const { return selectSql; }

private:
    void processPerson(long long personId, soci::session& session) override { processPersonVisits(personId, session); }

    VisitTableSpec const* spec;
    UpdateDialect const* dialect;
    std::string selectSql;
    std::mutex batchMutex;
    VisitPairs batch;
    std::atomic<long> pendingPairs{0};
};

class PrecedingVisitTask {
public:
    static const VisitTableSpec OCCURRENCE;
    static const VisitTableSpec DETAIL;

    PrecedingVisitTask(AbstractDatabase const& database, Driver const* driver, ThreadManager& threadManager,
                       VisitTableSpec const& spec);
    ~PrecedingVisitTask();
    PrecedingVisitTask(PrecedingVisitTask const&) = delete;
    PrecedingVisitTask& operator=(PrecedingVisitTask const&) = delete;

    bool execute();
    void waitForCompletion();
    // Preceding ids sent (cells already filled included).
    long getAddedCount() const { return addedCount.load(); }

private:
    bool run();

    AbstractDatabase const& database;
    Driver const* driver;
    ThreadManager& threadManager;
    VisitTableSpec spec;
    std::optional<UpdateDialect> dialect;
    PersonQueue personQueue;
    std::atomic<bool> producerDone{false};
    std::atomic<long> recordCounter{0};
    std::atomic<long> addedCount{0};
    std::vector<PrecedingVisitWorker*> workers;
};
