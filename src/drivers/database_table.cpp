#include "drivers/database_table.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include <mysql.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/odbc/soci-odbc.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>

#include "app/etllog.h"
#include "db/database.h"
#include "tm/tm_rule.h"
#include "threads/session_pool.h"
#include "threads/suppress_stderr.h"

namespace {

// A statement of a multi-row INSERT ends once its text passes this size, so that no server's
// packet limit turns a good batch into a row-by-row one.
constexpr std::size_t kMaxStatementBytes = 2u << 20;

constexpr char const* kShutdownText = "Database shutdown in progress";

std::string const& tableNameOf(AbstractField const* field, std::string const& fallback) {
    AbstractTable const* t = field->getAbstractTable();
    return t != nullptr ? t->getName() : fallback;
}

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

namespace {

bool isConnectionLost(soci::soci_error const& error, soci::session& session) {
    if (error.get_error_category() == soci::soci_error::connection_error) return true;
    return !session.is_connected();
}

void rollbackQuietly(soci::session& session) {
    try {
        session.rollback();
    } catch (...) {
    }
}

void sleepBeforeRetry(int attempt) { std::this_thread::sleep_for(std::chrono::milliseconds(50 << attempt)); }

// ---- Reading -------------------------------------------------------------------------------

// A stream over SOCI rows; the subclasses say where the rows come from.
class SociRowStream : public SourceStream {
public:
    std::size_t columnCount() const override { return current().size(); }
    soci::data_type columnType(std::size_t c) const override { return current().get_properties(c).get_data_type(); }
    bool isNull(std::size_t c) const override { return current().get_indicator(c) == soci::i_null; }
    std::string getString(std::size_t c) const override { return current().get<std::string>(c); }
    long long getInteger(std::size_t c) const override {
        switch (columnType(c)) {
            case soci::dt_integer:
                return current().get<int>(c);
            case soci::dt_long_long:
                return current().get<long long>(c);
            case soci::dt_unsigned_long_long:
                return static_cast<long long>(current().get<unsigned long long>(c));
            default:
                return 0;
        }
    }
    double getDouble(std::size_t c) const override { return current().get<double>(c); }
    bool getDate(std::size_t c, std::tm& out) const override {
        try {
            out = current().get<std::tm>(c);
            return true;
        } catch (std::exception const&) {
            return false;
        }
    }

protected:
    virtual soci::row const& current() const = 0;
};

// One plain SELECT (SQL Server and other ODBC sources, whose drivers stream the result).
class SelectStream : public SociRowStream {
public:
    SelectStream(soci::session& session, std::string const& select)
        : rows(std::make_unique<soci::rowset<soci::row>>(session.prepare << select)), it(rows->begin()) {}
    bool next() override {
        if (done) return false;
        if (started) ++it;
        started = true;
        if (it == rows->end()) {
            done = true;
            return false;
        }
        return true;
    }

protected:
    soci::row const& current() const override { return *it; }

private:
    std::unique_ptr<soci::rowset<soci::row>> rows;
    soci::rowset<soci::row>::const_iterator it;
    bool started = false;
    bool done = false;
};

// PostgreSQL, natively or through ODBC: pages of a server-side cursor, in a transaction of the
// read session's own.
class CursorStream : public SociRowStream {
public:
    CursorStream(soci::session& session_, std::string const& select)
        : session(session_), fetch(sqldialect::fetchCursorStatement()) {
        session.begin();
        session << sqldialect::declareCursorStatement(select);
    }
    ~CursorStream() override {
        page.reset();
        if (!done) {
            try {
                session.rollback();
            } catch (...) {
            }
        }
    }
    bool next() override {
        if (done) return false;
        if (page) {
            ++it;
            ++rowsPassed;
            if (it != page->end()) return true;
            if (rowsPassed < sqldialect::kReadPageRows) return finish();
        }
        page.reset();
        page = std::make_unique<soci::rowset<soci::row>>(session.prepare << fetch);
        it = page->begin();
        rowsPassed = 0;
        if (it == page->end()) return finish();
        return true;
    }

protected:
    soci::row const& current() const override { return *it; }

private:
    bool finish() {
        page.reset();
        done = true;
        try {
            session << sqldialect::closeCursorStatement();
            session.commit();
        } catch (...) {
            rollbackQuietly(session);
        }
        return false;
    }

    soci::session& session;
    std::string fetch;
    std::unique_ptr<soci::rowset<soci::row>> page;
    soci::rowset<soci::row>::const_iterator it;
    int rowsPassed = 0;
    bool done = false;
};

// MariaDB and MySQL: an unbuffered result, read row by row off the connection.
class MySqlStream : public SourceStream {
public:
    MySqlStream(soci::session& session, std::string const& select) {
        // The reader may pause for long while the rows it handed out are processed; the server must
        // not give up on sending meanwhile.
        session << "SET SESSION net_write_timeout = 31536000";
        conn = static_cast<soci::mysql_session_backend*>(session.get_backend())->conn_;
        if (mysql_real_query(conn, select.data(), select.size()) != 0) fail("Cannot execute query");
        result = mysql_use_result(conn);
        if (result == nullptr) fail("Cannot read result");
        unsigned n = mysql_num_fields(result);
        MYSQL_FIELD* fields = mysql_fetch_fields(result);
        for (unsigned i = 0; i < n; ++i) {
            types.push_back(typeOf(fields[i]));
            isUnsigned.push_back((fields[i].flags & UNSIGNED_FLAG) != 0);
        }
    }
    // A read left unfinished reads its remaining rows off the wire here; tables are read to
    // their end, so this happens only after an error.
    ~MySqlStream() override {
        if (result != nullptr) mysql_free_result(result);
    }
    bool next() override {
        if (done) return false;
        row = mysql_fetch_row(result);
        if (row == nullptr) {
            done = true;
            if (mysql_errno(conn) != 0) fail("Cannot fetch row");
            return false;
        }
        lengths = mysql_fetch_lengths(result);
        return true;
    }
    std::size_t columnCount() const override { return types.size(); }
    soci::data_type columnType(std::size_t c) const override { return types[c]; }
    bool isNull(std::size_t c) const override { return row[c] == nullptr; }
    std::string getString(std::size_t c) const override { return std::string(row[c], lengths[c]); }
    long long getInteger(std::size_t c) const override {
        if (isUnsigned[c]) return static_cast<long long>(std::strtoull(row[c], nullptr, 10));
        return std::strtoll(row[c], nullptr, 10);
    }
    double getDouble(std::size_t c) const override { return std::strtod(row[c], nullptr); }
    bool getDate(std::size_t c, std::tm& out) const override { return parseDate(std::string_view(row[c], lengths[c]), out); }

private:
    [[noreturn]] void fail(char const* what) const {
        throw soci::mysql_soci_error(std::string(what) + ": " + mysql_error(conn), static_cast<int>(mysql_errno(conn)));
    }

    // The data types SOCI's own MySQL reader gives these columns.
    static soci::data_type typeOf(MYSQL_FIELD const& field) {
        bool unsignedField = (field.flags & UNSIGNED_FLAG) != 0;
        switch (field.type) {
            case MYSQL_TYPE_TINY:
            case MYSQL_TYPE_SHORT:
            case MYSQL_TYPE_INT24:
                return soci::dt_integer;
            case MYSQL_TYPE_LONG:
                return unsignedField ? soci::dt_long_long : soci::dt_integer;
            case MYSQL_TYPE_LONGLONG:
                return unsignedField ? soci::dt_unsigned_long_long : soci::dt_long_long;
            case MYSQL_TYPE_FLOAT:
            case MYSQL_TYPE_DOUBLE:
            case MYSQL_TYPE_DECIMAL:
            case MYSQL_TYPE_NEWDECIMAL:
                return soci::dt_double;
            case MYSQL_TYPE_TIMESTAMP:
            case MYSQL_TYPE_DATE:
            case MYSQL_TYPE_TIME:
            case MYSQL_TYPE_DATETIME:
            case MYSQL_TYPE_YEAR:
            case MYSQL_TYPE_NEWDATE:
                return soci::dt_date;
            case MYSQL_TYPE_VARCHAR:
            case MYSQL_TYPE_VAR_STRING:
            case MYSQL_TYPE_STRING:
            case MYSQL_TYPE_TINY_BLOB:
            case MYSQL_TYPE_MEDIUM_BLOB:
            case MYSQL_TYPE_LONG_BLOB:
            case MYSQL_TYPE_BLOB:
            case MYSQL_TYPE_ENUM:
            case MYSQL_TYPE_SET:
            case MYSQL_TYPE_JSON:
                return soci::dt_string;
            default:
                return soci::dt_blob;
        }
    }

    // "YYYY-MM-DD", "YYYY-MM-DD hh:mm:ss[.f]" or a YEAR "YYYY"; zero dates and times of day are
    // not dates.
    static bool parseDate(std::string_view text, std::tm& out) {
        auto number = [&](std::size_t at, std::size_t width, int& value) {
            if (at + width > text.size()) return false;
            value = 0;
            for (std::size_t i = at; i < at + width; ++i) {
                if (text[i] < '0' || text[i] > '9') return false;
                value = value * 10 + (text[i] - '0');
            }
            return true;
        };
        int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0;
        if (!number(0, 4, year)) return false;
        if (text.size() > 4) {
            if (text.size() < 10 || text[4] != '-' || text[7] != '-' || !number(5, 2, month) || !number(8, 2, day))
                return false;
            if (text.size() > 10) {
                if (text.size() < 19 || text[13] != ':' || text[16] != ':' || !number(11, 2, hour) ||
                    !number(14, 2, minute) || !number(17, 2, second))
                    return false;
            }
        }
        if (year == 0 || month < 1 || month > 12 || day < 1 || day > 31) return false;
        out = std::tm{};
        out.tm_year = year - 1900;
        out.tm_mon = month - 1;
        out.tm_mday = day;
        out.tm_hour = hour;
        out.tm_min = minute;
        out.tm_sec = second;
        return true;
    }

    MYSQL* conn = nullptr;
    MYSQL_RES* result = nullptr;
    MYSQL_ROW row = nullptr;
    unsigned long* lengths = nullptr;
    std::vector<soci::data_type> types;
    std::vector<bool> isUnsigned;
    bool done = false;
};

char const* typeArticle(ValueType type) {
    switch (type) {
        case ValueType::Integer:
            return "is an INTEGER";
        case ValueType::Float:
            return "is a REAL";
        case ValueType::Date:
            return "is a DATE";
        default:
            return "is a VARCHAR";
    }
}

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
        default:
            return "an unknown value";
    }
}

}  // namespace

// ---- The single-row INSERT, prepared once per batch -----------------------------------------

class DatabaseTable::SingleRowInsert {
public:
    SingleRowInsert(DatabaseTable const& owner_, soci::session& session)
        : owner(owner_), resolver(owner_.header.getOrderedHeaders()) {
        auto const& fields = owner.header.getOrderedHeaders();
        std::size_t n = fields.size();
        kinds.resize(n);
        strings.resize(n);
        integers.resize(n);
        dates.resize(n);
        indicators.assign(n, soci::i_null);
        std::vector<std::string> names = sqldialect::placeholderNames(fields);
        statement = std::make_unique<soci::statement>(session);
        for (std::size_t i = 0; i < n; ++i) {
            kinds[i] = fields[i]->getType();
            switch (kinds[i]) {
                case ValueType::Integer:
                    statement->exchange(soci::use(integers[i], indicators[i], names[i]));
                    break;
                case ValueType::Float:
                    // As text, like the multi-row INSERT: the client libraries print a bound double
                    // with 17 or more digits, which a NUMERIC column keeps.
                    statement->exchange(soci::use(strings[i], indicators[i], names[i]));
                    break;
                case ValueType::Date:
                    statement->exchange(soci::use(dates[i], indicators[i], names[i]));
                    break;
                default:
                    statement->exchange(soci::use(strings[i], indicators[i], names[i]));
                    break;
            }
        }
        statement->alloc();
        statement->prepare(owner.insertStatement);
        statement->define_and_bind();
    }

    // Binds the row's values; returns the first binding error (in header-map order), or empty.
    std::string bind(Row const& row) {
        std::string error;
        auto const& fields = owner.header.getOrderedHeaders();
        for (std::size_t i : owner.bindingOrder) {
            AbstractField const* field = fields[i];
            Value const& v = *resolver.value(row, i);
            char const* expected = nullptr;
            indicators[i] = soci::i_ok;
            bool isNull = v.isNull();
            switch (kinds[i]) {
                case ValueType::String:
                    if (isNull) {
                        indicators[i] = soci::i_null;
                    } else if (v.getType() == ValueType::String) {
                        strings[i].assign(v.as_view());
                    } else if (v.getType() == ValueType::Integer) {
                        strings[i] = std::to_string(v.as_int());
                    } else if (v.getType() == ValueType::Float) {
                        strings[i] = sqldialect::floatText(v.as_double());
                    } else {
                        expected = ") expects a string but got ";
                    }
                    break;
                case ValueType::Integer:
                    if (isNull) {
                        indicators[i] = soci::i_null;
                    } else if (v.getType() == ValueType::Integer) {
                        integers[i] = v.as_int();
                    } else {
                        expected = ") expects an integer but got ";
                    }
                    break;
                case ValueType::Float:
                    if (isNull) {
                        indicators[i] = soci::i_null;
                    } else if (v.getType() == ValueType::Float) {
                        strings[i] = sqldialect::floatText(v.as_double());
                    } else {
                        expected = ") expects a float but got ";
                    }
                    break;
                case ValueType::Date:
                    if (isNull) {
                        indicators[i] = soci::i_null;
                    } else if (v.getType() == ValueType::Date) {
                        dates[i] = v.as_date().getTm();
                    } else {
                        expected = ") expects a date but got ";
                    }
                    break;
                default:
                    indicators[i] = soci::i_null;
                    if (error.empty()) {
                        error = tableNameOf(field, owner.tableName) + "(" + field->getName() + ") unexpected wanted: `" +
                                TMRule::valueTypeAsString(kinds[i]) + "' and got; `" + kindPhrase(v) + "'";
                    }
                    continue;
            }
            if (expected != nullptr) {
                indicators[i] = soci::i_null;
                if (error.empty()) error = tableNameOf(field, owner.tableName) + "(" + field->getName() + expected + kindPhrase(v);
            }
        }
        return error;
    }

    void execute() { statement->execute(true); }

private:
    DatabaseTable const& owner;
    ColumnResolver resolver;
    std::vector<ValueType> kinds;
    std::vector<std::string> strings;
    std::vector<long long> integers;
    std::vector<std::tm> dates;
    std::vector<soci::indicator> indicators;
    std::unique_ptr<soci::statement> statement;
};

// ---- Construction ---------------------------------------------------------------------------

DatabaseTable::DatabaseTable(soci::session& session_, AbstractDatabase const& database_, AbstractTable const* table_,
                             std::vector<AbstractField const*> const& fields_, ThreadManager const& manager_)
    : TableCollector(fields_),
      table(table_),
      database(database_),
      dialect(sqldialect::dialectOf(database_.getDriver())),
      tableName(table_->getName()),
      session(session_),
      manager(manager_) {
    if (fields_.empty()) {
        etllog::log(spdlog::level::trace, "Requesting empty result set from table");
        throw "Requesting empty result set from table " + tableName;
    }
    // The names reach SQL quoted; a name no quoting makes safe is refused before any SQL is made.
    sqldialect::checkIdentifier(tableName, "table");
    if (!manager.isPoolInitialized()) {
        manager.initConnectionPool(database.getDriver(), database.getConnectionString(), database.getMaxConnections());
    }
    maxRowsPerInsert = sqldialect::maxRowsPerInsert(dialect);
    if (maxRowsPerInsert != 10000)
        etllog::log(spdlog::level::trace, "SQL Server detected - limiting multi-value INSERT to 1000 rows");
    for (AbstractField const* field : fields_) {
        if (field != nullptr && !field->isVirtual()) header.addHeader(field);
    }
    for (AbstractField const* field : header.getOrderedHeaders()) sqldialect::checkIdentifier(field->getName(), "column");
    for (auto const& [field, column] : header.getHeaders()) bindingOrder.push_back(static_cast<std::size_t>(column));
    unreadableDates.assign(header.getOrderedHeaders().size(), 0);

    long long count = 0;
    session << sqldialect::countStatement(dialect, tableName), soci::into(count);
    rowCounter.store(static_cast<std::uint64_t>(count));
}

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
    if (registeredWithThreadManager.load()) {
        manager.removeTask(this);
        registeredWithThreadManager.store(false);
    }
    writeQueue.close();
    std::size_t lost = failQueuedRecords(kShutdownText);
    // A destructor cannot throw: the failure and what it cost are logged instead.
    if (!error.empty()) {
        if (spdlog::logger* log = etllog::raw())
            log->error("Finishing the writes of table {} failed: {}; {} queued row(s) were not written", tableName,
                       error, lost);
    }
    stream.reset();
    readSession.reset();
}

const char* DatabaseTable::getName() const { return tableName.c_str(); }

std::string DatabaseTable::buildColumnList(bool forSelect) const {
    return sqldialect::columnList(dialect, header.getOrderedHeaders(), forSelect);
}

// ---- Reading --------------------------------------------------------------------------------

std::unique_ptr<SourceStream> DatabaseTable::openStream() {
    std::string select = sqldialect::selectStatement(dialect, tableName, header.getOrderedHeaders());
    switch (dialect) {
        case sqldialect::Dialect::PostgreSQL:
        case sqldialect::Dialect::PsqlOdbc:
            return std::make_unique<CursorStream>(*readSession, select);
        case sqldialect::Dialect::MySQL:
            return std::make_unique<MySqlStream>(*readSession, select);
        default:
            return std::make_unique<SelectStream>(*readSession, select);
    }
}

void DatabaseTable::loadReadTable() {
    std::string const& driver = database.getDriver();
    std::string const& connection = database.getConnectionString();
    try {
        {
            SuppressStderr quiet;
            readSession = openSociSession(sociBackendName(driver), poolConnectionString(driver, connection));
        }
        std::string searchPath = searchPathStatementFor(driver, connection);
        if (!searchPath.empty()) *readSession << searchPath;
        stream = openStream();
    } catch (...) {
        stream.reset();
        readSession.reset();
        throw;
    }
    readLoaded = true;
}

void DatabaseTable::noteUnreadableDate(std::size_t column) {
    if (unreadableDates[column]++ == 0) {
        if (spdlog::logger* log = etllog::raw()) {
            log->warn("Table `{}' field `{}': a value that cannot be read as a date is read as NULL", tableName,
                      header.getOrderedHeaders()[column]->getName());
        }
    }
}

Row* DatabaseTable::getRow() {
    if (readExhausted) {
        etllog::log(spdlog::level::trace, "No more rows");
        throw NoMoreRowsException();
    }
    if (!readLoaded) loadReadTable();
    auto const& fields = header.getOrderedHeaders();
    std::size_t const n = fields.size();
    while (stream->next()) {
        if (stream->columnCount() != n) {
            etllog::log(spdlog::level::trace, "DatabaseTable: has bad row");
            continue;
        }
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
            if (type == ValueType::Empty) {
                if (!warnedUnhandled) {
                    warnedUnhandled = true;
                    if (spdlog::logger* log = etllog::raw())
                        log->warn("DatabaseTable: Got unhandled type: " + TMRule::valueTypeAsString(type) +
                                  " - setting to null");
                }
                continue;
            }
            if (type != ValueType::String && type != ValueType::Integer && type != ValueType::Float &&
                type != ValueType::Date)
                continue;
            if (stream->isNull(i)) continue;
            soci::data_type columnType = stream->columnType(i);
            bool accepted = false;
            switch (type) {
                case ValueType::String:
                    accepted = columnType == soci::dt_string;
                    break;
                case ValueType::Integer:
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
                    values[i] = new Value(stream->getString(i));
                    etllog::log(spdlog::level::trace, "Getting VARCHAR for position {}", i);
                    break;
                case ValueType::Integer:
                    values[i] = new Value(stream->getInteger(i));
                    etllog::log(spdlog::level::trace, "Getting INT for position {}", i);
                    break;
                case ValueType::Float:
                    values[i] = new Value(stream->getDouble(i));
                    etllog::log(spdlog::level::trace, "Getting REAL for position {}", i);
                    break;
                default: {
                    std::tm tm{};
                    if (!stream->getDate(i, tm)) {
                        noteUnreadableDate(i);
                        continue;
                    }
                    values[i] = new Value(Morvane::Date(tm));
                    etllog::log(spdlog::level::trace, "Getting DATE for position {}", i);
                    break;
                }
            }
            owned[i] = true;
        }
        if (skipRow) {
            for (std::size_t i = 0; i < n; ++i) {
                if (owned[i]) delete values[i];
            }
            continue;
        }
        return new Row(header.getHeaders(), values.release(), owned.release(), true, true, Value::valueMemoryPool);
    }
    readExhausted = true;
    if (spdlog::logger* log = etllog::raw()) {
        for (std::size_t i = 0; i < n; ++i) {
            if (unreadableDates[i] > 0)
                log->warn("Table `{}' field `{}': {} value(s) could not be read as dates and were read as NULL",
                          tableName, fields[i]->getName(), unreadableDates[i]);
        }
    }
    stream.reset();
    readSession.reset();
    etllog::log(spdlog::level::trace, "No more rows");
    throw NoMoreRowsException();
}

// ---- Writing: the collector side ------------------------------------------------------------

void DatabaseTable::loadWriteTable() {
    insertColumns = buildColumnList(false);
    insertStatement = sqldialect::singleRowInsertStatement(dialect, tableName, header.getOrderedHeaders());
    writeLoaded.store(true);
}

void DatabaseTable::registerTask() {
    etllog::log(spdlog::level::trace,
                "DatabaseTable::loadWriteTable() registering task with ThreadManager for table: {}", tableName);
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
    Row const* kept = ownershipPassed ? row : row->clone(valuePool);
    auto* record = new InsertData{response, kept, context};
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
    etllog::log(spdlog::level::trace,
                "DatabaseTable::finishWriting() called for table: {}, registeredWithThreadManager: {}", tableName,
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
        etllog::log(spdlog::level::trace,
                    "DatabaseTable::hasWork() for {}: finishedWriting={}, queueEmpty={}, returning false", tableName,
                    finished, size == 0);
        return false;
    }
    bool draining = writerDraining.load();
    bool result = draining || size >= static_cast<std::size_t>(maxRowsPerInsert);
    etllog::log(spdlog::level::trace,
                "DatabaseTable::hasWork() for {}: queueSize={}, maxRowsPerInsert={}, draining={}, returning {}",
                tableName, size, maxRowsPerInsert, draining, result);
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
    etllog::log(spdlog::level::trace,
                "DatabaseTable::isComplete() for {}: finishedWriting={}, queueEmpty={}, activeWorkers={}, returning {}",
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
    etllog::log(spdlog::level::trace,
                "DatabaseTable::execute() called for table: {}, queue size: {}, finishedWriting: {}", tableName,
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
        etllog::log(spdlog::level::trace,
                    "DatabaseTable::execute() - collected {} items for table: {}, activeWorkers: {}", batch.size(),
                    tableName, active);
    }

    // From here every record of the batch gets exactly one outcome, whatever happens.
    std::size_t reported = 0;
    bool noConnection = false;
    try {
        ThreadManager::SessionGuard guard = manager.borrowSession();
        if (!guard) {
            noConnection = true;
            etllog::log(spdlog::level::trace, "DatabaseTable::execute() - shutdown in progress, aborting {} items",
                        batch.size());
            for (; reported < batch.size(); ++reported) failRecord(batch[reported], kShutdownText);
        } else if (insertBatchWithMultiValueInsert(batch, *guard)) {
            etllog::log(spdlog::level::trace, "DatabaseTable::execute() - batch insert successful, {} rows",
                        batch.size());
            std::lock_guard<std::mutex> lock(responseMutex);
            rowCounter.fetch_add(batch.size());
            for (; reported < batch.size(); ++reported) succeedRecord(batch[reported]);
        } else {
            etllog::log(spdlog::level::trace,
                        "DatabaseTable::execute() - multi-value INSERT failed, falling back to one-by-one insert");
            reported = batch.size();
            insertRowsOneByOne(batch, guard);
        }
    } catch (std::exception const& e) {
        for (; reported < batch.size(); ++reported) failRecord(batch[reported], e.what());
    } catch (...) {
        for (; reported < batch.size(); ++reported) failRecord(batch[reported], "RDBMS error");
    }
    int32_t active = --activeWorkers;
    if (noConnection) {
        etllog::log(spdlog::level::trace, "DatabaseTable::execute() - batch failed (no connection), activeWorkers: {}",
                    active);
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

bool DatabaseTable::insertBatchWithMultiValueInsert(std::vector<InsertData*> const& batch, soci::session& db) {
    if (batch.empty()) return true;
    auto const& fields = header.getOrderedHeaders();
    std::string const prefix = sqldialect::multiRowInsertPrefix(dialect, tableName, insertColumns);
    std::string_view const suffix = sqldialect::multiRowInsertSuffix(dialect);
    std::string text;
    int attempt = 0;
    while (true) {
        try {
            ColumnResolver resolver(fields);
            db.begin();
            std::size_t next = 0;
            while (next < batch.size()) {
                text.assign(prefix);
                int inStatement = 0;
                while (next < batch.size() && inStatement < maxRowsPerInsert &&
                       (inStatement == 0 || text.size() < kMaxStatementBytes)) {
                    if (inStatement > 0) text += ", ";
                    text += '(';
                    Row const& row = *batch[next]->row;
                    for (std::size_t i = 0; i < fields.size(); ++i) {
                        if (i > 0) text += ", ";
                        sqldialect::appendValue(text, dialect, *resolver.value(row, i));
                    }
                    text += ')';
                    ++next;
                    ++inStatement;
                }
                text += suffix;
                soci::statement st(db);
                st.alloc();
                st.prepare(text, soci::details::st_one_time_query);
                st.define_and_bind();
                st.execute(true);
            }
            db.commit();
            return true;
        } catch (soci::soci_error const& e) {
            rollbackQuietly(db);
            if (isSerializationConflict(e) && attempt < 3) {
                etllog::log(spdlog::level::trace, "insertBatchWithMultiValueInsert deadlock on attempt {}, retrying",
                            attempt + 1);
                sleepBeforeRetry(attempt);
                ++attempt;
                continue;
            }
            etllog::log(spdlog::level::trace, "insertBatchWithMultiValueInsert failed: {}",
                        maskConnectionSecrets(e.what()));
            return false;
        } catch (std::exception const& e) {
            rollbackQuietly(db);
            etllog::log(spdlog::level::trace, "insertBatchWithMultiValueInsert failed: {}", e.what());
            return false;
        } catch (...) {
            rollbackQuietly(db);
            etllog::log(spdlog::level::trace, "insertBatchWithMultiValueInsert failed with unknown exception");
            return false;
        }
    }
}

void DatabaseTable::insertRowsOneByOne(std::vector<InsertData*> const& batch, ThreadManager::SessionGuard& guard) {
    auto renew = [&] {
        guard.discard();
        guard = manager.borrowSession();
    };
    if (guard && !guard->is_connected()) renew();
    std::unique_ptr<SingleRowInsert> statement;
    for (InsertData* record : batch) {
        int attempt = 0;
        while (true) {
            if (!guard) {
                failRecord(record, kShutdownText);
                break;
            }
            try {
                if (!statement) statement = std::make_unique<SingleRowInsert>(*this, *guard);
                std::string error = statement->bind(*record->row);
                if (!error.empty()) {
                    failRecord(record, error);
                    break;
                }
                statement->execute();
                rowCounter.fetch_add(1);
                succeedRecord(record);
                break;
            } catch (soci::soci_error const& e) {
                // A statement that failed is made again for the next row; it goes before its session.
                statement.reset();
                if (isSerializationConflict(e) && attempt < 3) {
                    sleepBeforeRetry(attempt);
                    ++attempt;
                    continue;
                }
                std::string message = maskConnectionSecrets(e.what());
                if (isConnectionLost(e, *guard)) renew();
                failRecord(record, message);
                break;
            } catch (std::exception const& e) {
                statement.reset();
                failRecord(record, e.what());
                break;
            } catch (...) {
                statement.reset();
                failRecord(record, "RDBMS error");
                break;
            }
        }
    }
}
