#pragma once
// The SQL texts of the database driver and the database tables, per dialect, as pure functions:
// identifier quoting, literals, the count, SELECT and INSERT statements, the catalogue queries
// and the catalogue's type words. Nothing here touches a connection, so every dialect (SQL Server
// included, which no test can reach) is checked through its texts alone.
//
// Safety: every table and column name reaches SQL quoted for its dialect, after checkIdentifier
// has refused the few characters that no quoting makes safe with SOCI's placeholder parser. Cell
// values reach SQL only as literals escaped for the dialect (or as bound parameters elsewhere).
#include "db/value.h"

#include <soci/soci-backend.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class AbstractField;

namespace sqldialect {

// The driver names that change the SQL: "mysql" and "mariadb" share one dialect; "postgresql" is
// PostgreSQL reached natively; every other name ("odbc", ...) is a generic ODBC source with the
// standard double-quote quoting.
enum class Dialect {
    PostgreSQL,
    MySQL,
    SqlServer,
    PsqlOdbc,
    GenericOdbc,
};

Dialect dialectOf(std::string const& driverName);

// Rows per multi-row INSERT statement: 1000 on SQL Server and PostgreSQL through ODBC, else 10000.
int maxRowsPerInsert(Dialect dialect);

// A table or column name that cannot be quoted safely: empty, or holding a NUL or another control
// character, an apostrophe or a colon (SOCI's placeholder parser reads the last two even inside
// quoted names).
class UnsafeIdentifier : public std::invalid_argument {
public:
    explicit UnsafeIdentifier(std::string const& what) : std::invalid_argument(what) {}
};

// Throws UnsafeIdentifier naming `what` ("table", "column") and the name.
void checkIdentifier(std::string_view name, char const* what);

// The name between the dialect's quote characters, every closing quote inside it doubled:
// `a` on MySQL, [a]]b] on SQL Server, "a""b" elsewhere. Checks the name first.
std::string quoteIdentifier(Dialect dialect, std::string_view name);

// A string literal of the dialect:
// - MySQL: '...' with the apostrophe doubled and backslash and NUL escaped (\\, \0);
// - SQL Server: N'...' runs of ASCII characters, every other character a CAST of its UTF-16 code,
//   joined with " + " (see sqlServerStringLiteral);
// - PostgreSQL, PostgreSQL through ODBC and generic ODBC: '...' with the apostrophe doubled.
//   (Never N'...' for PostgreSQL through ODBC: PostgreSQL reads it as bpchar and drops trailing
//   blanks.)
std::string stringLiteral(Dialect dialect, std::string_view text);
void appendStringLiteral(std::string& out, Dialect dialect, std::string_view text);
std::string sqlServerStringLiteral(std::string_view text);

// A value that has no SQL text in the multi-row INSERT (a boolean): its row then goes through the
// single-row path, which reports the type mismatch.
class UnformattableValue : public std::invalid_argument {
public:
    explicit UnformattableValue(std::string const& what) : std::invalid_argument(what) {}
};

// The shortest text that reads back as the same double ("123456.789012", "0.1", "1e+300").
std::string floatText(double value);

// Appends the SQL text of a value: NULL; floats as floatText; dates '%04d-%02d-%02d %02d:%02d:%02d';
// integers in decimal; strings, arrays and tuples (their bracketed text) as string literals.
// Throws UnformattableValue for a value without SQL text (hasSqlText).
void appendValue(std::string& out, Dialect dialect, Value const& value);
// Whether appendValue has a text for the value: every kind but a boolean. The writer asks before it
// sends a batch, so that a row it cannot write is known without a statement.
bool hasSqlText(Value const& value);
std::string formatValue(Dialect dialect, Value const& value);

// How a SELECT reads the column of a stored field.
enum class ReadAs {
    Value,     // the column as the server types it
    DateText,  // CAST(q AS VARCHAR(64)) AS q: PostgreSQL dates and times, whose text the reader
               // takes apart itself because the database library ends the whole read on a value
               // such as 'infinity'
    Integer,   // CAST(q AS INTEGER) AS q: a PostgreSQL boolean through ODBC, read as 0 or 1 as the
               // native driver reads it (the ODBC driver hands it out as text)
};

// The comma-separated quoted column list of the non-virtual fields, in order. For a SELECT on SQL
// Server and on PostgreSQL through ODBC a string field reads CAST(q AS VARCHAR(7999)) AS q: through
// ODBC, SOCI 4.0.3 gives every text column of 8000 or more characters a 100 MiB buffer. A text
// longer than the buffer arrives as its start; on PostgreSQL through ODBC the reader keeps it up to
// its last whole character and counts it (selectStatement adds the full lengths it compares with).
// `readAs`, when given, says per non-virtual field how a SELECT reads its column.
std::string columnList(Dialect dialect, std::vector<AbstractField const*> const& fields, bool forSelect,
                       std::vector<ReadAs> const* readAs = nullptr);

std::string countStatement(Dialect dialect, std::string_view table);
// On PostgreSQL through ODBC the column list is followed by char_length(q) of every string field,
// in field order, so that the reader can tell a text the driver gave only in part.
std::string selectStatement(Dialect dialect, std::string_view table, std::vector<AbstractField const*> const& fields,
                            std::vector<ReadAs> const* readAs = nullptr);

// "INSERT INTO t (cols) VALUES " and the text after the last row (" OPTION (RECOMPILE)" on SQL
// Server, else empty). The rows are "(" + values joined with ", " + ")", joined with ", ".
std::string multiRowInsertPrefix(Dialect dialect, std::string_view table, std::string const& columns);
std::string_view multiRowInsertSuffix(Dialect dialect);

// PostgreSQL's bulk path for a batch: "COPY t (cols) FROM STDIN", the rows in COPY's text
// format, one line per row, the values separated by TAB.
std::string copyFromStdinStatement(std::string_view table, std::string const& columns);
// Appends the COPY text of a value for a field of type `fieldType`: \N for NULL; a backslash,
// TAB, line feed and carriage return in text escaped as \\, \t, \n and \r; dates, integers and
// floats as appendValue writes them, without quotes. Returns false, with `out` in an unspecified
// state, for a value whose COPY text the server might read otherwise than its multi-row INSERT
// literal, so that the batch goes through the INSERT instead: a boolean, a text holding a NUL, a
// float that is not finite, a negative zero or a float outside a float field (a numeric literal
// reads 1e+05 as 100000 in a text column), an integer in a date field or a field of another type.
bool appendCopyValue(std::string& out, Value const& value, ValueType fieldType);
// Whether appendCopyValue accepts the value, without making its text: the writer asks before it
// starts a COPY, so that a batch holding a value without COPY text goes as an INSERT from the start.
bool hasCopyText(Value const& value, ValueType fieldType);

// The server a generic ODBC connection reaches, told by the DBMS name its driver reports, where
// the catalogue queries know how it finds a table named without a schema.
enum class OdbcServer { Unknown, PostgreSQL, MySQL, SqlServer };
OdbcServer odbcServerOf(std::string_view dbmsName);

// Catalogue queries. Both bind the table name by position `bindCount` times (":t1", ":t2"). They
// read the schema that the statements of a run reach with the table's unqualified name:
// - PostgreSQL, natively or through ODBC: the first schema of the search path that holds the table;
// - MariaDB: the connection's database;
// - SQL Server: the user's default schema when it holds the table, else dbo;
// - generic ODBC: as its server does (`behind`); for a server of another kind, any schema, the
//   first by name.
struct CatalogueQuery {
    std::string text;
    int bindCount;
};
// One result column: a table name or a count, see tableExistsIsCount.
CatalogueQuery tableExistsQuery(Dialect dialect, OdbcServer behind = OdbcServer::Unknown);
// True when tableExistsQuery yields count(*); false when it yields matching names, which the
// caller compares exactly (the catalogue may compare without case).
bool tableExistsIsCount(Dialect dialect, OdbcServer behind = OdbcServer::Unknown);
// Result columns: table_schema, table_name, column_name, data_type, character_maximum_length,
// is_nullable, numeric_precision, numeric_scale, in ordinal order; one schema only.
// Through ODBC the texts are cast to VARCHAR(255), for the same reason as in columnList.
CatalogueQuery columnsQuery(Dialect dialect, OdbcServer behind = OdbcServer::Unknown);
// Whether the catalogue answers compare names without case (SQL Server): then the returned
// table_name is not compared again.
bool catalogueIgnoresCase(Dialect dialect, OdbcServer behind = OdbcServer::Unknown);
// The single-column foreign keys among the tables that the run's statements reach by their
// unqualified names, as the catalogue holds them now. Result columns: table, column, referenced
// table, referenced column; no parameters. None for an ODBC server of another kind, whose keys are
// not read.
std::optional<std::string> foreignKeysQuery(Dialect dialect, OdbcServer behind = OdbcServer::Unknown);

// The value type of a catalogue data_type word (lower-cased first), or none when no type test is
// made. SQL Server and PostgreSQL through ODBC: the fixed table of integer, float, date and
// character words. The other dialects add the words their native readers deliver as integers
// (mediumint) and floats (numeric, decimal).
std::optional<ValueType> columnValueType(Dialect dialect, std::string_view dataType);

// Reading a PostgreSQL source in pages through a server-side cursor.
inline constexpr char const* kReadCursorName = "morvane_read_cursor";
inline constexpr int kReadPageRows = 10000;
std::string declareCursorStatement(std::string const& select);
std::string fetchCursorStatement();
std::string closeCursorStatement();
// For the read's transaction only: dates and times as text in the ISO form that the reader takes
// apart, whatever the server's or the user's DateStyle.
inline constexpr char const* kIsoDateStyleStatement = "SET LOCAL DateStyle TO ISO";

// The word of a column data type in the "Bad type" message: string, date, double, integer,
// long long, unsigned long long; "null" for every other type.
char const* dataTypeName(soci::data_type type);

}  // namespace sqldialect
