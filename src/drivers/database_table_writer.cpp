#include "drivers/database_table.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <thread>
#include <utility>

#include <poll.h>

#include <soci/mysql/soci-mysql.h>
#include <soci/odbc/soci-odbc.h>
#include <libpq-fe.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>

#include "app/etllog.h"
#include "db/database.h"
#include "db/name_compare.h"
#include "drivers/batch_retry.h"
#include "drivers/database_table_detail.h"
#include "tm/tm_rule.h"
#include "util/exit_guard.h"
#include "threads/session_pool.h"
#include "util/exception_text.h"

using namespace database_table_detail;

namespace {

// A statement of a multi-row INSERT ends once its text passes this size, so that no server's
// packet limit turns a good batch into a row-by-row one.
constexpr std::size_t kMaxStatementBytes = 2u << 20;

// A COPY hands its rows to the connection in pieces of about this size, and stops sending when the
// server has answered meanwhile (it has refused a row).
constexpr std::size_t kCopyChunkBytes = 64u << 10;

// The COPY abandoned because the server answered, and the state of a COPY so abandoned.
constexpr char const* kStoppedEarly = "the server answered before every row was sent";
constexpr std::string_view kQueryCanceledState = "57014";

}  // namespace

bool isSerializationConflict(soci::soci_error const& error) {
    if (auto const* pg = dynamic_cast<soci::postgresql_soci_error const*>(&error)) {
        std::string state = pg->sqlstate();
        return state == "40001" || state == "40P01";
    }
    if (auto const* my = dynamic_cast<soci::mysql_soci_error const*>(&error)) {
        return my->err_num_ == 1213;  // ER_LOCK_DEADLOCK
    }
    if (auto const* odbc = dynamic_cast<soci::odbc_soci_error const*>(&error)) {
        std::string state(reinterpret_cast<char const*>(odbc->odbc_error_code()));
        return state == "40001" || state == "40P01";
    }
    return false;
}

bool isForeignKeyViolation(soci::soci_error const& error) {
    if (auto const* pg = dynamic_cast<soci::postgresql_soci_error const*>(&error)) return pg->sqlstate() == "23503";
    if (auto const* my = dynamic_cast<soci::mysql_soci_error const*>(&error))
        return my->err_num_ == 1216 || my->err_num_ == 1452;  // ER_NO_REFERENCED_ROW(_2)
    if (auto const* odbc = dynamic_cast<soci::odbc_soci_error const*>(&error)) {
        // SQL Server says 23000 for every integrity refusal; its error 547 is a key's (or a check's).
        std::string_view const state(reinterpret_cast<char const*>(odbc->odbc_error_code()));
        return state == "23503" || (state == "23000" && odbc->native_error_code() == 547);
    }
    return false;
}

namespace {

bool isConnectionLost(soci::soci_error const& error, soci::session& session) {
    if (error.get_error_category() == soci::soci_error::connection_error) return true;
    return !session.is_connected();
}

// The server refused the statement's data: an error of SQLSTATE class 22 (data exception), 23
// (integrity constraint), 42 (syntax or access rule) or 44 (check option). The server answered, so
// the connection need not be looked at (a round trip on every back end).
bool refusedByTheServer(soci::soci_error const& error, soci::session& session) {
    std::string state;
    if (auto const* pg = dynamic_cast<soci::postgresql_soci_error const*>(&error)) {
        state = pg->sqlstate();
    } else if (auto const* odbc = dynamic_cast<soci::odbc_soci_error const*>(&error)) {
        state = reinterpret_cast<char const*>(odbc->odbc_error_code());
    } else if (dynamic_cast<soci::mysql_soci_error const*>(&error) != nullptr && session.get_backend_name() == "mysql") {
        // SOCI keeps only MySQL's error number; the connection still holds the statement's state.
        auto* backend = static_cast<soci::mysql_session_backend*>(session.get_backend());
        if (backend != nullptr && backend->conn_ != nullptr) state = mysql_sqlstate(backend->conn_);
    }
    if (state.size() != 5) return false;
    std::string_view const kind(state.data(), 2);
    return kind == "22" || kind == "23" || kind == "42" || kind == "44";
}

// Trace lines of a refused batch show its error, whose text may hold the whole statement: made only
// when they are written.
bool tracing() {
    spdlog::logger* log = etllog::raw();
    return log != nullptr && log->should_log(spdlog::level::trace);
}

void sleepBeforeRetry(int attempt) { std::this_thread::sleep_for(std::chrono::milliseconds(50 << attempt)); }

// Resolves the header fields to the columns of rows that share one header map, so that a batch
// looks each field up once per header rather than once per row.
class ColumnResolver {
public:
    explicit ColumnResolver(std::vector<AbstractField const*> const& fields_) : fields(fields_) {}
    Value const* value(Row const& row, std::size_t position) {
        if (&row.getHeaders() != headers) {
            headers = &row.getHeaders();
            columns.assign(fields.size(), -1);
            for (std::size_t i = 0; i < fields.size(); ++i) {
                auto it = headers->find(fields[i]);
                if (it != headers->end()) columns[i] = it->second;
            }
        }
        Value const* v = row.getValue(columns[position]);
        return v != nullptr ? v : &Row::nullValue;
    }

private:
    std::vector<AbstractField const*> const& fields;
    HeaderMap const* headers = nullptr;
    std::vector<int> columns;
};

char const* kindPhrase(Value const& value) {
    switch (value.getType()) {
        case ValueType::String:
            return "a string";
        case ValueType::Integer:
            return "an integer";
        case ValueType::Float:
            return "a float";
        case ValueType::Date:
            return "a date";
        case ValueType::Boolean:
            return "a boolean";
        case ValueType::Array:
            return "an array";
        case ValueType::Tuple:
            return "a tuple";
        default:
            return "an unknown value";
    }
}

// The row (from 0) of a refused COPY that the server's context names: "COPY t, line 5, column c:
// ..." (the word "line" in the server's language). None when no COPY line of `rows` is named.
// Only a guide: a part retried on it gets whatever outcome its rows get.
std::optional<std::size_t> refusedCopyRow(char const* context, std::size_t rows) {
    if (context == nullptr) return std::nullopt;
    std::string_view text(context);
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (!line.starts_with("COPY ")) continue;
        std::size_t comma = line.find(", ");
        if (comma == std::string_view::npos) continue;
        std::size_t word = comma + 2;
        std::size_t space = line.find(' ', word);
        if (space == std::string_view::npos || space == word) continue;
        std::size_t number = 0;
        auto [next, ec] = std::from_chars(line.data() + space + 1, line.data() + line.size(), number);
        if (ec != std::errc() || next == line.data() + space + 1) continue;
        if (number >= 1 && number <= rows) return number - 1;
    }
    return std::nullopt;
}

}  // namespace

// ---- The values of a row, for the batch and for its one-row retry ---------------------------

namespace {

// Appends "(v1, v2, ...)": the row's values in header order, each as the dialect's SQL text. The
// multi-row INSERT and the one-row retry of a failed batch both write a row through here, so a
// row's values reach the server as the same text whichever path it takes. Throws
// sqldialect::UnformattableValue for a value that has no SQL text (a boolean).
void appendRowValues(std::string& text, sqldialect::Dialect dialect, Row const& row, ColumnResolver& resolver,
                     std::size_t fieldCount) {
    text += '(';
    for (std::size_t i = 0; i < fieldCount; ++i) {
        if (i > 0) text += ", ";
        sqldialect::appendValue(text, dialect, *resolver.value(row, i));
    }
    text += ')';
}

void executeOnce(soci::session& db, std::string const& text) {
    soci::statement st(db);
    st.alloc();
    st.prepare(text, soci::details::st_one_time_query);
    st.define_and_bind();
    st.execute(true);
}

// A statement of a batch or of a part of one. Through ODBC it goes with SQLExecDirect, one round
// trip, where SOCI's prepared statement costs psqlODBC a Parse and a DEALLOCATE besides; the error
// is SOCI's own, without the statement's text (only a trace line shows it). A row tried alone keeps
// executeOnce, whose message the row's refusal carries.
void executeBatchStatement(soci::session& db, std::string const& text) {
    if (db.get_backend_name() != "odbc") {
        executeOnce(db, text);
        return;
    }
    auto* backend = static_cast<soci::odbc_session_backend*>(db.get_backend());
    SQLHSTMT statement = SQL_NULL_HSTMT;
    SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, backend->hdbc_, &statement);
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO)
        throw soci::odbc_soci_error(SQL_HANDLE_DBC, backend->hdbc_, "allocating statement");
    struct Release {
        SQLHSTMT handle;
        ~Release() { SQLFreeHandle(SQL_HANDLE_STMT, handle); }
    } release{statement};
    rc = SQLExecDirect(statement, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.data())),
                       static_cast<SQLINTEGER>(text.size()));
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO && rc != SQL_NO_DATA)
        throw soci::odbc_soci_error(SQL_HANDLE_STMT, statement, "executing statement");
}

}  // namespace

std::string DatabaseTable::unwritableValueError(Row const& row) const {
    auto const& fields = header.getOrderedHeaders();
    ColumnResolver resolver(fields);
    std::string scratch;
    for (std::size_t i : bindingOrder) {
        Value const& v = *resolver.value(row, i);
        try {
            scratch.clear();
            sqldialect::appendValue(scratch, dialect, v);
            continue;
        } catch (sqldialect::UnformattableValue const&) {
        }
        AbstractField const* field = fields[i];
        std::string const prefix = tableNameOf(field, tableName) + "(" + field->getName();
        switch (field->getType()) {
            case ValueType::String:
                return prefix + ") expects a string but got " + kindPhrase(v);
            case ValueType::Integer:
                return prefix + ") expects an integer but got " + kindPhrase(v);
            case ValueType::Float:
                return prefix + ") expects a float but got " + kindPhrase(v);
            case ValueType::Date:
                return prefix + ") expects a date but got " + kindPhrase(v);
            default:
                return prefix + ") unexpected wanted: `" + TMRule::valueTypeAsString(field->getType()) +
                       "' and got; `" + kindPhrase(v) + "'";
        }
    }
    return "a value of this kind has no SQL text";
}

// ---- Writing: the collector side ------------------------------------------------------------

void DatabaseTable::loadWriteTable() {
    insertColumns = buildColumnList(false);
    if (dialect == sqldialect::Dialect::PostgreSQL) copyStatement = sqldialect::copyFromStdinStatement(tableName, insertColumns);
    writeLoaded.store(true);
}

void DatabaseTable::registerTask() {
    etllog::log(spdlog::level::trace, "DatabaseTable::loadWriteTable() registering task with ThreadManager for table: {}", tableName);
    // A table that was written, finished and unregistered before keeps the scheduler's draining
    // mark from its removal; it comes back as a fresh task.
    draining.store(false, std::memory_order_release);
    manager.addTask(this);
    registeredWithThreadManager.store(true);
}

void DatabaseTable::insertRow(InsertResponse const* response, Row const* row, void const* context,
                              MemoryPool<Value, 32768>& valuePool, bool ownershipPassed) {
    if (!writeLoaded.load() || !registeredWithThreadManager.load()) {
        std::lock_guard<std::mutex> lock(loadMutex);
        if (!writeLoaded.load()) loadWriteTable();
        // A row that comes after finishWriting registers the table again, so it is written too.
        if (!registeredWithThreadManager.load()) registerTask();
    }
    // A deep copy: the caller may free its row, and whatever it borrows, as soon as we return.
    Row* kept = ownershipPassed ? const_cast<Row*>(row) : row->clone(valuePool);
    auto* record = new InsertData{response, kept, context};
    if (!columnHolds.empty()) {
        std::string const refused = holdValues(*kept);
        if (!refused.empty()) {
            failRecord(record, refused);
            return;
        }
    }
    if (!writeQueue.push(record)) {
        failRecord(record, "The write queue of table " + tableName + " is closed");
        return;
    }
    // Cleared after the push: a finishing run that has just looked at an empty queue either sees
    // this row or has its finished mark undone here.
    finishedWriting.store(false);
    std::size_t size = writeQueue.size();
    if (size != 0 && size % static_cast<std::size_t>(maxRowsPerInsert) == 0)
        manager.requestThread(this, getPriority());
}

bool DatabaseTable::isQueueNearFull() const { return writeQueue.itemCount() > kNearFullMark; }

bool DatabaseTable::isWriteQueueSpillingOver() const { return writeQueue.isSpillingOver(); }

void DatabaseTable::finishWriting() {
    etllog::log(spdlog::level::trace, "DatabaseTable::finishWriting() called for table: {}, registeredWithThreadManager: {}", tableName,
          registeredWithThreadManager.load());
    if (!registeredWithThreadManager.load()) return;
    writerDraining.store(true);
    if (!writeQueue.push(nullptr)) {
        // A closed queue holds no sentinel; whatever is left is failed below.
    }
    etllog::log(spdlog::level::trace, "Pushed nullptr sentinel, now notifying worker and waiting for task completion");
    manager.requestThread(this, TaskPriority::Critical);
    manager.waitForTaskCompletion(this);
    // Still registered only when the workers were stopped (or the task failed): nobody will
    // write the rest, so it is reported as failed rather than left waiting.
    manager.removeTask(this);
    etllog::log(spdlog::level::trace, "Task completion wait finished");
    registeredWithThreadManager.store(false);
    std::size_t lost = failQueuedRecords(kShutdownText);
    if (lost > 0) {
        if (spdlog::logger* log = etllog::raw())
            log->error("{} row(s) of table {} could not be written: the worker threads had stopped", lost, tableName);
    }
    writeHeldRecords();
}

void DatabaseTable::retryOwnKeyRefusals(std::vector<std::pair<std::string, std::string>> const& keys) {
    ownKeyFields.clear();
    auto const& fields = header.getOrderedHeaders();
    auto position = [&fields](std::string const& column) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (Morvane::equalsIgnoreCase(fields[i]->getName(), column)) return i;
        return std::nullopt;
    };
    for (auto const& [column, named] : keys)
        if (std::optional<std::size_t> const at = position(column)) ownKeyFields.emplace_back(*at, position(named));
}

bool DatabaseTable::holdsForLater(InsertData* record, soci::soci_error const& error, std::string const& message) {
    if (ownKeyFields.empty() || (!isForeignKeyViolation(error) && !isSerializationConflict(error))) return false;
    ColumnResolver resolver(header.getOrderedHeaders());
    if (std::none_of(ownKeyFields.begin(), ownKeyFields.end(),
                     [&](auto const& key) { return !resolver.value(*record->row, key.first)->isNull(); }))
        return false;
    std::lock_guard<std::mutex> lock(heldMutex);
    held.emplace_back(record, message);
    return true;
}

void DatabaseTable::writeHeldRecords() {
    auto takeHeld = [this] {
        std::lock_guard<std::mutex> lock(heldMutex);
        return std::exchange(held, {});
    };
    std::vector<std::pair<InsertData*, std::string>> trying = takeHeld();
    if (trying.empty()) return;
    etllog::log(spdlog::level::debug, "Table {}: {} row(s) that a key of the table on itself refused are tried again",
                tableName, trying.size());
    ThreadManager::SessionGuard guard;
    try {
        guard = manager.borrowSession();
    } catch (...) {
        // No session: the rows keep the refusal they met.
    }
    while (guard && !trying.empty()) {
        orderHeldRecords(trying);
        std::vector<InsertData*> records;
        records.reserve(trying.size());
        for (auto const& [record, message] : trying) records.push_back(record);
        trying.clear();
        std::uint64_t const storedBefore = rowCount();
        writeAgain(records, guard);
        trying = takeHeld();
        // Once a pass stores nothing, no row held names a row that is still to come.
        if (rowCount() == storedBefore) break;
    }
    for (auto const& [record, message] : trying) failRecord(record, message);
}

void DatabaseTable::orderHeldRecords(std::vector<std::pair<InsertData*, std::string>>& records) const {
    struct ByValue {
        bool operator()(Value const* a, Value const* b) const noexcept { return Value_compare()(*a, *b); }
    };
    ColumnResolver resolver(header.getOrderedHeaders());
    // The place of each record by its value in each column a key names.
    std::map<std::size_t, std::map<Value const*, std::size_t, ByValue>> places;
    for (auto const& [column, named] : ownKeyFields) {
        if (!named || places.contains(*named)) continue;
        auto& byValue = places[*named];
        for (std::size_t r = 0; r < records.size(); ++r) {
            Value const* value = resolver.value(*records[r].first->row, *named);
            if (!value->isNull()) byValue.emplace(value, r);
        }
    }
    // Kahn's order, stable: a record goes once every held record it names has gone.
    std::vector<std::vector<std::size_t>> namedBy(records.size());
    std::vector<std::size_t> waits(records.size(), 0);
    for (std::size_t r = 0; r < records.size(); ++r) {
        std::set<std::size_t> names;
        for (auto const& [column, named] : ownKeyFields) {
            if (!named) continue;
            Value const* value = resolver.value(*records[r].first->row, column);
            if (value->isNull()) continue;
            auto const& byValue = places.at(*named);
            if (auto found = byValue.find(value); found != byValue.end() && found->second != r)
                names.insert(found->second);
        }
        waits[r] = names.size();
        for (std::size_t n : names) namedBy[n].push_back(r);
    }
    std::vector<std::size_t> order;
    order.reserve(records.size());
    for (std::size_t r = 0; r < records.size(); ++r)
        if (waits[r] == 0) order.push_back(r);
    for (std::size_t next = 0; next < order.size(); ++next)
        for (std::size_t r : namedBy[order[next]])
            if (--waits[r] == 0) order.push_back(r);
    // Records in a circle keep their order, after the others.
    for (std::size_t r = 0; r < records.size(); ++r)
        if (waits[r] != 0) order.push_back(r);
    std::vector<std::pair<InsertData*, std::string>> ordered;
    ordered.reserve(records.size());
    for (std::size_t r : order) ordered.push_back(std::move(records[r]));
    records = std::move(ordered);
}

void DatabaseTable::writeAgain(std::span<InsertData* const> records, ThreadManager::SessionGuard& guard) {
    std::size_t reported = 0;
    try {
        BatchPlan const plan = planBatch(records);
        bool connectionInDoubt = false;
        BatchRetry::Outcome const outcome = writeBatch(records, *guard, plan, connectionInDoubt);
        if (outcome.stored) {
            std::lock_guard<std::mutex> lock(responseMutex);
            for (; reported < records.size(); ++reported) succeedRecord(records[reported]);
            return;
        }
        if (connectionInDoubt) keepConnected(guard);
        BatchRetry retry(records.size(), outcome, retryStatementRows());
        // Every record gets its outcome there, or is held again.
        reported = records.size();
        writeRefusedRecords(records, guard, plan, retry);
    } catch (std::exception const& e) {
        for (; reported < records.size(); ++reported)
            failRecord(records[reported], Morvane::errorText(e));
    } catch (...) {
        for (; reported < records.size(); ++reported) failRecord(records[reported], "RDBMS error");
    }
}

std::size_t DatabaseTable::failQueuedRecords(std::string const& message) {
    std::size_t failed = 0;
    while (true) {
        InsertData* record = nullptr;
        try {
            record = writeQueue.nw_pop();
        } catch (NoElement const&) {
            break;
        } catch (QueueClosed const&) {
            break;
        }
        if (record == nullptr) continue;
        failRecord(record, message);
        ++failed;
    }
    return failed;
}

void DatabaseTable::failRecord(InsertData* record, std::string const& message) {
    InsertResponse const* response = record->response;
    void const* context = record->context;
    try {
        response->insertRowFailed(*record->row, message);
    } catch (...) {
    }
    delete record->row;
    delete record;
    response->insertRowDone(context);
}

void DatabaseTable::succeedRecord(InsertData* record) {
    InsertResponse const* response = record->response;
    void const* context = record->context;
    try {
        response->insertRowSucceeded(*record->row);
    } catch (...) {
    }
    delete record->row;
    delete record;
    response->insertRowDone(context);
}

// ---- Writing: the task side -----------------------------------------------------------------

bool DatabaseTable::hasWork() const {
    bool finished = finishedWriting.load();
    std::size_t size = finished ? 0 : writeQueue.size();
    if (finished || size == 0) {
        etllog::log(spdlog::level::trace, "DatabaseTable::hasWork() for {}: finishedWriting={}, queueEmpty={}, returning false", tableName,
              finished, size == 0);
        return false;
    }
    bool draining = writerDraining.load();
    bool result = draining || size >= static_cast<std::size_t>(maxRowsPerInsert);
    etllog::log(spdlog::level::trace, "DatabaseTable::hasWork() for {}: queueSize={}, maxRowsPerInsert={}, draining={}, returning {}", tableName,
          size, maxRowsPerInsert, draining, result);
    return result;
}

TaskPriority DatabaseTable::getPriority() const {
    if (writerDraining.load()) return TaskPriority::Critical;
    std::size_t s = writeQueue.size();
    if (s > 29000) return TaskPriority::Critical;
    if (s > 28000) return TaskPriority::Urgent;
    if (s > 25000) return TaskPriority::High;
    if (s > 20000) return TaskPriority::Normal;
    if (s > 10000) return TaskPriority::Low;
    return TaskPriority::Idle;
}

bool DatabaseTable::isComplete() const {
    bool finished = finishedWriting.load();
    bool empty = writeQueue.empty();
    int32_t active = activeWorkers.load();
    bool result = finished && empty && active == 0;
    etllog::log(spdlog::level::trace, "DatabaseTable::isComplete() for {}: finishedWriting={}, queueEmpty={}, activeWorkers={}, returning {}",
          tableName, finished, empty, active, result);
    return result;
}

int32_t DatabaseTable::getMaxThreads() const { return std::max(1, manager.getPoolSize()); }

std::size_t DatabaseTable::getInputQueueSize() const { return writeQueue.size(); }

float DatabaseTable::calculateGrowthRate() const {
    thread_local std::size_t lastSize = 0;
    std::size_t s = writeQueue.size();
    float rate = (static_cast<float>(s) - static_cast<float>(lastSize)) / (static_cast<float>(lastSize) + 1.0f);
    lastSize = s;
    return rate;
}

std::size_t DatabaseTable::getRequestThreshold() const { return writerDraining.load() ? 0 : kBatchRows; }

void DatabaseTable::execute() {
    etllog::log(spdlog::level::trace, "DatabaseTable::execute() called for table: {}, queue size: {}, finishedWriting: {}", tableName,
          writeQueue.size(), finishedWriting.load());
    std::vector<InsertData*> batch;
    bool sentinel = false;
    {
        std::unique_lock<std::mutex> lock(collectMutex);
        if (finishedWriting.load()) return;
        std::size_t s0 = writeQueue.size();
        if (s0 == 0) return;
        std::size_t limit = std::min(kBatchRows, s0);
        batch.reserve(limit);
        while (batch.size() < limit) {
            InsertData* item = nullptr;
            try {
                item = writeQueue.nw_pop();
            } catch (NoElement const&) {
                break;
            } catch (QueueClosed const&) {
                break;
            }
            if (item == nullptr) {
                etllog::log(spdlog::level::trace, "DatabaseTable::execute() - nullptr sentinel found in batch");
                sentinel = true;
                break;
            }
            batch.push_back(item);
        }
        if (batch.empty()) {
            lock.unlock();
            if (sentinel)
                endCheck("DatabaseTable::execute() - sentinel found, no data, marking as finished",
                         "DatabaseTable::execute() - items arrived after sentinel (empty batch), re-queuing sentinel");
            return;
        }
        int32_t active = ++activeWorkers;
        etllog::log(spdlog::level::trace, "DatabaseTable::execute() - collected {} items for table: {}, activeWorkers: {}", batch.size(), tableName,
              active);
    }

    // From here every record of the batch gets exactly one outcome, whatever happens.
    std::size_t reported = 0;
    bool noConnection = false;
    try {
        ThreadManager::SessionGuard guard = manager.borrowSession();
        if (!guard) {
            noConnection = true;
            etllog::log(spdlog::level::trace, "DatabaseTable::execute() - shutdown in progress, aborting {} items", batch.size());
            for (; reported < batch.size(); ++reported) failRecord(batch[reported], kShutdownText);
        } else {
            // What the rows lack is known before anything is sent, for the batch and its parts.
            BatchPlan const plan = planBatch(batch);
            BatchRetry::Prior const prior = lastBatchRefusals();
            std::optional<BatchRetry> retry;
            if (prior.gap > 0) {
                etllog::log(spdlog::level::trace, "DatabaseTable::execute() - the last batch held refused rows, writing this one in parts");
                retry.emplace(batch.size(), prior, retryStatementRows());
            } else {
                bool connectionInDoubt = false;
                BatchRetry::Outcome const outcome = writeBatch(batch, *guard, plan, connectionInDoubt);
                if (outcome.stored) {
                    etllog::log(spdlog::level::trace, "DatabaseTable::execute() - batch insert successful, {} rows", batch.size());
                    // Counted already, as it was committed.
                    std::lock_guard<std::mutex> lock(responseMutex);
                    for (; reported < batch.size(); ++reported) succeedRecord(batch[reported]);
                } else {
                    etllog::log(spdlog::level::trace, "DatabaseTable::execute() - batch refused, writing it again in parts down to single rows");
                    if (connectionInDoubt) keepConnected(guard);
                    retry.emplace(batch.size(), outcome, retryStatementRows());
                }
            }
            if (retry) {
                // Every record gets its outcome there, whatever happens.
                reported = batch.size();
                writeRefusedRecords(batch, guard, plan, *retry);
            }
            noteBatchRefusals(retry ? retry->prior() : BatchRetry::Prior{});
        }
    } catch (std::exception const& e) {
        for (; reported < batch.size(); ++reported) failRecord(batch[reported], Morvane::errorText(e));
    } catch (...) {
        for (; reported < batch.size(); ++reported) failRecord(batch[reported], "RDBMS error");
    }
    int32_t active = --activeWorkers;
    if (noConnection) {
        etllog::log(spdlog::level::trace, "DatabaseTable::execute() - batch failed (no connection), activeWorkers: {}", active);
        if (sentinel)
            endCheck("DatabaseTable::execute() - marking as finished after connection failure",
                     "DatabaseTable::execute() - items arrived after sentinel (connection failure), re-queuing sentinel");
        return;
    }
    etllog::log(spdlog::level::trace, "DatabaseTable::execute() - batch complete, activeWorkers: {}", active);
    if (sentinel)
        endCheck("DatabaseTable::execute() - marking as finished after batch processing",
                 "DatabaseTable::execute() - items arrived after sentinel, re-queuing sentinel");
}

void DatabaseTable::endCheck(char const* finishedText, char const* requeueText) {
    while (activeWorkers.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Marked first and looked second: a row pushed meanwhile either shows up here or clears the
    // mark itself (insertRow clears it after its push).
    finishedWriting.store(true);
    if (writeQueue.empty()) {
        etllog::log(spdlog::level::trace, "{}", finishedText);
        return;
    }
    finishedWriting.store(false);
    etllog::log(spdlog::level::trace, "{}", requeueText);
    writeQueue.push(nullptr);
}

DatabaseTable::BatchPlan DatabaseTable::planBatch(std::span<InsertData* const> batch) const {
    BatchPlan plan;
    plan.first = batch.data();
    plan.withoutSqlText.assign(batch.size(), false);
    bool const copying = !copyStatement.empty();
    if (copying) plan.withoutCopyText.assign(batch.size(), false);
    auto const& fields = header.getOrderedHeaders();
    ColumnResolver resolver(fields);
    for (std::size_t r = 0; r < batch.size(); ++r) {
        Row const& row = *batch[r]->row;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            Value const& v = *resolver.value(row, i);
            if (!sqldialect::hasSqlText(v)) plan.withoutSqlText[r] = true;
            if (copying && !sqldialect::hasCopyText(v, fields[i]->getType())) plan.withoutCopyText[r] = true;
        }
    }
    return plan;
}

BatchRetry::Outcome DatabaseTable::writeBatch(std::span<InsertData* const> part, soci::session& db,
                                              BatchPlan const& plan, bool& connectionInDoubt) {
    std::size_t const from = static_cast<std::size_t>(part.data() - plan.first);
    // A row holding a value without SQL text is refused without a statement; the rows before it
    // go as one part.
    for (std::size_t i = 0; i < part.size(); ++i)
        if (plan.withoutSqlText[from + i]) return BatchRetry::Outcome::refusedRow(i);
    if (!plan.withoutCopyText.empty() &&
        std::none_of(plan.withoutCopyText.begin() + static_cast<std::ptrdiff_t>(from),
                     plan.withoutCopyText.begin() + static_cast<std::ptrdiff_t>(from + part.size()),
                     [](bool without) { return without; })) {
        BatchRetry::Outcome refused = BatchRetry::Outcome::refusedPart(part.size());
        switch (insertBatchWithCopy(part, db, refused)) {
            case CopyOutcome::Written:
                return BatchRetry::Outcome::storedPart();
            case CopyOutcome::Refused:
                return refused;
            case CopyOutcome::NotTried:
                break;
        }
    }
    return insertBatchWithMultiValueInsert(part, db, connectionInDoubt);
}

DatabaseTable::CopyOutcome DatabaseTable::insertBatchWithCopy(std::span<InsertData* const> batch, soci::session& db,
                                                              BatchRetry::Outcome& refused) {
    if (batch.empty()) return CopyOutcome::Written;
    // The PostgreSQL driver's sessions are SOCI's postgresql back end (its type information is
    // not exported, so it is told by name).
    if (db.get_backend_name() != "postgresql") return CopyOutcome::NotTried;
    auto* backend = static_cast<soci::postgresql_session_backend*>(db.get_backend());
    if (backend == nullptr || backend->conn_ == nullptr) return CopyOutcome::NotTried;
    PGconn* conn = backend->conn_;
    // Reads every result left on the connection, so that the session is idle again afterwards.
    auto drain = [conn] {
        while (PGresult* rest = PQgetResult(conn)) PQclear(rest);
    };

    PGresult* started = PQexec(conn, copyStatement.c_str());
    bool const copying = PQresultStatus(started) == PGRES_COPY_IN;
    if (!copying)
        etllog::log(spdlog::level::trace, "insertBatchWithCopy failed: {}",
                    Morvane::shownServerMessage(PQresultErrorMessage(started)));
    PQclear(started);
    if (!copying) {
        noteStatementSent(0);
        drain();
        return CopyOutcome::NotTried;
    }

    // The rows' lines, made as they are sent, in pieces of about kCopyChunkBytes: a batch's text
    // is never held whole.
    auto const& fields = header.getOrderedHeaders();
    ColumnResolver resolver(fields);
    std::string text;
    text.reserve(kCopyChunkBytes + 4096);
    char const* abandoned = nullptr;
    std::size_t sent = 0;
    // The server says nothing during a COPY unless it has refused a row (or has a notice): then
    // the rest is not sent. Abandoning the COPY gives the server's own refusal where there is one.
    auto serverAnswered = [conn] {
        pollfd answer{PQsocket(conn), POLLIN, 0};
        return ::poll(&answer, 1, 0) > 0;
    };
    for (std::size_t r = 0; r < batch.size() && abandoned == nullptr; ++r) {
        Row const& row = *batch[r]->row;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i > 0) text += '\t';
            // Known before the COPY started (BatchPlan); kept as a guard.
            if (!sqldialect::appendCopyValue(text, *resolver.value(row, i), fields[i]->getType())) {
                abandoned = "a value that goes through the INSERT";
                break;
            }
        }
        if (abandoned != nullptr) break;
        text += '\n';
        if (text.size() >= kCopyChunkBytes || r + 1 == batch.size()) {
            if (PQputCopyData(conn, text.data(), static_cast<int>(text.size())) != 1) abandoned = "the data could not be sent";
            text.clear();
            sent = r + 1;
            if (abandoned == nullptr && sent < batch.size() && stopCopyEarly.load(std::memory_order_relaxed) &&
                serverAnswered())
                abandoned = kStoppedEarly;
        }
    }
    noteStatementSent(sent);
    // From the end on, the server may keep the rows whatever becomes of this process.
    std::shared_lock<Morvane::exitguard::CommitGate> committing(Morvane::exitguard::commitGate());
    // Abandoning the COPY makes the server drop every row of it.
    if (PQputCopyEnd(conn, abandoned) != 1) {
        etllog::log(spdlog::level::trace, "insertBatchWithCopy failed: {}",
                    Morvane::shownServerMessage(PQerrorMessage(conn)));
        drain();
        return CopyOutcome::NotTried;
    }
    PGresult* result = PQgetResult(conn);
    CopyOutcome outcome = CopyOutcome::NotTried;
    // Stopped early, the COPY fails with the server's refusal, or (after a mere notice) with the
    // abandoning, which leaves the rows to the INSERT.
    char const* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    bool const ownAbandoning = state != nullptr && std::string_view(state) == kQueryCanceledState;
    if (abandoned != nullptr && (abandoned != kStoppedEarly || ownAbandoning || PQresultStatus(result) == PGRES_COMMAND_OK)) {
        etllog::log(spdlog::level::trace, "insertBatchWithCopy abandoned: {}", abandoned);
        // A table whose server talks during a COPY (a trigger's notices) has its COPYs sent whole.
        if (abandoned == kStoppedEarly) stopCopyEarly.store(false, std::memory_order_relaxed);
    } else if (PQresultStatus(result) == PGRES_COMMAND_OK) {
        outcome = CopyOutcome::Written;
    } else {
        etllog::log(spdlog::level::trace, "insertBatchWithCopy failed: {}",
                    Morvane::shownServerMessage(PQresultErrorMessage(result)));
        // A serialization conflict is the INSERT's to retry; any other refusal the INSERT of the
        // same values would meet as well.
        bool const conflict = state != nullptr && (std::string_view(state) == "40001" || std::string_view(state) == "40P01");
        if (!conflict) {
            outcome = CopyOutcome::Refused;
            if (auto row = refusedCopyRow(PQresultErrorField(result, PG_DIAG_CONTEXT), sent))
                refused = BatchRetry::Outcome::refusedRow(*row);
            else
                refused = BatchRetry::Outcome::refusedPart(sent);
        }
    }
    PQclear(result);
    drain();
    if (outcome == CopyOutcome::Written) rowCounter.fetch_add(batch.size());
    committing.unlock();
    if (outcome == CopyOutcome::Written) etllog::log(spdlog::level::trace, "insertBatchWithCopy - {} rows written", batch.size());
    return outcome;
}

std::optional<std::size_t> DatabaseTable::refusedRowNumber(soci::session& db) {
    if (dialect != sqldialect::Dialect::MySQL || !askRowNumber.load(std::memory_order_relaxed)) return std::nullopt;
    try {
        db << "GET DIAGNOSTICS CONDITION 1 @morvane_refused_row = ROW_NUMBER";
        long long row = 0;
        soci::indicator indicator = soci::i_null;
        db << "SELECT @morvane_refused_row", soci::into(row, indicator);
        if (indicator == soci::i_ok && row >= 1) return static_cast<std::size_t>(row);
    } catch (soci::soci_error const& e) {
        // A server without ROW_NUMBER (MySQL, MariaDB before 10.7): the refused row is looked for.
        askRowNumber.store(false, std::memory_order_relaxed);
        etllog::log(spdlog::level::trace, "the server does not name a refused row: {}",
                    Morvane::errorText(e));
    }
    return std::nullopt;
}

BatchRetry::Outcome DatabaseTable::insertBatchWithMultiValueInsert(std::span<InsertData* const> batch, soci::session& db,
                                                                   bool& connectionInDoubt) {
    if (batch.empty()) return BatchRetry::Outcome::storedPart();
    auto const& fields = header.getOrderedHeaders();
    std::string const prefix = sqldialect::multiRowInsertPrefix(dialect, tableName, insertColumns);
    std::string_view const suffix = sqldialect::multiRowInsertSuffix(dialect);
    std::string text;
    int attempt = 0;
    while (true) {
        // The rows of the statement being sent, and whether the error came from that statement
        // (not from BEGIN or COMMIT).
        std::size_t statementFrom = 0;
        std::size_t next = 0;
        bool inStatement = false;
        bool inTransaction = false;
        try {
            ColumnResolver resolver(fields);
            while (next < batch.size()) {
                statementFrom = next;
                text.assign(prefix);
                int rows = 0;
                while (next < batch.size() && rows < maxRowsPerInsert && (rows == 0 || text.size() < kMaxStatementBytes)) {
                    if (rows > 0) text += ", ";
                    appendRowValues(text, dialect, *batch[next]->row, resolver, fields.size());
                    ++next;
                    ++rows;
                }
                text += suffix;
                noteStatementSent(next - statementFrom);
                if (statementFrom == 0 && next == batch.size()) {
                    // One statement: it is a transaction of its own.
                    std::shared_lock<Morvane::exitguard::CommitGate> committing(Morvane::exitguard::commitGate());
                    inStatement = true;
                    executeBatchStatement(db, text);
                    inStatement = false;
                    rowCounter.fetch_add(batch.size());
                    committing.unlock();
                    etllog::log(spdlog::level::trace, "insertBatchWithMultiValueInsert - {} rows written", batch.size());
                    return BatchRetry::Outcome::storedPart();
                }
                if (!inTransaction) {
                    db.begin();
                    inTransaction = true;
                }
                inStatement = true;
                executeBatchStatement(db, text);
                inStatement = false;
            }
            std::shared_lock<Morvane::exitguard::CommitGate> committing(Morvane::exitguard::commitGate());
            db.commit();
            rowCounter.fetch_add(batch.size());
            committing.unlock();
            etllog::log(spdlog::level::trace, "insertBatchWithMultiValueInsert - {} rows written", batch.size());
            return BatchRetry::Outcome::storedPart();
        } catch (soci::soci_error const& e) {
            bool const refusedByServer = refusedByTheServer(e, db);
            // The statements before it went through; MariaDB may name the row (asked before the
            // rollback, which clears what the server says of the refusal).
            std::optional<std::size_t> const named =
                inStatement && refusedByServer && next - statementFrom > 1 ? refusedRowNumber(db) : std::nullopt;
            if (inTransaction) rollbackQuietly(db);
            if (isSerializationConflict(e) && attempt < 3) {
                etllog::log(spdlog::level::trace, "insertBatchWithMultiValueInsert deadlock on attempt {}, retrying", attempt + 1);
                sleepBeforeRetry(attempt);
                ++attempt;
                continue;
            }
            if (tracing())
                etllog::log(spdlog::level::trace, "insertBatchWithMultiValueInsert failed: {}",
                            Morvane::errorText(e));
            if (!refusedByServer) connectionInDoubt = true;
            if (!inStatement) return BatchRetry::Outcome::refusedPart(batch.size());
            if (named && *named <= next - statementFrom) return BatchRetry::Outcome::refusedRow(statementFrom + *named - 1);
            return {false, statementFrom, next};
        } catch (std::exception const& e) {
            if (inTransaction) rollbackQuietly(db);
            etllog::log(spdlog::level::trace, "insertBatchWithMultiValueInsert failed: {}",
                        Morvane::errorText(e));
            connectionInDoubt = true;
            return BatchRetry::Outcome::refusedPart(batch.size());
        } catch (...) {
            if (inTransaction) rollbackQuietly(db);
            etllog::log(spdlog::level::trace, "insertBatchWithMultiValueInsert failed with unknown exception");
            connectionInDoubt = true;
            return BatchRetry::Outcome::refusedPart(batch.size());
        }
    }
}

void DatabaseTable::renewSession(ThreadManager::SessionGuard& guard) {
    guard.discard();
    guard = manager.borrowSession();
}

void DatabaseTable::keepConnected(ThreadManager::SessionGuard& guard) {
    if (guard && !guard->is_connected()) renewSession(guard);
}

std::size_t DatabaseTable::retryStatementRows() const {
    // A COPY line costs little next to a round trip; a row of a multi-row INSERT costs more.
    return copyStatement.empty() ? BatchRetry::kStatementRows : 4 * BatchRetry::kStatementRows;
}

BatchRetry::Prior DatabaseTable::lastBatchRefusals() const {
    std::lock_guard<std::mutex> lock(refusalsMutex);
    return refusals;
}

void DatabaseTable::noteBatchRefusals(BatchRetry::Prior const& prior) {
    std::lock_guard<std::mutex> lock(refusalsMutex);
    refusals = prior;
}

void DatabaseTable::writeRefusedRecords(std::span<InsertData* const> records, ThreadManager::SessionGuard& guard,
                                        BatchPlan const& plan, BatchRetry& retry) {
    try {
        while (!retry.done()) retry.settle(writePart(records.subspan(retry.from(), retry.size()), guard, plan));
    } catch (std::exception const& e) {
        for (std::size_t r = retry.from(); r < records.size(); ++r)
            failRecord(records[r], Morvane::errorText(e));
    } catch (...) {
        for (std::size_t r = retry.from(); r < records.size(); ++r) failRecord(records[r], "RDBMS error");
    }
}

BatchRetry::Outcome DatabaseTable::writePart(std::span<InsertData* const> records, ThreadManager::SessionGuard& guard,
                                             BatchPlan const& plan) {
    if (records.size() == 1)
        return insertSingleRecord(records[0], guard) ? BatchRetry::Outcome::storedPart()
                                                     : BatchRetry::Outcome::refusedRow(0);
    if (!guard) return BatchRetry::Outcome::refusedPart(records.size());
    bool connectionInDoubt = false;
    BatchRetry::Outcome const outcome = writeBatch(records, *guard, plan, connectionInDoubt);
    if (!outcome.stored) {
        if (connectionInDoubt) keepConnected(guard);
        return outcome;
    }
    // Counted already, as it was committed.
    std::lock_guard<std::mutex> lock(responseMutex);
    for (InsertData* record : records) succeedRecord(record);
    return outcome;
}

bool DatabaseTable::insertSingleRecord(InsertData* record, ThreadManager::SessionGuard& guard) {
    auto const& fields = header.getOrderedHeaders();
    ColumnResolver resolver(fields);
    // The batch's own INSERT with this row alone.
    std::string text = sqldialect::multiRowInsertPrefix(dialect, tableName, insertColumns);
    try {
        appendRowValues(text, dialect, *record->row, resolver, fields.size());
    } catch (sqldialect::UnformattableValue const&) {
        failRecord(record, unwritableValueError(*record->row));
        return false;
    }
    text += sqldialect::multiRowInsertSuffix(dialect);
    int attempt = 0;
    while (true) {
        if (!guard) {
            failRecord(record, kShutdownText);
            return false;
        }
        try {
            {
                // Each row commits on its own.
                std::shared_lock<Morvane::exitguard::CommitGate> committing(Morvane::exitguard::commitGate());
                noteStatementSent(1);
                executeOnce(*guard, text);
                rowCounter.fetch_add(1);
            }
            succeedRecord(record);
            return true;
        } catch (soci::soci_error const& e) {
            if (isSerializationConflict(e) && attempt < 3) {
                sleepBeforeRetry(attempt);
                ++attempt;
                continue;
            }
            std::string message = Morvane::errorText(e);
            if (!refusedByTheServer(e, *guard) && isConnectionLost(e, *guard)) renewSession(guard);
            if (!holdsForLater(record, e, message)) failRecord(record, message);
            return false;
        } catch (std::exception const& e) {
            failRecord(record, Morvane::errorText(e));
            return false;
        } catch (...) {
            failRecord(record, "RDBMS error");
            return false;
        }
    }
}
