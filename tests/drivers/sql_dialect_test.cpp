// The SQL texts of every dialect, SQL Server included, checked as texts.
#include "drivers/sql_dialect.h"

#include "db/database.h"
#include "util/date.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using sqldialect::Dialect;

namespace {

// The field is built with a null table, because the dialect functions under test read only its
// name, type and virtual flag.
class TestField : public AbstractField {
public:
    TestField(std::string name, ValueType type, bool isVirtual = false) : AbstractField(std::move(name), type, nullptr) {
        virtual_ = isVirtual;
    }
};

// The list pointers stay valid while owned grows, because each unique_ptr keeps its TestField at a
// fixed address.
struct Fields {
    std::vector<std::unique_ptr<TestField>> owned;
    std::vector<AbstractField const*> list;
    // Returns *this so that fields can be chained in one statement, as StatementTexts does.
    Fields& add(std::string name, ValueType type, bool isVirtual = false) {
        owned.push_back(std::make_unique<TestField>(std::move(name), type, isVirtual));
        list.push_back(owned.back().get());
        return *this;
    }
};

}  // namespace

// Driver names are matched exactly and case-sensitively. An unknown name, including "SQLSERVER" in
// capitals, falls back to GenericOdbc with its limit of 10000 rows per insert, where SqlServer and
// PsqlOdbc get 1000.
TEST(SqlDialect, DriverNamesChooseTheDialect) {
    struct Case {
        const char* driver;
        Dialect dialect;
        int rows;
    } cases[] = {
        {"postgresql", Dialect::PostgreSQL, 10000}, {"mysql", Dialect::MySQL, 10000},
        {"mariadb", Dialect::MySQL, 10000},         {"sqlserver", Dialect::SqlServer, 1000},
        {"psql-odbc", Dialect::PsqlOdbc, 1000},     {"odbc", Dialect::GenericOdbc, 10000},
        {"SQLSERVER", Dialect::GenericOdbc, 10000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sqldialect::dialectOf(c.driver), c.dialect) << c.driver;
        EXPECT_EQ(sqldialect::maxRowsPerInsert(sqldialect::dialectOf(c.driver)), c.rows) << c.driver;
    }
}

// Each dialect wraps a name in its own quote pair and doubles only the closing character.
// SqlServer doubles "]" but leaves "[" single, so "a[b" becomes "[a[b]". Quoting alone keeps
// blanks, semicolons and mixed case inside a single name.
TEST(SqlDialect, IdentifiersAreQuotedWithTheClosingCharacterDoubled) {
    struct Case {
        Dialect dialect;
        std::string name;
        std::string quoted;
    } cases[] = {
        {Dialect::MySQL, "person", "`person`"},
        {Dialect::MySQL, "a`b", "`a``b`"},
        {Dialect::SqlServer, "a]b", "[a]]b]"},
        {Dialect::SqlServer, "a[b", "[a[b]"},
        {Dialect::PostgreSQL, "a\"b", "\"a\"\"b\""},
        {Dialect::PsqlOdbc, "my table", "\"my table\""},
        {Dialect::GenericOdbc, "x; drop table person; --", "\"x; drop table person; --\""},
        {Dialect::PostgreSQL, "Person", "\"Person\""},
    };
    for (const Case& c : cases) EXPECT_EQ(sqldialect::quoteIdentifier(c.dialect, c.name), c.quoted) << c.name;
}

TEST(SqlDialect, NamesThatNoQuotingMakesSafeAreRefused) {
    // The three-character constructor keeps the embedded NUL; building the string from the literal
    // alone would stop at "a". The other names carry a quote, a colon, a line feed or DEL.
    for (std::string name : {std::string(""), std::string("it's"), std::string("a:b"), std::string("a\nb"),
                             std::string("a\0b", 3), std::string("x\x7f")}) {
        // GenericOdbc is not in this loop, so these names are checked as refused only for the
        // other four dialects.
        for (Dialect d : {Dialect::PostgreSQL, Dialect::MySQL, Dialect::SqlServer, Dialect::PsqlOdbc}) {
            EXPECT_THROW(sqldialect::quoteIdentifier(d, name), sqldialect::UnsafeIdentifier) << name;
        }
    }
    // FAIL() is reached only if no exception is thrown. The catch then pins the exact message
    // text, with the kind of name ("table") and the name itself in it.
    try {
        sqldialect::checkIdentifier("bad'name", "table");
        FAIL();
    } catch (const sqldialect::UnsafeIdentifier& e) {
        EXPECT_EQ(std::string(e.what()),
                  "The table name `bad'name' holds a character that cannot be used in a database name");
    }
}

// A single quote is doubled in every dialect. PostgreSQL keeps a backslash as it is, while MySQL
// doubles it and writes NUL as \0. For MySQL the two characters backslash and quote become a
// quote, two backslashes, two quotes and a closing quote. Only SqlServer adds the N prefix.
TEST(SqlDialect, StringLiteralsAreEscapedPerDialect) {
    struct Case {
        Dialect dialect;
        std::string text;
        std::string literal;
    } cases[] = {
        {Dialect::PostgreSQL, "it's", "'it''s'"},
        {Dialect::PostgreSQL, "ends\\", "'ends\\'"},
        {Dialect::PostgreSQL, "a\nb", "'a\nb'"},
        {Dialect::PostgreSQL, "", "''"},
        {Dialect::GenericOdbc, "'", "''''"},
        // Never N'...' through ODBC to PostgreSQL: trailing blanks would be lost.
        {Dialect::PsqlOdbc, "ab  ", "'ab  '"},
        {Dialect::PsqlOdbc, "it's", "'it''s'"},
        {Dialect::MySQL, "it's", "'it''s'"},
        {Dialect::MySQL, "ends\\", "'ends\\\\'"},
        {Dialect::MySQL, "\\'", "'\\\\'''"},
        {Dialect::MySQL, std::string("a\0b", 3), "'a\\0b'"},
        {Dialect::SqlServer, "it's", "N'it''s'"},
    };
    for (const Case& c : cases) EXPECT_EQ(sqldialect::stringLiteral(c.dialect, c.text), c.literal) << c.text;
}

// Runs of ASCII go into N'...' pieces and each non-ASCII character becomes a CAST of its UTF-16
// code units in little-endian bytes, all joined with " + ". For example, "\xC3\xA9" is U+00E9,
// written as 0xE900 with NVARCHAR(1); a character outside the BMP takes a surrogate pair and
// NVARCHAR(2). An empty text still yields N''.
TEST(SqlDialect, SqlServerLiteralsCastEveryNonAsciiCharacter) {
    struct Case {
        std::string text;
        std::string literal;
    } cases[] = {
        {"", "N''"},
        {"a\xC3\xA9", "N'a' + CAST(0xE900 AS NVARCHAR(1))"},
        {"\xC3\xA9" "a", "CAST(0xE900 AS NVARCHAR(1)) + N'a'"},
        {"\xE2\x82\xAC", "CAST(0xAC20 AS NVARCHAR(1))"},
        {"x\xF0\x9F\x98\x80y", "N'x' + CAST(0x3DD800DE AS NVARCHAR(2)) + N'y'"},
        {"\xC3\xA9\xC3\xA9", "CAST(0xE900 AS NVARCHAR(1)) + CAST(0xE900 AS NVARCHAR(1))"},
        // A sequence cut off by the end, stray continuation bytes and F8..FF stay in the ASCII run.
        {"a\xC3", "N'a\xC3'"},
        {"\x80" "a", "N'\x80" "a'"},
        {"\xF8z", "N'\xF8z'"},
        // A lead byte followed by a non-continuation byte: U+FFFD, the offending byte used up too.
        {"\xC3" "Ab", "CAST(0xFDFF AS NVARCHAR(1)) + N'b'"},
        {"\xE2\x82" "Ab", "CAST(0xFDFF AS NVARCHAR(1)) + N'b'"},
        {"o'\xC3\xA9'", "N'o''' + CAST(0xE900 AS NVARCHAR(1)) + N''''"},
    };
    // Quotes inside an ASCII run are doubled as in stringLiteral, as the last case shows with
    // N'o''' and N''''.
    for (const Case& c : cases) EXPECT_EQ(sqldialect::sqlServerStringLiteral(c.text), c.literal) << c.text;
}

// formatValue picks its text from the value's type: NULL, a number as written, a date as a quoted
// 'YYYY-MM-DD HH:MM:SS', a string as that dialect's literal, and an array as its as_string text in
// quotes. hasSqlText must agree, being true for each of these.
TEST(SqlDialect, ValuesHaveTheirOwnSqlText) {
    Morvane::Date date(2020, 1, 5, 7, 8, 9);
    ValueArray* block = ValueArray::create(2);
    block->push(new Value(1));
    block->push(new Value(2));
    // The array case is built from a two-element ValueArray, so its expected text is whatever
    // as_string gives, rather than a fixed string.
    Value array(block);
    struct Case {
        Value const* value;
        Dialect dialect;
        std::string text;
    };
    Value null;
    Value tenth(0.1);
    Value negative(-42);
    Value when(date);
    Value text("it's");
    std::vector<Case> cases = {
        {&null, Dialect::PostgreSQL, "NULL"},
        {&tenth, Dialect::PostgreSQL, "0.1"},
        {&negative, Dialect::MySQL, "-42"},
        {&when, Dialect::SqlServer, "'2020-01-05 07:08:09'"},
        {&when, Dialect::MySQL, "'2020-01-05 07:08:09'"},
        {&text, Dialect::SqlServer, "N'it''s'"},
        {&text, Dialect::PsqlOdbc, "'it''s'"},
        {&array, Dialect::PostgreSQL, "'" + array.as_string() + "'"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sqldialect::formatValue(c.dialect, *c.value), c.text) << c.text;
        EXPECT_TRUE(sqldialect::hasSqlText(*c.value)) << c.text;
    }
    // A boolean has no SQL text: formatting throws UnformattableValue, and hasSqlText reports
    // false beforehand.
    EXPECT_THROW(sqldialect::formatValue(Dialect::PostgreSQL, Value(true)), sqldialect::UnformattableValue);
    EXPECT_FALSE(sqldialect::hasSqlText(Value(true)));
}

TEST(SqlDialect, NumbersAndDatesReadAsPrintfWritesThem) {
    char buf[64];
    // A float is the shortest text that reads back as the same double: a NUMERIC column stores the
    // text, so "%.17g" would store 123456.789012 as 123456.78901199999.
    struct FloatCase {
        double value;
        const char* text;
    };
    // Each expected text is the shortest one that reads back as the same double. For example,
    // 100.0 prints as "100", and 1.0/3 needs all sixteen digits.
    for (FloatCase c : {FloatCase{123456.789012, "123456.789012"}, FloatCase{0.1, "0.1"}, FloatCase{-2.5, "-2.5"},
                        FloatCase{100.0, "100"}, FloatCase{1e300, "1e+300"}, FloatCase{5e-324, "5e-324"},
                        FloatCase{123456789.125, "123456789.125"}, FloatCase{1.0 / 3, "0.3333333333333333"}})
        EXPECT_EQ(sqldialect::formatValue(Dialect::PostgreSQL, Value(c.value)), c.text);
    // The bit patterns are compared with memcmp rather than ==, so -0.0 must come back with its
    // sign, and the largest double and infinity must survive strtod unchanged.
    for (double v : {0.1, -2.5, 1e300, -0.0, 5e-324, 123456789.125, 1.0 / 3, 100.0, 0.30000000000000004,
                     std::numeric_limits<double>::max(), std::numeric_limits<double>::infinity()}) {
        std::string text = sqldialect::formatValue(Dialect::PostgreSQL, Value(v));
        double back = std::strtod(text.c_str(), nullptr);
        EXPECT_EQ(std::memcmp(&back, &v, sizeof v), 0) << text;
    }
    // Integers, including the smallest long long, must print exactly as %lld does.
    for (long long v : {0LL, -1LL, 9223372036854775807LL, std::numeric_limits<long long>::min()}) {
        std::snprintf(buf, sizeof buf, "%lld", v);
        EXPECT_EQ(sqldialect::formatValue(Dialect::MySQL, Value(v)), buf);
    }
    struct Case {
        int year, month, day, hour, minute, second;
    } dates[] = {{2020, 1, 5, 7, 8, 9}, {1, 12, 31, 23, 59, 59}, {12345, 6, 7, 0, 0, 0}, {-5, 3, 4, 1, 2, 3}};
    for (const Case& c : dates) {
        Morvane::Date d(c.year, c.month, c.day, c.hour, c.minute, c.second);
        // %04d pads to four characters with the sign counted, so year 1 gives "0001", year -5
        // gives "-005", and 12345 keeps all five digits.
        std::snprintf(buf, sizeof buf, "'%04d-%02d-%02d %02d:%02d:%02d'", int(d.year), int(d.month), int(d.day),
                      int(d.hour), int(d.minute), int(d.second));
        EXPECT_EQ(sqldialect::formatValue(Dialect::SqlServer, Value(d)), buf);
    }
}

// COPY's text format: the value's INSERT text without quotes, text escaped for COPY, and a refusal
// wherever the server could read the COPY text otherwise than the INSERT literal.
TEST(SqlDialect, CopyTextsMatchTheInsertOrAreRefused) {
    Morvane::Date date(2020, 1, 5, 7, 8, 9);
    ValueArray* block = ValueArray::create(2);
    block->push(new Value(1));
    block->push(new Value(2));
    struct Case {
        std::shared_ptr<Value> value;
        ValueType field;
        bool accepted;
        std::string text;
    };
    // Wraps any argument in a shared Value, so that the table of cases can mix strings, numbers,
    // dates and the array block.
    auto v = [](auto x) { return std::make_shared<Value>(x); };
    std::vector<Case> cases = {
        {std::make_shared<Value>(), ValueType::Integer, true, "\\N"},
        {std::make_shared<Value>(), ValueType::Date, true, "\\N"},
        {v(std::string("plain")), ValueType::String, true, "plain"},
        {v(std::string("")), ValueType::String, true, ""},
        {v(std::string("\\N")), ValueType::String, true, "\\\\N"},
        {v(std::string("\\.")), ValueType::String, true, "\\\\."},
        {v(std::string("a\tb\nc\rd\\e'f\"g")), ValueType::String, true, "a\\tb\\nc\\rd\\\\e'f\"g"},
        {v(std::string("caf\xC3\xA9 \x01\x1F")), ValueType::String, true, "caf\xC3\xA9 \x01\x1F"},
        {v(std::string("12")), ValueType::Integer, true, "12"},
        {v(date), ValueType::Date, true, "2020-01-05 07:08:09"},
        {v(date), ValueType::String, true, "2020-01-05 07:08:09"},
        {v(Morvane::Date(-5, 3, 4, 1, 2, 3)), ValueType::Date, true, "-005-03-04 01:02:03"},
        {v(-42), ValueType::Integer, true, "-42"},
        {v(std::numeric_limits<long long>::min()), ValueType::Integer, true, "-9223372036854775808"},
        {v(7), ValueType::Float, true, "7"},
        {v(7), ValueType::String, true, "7"},
        {v(7), ValueType::Date, false, ""},
        {v(7), ValueType::Boolean, false, ""},
        {v(0.1), ValueType::Float, true, "0.1"},
        {v(123456.789012), ValueType::Float, true, "123456.789012"},
        {v(1e300), ValueType::Float, true, "1e+300"},
        {v(-2.5), ValueType::Float, true, "-2.5"},
        {v(0.0), ValueType::Float, true, "0"},
        {v(-0.0), ValueType::Float, false, ""},
        {v(std::numeric_limits<double>::infinity()), ValueType::Float, false, ""},
        {v(std::numeric_limits<double>::quiet_NaN()), ValueType::Float, false, ""},
        {v(100000.0), ValueType::String, false, ""},
        {v(2.5), ValueType::Integer, false, ""},
        {v(true), ValueType::Boolean, false, ""},
        {v(block), ValueType::String, true, ""},
    };
    // Cases are named by their index in failure messages, because several of them share a value.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        std::string out;
        // The return value tells whether the value has a COPY text for this column type. A NULL is
        // accepted as \N for any type. In a string, backslash, tab, line feed and CR are escaped,
        // so "\N" and "\." stay data and are not read as a null or an end marker.
        bool accepted = sqldialect::appendCopyValue(out, *c.value, c.field);
        EXPECT_EQ(accepted, c.accepted) << "case " << i;
        // Asked before a COPY starts: the same answer without the text.
        EXPECT_EQ(sqldialect::hasCopyText(*c.value, c.field), c.accepted) << "case " << i;
        // Refused cases are checked only for agreement between appendCopyValue and hasCopyText;
        // their text is not compared.
        if (!accepted || !c.accepted) continue;
        // The array case carries an empty expected text and is compared with the value's own
        // as_string instead.
        if (c.value->getType() == ValueType::Array) {
            EXPECT_EQ(out, c.value->as_string()) << "case " << i;
        } else {
            EXPECT_EQ(out, c.text) << "case " << i;
        }
        // Whatever was accepted appends: what was there before stays.
        std::string prefixed = "x\t";
        // An accepted value is appended after the text already in the buffer, and what was there
        // is left as it was.
        sqldialect::appendCopyValue(prefixed, *c.value, c.field);
        EXPECT_EQ(prefixed, "x\t" + out);
    }
    // The table name is quoted here with its quotes doubled, while the column list is passed
    // through as already quoted text.
    EXPECT_EQ(sqldialect::copyFromStdinStatement("my \"t\"", "\"a\", \"b\""),
              "COPY \"my \"\"t\"\"\" (\"a\", \"b\") FROM STDIN");
}

TEST(SqlDialect, StatementTexts) {
    // The virtual field "extra" sits between stored fields, so each statement below also shows
    // that it is skipped without breaking the comma list.
    Fields f;
    f.add("person_id", ValueType::Integer).add("name", ValueType::String).add("extra", ValueType::String, true)
        .add("born", ValueType::Date);

    EXPECT_EQ(sqldialect::selectStatement(Dialect::PostgreSQL, "person", f.list),
              "SELECT \"person_id\", \"name\", \"born\" FROM \"person\"");
    EXPECT_EQ(sqldialect::selectStatement(Dialect::MySQL, "person", f.list),
              "SELECT `person_id`, `name`, `born` FROM `person`");
    // Strings are cast on SQL Server and PostgreSQL through ODBC when read, never when written; through
    // ODBC PostgreSQL reads their full lengths after the columns.
    EXPECT_EQ(sqldialect::selectStatement(Dialect::SqlServer, "person", f.list),
              "SELECT [person_id], CAST([name] AS VARCHAR(7999)) AS [name], [born] FROM [person]");
    // For PsqlOdbc, each string column adds a char_length over a TEXT cast after all the columns,
    // so the three columns are followed by one length here.
    EXPECT_EQ(sqldialect::selectStatement(Dialect::PsqlOdbc, "person", f.list),
              "SELECT \"person_id\", CAST(\"name\" AS VARCHAR(7999)) AS \"name\", \"born\", char_length(CAST(\"name\" AS TEXT)) "
              "FROM \"person\"");
    // How each stored column is read, when the reader says so.
    std::vector<sqldialect::ReadAs> const readAs{sqldialect::ReadAs::Integer, sqldialect::ReadAs::Value,
                                                 sqldialect::ReadAs::DateText};
    // readAs has one entry per stored column, in order: person_id, name and born, with the virtual
    // field not counted. Integer casts to INTEGER, Value leaves the column as it is, and DateText
    // casts to VARCHAR(64), each aliased back to the column's own name.
    EXPECT_EQ(sqldialect::selectStatement(Dialect::PostgreSQL, "person", f.list, &readAs),
              "SELECT CAST(\"person_id\" AS INTEGER) AS \"person_id\", \"name\", CAST(\"born\" AS VARCHAR(64)) AS "
              "\"born\" FROM \"person\"");
    EXPECT_EQ(sqldialect::columnList(Dialect::SqlServer, f.list, false), "[person_id], [name], [born]");

    Fields allVirtual;
    allVirtual.add("v", ValueType::String, true);
    // With every field virtual, the column list is empty and nothing stands between SELECT and
    // FROM.
    EXPECT_EQ(sqldialect::selectStatement(Dialect::PostgreSQL, "t", allVirtual.list), "SELECT  FROM \"t\"");

    // The table name is quoted with brackets, so a blank in it is kept.
    EXPECT_EQ(sqldialect::countStatement(Dialect::SqlServer, "my table"), "select count(*) from [my table]");

    EXPECT_EQ(sqldialect::multiRowInsertPrefix(Dialect::SqlServer, "person", "[a], [b]"),
              "INSERT INTO [person] ([a], [b]) VALUES ");
    // Only SqlServer adds a suffix to a multi-row insert; PsqlOdbc gets none.
    EXPECT_EQ(sqldialect::multiRowInsertSuffix(Dialect::SqlServer), " OPTION (RECOMPILE)");
    EXPECT_EQ(sqldialect::multiRowInsertSuffix(Dialect::PsqlOdbc), "");

}

TEST(SqlDialect, CatalogueQueriesBindTheTableName) {
    using sqldialect::OdbcServer;
    for (Dialect d : {Dialect::PostgreSQL, Dialect::MySQL, Dialect::SqlServer, Dialect::PsqlOdbc,
                      Dialect::GenericOdbc}) {
        for (OdbcServer behind : {OdbcServer::Unknown, OdbcServer::PostgreSQL, OdbcServer::MySQL, OdbcServer::SqlServer}) {
            // For every pairing of dialect and server behind ODBC, placeholders :t1 to :tN must
            // all appear and :t(N+1) must not, so the caller binds exactly bindCount copies of the
            // table name.
            for (const auto& q : {sqldialect::tableExistsQuery(d, behind), sqldialect::columnsQuery(d, behind)}) {
                for (int i = 1; i <= q.bindCount; ++i) {
                    EXPECT_NE(q.text.find(":t" + std::to_string(i)), std::string::npos) << q.text;
                }
                EXPECT_EQ(q.text.find(":t" + std::to_string(q.bindCount + 1)), std::string::npos) << q.text;
                // No "::" casts: not every back end's placeholder parser knows them.
                EXPECT_EQ(q.text.find("::"), std::string::npos) << q.text;
            }
        }
    }
    // SQL Server finds a table named without a schema in the user's default schema, then in dbo.
    EXPECT_EQ(sqldialect::tableExistsQuery(Dialect::SqlServer).text,
              "select count(*) from information_schema.tables where table_type = 'BASE TABLE' and "
              "table_schema in (SCHEMA_NAME(), 'dbo') and table_name = :t1");
    EXPECT_EQ(sqldialect::columnsQuery(Dialect::SqlServer).text,
              "select CAST(table_schema AS VARCHAR(255)), CAST(table_name AS VARCHAR(255)), "
              "CAST(column_name AS VARCHAR(255)), CAST(data_type AS VARCHAR(255)), character_maximum_length, "
              "CAST(is_nullable AS VARCHAR(3)), numeric_precision, numeric_scale from information_schema.columns "
              "where table_name = :t1 and table_schema = (select top 1 s.schema_name from (values (SCHEMA_NAME(), 1), "
              "('dbo', 2)) as s(schema_name, position) where exists (select 1 from information_schema.tables t where "
              "t.table_schema = s.schema_name and t.table_name = :t2) order by s.position) order by ordinal_position");
    // The SqlServer columns query names the table twice, once for the columns and once in the
    // schema subquery, hence two binds.
    EXPECT_EQ(sqldialect::columnsQuery(Dialect::SqlServer).bindCount, 2);
    // SqlServer's catalogue is read ignoring case, while MySQL's is not.
    EXPECT_TRUE(sqldialect::catalogueIgnoresCase(Dialect::SqlServer));
    EXPECT_FALSE(sqldialect::catalogueIgnoresCase(Dialect::MySQL));
    // Generic ODBC reads the catalogue as the server behind it finds the table; tables and views.
    EXPECT_EQ(sqldialect::columnsQuery(Dialect::GenericOdbc, OdbcServer::PostgreSQL).text,
              sqldialect::columnsQuery(Dialect::PsqlOdbc).text);
    EXPECT_EQ(sqldialect::columnsQuery(Dialect::GenericOdbc, OdbcServer::SqlServer).text,
              sqldialect::columnsQuery(Dialect::SqlServer).text);
    EXPECT_EQ(sqldialect::columnsQuery(Dialect::GenericOdbc, OdbcServer::MySQL).text,
              sqldialect::columnsQuery(Dialect::MySQL).text);
    EXPECT_EQ(sqldialect::tableExistsQuery(Dialect::GenericOdbc, OdbcServer::PostgreSQL).text,
              sqldialect::tableExistsQuery(Dialect::PostgreSQL).text);
    // Through generic ODBC to SQL Server the table_type filter is left out, so views count as well
    // as base tables.
    EXPECT_EQ(sqldialect::tableExistsQuery(Dialect::GenericOdbc, OdbcServer::SqlServer).text,
              "select count(*) from information_schema.tables where table_schema in (SCHEMA_NAME(), 'dbo') and "
              "table_name = :t1");
    // tableExistsIsCount tells whether the exists query returns a count. The SqlServer path does;
    // the MySQL path does not.
    EXPECT_TRUE(sqldialect::tableExistsIsCount(Dialect::GenericOdbc, OdbcServer::SqlServer));
    EXPECT_FALSE(sqldialect::tableExistsIsCount(Dialect::GenericOdbc, OdbcServer::MySQL));
    EXPECT_TRUE(sqldialect::catalogueIgnoresCase(Dialect::GenericOdbc, OdbcServer::SqlServer));
    EXPECT_FALSE(sqldialect::catalogueIgnoresCase(Dialect::GenericOdbc, OdbcServer::PostgreSQL));
    // An ODBC server of another kind: any schema, the first by name.
    EXPECT_NE(sqldialect::columnsQuery(Dialect::GenericOdbc).text.find("order by table_schema, ordinal_position"),
              std::string::npos);
    // odbcServerOf maps the server name an ODBC driver reports. MariaDB maps to MySQL, and any
    // other name, including an empty one, maps to Unknown.
    for (const auto& [name, server] : std::vector<std::pair<const char*, OdbcServer>>{
             {"PostgreSQL", OdbcServer::PostgreSQL}, {"MariaDB", OdbcServer::MySQL}, {"MySQL", OdbcServer::MySQL},
             {"Microsoft SQL Server", OdbcServer::SqlServer}, {"Oracle", OdbcServer::Unknown}, {"", OdbcServer::Unknown}})
        EXPECT_EQ(sqldialect::odbcServerOf(name), server) << name;
}

// columnValueType maps a catalogue type word to a ValueType, or to nullopt when the type has none.
// SqlServer's "INT" in capitals shows a case-insensitive match. "numeric" maps to Float for
// PostgreSQL but to nullopt through PsqlOdbc.
TEST(SqlDialect, CatalogueTypeWords) {
    struct Case {
        Dialect dialect;
        const char* word;
        std::optional<ValueType> type;
    } cases[] = {
        {Dialect::SqlServer, "INT", ValueType::Integer},
        {Dialect::SqlServer, "tinyint", ValueType::Integer},
        {Dialect::SqlServer, "bigint", ValueType::Integer},
        {Dialect::SqlServer, "real", ValueType::Float},
        {Dialect::SqlServer, "float", ValueType::Float},
        {Dialect::SqlServer, "date", ValueType::Date},
        {Dialect::SqlServer, "datetime2", ValueType::Date},
        {Dialect::SqlServer, "smalldatetime", ValueType::Date},
        {Dialect::SqlServer, "nvarchar", ValueType::String},
        {Dialect::SqlServer, "ntext", ValueType::String},
        {Dialect::SqlServer, "uniqueidentifier", std::nullopt},
        {Dialect::SqlServer, "decimal", std::nullopt},
        {Dialect::SqlServer, "time", std::nullopt},
        {Dialect::PsqlOdbc, "double precision", ValueType::Float},
        {Dialect::PsqlOdbc, "timestamp without time zone", ValueType::Date},
        {Dialect::PsqlOdbc, "character varying", ValueType::String},
        {Dialect::PsqlOdbc, "numeric", std::nullopt},
        {Dialect::PostgreSQL, "numeric", ValueType::Float},
        {Dialect::PostgreSQL, "uuid", std::nullopt},
        {Dialect::PostgreSQL, "boolean", std::nullopt},
        {Dialect::MySQL, "mediumint", ValueType::Integer},
        {Dialect::MySQL, "decimal", ValueType::Float},
        {Dialect::MySQL, "longtext", ValueType::String},
        {Dialect::MySQL, "datetime", ValueType::Date},
    };
    for (const Case& c : cases) EXPECT_EQ(sqldialect::columnValueType(c.dialect, c.word), c.type) << c.word;
}

TEST(SqlDialect, CursorAndTypeWords) {
    // The cursor always has the same name, and each FETCH asks for 10000 rows from it.
    EXPECT_EQ(sqldialect::declareCursorStatement("SELECT 1"),
              "DECLARE morvane_read_cursor NO SCROLL CURSOR FOR SELECT 1");
    EXPECT_EQ(sqldialect::fetchCursorStatement(), "FETCH FORWARD 10000 FROM morvane_read_cursor");
    EXPECT_STREQ(sqldialect::dataTypeName(soci::dt_unsigned_long_long), "unsigned long long");
    // dataTypeName returns "null" for SOCI types that have no name of their own, such as blob and
    // xml.
    EXPECT_STREQ(sqldialect::dataTypeName(soci::dt_blob), "null");
    EXPECT_STREQ(sqldialect::dataTypeName(soci::dt_xml), "null");
}
