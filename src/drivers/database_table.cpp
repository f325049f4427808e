/*
 * Reads the rows of one database table and checks the values written to it against their target
 * columns. The constructor checks the table and column names, starts the connection pool if
 * needed, lays out the header from the non-virtual fields and counts the table's rows. On the
 * first getRow, loadReadTable opens a session of the read's own and a stream of the dialect over
 * it. Each later call then turns the stream's next row into a Row of Values, leaving unreadable
 * cells NULL and skipping rows that do not fit. setColumnHolds must run before holdValues can
 * check any column. The destructor finishes the writes and releases the stream before its session.
 */
#include "drivers/database_table.h"

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include <soci/soci.h>

#include "app/etllog.h"
#include "db/database.h"
#include "db/name_compare.h"
#include "drivers/database_table_detail.h"
#include "tm/tm_rule.h"
#include "threads/session_pool.h"
#include "threads/suppress_stderr.h"
#include "util/date.h"
#include "util/utf8_text.h"
#include "util/exception_text.h"

using namespace database_table_detail;

namespace {

// Phrase for the "Bad type" log line; String and every other type fall to the VARCHAR wording.
char const* typeArticle(ValueType type) {
    switch (type) {
        case ValueType::Integer:
            return "is an INTEGER";
        case ValueType::Float:
            return "is a REAL";
        case ValueType::Date:
            return "is a DATE";
        case ValueType::Boolean:
            return "is a BOOLEAN";
        default:
            return "is a VARCHAR";
    }
}

// Ids are unique in the process and start at 1, so the zeroed thread-local cache never matches a
// table; relaxed order is enough because only uniqueness matters.
std::uint64_t nextHoldsId() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// ---- Construction ---------------------------------------------------------------------------

DatabaseTable::DatabaseTable(soci::session& session_, AbstractDatabase const& database_, AbstractTable const* table_,
                             std::vector<AbstractField const*> const& fields_, ThreadManager const& manager_)
    : TableCollector(fields_),
      table(table_),
      database(database_),
      dialect(sqldialect::dialectOf(database_.getDriver())),
      tableName(table_->getName()),
      session(session_),
      holdsId(nextHoldsId()),
      manager(manager_) {
    // The empty-field refusal is thrown as a std::string, not a std::exception.
    if (fields_.empty()) {
        etllog::log(spdlog::level::trace, "Requesting empty result set from table");
        throw "Requesting empty result set from table " + tableName;
    }
    // The names reach SQL quoted; a name no quoting makes safe is refused before any SQL is made.
    sqldialect::checkIdentifier(tableName, "table");
    // The first table built on a manager starts its pool; later tables reuse it.
    if (!manager.isPoolInitialized()) {
        manager.initConnectionPool(database.getDriver(), database.getConnectionString(), database.getMaxConnections());
    }
    maxRowsPerInsert = sqldialect::maxRowsPerInsert(dialect);
    // This trace line is written for any dialect whose limit is not 10000.
    if (maxRowsPerInsert != 10000)
        etllog::log(spdlog::level::trace, "SQL Server detected - limiting multi-value INSERT to 1000 rows");
    // Null and virtual fields get no column, so the header, the counters and the stream all count
    // stored fields only.
    for (AbstractField const* field : fields_) {
        if (field != nullptr && !field->isVirtual()) header.addHeader(field);
    }
    for (AbstractField const* field : header.getOrderedHeaders()) sqldialect::checkIdentifier(field->getName(), "column");
    // Records each field's column index in the header map's own iteration order.
    for (auto const& [field, column] : header.getHeaders()) bindingOrder.push_back(static_cast<std::size_t>(column));
    // Per-column counters, indexed like getOrderedHeaders; they are sized once here so the note
    // functions can index them directly.
    unreadableCells.assign(header.getOrderedHeaders().size(), 0);
    cutTexts.assign(header.getOrderedHeaders().size(), 0);

    // The count runs once, on the caller's session, and seeds rowCounter.
    long long count = 0;
    session << sqldialect::countStatement(dialect, tableName), soci::into(count);
    rowCounter.store(static_cast<std::uint64_t>(count));
}

// Builds one hold per ordered header, index-aligned with getOrderedHeaders, which holdValues
// relies on. A hold starts from the field's type. A case-insensitively matching definition field
// replaces it, with the last match winning, and matching catalogue columns then adjust it. The
// catalogue is consulted only when a definition is given.
void DatabaseTable::setColumnHolds(CDM_Table const* definition, std::vector<columnhold::TargetColumn> const& catalogue) {
    columnHolds.clear();
    for (AbstractField const* field : header.getOrderedHeaders()) {
        columnhold::Hold hold = columnhold::holdOf(field->getType());
        if (definition != nullptr) {
            for (CDM_Field const& column : definition->fields)
                if (Morvane::equalsIgnoreCase(column.name, field->getName())) hold = columnhold::holdOf(column.type);
            for (columnhold::TargetColumn const& column : catalogue)
                if (Morvane::equalsIgnoreCase(column.name, field->getName())) hold = columnhold::onTarget(hold, column);
        }
        columnHolds.push_back(hold);
    }
}

namespace {

// The row's column of each header field, for the rows of one header map of one table.
struct HoldColumns {
    // holdsId of the table the cache was built for; 0 belongs to no table.
    std::uint64_t table = 0;
    // Compared by address only, to tell header maps apart.
    HeaderMap const* headers = nullptr;
    // Row column per ordered field, or -1 when the row's header map lacks the field.
    std::vector<int> columns;
};
// Each thread caches the layout for the last table and header map it saw; alternating tables on
// one thread rebuild it each time.
thread_local HoldColumns holdColumns;

}  // namespace

// Returns an empty text when every cell may be kept, or else the refusal for the first refused
// column. Cells converted before a refusal stay converted in the row. For example, if the ordered
// fields are A and B and the row maps A to 3 with no B, the columns become {3, -1}, and only
// column 3 is checked.
std::string DatabaseTable::holdValues(Row& row) const {
    auto const& fields = header.getOrderedHeaders();
    HoldColumns& cache = holdColumns;
    if (cache.table != holdsId || cache.headers != &row.getHeaders()) {
        cache.table = holdsId;
        cache.headers = &row.getHeaders();
        cache.columns.assign(fields.size(), -1);
        for (std::size_t i = 0; i < fields.size(); ++i) {
            auto it = cache.headers->find(fields[i]);
            if (it != cache.headers->end()) cache.columns[i] = it->second;
        }
    }
    // Bounded by columnHolds too, so before setColumnHolds no cell is checked.
    for (std::size_t i = 0; i < fields.size() && i < columnHolds.size(); ++i) {
        int const column = cache.columns[i];
        if (column < 0) continue;
        Value const* v = row.getValue(column);
        // Absent and NULL cells always pass; plainlyHeld settles the common case without calling
        // decide.
        if (v == nullptr || v->isNull() || columnhold::plainlyHeld(columnHolds[i], *v)) continue;
        Value converted;
        switch (columnhold::decide(columnHolds[i], *v, converted)) {
            case columnhold::Fit::AsItIs:
                break;
            case columnhold::Fit::Converted:
                // The converted value takes the cell's place in the row.
                row.replaceValue(column, new Value(std::move(converted)), true);
                break;
            case columnhold::Fit::Refused:
                // Stops at the first refusal, leaving later columns unchecked.
                return columnhold::refusal(columnHolds[i], *v, fields[i]->getName(), tableName);
        }
    }
    return {};
}

// Every kind of throw from finishWriting, thrown strings included, is caught here so the rest of
// the teardown still runs.
DatabaseTable::~DatabaseTable() {
    std::string error;
    try {
        finishWriting();
    } catch (std::exception const& e) {
        error = e.what();
    } catch (std::string const& text) {
        error = text;
    } catch (...) {
        error = "unknown error";
    }
    // removeTask is called only if the table was registered, and at most once.
    if (registeredWithThreadManager.load()) {
        manager.removeTask(this);
        registeredWithThreadManager.store(false);
    }
    // The queue is closed before the remaining records are failed with the shutdown text; lost
    // counts those records for the log line.
    writeQueue.close();
    std::size_t lost = failQueuedRecords(kShutdownText);
    // Rows held for a key of the table on itself that no finishing came to keep their refusal.
    for (auto const& [record, message] : std::exchange(held, {})) failRecord(record, message);
    // A destructor cannot throw: the failure and what it cost are logged instead.
    if (!error.empty()) {
        if (spdlog::logger* log = etllog::raw())
            log->error("Finishing the writes of table {} failed: {}; {} queued row(s) were not written", tableName,
                       Morvane::shownServerMessage(error), lost);
    }
    // The stream goes first because a stream keeps a reference to the read session and may still
    // use it while closing.
    stream.reset();
    readSession.reset();
}

const char* DatabaseTable::getName() const { return tableName.c_str(); }

std::string DatabaseTable::buildColumnList(bool forSelect) const {
    return sqldialect::columnList(dialect, header.getOrderedHeaders(), forSelect);
}

// ---- Reading --------------------------------------------------------------------------------
std::unique_ptr<SourceStream> DatabaseTable::openStream() {
    // Needs readSession to be open already; loadReadTable opens it just before calling this.
    return openSourceStream(dialect, *readSession, tableName, header.getOrderedHeaders());
}

// The read gets its own session, apart from the one passed to the constructor, so a stream's
// transaction or unbuffered result ties up only that session. Stderr is silenced only while
// connecting. On any failure both members are reset and the error is rethrown; readLoaded stays
// false, so the next getRow tries again.
void DatabaseTable::loadReadTable() {
    std::string const& driver = database.getDriver();
    std::string const& connection = database.getConnectionString();
    try {
        {
            SuppressStderr quiet;
            readSession = openSociSession(sociBackendName(driver), poolConnectionString(driver, connection));
        }
        std::string searchPath = searchPathStatementFor(driver, connection);
        // The search path is set before the stream opens, so the stream's statements run under it.
        if (!searchPath.empty()) *readSession << searchPath;
        stream = openStream();
    } catch (...) {
        stream.reset();
        readSession.reset();
        throw;
    }
    readLoaded = true;
}

// Every unreadable cell is counted, but only the first in a column is warned about; the wording
// says boolean for Boolean fields and date for anything else.
void DatabaseTable::noteUnreadableCell(std::size_t column) {
    if (unreadableCells[column]++ == 0) {
        if (spdlog::logger* log = etllog::raw()) {
            AbstractField const* field = header.getOrderedHeaders()[column];
            log->warn("Table `{}' field `{}': a value that cannot be read as {} is read as NULL", tableName,
                      field->getName(), field->getType() == ValueType::Boolean ? "a boolean" : "a date");
        }
    }
}

// As above: counted each time, warned about only once per column.
void DatabaseTable::noteCutText(std::size_t column) {
    if (cutTexts[column]++ == 0) {
        if (spdlog::logger* log = etllog::raw()) {
            log->warn("Table `{}' field `{}': the database driver handed out only the start of a text; it is read "
                      "up to its last whole character",
                      tableName, header.getOrderedHeaders()[column]->getName());
        }
    }
}

// Sums the per-column counters; rowsUnread counts whole skipped rows.
ReadProblems DatabaseTable::readProblems() const {
    ReadProblems problems;
    for (std::uint64_t n : unreadableCells) problems.unreadableCells += n;
    for (std::uint64_t n : cutTexts) problems.textsCut += n;
    problems.rowsUnread = rowsUnread;
    return problems;
}

// Returns a new Row the caller takes over, or throws NoMoreRowsException, and keeps throwing it on
// every call once the rows are exhausted.
Row* DatabaseTable::getRow() {
    if (readExhausted) {
        etllog::log(spdlog::level::trace, "No more rows");
        throw NoMoreRowsException();
    }
    if (!readLoaded) loadReadTable();
    auto const& fields = header.getOrderedHeaders();
    std::size_t const n = fields.size();
    while (stream->next()) {
        // A row whose column count differs from the header's is skipped and counted as unread.
        if (stream->columnCount() != n) {
            etllog::log(spdlog::level::trace, "DatabaseTable: has bad row");
            ++rowsUnread;
            continue;
        }
        // Cells start as the shared null value, not owned, and owned marks which ones this row
        // must delete.
        std::unique_ptr<Value*[]> values(new Value*[n]);
        std::unique_ptr<bool[]> owned(new bool[n]);
        etllog::log(spdlog::level::trace, "Allocated columns with length: {}", n);
        for (std::size_t i = 0; i < n; ++i) {
            values[i] = &Row::nullValue;
            owned[i] = false;
        }
        bool skipRow = false;
        bool warnedUnhandled = false;
        for (std::size_t i = 0; i < n && !skipRow; ++i) {
            AbstractField const* field = fields[i];
            ValueType type = field->getType();
            // warnedUnhandled is reset for each row, so this warns once per row, not once per
            // read.
            if (type == ValueType::Empty) {
                if (!warnedUnhandled) {
                    warnedUnhandled = true;
                    if (spdlog::logger* log = etllog::raw())
                        log->warn("DatabaseTable: Got unhandled type: " + TMRule::valueTypeAsString(type) +
                                  " - setting to null");
                }
                continue;
            }
            // Any other type is left NULL without a warning.
            if (type != ValueType::String && type != ValueType::Integer && type != ValueType::Float &&
                type != ValueType::Date && type != ValueType::Boolean)
                continue;
            // NULL is checked before the type, so a NULL cell never causes a type refusal.
            if (stream->isNull(i)) continue;
            soci::data_type columnType = stream->columnType(i);
            bool accepted = false;
            switch (type) {
                case ValueType::String:
                    accepted = columnType == soci::dt_string;
                    break;
                case ValueType::Integer:
                case ValueType::Boolean:
                    // Every stream hands out a boolean column as the integer 0 or 1.
                    accepted = columnType == soci::dt_integer || columnType == soci::dt_long_long ||
                               columnType == soci::dt_unsigned_long_long;
                    break;
                case ValueType::Float:
                    accepted = columnType == soci::dt_double;
                    break;
                default:
                    accepted = columnType == soci::dt_date;
                    break;
            }
            // One mismatched column logs an error and drops the whole row.
            if (!accepted) {
                if (spdlog::logger* log = etllog::raw()) {
                    log->error("Bad type: table `" + tableNameOf(field, tableName) + "' field `" + field->getName() + "' " +
                               typeArticle(type) + " but database has " + sqldialect::dataTypeName(columnType) +
                               " type");
                }
                skipRow = true;
                break;
            }
            switch (type) {
                case ValueType::String:
                {
                    // A NUL byte (MariaDB and ODBC sources can hold one) travels as its stand-in,
                    // which every target refuses, rather than cutting the text there.
                    std::string const text = stream->getString(i);
                    std::string withStandIns;
                    values[i] = new Value(Morvane::nulsStandedIn(text, withStandIns));
                }
                    // lastTextWasCut reports on the most recent getString only, so it must be
                    // asked right here.
                    if (stream->lastTextWasCut()) noteCutText(i);
                    etllog::log(spdlog::level::trace, "Getting VARCHAR for position {}", i);
                    break;
                case ValueType::Integer:
                    values[i] = new Value(stream->getInteger(i));
                    etllog::log(spdlog::level::trace, "Getting INT for position {}", i);
                    break;
                case ValueType::Boolean: {
                    long long const n = stream->getInteger(i);
                    // Only 0 and 1 are booleans; a 2, say, leaves the cell NULL and counts it, but
                    // the row is still returned.
                    if (n != 0 && n != 1) {
                        noteUnreadableCell(i);
                        // owned[i] stays false here, so the shared null value is never deleted.
                        continue;
                    }
                    values[i] = new Value(n == 1);
                    etllog::log(spdlog::level::trace, "Getting BOOLEAN for position {}", i);
                    break;
                }
                case ValueType::Float:
                    values[i] = new Value(stream->getDouble(i));
                    etllog::log(spdlog::level::trace, "Getting REAL for position {}", i);
                    break;
                default: {
                    std::tm tm{};
                    std::optional<Morvane::Date> date;
                    // The date stays empty if the stream cannot parse the cell (such as
                    // PostgreSQL's 'infinity') or the fields do not make a calendar date.
                    if (stream->getDate(i, tm)) date = Morvane::calendarDateOf(tm);
                    if (!date) {
                        noteUnreadableCell(i);
                        continue;
                    }
                    values[i] = new Value(*date);
                    etllog::log(spdlog::level::trace, "Getting DATE for position {}", i);
                    break;
                }
            }
            // Reached only by a cell that got its own new Value.
            owned[i] = true;
        }
        // Frees only the Values made for this row before the mismatch.
        if (skipRow) {
            for (std::size_t i = 0; i < n; ++i) {
                if (owned[i]) delete values[i];
            }
            ++rowsUnread;
            continue;
        }
        // Both arrays pass to the Row, which then owns them.
        return new Row(header.getHeaders(), values.release(), owned.release(), true, true, Value::valueMemoryPool);
    }
    // Set before the summary, so later calls throw at once without touching the released stream.
    readExhausted = true;
    if (spdlog::logger* log = etllog::raw()) {
        for (std::size_t i = 0; i < n; ++i) {
            if (unreadableCells[i] > 0)
                log->warn("Table `{}' field `{}': {} value(s) could not be read as {} and were read as NULL",
                          tableName, fields[i]->getName(), unreadableCells[i],
                          fields[i]->getType() == ValueType::Boolean ? "booleans" : "dates");
            if (cutTexts[i] > 0)
                log->warn("Table `{}' field `{}': {} text(s) were handed out only in part by the database driver "
                          "and were read up to their last whole character",
                          tableName, fields[i]->getName(), cutTexts[i]);
        }
        // Logged as an error because these rows are missing from the read altogether.
        if (rowsUnread > 0)
            log->error("Table `{}': {} row(s) could not be read and gave no row (see the lines above)", tableName,
                       rowsUnread);
    }
    // Same order as in the destructor: the stream before the session it uses.
    stream.reset();
    readSession.reset();
    etllog::log(spdlog::level::trace, "No more rows");
    throw NoMoreRowsException();
}
