#include "drivers/database_streams.h"

#include <cstdlib>
#include <string_view>
#include <vector>

#include <mysql.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>

#include "drivers/database_table_detail.h"
#include "util/date.h"

using namespace database_table_detail;

namespace {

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
        // A server that keeps invalid dates (2023-02-30) hands them out as they are.
        if (year == 0 || !Morvane::isCalendarDate(Morvane::Date(year, month, day, hour, minute, second))) return false;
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

}  // namespace

std::unique_ptr<SourceStream> openSourceStream(sqldialect::Dialect dialect, soci::session& session,
                                               std::string const& select) {
    switch (dialect) {
        case sqldialect::Dialect::PostgreSQL:
        case sqldialect::Dialect::PsqlOdbc:
            return std::make_unique<CursorStream>(session, select);
        case sqldialect::Dialect::MySQL:
            return std::make_unique<MySqlStream>(session, select);
        default:
            return std::make_unique<SelectStream>(session, select);
    }
}
