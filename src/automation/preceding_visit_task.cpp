/*
 * Sets preceding visit ids on a database target with one server-side UPDATE per visit table.
 * UpdateDialect::forDriver picks the UPDATE form from the driver name, and buildUpdate spells it
 * with a LAG window over each person's visits. PrecedingVisitTask::run checks the dialect, makes
 * sure the connection pool exists, counts the table's rows and runs the UPDATE. It adds the
 * affected-row count to addedCount. execute turns any thrown error into a logged false.
 */
#include "automation/preceding_visit_task.h"

#include <soci/soci.h>

#include "app/etllog.h"
#include "db/database.h"
#include "threads/thread_manager.h"
#include "util/exception_text.h"

const VisitTableSpec PrecedingVisitTask::OCCURRENCE = {"visit_occurrence", "visit_occurrence_id",
                                                       "preceding_visit_occurrence_id", "visit_start_datetime",
                                                       "visit_start_date"};
const VisitTableSpec PrecedingVisitTask::DETAIL = {"visit_detail", "visit_detail_id", "preceding_visit_detail_id",
                                                   "visit_detail_start_datetime", "visit_detail_start_date"};

std::optional<UpdateDialect> UpdateDialect::forDriver(std::string const& driver) {
    // Both PostgreSQL driver names share one form.
    if (driver == "postgresql" || driver == "psql-odbc") return UpdateDialect{PostgreSQL};
    if (driver == "mysql") return UpdateDialect{MariaDB};
    if (driver == "sqlserver") return UpdateDialect{SQLServer};
    return std::nullopt;
}

std::string UpdateDialect::buildUpdate(VisitTableSpec const& spec) const {
    std::string const& t = spec.table;
    std::string const& i = spec.idColumn;
    std::string const& p = spec.precedingColumn;
    // The datetime is used when present, otherwise the date.
    std::string const start = "COALESCE(" + spec.startDatetimeColumn + ", " + spec.startDateColumn + ")";
    // Servers place NULL differently in an ascending order: a visit without a start comes first
    // on every one (as on a CSV target).
    std::string const order = "CASE WHEN " + start + " IS NULL THEN 0 ELSE 1 END, " + start + ", " + i;
    // LAG yields null for a person's first visit, so the UPDATE clears any value there. Rows with
    // a null person or id are never matched.
    std::string const previous = "(SELECT " + i + " AS v, LAG(" + i + ") OVER (PARTITION BY person_id ORDER BY " +
                                 order + ") AS prev FROM " + t + " WHERE person_id IS NOT NULL AND " + i +
                                 " IS NOT NULL) AS s";
    switch (kind) {
        // IS DISTINCT FROM treats two nulls as equal, so only cells that differ are written.
        case PostgreSQL:
            return "UPDATE " + t + " AS tgt SET " + p + " = s.prev FROM " + previous + " WHERE tgt." + i +
                   " = s.v AND tgt." + p + " IS DISTINCT FROM s.prev";
        case MariaDB:
            // The derived table holds a window function, so the server materialises it before it
            // updates the table it reads.
            return "UPDATE " + t + " AS tgt JOIN " + previous + " ON tgt." + i + " = s.v SET tgt." + p +
                   " = s.prev WHERE NOT (tgt." + p + " <=> s.prev)";
        case SQLServer:
            // The explicit null cases are needed because <> is not true when either side is null.
            return "UPDATE tgt SET " + p + " = s.prev FROM " + t + " AS tgt JOIN " + previous + " ON tgt." + i +
                   " = s.v WHERE tgt." + p + " <> s.prev OR (tgt." + p + " IS NULL AND s.prev IS NOT NULL) OR (tgt." +
                   p + " IS NOT NULL AND s.prev IS NULL)";
    }
    // Reached only for a kind outside the three enumerated.
    return std::string();
}

PrecedingVisitTask::PrecedingVisitTask(AbstractDatabase const& database_, Driver const* driver_,
                                       ThreadManager& threadManager_, VisitTableSpec const& spec_)
    : database(database_),
      driver(driver_),
      threadManager(threadManager_),
      spec(spec_),
      dialect(UpdateDialect::forDriver(database_.getDriver())) {}

// Errors of either thrown kind are logged and end as false.
bool PrecedingVisitTask::execute() {
    try {
        return run();
    } catch (std::exception const& e) {
        etllog::log(spdlog::level::err, "Preceding visit ID assignment for {} failed: {}", spec.table,
                    Morvane::errorText(e));
    } catch (std::string const& text) {
        etllog::log(spdlog::level::err, "Preceding visit ID assignment for {} failed: {}", spec.table, text);
    }
    return false;
}

bool PrecedingVisitTask::run() {
    etllog::log(spdlog::level::debug, "Starting preceding visit ID assignment for {}", spec.table);
    if (!dialect) {
        etllog::log(spdlog::level::debug, "PrecedingVisitTask: driver {} not supported, skipping",
                    database.getDriver());
        return false;
    }
    // The pool is started here if no earlier task has started it.
    if (!threadManager.isPoolInitialized())
        threadManager.initConnectionPool(database.getDriver(), database.getConnectionString(),
                                         database.getMaxConnections());
    ThreadManager::SessionGuard session = threadManager.borrowSession();
    if (!session) {
        etllog::log(spdlog::level::err, "PrecedingVisitTask: no connection for {}", spec.table);
        return false;
    }
    long long visits = 0;
    *session << "SELECT COUNT(*) FROM " + spec.table, soci::into(visits);
    // An empty table is counted as success.
    if (visits == 0) {
        etllog::log(spdlog::level::info, "PrecedingVisitTask: {} is empty, nothing to do", spec.table);
        return true;
    }
    threadManager.setCurrentState("Automation Post", "Preceding Visit ID: " + spec.table, nullptr);
    // Every person's visits, not only those this run wrote: a visit that arrives between two
    // earlier ones changes what the later one names.
    long long changed = 0;
    try {
        soci::statement statement = (session->prepare << dialect->buildUpdate(spec));
        statement.execute(true);
        // Because of the WHERE clause, the affected rows are exactly the cells set or changed.
        changed = statement.get_affected_rows();
    } catch (...) {
        // The state is cleared on failure too, before the error is passed up to execute.
        threadManager.clearCurrentState();
        throw;
    }
    threadManager.clearCurrentState();
    addedCount.fetch_add(static_cast<long>(changed));
    etllog::log(spdlog::level::info, "Added {} preceding visit IDs to {}", changed, spec.table);
    return true;
}
