/*
 * Maps driver names to a SQL dialect and writes the SQL text each dialect needs. This covers
 * quoted identifiers, string literals (for SQL Server, N'' runs joined by + with hex casts for
 * non-ASCII characters), values for multi-row INSERTs and for COPY text, and the SELECT, INSERT,
 * COPY and cursor statements. It also builds catalogue queries for table existence, columns and
 * single-column foreign keys. For a generic ODBC connection these follow the server named by
 * odbcServerOf. hasSqlText and hasCopyText decide, case by case, as appendValue and
 * appendCopyValue do, so a caller can check a value before writing it.
 */
#include "drivers/sql_dialect.h"

#include "db/database.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace sqldialect {

namespace {

std::string lowerCopy(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char keeps bytes above 0x7F out of tolower's undefined negative range.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// columnList and selectStatement both use this, so the positions they count are the same. Null and
// virtual fields are skipped.
std::vector<AbstractField const*> storedFields(std::vector<AbstractField const*> const& fields) {
    std::vector<AbstractField const*> out;
    out.reserve(fields.size());
    for (AbstractField const* f : fields) {
        if (f != nullptr && !f->isVirtual()) out.push_back(f);
    }
    return out;
}

// Writes the code point as UTF-16 little-endian bytes in a binary literal cast to NVARCHAR. For
// example, U+00E9 gives CAST(0xE900 AS NVARCHAR(1)).
void appendHexCast(std::string& out, std::uint32_t codePoint) {
    char buf[64];
    if (codePoint <= 0xFFFF) {
        std::snprintf(buf, sizeof buf, "CAST(0x%02X%02X AS NVARCHAR(1))", codePoint & 0xFF, (codePoint >> 8) & 0xFF);
    } else {
        // Above U+FFFF a surrogate pair is written. For example, U+1F600 gives v 0xF600, high
        // 0xD83D and low 0xDE00, so the output is 0x3DD800DE AS NVARCHAR(2).
        std::uint32_t v = codePoint - 0x10000;
        std::uint32_t high = 0xD800 + (v >> 10);
        std::uint32_t low = 0xDC00 + (v & 0x3FF);
        std::snprintf(buf, sizeof buf, "CAST(0x%02X%02X%02X%02X AS NVARCHAR(2))", high & 0xFF, (high >> 8) & 0xFF,
                      low & 0xFF, (low >> 8) & 0xFF);
    }
    out += buf;
}

}  // namespace

// Any name not listed, including an empty one, falls through to GenericOdbc.
Dialect dialectOf(std::string const& driverName) {
    if (driverName == "mysql" || driverName == "mariadb") return Dialect::MySQL;
    if (driverName == "sqlserver") return Dialect::SqlServer;
    if (driverName == "psql-odbc") return Dialect::PsqlOdbc;
    if (driverName == "postgresql") return Dialect::PostgreSQL;
    return Dialect::GenericOdbc;
}

int maxRowsPerInsert(Dialect dialect) {
    // SQL Server refuses a VALUES list of more than 1000 rows. PsqlOdbc uses the same cap, and
    // every other dialect uses 10000.
    return dialect == Dialect::SqlServer || dialect == Dialect::PsqlOdbc ? 1000 : 10000;
}

// Rejects empty names, control bytes, DEL, single quotes and colons. The message shows each
// control byte as \xNN, so the name prints on one line.
void checkIdentifier(std::string_view name, char const* what) {
    if (name.empty()) throw UnsafeIdentifier(std::string("Empty ") + what + " name");
    for (char c : name) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || c == '\'' || c == ':') {
            std::string shown;
            for (char d : name) {
                auto v = static_cast<unsigned char>(d);
                if (v < 0x20 || v == 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\x%02X", v);
                    shown += buf;
                } else {
                    shown += d;
                }
            }
            throw UnsafeIdentifier(std::string("The ") + what + " name `" + shown +
                                   "' holds a character that cannot be used in a database name");
        }
    }
}

// The closing quote character is doubled inside the name. For example, MySQL turns a`b into
// `a``b`, and SQL Server turns a]b into [a]]b]. PostgreSQL and the ODBC dialects use double
// quotes.
std::string quoteIdentifier(Dialect dialect, std::string_view name) {
    checkIdentifier(name, "table or column");
    char open = '"';
    char close = '"';
    if (dialect == Dialect::MySQL) {
        open = close = '`';
    } else if (dialect == Dialect::SqlServer) {
        open = '[';
        close = ']';
    }
    std::string out;
    out.reserve(name.size() + 2);
    out += open;
    for (char c : name) {
        out += c;
        if (c == close) out += c;
    }
    out += close;
    return out;
}

// Bytes are gathered into runs that become N'...' literals with quotes doubled. Each decoded
// multi-byte character becomes its own hex cast, and the pieces are joined with " + ". For
// example, a'é becomes N'a''' + CAST(0xE900 AS NVARCHAR(1)). An empty text gives N''.
std::string sqlServerStringLiteral(std::string_view text) {
    if (text.empty()) return "N''";
    std::string out;
    std::string run;
    bool first = true;
    auto piece = [&](std::string const& p) {
        if (!first) out += " + ";
        out += p;
        first = false;
    };
    auto flushRun = [&] {
        if (run.empty()) return;
        std::string lit = "N'";
        for (char c : run) {
            lit += c;
            if (c == '\'') lit += '\'';
        }
        lit += '\'';
        piece(lit);
        run.clear();
    };
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        auto b = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        // Lead bytes C0–DF, E0–EF and F0–F7 start sequences of 2, 3 and 4 bytes.
        if (b >= 0xC0 && b <= 0xDF) {
            length = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            length = 3;
        } else if (b >= 0xF0 && b <= 0xF7) {
            length = 4;
        }
        // ASCII, stray continuation bytes, F8..FF and a sequence cut off by the end: as they are.
        if (length == 0 || i + length > n) {
            run += text[i];
            ++i;
            continue;
        }
        // The lead byte keeps its payload bits, and each continuation byte adds six more. For C3
        // A9, 0x03 shifted by 6 and joined with 0x29 gives 0xE9.
        std::uint32_t codePoint = length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
        std::size_t j = i + 1;
        bool broken = false;
        for (; j < i + length; ++j) {
            auto c = static_cast<unsigned char>(text[j]);
            if ((c & 0xC0) != 0x80) {
                broken = true;
                break;
            }
            codePoint = (codePoint << 6) | (c & 0x3F);
        }
        std::string cast;
        // A byte that is not a continuation ends the sequence early, and the whole sequence
        // becomes U+FFFD.
        if (broken) {
            codePoint = 0xFFFD;
            i = j + 1;  // the offending byte is used up too
        } else {
            i += length;
        }
        // The pending run is written before the cast, so the pieces keep the order of the input.
        flushRun();
        appendHexCast(cast, codePoint);
        piece(cast);
    }
    flushRun();
    return out;
}

void appendStringLiteral(std::string& out, Dialect dialect, std::string_view text) {
    if (dialect == Dialect::SqlServer) {
        out += sqlServerStringLiteral(text);
        return;
    }
    out.reserve(out.size() + text.size() + 2);
    out += '\'';
    // MySQL reads backslash escapes by default, so a backslash is doubled and NUL is written as
    // \0, along with doubled quotes.
    if (dialect == Dialect::MySQL) {
        for (char c : text) {
            if (c == '\'') {
                out += "''";
            } else if (c == '\\') {
                out += "\\\\";
            } else if (c == '\0') {
                out += "\\0";
            } else {
                out += c;
            }
        }
    } else {
        // Other dialects double only the single quote, and every other byte is copied as is.
        for (char c : text) {
            out += c;
            if (c == '\'') out += '\'';
        }
    }
    out += '\'';
}

std::string stringLiteral(Dialect dialect, std::string_view text) {
    std::string out;
    appendStringLiteral(out, dialect, text);
    return out;
}

namespace {

// Appends `value` as printf's "%0<width>d" does: a minus sign counts in the width.
void appendPadded(std::string& out, int value, int width) {
    char buf[16];
    // Widening to long long lets the smallest int be negated without overflow.
    long long magnitude = value;
    if (magnitude < 0) {
        out += '-';
        magnitude = -magnitude;
        --width;
    }
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, magnitude);
    (void)ec;
    // Zeros pad the digits up to the width left after the sign. For example, -5 at width 4 gives
    // -005, and 987 at width 4 gives 0987.
    for (int n = static_cast<int>(end - buf); n < width; ++n) out += '0';
    out.append(buf, end);
}

}  // namespace

std::string floatText(double value) {
    // Without a precision to_chars writes the shortest text that reads back as the same double:
    // "%.17g" would turn 123456.789012 into 123456.78901199999, which a NUMERIC column keeps.
    char buf[64];
    // The 64-byte buffer holds the longest shortest form of a double, so the result is not cut
    // short.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    (void)ec;
    return std::string(buf, end);
}

void appendValue(std::string& out, Dialect dialect, Value const& value) {
    char buf[64];
    switch (value.getType()) {
        case ValueType::Null:
            out += "NULL";
            return;
        case ValueType::Float:
            out += floatText(value.as_double());
            return;
        // Dates are written as a quoted 'YYYY-MM-DD HH:MM:SS' with every part zero-padded. A year
        // of 987 gives '0987-…'.
        case ValueType::Date: {
            Morvane::Date d = value.as_date();
            out += '\'';
            appendPadded(out, d.year, 4);
            out += '-';
            appendPadded(out, d.month, 2);
            out += '-';
            appendPadded(out, d.day, 2);
            out += ' ';
            appendPadded(out, d.hour, 2);
            out += ':';
            appendPadded(out, d.minute, 2);
            out += ':';
            appendPadded(out, d.second, 2);
            out += '\'';
            return;
        }
        case ValueType::Integer: {
            auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value.as_int());
            (void)ec;
            out.append(buf, end);
            return;
        }
        case ValueType::String:
            appendStringLiteral(out, dialect, value.as_view());
            return;
        // Arrays and tuples are written as their string text, quoted like any string.
        case ValueType::Array:
        case ValueType::Tuple:
            appendStringLiteral(out, dialect, value.as_string());
            return;
        default:
            // Every type without a case here throws. hasSqlText returns false for exactly these
            // types.
            throw UnformattableValue("a value of this kind has no SQL text");
    }
}

// This must list the same cases as appendValue, or a value it accepts would throw later.
bool hasSqlText(Value const& value) {
    switch (value.getType()) {
        case ValueType::Null:
        case ValueType::Float:
        case ValueType::Date:
        case ValueType::Integer:
        case ValueType::String:
        case ValueType::Array:
        case ValueType::Tuple:
            return true;
        default:
            return false;
    }
}

std::string formatValue(Dialect dialect, Value const& value) {
    std::string out;
    appendValue(out, dialect, value);
    return out;
}

// Lists the stored fields quoted and comma-separated. When forSelect is set, readAs, indexed by
// stored column, can wrap a column in a cast that keeps its name. A missing or short readAs leaves
// the remaining columns as plain values, and readAs is ignored when forSelect is not set.
std::string columnList(Dialect dialect, std::vector<AbstractField const*> const& fields, bool forSelect,
                       std::vector<ReadAs> const* readAs) {
    std::string out;
    bool first = true;
    std::size_t column = 0;
    for (AbstractField const* f : storedFields(fields)) {
        if (!first) out += ", ";
        first = false;
        std::string quoted = quoteIdentifier(dialect, f->getName());
        ReadAs const how = forSelect && readAs != nullptr && column < readAs->size() ? (*readAs)[column] : ReadAs::Value;
        ++column;
        if (how == ReadAs::DateText) {
            out += "CAST(" + quoted + " AS VARCHAR(64)) AS " + quoted;
        } else if (how == ReadAs::Integer) {
            out += "CAST(" + quoted + " AS INTEGER) AS " + quoted;
        } else if (forSelect && (dialect == Dialect::SqlServer || dialect == Dialect::PsqlOdbc) &&
                   f->getType() == ValueType::String) {
            // The ODBC back end gives a column sized 8000 bytes or more a buffer of 100 MiB for every
            // statement; under that size a text is read whole. A longer one arrives as its start, which
            // the reader keeps up to its last whole character and counts (it knows the full length).
            out += "CAST(" + quoted + " AS VARCHAR(7999)) AS " + quoted;
        } else {
            out += quoted;
        }
    }
    return out;
}

std::string countStatement(Dialect dialect, std::string_view table) {
    return "select count(*) from " + quoteIdentifier(dialect, table);
}

// For PsqlOdbc, each string column's full character length is appended after all the columns, in
// field order. The reader can then tell a text cut at VARCHAR(7999) from a whole one. Fields a
// (text), b (int) and c (text) give the three columns followed by the lengths of a and c.
std::string selectStatement(Dialect dialect, std::string_view table, std::vector<AbstractField const*> const& fields,
                            std::vector<ReadAs> const* readAs) {
    std::string lengths;
    if (dialect == Dialect::PsqlOdbc)
        for (AbstractField const* f : storedFields(fields))
            if (f->getType() == ValueType::String) lengths += ", char_length(CAST(" + quoteIdentifier(dialect, f->getName()) + " AS TEXT))";
    return "SELECT " + columnList(dialect, fields, true, readAs) + lengths + " FROM " + quoteIdentifier(dialect, table);
}

std::string multiRowInsertPrefix(Dialect dialect, std::string_view table, std::string const& columns) {
    // The column list is inserted as given, so it must already be quoted, for example by
    // columnList with forSelect false.
    return "INSERT INTO " + quoteIdentifier(dialect, table) + " (" + columns + ") VALUES ";
}

std::string_view multiRowInsertSuffix(Dialect dialect) {
    // Only SQL Server gets a suffix. Every other dialect gets an empty view.
    return dialect == Dialect::SqlServer ? std::string_view(" OPTION (RECOMPILE)") : std::string_view();
}

std::string copyFromStdinStatement(std::string_view table, std::string const& columns) {
    // COPY exists only on PostgreSQL, so the table name is always quoted with double quotes.
    return "COPY " + quoteIdentifier(Dialect::PostgreSQL, table) + " (" + columns + ") FROM STDIN";
}

namespace {

// Applies COPY text-format escaping to backslash, tab, newline and carriage return. A NUL cannot
// be expressed in COPY text, so the function returns false, and whatever came before the NUL is
// already in out.
bool appendCopyText(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size());
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\0':
                return false;
            default:
                out += c;
        }
    }
    return true;
}

}  // namespace

namespace {

// A float goes as COPY text only where the column reads it as the INSERT's numeric literal would.
// A literal -0 is the integer 0 negated, which stores +0.
bool floatHasCopyText(double d, ValueType fieldType) {
    // A float goes only into a Float column, and only when it is finite and not -0.0. So 1.5 for
    // an Integer column, NaN, and -0.0 all return false, and such rows need the INSERT path.
    return fieldType == ValueType::Float && std::isfinite(d) && !(d == 0.0 && std::signbit(d));
}

bool integerHasCopyText(ValueType fieldType) {
    // An integer's digits read the same in an Integer, Float or String column. Any other column
    // type returns false.
    return fieldType == ValueType::Integer || fieldType == ValueType::Float || fieldType == ValueType::String;
}

bool textHasCopyText(std::string_view text) { return text.find('\0') == std::string_view::npos; }

}  // namespace

// Makes the same decision appendCopyValue makes, without writing. Nulls and dates always return
// true, and a text returns false only when it holds a NUL.
bool hasCopyText(Value const& value, ValueType fieldType) {
    switch (value.getType()) {
        case ValueType::Null:
        case ValueType::Date:
            return true;
        case ValueType::Float:
            return floatHasCopyText(value.as_double(), fieldType);
        case ValueType::Integer:
            return integerHasCopyText(fieldType);
        case ValueType::String:
            return textHasCopyText(value.as_view());
        case ValueType::Array:
        case ValueType::Tuple:
            return textHasCopyText(value.as_string());
        default:
            return false;
    }
}

bool appendCopyValue(std::string& out, Value const& value, ValueType fieldType) {
    char buf[64];
    switch (value.getType()) {
        case ValueType::Null:
            // \N is COPY's null marker, which is why a literal backslash in text is doubled.
            out += "\\N";
            return true;
        case ValueType::Float: {
            double d = value.as_double();
            if (!floatHasCopyText(d, fieldType)) return false;
            auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
            (void)ec;
            out.append(buf, end);
            return true;
        }
        case ValueType::Date: {
            // The INSERT's quoted literal without its quotes: both reach the column's input function.
            std::size_t at = out.size();
            // This writes '…' through the INSERT formatter, then removes the opening quote at the
            // saved position and the closing quote at the end.
            appendValue(out, Dialect::PostgreSQL, value);
            out.erase(at, 1);
            out.pop_back();
            return true;
        }
        case ValueType::Integer: {
            if (!integerHasCopyText(fieldType)) return false;
            auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value.as_int());
            (void)ec;
            out.append(buf, end);
            return true;
        }
        case ValueType::String:
            return appendCopyText(out, value.as_view());
        case ValueType::Array:
        case ValueType::Tuple:
            return appendCopyText(out, value.as_string());
        default:
            return false;
    }
}

namespace {

// PostgreSQL: the schema that the search path finds the table in first.
constexpr char const* kPgFirstSchema =
    "(select s.schema_name from unnest(current_schemas(true)) with ordinality as s(schema_name, position) "
    "where exists (select 1 from information_schema.tables t where CAST(t.table_schema AS text) = "
    "CAST(s.schema_name AS text) and t.table_name = :t2) order by s.position limit 1)";

// SQL Server: a name without a schema is looked for in the user's default schema, then in dbo.
constexpr char const* kSqlServerSchemas = "(SCHEMA_NAME(), 'dbo')";
// Tries the user's default schema first and dbo second, and takes the first one that holds the
// table. The table name is bound a second time as :t2.
constexpr char const* kSqlServerFirstSchema =
    "(select top 1 s.schema_name from (values (SCHEMA_NAME(), 1), ('dbo', 2)) as s(schema_name, position) "
    "where exists (select 1 from information_schema.tables t where t.table_schema = s.schema_name and "
    "t.table_name = :t2) order by s.position)";

// The catalogue's text columns: through ODBC cast to VARCHAR(255) (see columnList); MariaDB, which
// has no CAST to VARCHAR, reads them as they are.
std::string columnsSelect(bool cast) {
    // Returns eight columns in a fixed order: schema, table, column, data type, maximum length,
    // nullability, precision and scale. The caller appends the filter.
    return std::string(cast ? "select CAST(table_schema AS VARCHAR(255)), CAST(table_name AS VARCHAR(255)), "
                              "CAST(column_name AS VARCHAR(255)), CAST(data_type AS VARCHAR(255)), "
                              "character_maximum_length, CAST(is_nullable AS VARCHAR(3)), numeric_precision, "
                              "numeric_scale "
                            : "select table_schema, table_name, column_name, data_type, character_maximum_length, "
                              "is_nullable, numeric_precision, numeric_scale ") +
           "from information_schema.columns where ";
}

}  // namespace

// Compares prefixes without regard to case. So a name like "Microsoft SQL Server 20xx" gives
// SqlServer, and anything unrecognised gives Unknown.
OdbcServer odbcServerOf(std::string_view dbmsName) {
    std::string const name = lowerCopy(dbmsName);
    if (name.starts_with("postgresql")) return OdbcServer::PostgreSQL;
    if (name.starts_with("mysql") || name.starts_with("mariadb")) return OdbcServer::MySQL;
    if (name.starts_with("microsoft sql server")) return OdbcServer::SqlServer;
    return OdbcServer::Unknown;
}

// The bind count returned matches the placeholders in the text, here only :t1. tableExistsIsCount
// says how to read the result.
CatalogueQuery tableExistsQuery(Dialect dialect, OdbcServer behind) {
    std::string const count = "select count(*) from information_schema.tables where ";
    switch (dialect) {
        case Dialect::PostgreSQL:
            // current_schemas(true) also lists the implicit schemas, so every schema on the search
            // path is counted.
            return {count + "table_schema = ANY (current_schemas(true)) and table_name = :t1", 1};
        // Through ODBC, only base tables count, which leaves views out.
        case Dialect::PsqlOdbc:
            return {count + "table_type = 'BASE TABLE' and table_schema = ANY (current_schemas(true)) and "
                            "table_name = :t1",
                    1};
        case Dialect::SqlServer:
            return {count + "table_type = 'BASE TABLE' and table_schema in " + kSqlServerSchemas +
                        " and table_name = :t1",
                    1};
        case Dialect::MySQL:
            // MySQL has no case here and uses the row query at the end, limited to the current
            // database.
            break;
        case Dialect::GenericOdbc:
            // Tables and views, as before the server was known.
            switch (behind) {
                case OdbcServer::PostgreSQL:
                    // A known server behind ODBC borrows that server's native query. SQL Server is
                    // the exception: it keeps views and builds its own count.
                    return tableExistsQuery(Dialect::PostgreSQL);
                case OdbcServer::MySQL:
                    return tableExistsQuery(Dialect::MySQL);
                case OdbcServer::SqlServer:
                    return {count + "table_schema in " + kSqlServerSchemas + " and table_name = :t1", 1};
                case OdbcServer::Unknown:
                    // With an unknown server, a table of that name in any schema is a match, and a
                    // row is returned for each.
                    return {"select table_name from information_schema.tables where table_name = :t1", 1};
            }
            break;
    }
    return {"select table_name from information_schema.tables where table_schema = database() and "
            "table_name = :t1",
            1};
}

bool tableExistsIsCount(Dialect dialect, OdbcServer behind) {
    // Must agree with tableExistsQuery. PostgreSQL, PsqlOdbc and SQL Server, directly or behind
    // ODBC, return one count row, while MySQL and an unknown server return one row per matching
    // table.
    if (dialect == Dialect::GenericOdbc) return behind == OdbcServer::PostgreSQL || behind == OdbcServer::SqlServer;
    return dialect == Dialect::PostgreSQL || dialect == Dialect::PsqlOdbc || dialect == Dialect::SqlServer;
}

CatalogueQuery columnsQuery(Dialect dialect, OdbcServer behind) {
    if (dialect == Dialect::GenericOdbc) {
        switch (behind) {
            case OdbcServer::PostgreSQL:
                return columnsQuery(Dialect::PsqlOdbc);
            case OdbcServer::MySQL:
                return columnsQuery(Dialect::MySQL);
            case OdbcServer::SqlServer:
                return columnsQuery(Dialect::SqlServer);
            case OdbcServer::Unknown:
                break;
        }
        // With an unknown server there is no schema filter. The rows are ordered by schema, then
        // position, so each schema's columns stay together.
        return {columnsSelect(true) + "table_name = :t1 order by table_schema, ordinal_position", 1};
    }
    switch (dialect) {
        case Dialect::PostgreSQL:
        case Dialect::PsqlOdbc:
            // The second bind is the :t2 inside kPgFirstSchema. Only the first schema on the
            // search path that holds the table gives columns.
            return {columnsSelect(true) + "table_name = :t1 and CAST(table_schema AS text) = " + kPgFirstSchema +
                        " order by ordinal_position",
                    2};
        case Dialect::SqlServer:
            return {columnsSelect(true) + "table_name = :t1 and table_schema = " + kSqlServerFirstSchema +
                        " order by ordinal_position",
                    2};
        default:
            break;
    }
    // MariaDB reads the catalogue text uncast, limited to the current database.
    return {columnsSelect(false) + "table_schema = database() and table_name = :t1 order by ordinal_position", 1};
}

bool catalogueIgnoresCase(Dialect dialect, OdbcServer behind) {
    // Only SQL Server, directly or behind ODBC, compares names in the catalogue without regard to
    // case.
    return dialect == Dialect::SqlServer || (dialect == Dialect::GenericOdbc && behind == OdbcServer::SqlServer);
}

std::optional<std::string> foreignKeysQuery(Dialect dialect, OdbcServer behind) {
    if (dialect == Dialect::GenericOdbc) {
        // A known server behind ODBC uses that server's query. An unknown server gives no query at
        // all.
        if (behind == OdbcServer::PostgreSQL) return foreignKeysQuery(Dialect::PsqlOdbc);
        if (behind == OdbcServer::MySQL) return foreignKeysQuery(Dialect::MySQL);
        if (behind == OdbcServer::SqlServer) return foreignKeysQuery(Dialect::SqlServer);
        return std::nullopt;
    }
    switch (dialect) {
        case Dialect::PostgreSQL:
        case Dialect::PsqlOdbc:
            // A table is reached by its name when the search path finds it first.
            return "SELECT CAST(c.relname AS VARCHAR(255)), CAST(a.attname AS VARCHAR(255)), "
                   "CAST(r.relname AS VARCHAR(255)), CAST(ra.attname AS VARCHAR(255)) FROM pg_constraint k "
                   "JOIN pg_class c ON c.oid = k.conrelid JOIN pg_class r ON r.oid = k.confrelid "
                   "JOIN pg_attribute a ON a.attrelid = k.conrelid AND a.attnum = k.conkey[1] "
                   "JOIN pg_attribute ra ON ra.attrelid = k.confrelid AND ra.attnum = k.confkey[1] "
                   "WHERE k.contype = 'f' AND cardinality(k.conkey) = 1 AND pg_table_is_visible(k.conrelid) "
                   "AND pg_table_is_visible(k.confrelid)";
        // Each query returns only keys of one column, as (table, column, referenced table,
        // referenced column). A key that has a second column position is left out.
        case Dialect::MySQL:
            return "SELECT u.TABLE_NAME, u.COLUMN_NAME, u.REFERENCED_TABLE_NAME, u.REFERENCED_COLUMN_NAME FROM "
                   "information_schema.KEY_COLUMN_USAGE u WHERE u.TABLE_SCHEMA = DATABASE() AND "
                   "u.REFERENCED_TABLE_SCHEMA = DATABASE() AND u.REFERENCED_TABLE_NAME IS NOT NULL AND NOT EXISTS "
                   "(SELECT 1 FROM information_schema.KEY_COLUMN_USAGE o WHERE o.CONSTRAINT_SCHEMA = "
                   "u.CONSTRAINT_SCHEMA AND o.TABLE_NAME = u.TABLE_NAME AND o.CONSTRAINT_NAME = u.CONSTRAINT_NAME "
                   "AND o.ORDINAL_POSITION > 1)";
        case Dialect::SqlServer:
            // A key made WITH NOCHECK is still checked on write; a disabled one (NOCHECK CONSTRAINT) is not.
            return std::string("SELECT CAST(OBJECT_NAME(k.parent_object_id) AS VARCHAR(255)), "
                               "CAST(COL_NAME(c.parent_object_id, c.parent_column_id) AS VARCHAR(255)), "
                               "CAST(OBJECT_NAME(k.referenced_object_id) AS VARCHAR(255)), "
                               "CAST(COL_NAME(c.referenced_object_id, c.referenced_column_id) AS VARCHAR(255)) "
                               "FROM sys.foreign_keys k JOIN sys.foreign_key_columns c ON c.constraint_object_id = "
                               "k.object_id WHERE k.is_disabled = 0 AND SCHEMA_NAME(k.schema_id) IN ") +
                   kSqlServerSchemas +
                   " AND NOT EXISTS (SELECT 1 FROM sys.foreign_key_columns o WHERE o.constraint_object_id = "
                   "k.object_id AND o.constraint_column_id > 1)";
        // Other dialects have no foreign-key query.
        default:
            return std::nullopt;
    }
}

// Compares in lower case. Exact integer and float names come first, then anything containing
// datetime or timestamp counts as a date. Anything containing char or text counts as a string, so
// "DOUBLE PRECISION" gives Float, "datetime2" gives Date and "character varying" gives String.
// Unmatched types give nullopt.
std::optional<ValueType> columnValueType(Dialect dialect, std::string_view dataType) {
    std::string t = lowerCopy(dataType);
    if (t == "int" || t == "integer" || t == "smallint" || t == "tinyint" || t == "bigint") return ValueType::Integer;
    if (t == "float" || t == "real" || t == "double" || t == "double precision") return ValueType::Float;
    if (t == "date") return ValueType::Date;
    if (t.find("datetime") != std::string::npos || t.find("timestamp") != std::string::npos) return ValueType::Date;
    if (t.find("char") != std::string::npos || t.find("text") != std::string::npos) return ValueType::String;
    // mediumint, numeric and decimal are mapped only for these three dialects. SQL Server and
    // PsqlOdbc get nullopt for them.
    if (dialect == Dialect::PostgreSQL || dialect == Dialect::MySQL || dialect == Dialect::GenericOdbc) {
        if (t == "mediumint") return ValueType::Integer;
        if (t == "numeric" || t == "decimal") return ValueType::Float;
    }
    return std::nullopt;
}

std::string declareCursorStatement(std::string const& select) {
    // A forward-only cursor over the given SELECT, read in pages by fetchCursorStatement and ended
    // by closeCursorStatement under the same name.
    return std::string("DECLARE ") + kReadCursorName + " NO SCROLL CURSOR FOR " + select;
}

std::string fetchCursorStatement() {
    return "FETCH FORWARD " + std::to_string(kReadPageRows) + " FROM " + kReadCursorName;
}

std::string closeCursorStatement() { return std::string("CLOSE ") + kReadCursorName; }

char const* dataTypeName(soci::data_type type) {
    switch (type) {
        case soci::dt_string:
            return "string";
        case soci::dt_date:
            return "date";
        case soci::dt_double:
            return "double";
        case soci::dt_integer:
            return "integer";
        case soci::dt_long_long:
            return "long long";
        case soci::dt_unsigned_long_long:
            return "unsigned long long";
        // Every other soci type, including a null indicator, is named "null".
        default:
            return "null";
    }
}

}  // namespace sqldialect
