#pragma once
// Preceding visit ids on a database target: every visit of a person but the first names the same
// person's visit just before it in start order, and the first names none. One UPDATE over the whole
// visit table sets every cell that says otherwise, so a visit that a later run puts between two
// earlier ones is named by the later of them, whichever run wrote each visit.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

class AbstractDatabase;
class Driver;
class ThreadManager;

// The names of one visit table and its preceding-visit columns.
struct VisitTableSpec {
    std::string table;
    std::string idColumn;
    std::string precedingColumn;
    std::string startDatetimeColumn;
    std::string startDateColumn;
};

// The UPDATE form of a driver.
struct UpdateDialect {
    enum Kind : std::int32_t { PostgreSQL = 0, MariaDB = 1, SQLServer = 2 };
    Kind kind;

    // The dialect of a CDM driver name; none for a driver without an UPDATE form.
    static std::optional<UpdateDialect> forDriver(std::string const& driver);
    // The one UPDATE that gives every visit of the table its preceding visit: visits in order of
    // start date-time (else start date; none first), then id, per person; only cells that differ
    // are written.
    std::string buildUpdate(VisitTableSpec const& spec) const;
};

class PrecedingVisitTask {
public:
    static const VisitTableSpec OCCURRENCE;
    static const VisitTableSpec DETAIL;

    PrecedingVisitTask(AbstractDatabase const& database, Driver const* driver, ThreadManager& threadManager,
                       VisitTableSpec const& spec);
    PrecedingVisitTask(PrecedingVisitTask const&) = delete;
    PrecedingVisitTask& operator=(PrecedingVisitTask const&) = delete;

    bool execute();
    // Preceding ids written (cells set or changed).
    long getAddedCount() const { return addedCount.load(); }

private:
    bool run();

    AbstractDatabase const& database;
    Driver const* driver;
    ThreadManager& threadManager;
    VisitTableSpec spec;
    std::optional<UpdateDialect> dialect;
    std::atomic<long> addedCount{0};
};
