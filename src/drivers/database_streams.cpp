#include "drivers/database_streams.h"

#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include <mysql.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/odbc/soci-odbc.h>
#include <soci/soci.h>

#include "drivers/database_table_detail.h"
#include "util/boolean_text.h"
#include "util/date.h"
#include "util/iso_date_text.h"
#include "util/utf8_text.h"

using namespace database_table_detail;

namespace {

// A date or date-time in the text a server gives it (see Morvane::IsoYear::Wide). Anything else
// is not a date, nor is a year past the date's (PostgreSQL's 40000): not a wrapped one. The fields
// are not checked against the calendar here.
bool parseServerDate(std::string_view text, std::tm& out) {
    Morvane::IsoDateFields fields;
    if (!Morvane::readIsoDateText(text, Morvane::IsoYear::Wide, fields)) return false;
    std::optional<Morvane::Date> const date = fields.date();
    if (!date) return false;
    out = date->getTm();
    return true;
}

// Drops the character that a prefix of a text ends inside: its lead byte and the continuation
// bytes after it that do not complete it. Returns whether there was one.
bool dropPartialCharacter(std::string& text) {
    std::size_t lead = text.size();
    while (lead > 0 && text.size() - lead < 3 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) --lead;
    if (lead == 0) return false;
    auto const byte = static_cast<unsigned char>(text[lead - 1]);
    std::size_t const length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    if (text.size() - (lead - 1) >= length) return false;
    text.resize(lead - 1);
    return true;
}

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

// One plain SELECT (SQL Server and other ODBC sources, whose drivers stream the result). A column
// the ODBC driver says is a boolean (a bit, or a PostgreSQL boolean, which psqlODBC describes as
// text) is handed out as the integer 0 or 1, as the other streams hand it out; SOCI would read it
// as text, which no integer or boolean field takes.
class SelectStream : public SociRowStream {
public:
    SelectStream(soci::session& session, std::string const& select)
        : query((session.prepare << select, soci::into(row))) {
        query.execute(false);
        if (session.get_backend_name() == "odbc") findBooleans();
    }
    bool next() override {
        if (done) return false;
        if (!query.fetch()) {
            done = true;
            return false;
        }
        return true;
    }
    soci::data_type columnType(std::size_t c) const override {
        return isBoolean(c) ? soci::dt_integer : SociRowStream::columnType(c);
    }
    long long getInteger(std::size_t c) const override {
        if (!isBoolean(c)) return SociRowStream::getInteger(c);
        std::string const text = current().get<std::string>(c);
        std::optional<bool> const value = Morvane::readBooleanText(text);
        if (!value)
            throw soci::soci_error("The boolean column `" + Morvane::shownText(current().get_properties(c).get_name()) +
                                   "' gave the value " + Morvane::shownValue(text, "'", "'") + ", which is no boolean");
        return *value ? 1 : 0;
    }

protected:
    soci::row const& current() const override { return row; }

private:
    bool isBoolean(std::size_t c) const { return c < booleans.size() && booleans[c]; }

    void findBooleans() {
        SQLHSTMT const handle = static_cast<soci::odbc_statement_backend*>(query.get_backend())->hstmt_;
        SQLSMALLINT columns = 0;
        if (!SQL_SUCCEEDED(SQLNumResultCols(handle, &columns))) return;
        booleans.assign(static_cast<std::size_t>(columns), false);
        for (SQLSMALLINT c = 1; c <= columns; ++c) {
            SQLLEN concise = 0;
            SQLCHAR name[64] = {};
            SQLSMALLINT length = 0;
            bool boolean = SQL_SUCCEEDED(SQLColAttribute(handle, static_cast<SQLUSMALLINT>(c), SQL_DESC_CONCISE_TYPE,
                                                         nullptr, 0, nullptr, &concise)) &&
                           concise == SQL_BIT;
            if (!boolean && SQL_SUCCEEDED(SQLColAttribute(handle, static_cast<SQLUSMALLINT>(c), SQL_DESC_TYPE_NAME,
                                                          name, sizeof name, &length, nullptr))) {
                std::string_view const type(reinterpret_cast<char const*>(name));
                boolean = type == "bool" || type == "boolean" || type == "bit";
            }
            booleans[static_cast<std::size_t>(c - 1)] = boolean;
        }
    }

    soci::row row;
    soci::statement query;
    std::vector<bool> booleans;
    bool done = false;
};

// PostgreSQL, natively or through ODBC: pages of a server-side cursor, in a transaction of the
// read session's own. The date columns of date fields are read as their text and taken apart
// here: the database library ends the whole read on a value it cannot convert ('infinity') and
// takes a date before the common era for one after it, where such a value is only a cell that
// cannot be read. Through ODBC the SELECT also gives the length of every text in characters
// (sqldialect::selectStatement), and a boolean column of an integer or boolean field is read as 0
// or 1.
class CursorStream : public SociRowStream {
public:
    CursorStream(soci::session& session_, sqldialect::Dialect dialect, std::string const& table,
                 std::vector<AbstractField const*> const& fields)
        : session(session_), fetch(sqldialect::fetchCursorStatement()) {
        session.begin();
        session << sqldialect::kIsoDateStyleStatement;
        describe(dialect, table, fields);
        session << sqldialect::declareCursorStatement(sqldialect::selectStatement(dialect, table, fields, &readAs));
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

    std::size_t columnCount() const override { return current().size() - lengthColumns; }
    soci::data_type columnType(std::size_t c) const override {
        return c < types.size() ? types[c] : SociRowStream::columnType(c);
    }
    bool getDate(std::size_t c, std::tm& out) const override {
        if (c < readAs.size() && readAs[c] == sqldialect::ReadAs::DateText)
            return parseServerDate(current().get<std::string>(c), out);
        return SociRowStream::getDate(c, out);
    }
    // A driver may hand out only the start of a text (a buffer its settings size): what arrived
    // is kept up to its last whole character and the text is reported cut. A text that ends inside
    // a character was cut even when it holds as many characters as the whole (the cast to
    // VARCHAR(7999) counts characters, the buffer bytes: 'a' x 7998 + 'é' comes as 7,998 a and
    // the first byte of é); the server holds only whole characters.
    std::string getString(std::size_t c) const override {
        std::string text = SociRowStream::getString(c);
        cut = false;
        if (c < lengthOf.size() && lengthOf[c] >= 0) {
            auto const length = static_cast<std::size_t>(lengthOf[c]);
            if (!isNull(length)) {
                cut = dropPartialCharacter(text);
                if (!cut && Morvane::characterCount(text) < static_cast<std::size_t>(getInteger(length))) cut = true;
            }
        }
        return text;
    }
    bool lastTextWasCut() const override { return cut; }

protected:
    soci::row const& current() const override { return *it; }

private:
    // The columns' own data types, from the SELECT run for no rows; the date columns of date
    // fields are the ones read as text.
    void describe(sqldialect::Dialect dialect, std::string const& table,
                  std::vector<AbstractField const*> const& fields) {
        soci::row described;
        soci::statement st = (session.prepare << sqldialect::selectStatement(dialect, table, fields) + " LIMIT 0",
                              soci::into(described));
        st.execute(true);
        std::vector<AbstractField const*> stored;
        for (AbstractField const* f : fields)
            if (f != nullptr && !f->isVirtual()) stored.push_back(f);
        for (std::size_t c = 0; c < stored.size() && c < described.size(); ++c) {
            types.push_back(described.get_properties(c).get_data_type());
            readAs.push_back(types.back() == soci::dt_date && stored[c]->getType() == ValueType::Date
                                 ? sqldialect::ReadAs::DateText
                                 : sqldialect::ReadAs::Value);
            if (dialect != sqldialect::Dialect::PsqlOdbc) continue;
            if (stored[c]->getType() == ValueType::String) {
                lengthOf.resize(c + 1, -1);
                lengthOf[c] = static_cast<int>(stored.size() + lengthColumns++);
            } else if ((stored[c]->getType() == ValueType::Integer || stored[c]->getType() == ValueType::Boolean) &&
                       types.back() == soci::dt_string && isBoolean(dialect, table, stored[c]->getName())) {
                readAs.back() = sqldialect::ReadAs::Integer;
                types.back() = soci::dt_integer;
            }
        }
    }

    // Whether the column is a PostgreSQL boolean, which the ODBC driver describes as text.
    bool isBoolean(sqldialect::Dialect dialect, std::string const& table, std::string const& column) {
        std::string type;
        session << "SELECT CAST(pg_typeof((SELECT " + sqldialect::quoteIdentifier(dialect, column) + " FROM " +
                       sqldialect::quoteIdentifier(dialect, table) + " LIMIT 0)) AS VARCHAR(64))",
            soci::into(type);
        return type == "boolean";
    }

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
    std::vector<soci::data_type> types;
    std::vector<sqldialect::ReadAs> readAs;
    // Per column, the column that holds its length in characters; -1 (or past the end) for none.
    std::vector<int> lengthOf;
    std::size_t lengthColumns = 0;
    std::unique_ptr<soci::rowset<soci::row>> page;
    soci::rowset<soci::row>::const_iterator it;
    int rowsPassed = 0;
    bool done = false;
    mutable bool cut = false;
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
    bool getDate(std::size_t c, std::tm& out) const override {
        return parseServerDate(std::string_view(row[c], lengths[c]), out);
    }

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
                                               std::string const& table,
                                               std::vector<AbstractField const*> const& fields) {
    std::string const select = sqldialect::selectStatement(dialect, table, fields);
    switch (dialect) {
        case sqldialect::Dialect::PostgreSQL:
        case sqldialect::Dialect::PsqlOdbc:
            return std::make_unique<CursorStream>(session, dialect, table, fields);
        case sqldialect::Dialect::MySQL:
            return std::make_unique<MySqlStream>(session, select);
        default:
            return std::make_unique<SelectStream>(session, select);
    }
}
