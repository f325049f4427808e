// DatabaseTable against live PostgreSQL, MariaDB and PostgreSQL through ODBC: reading every column
// type, the type-mismatch skip, quoting of names, and the round trip of awkward strings.
#include "drivers/database_table.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <soci/mysql/soci-mysql.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <spdlog/spdlog.h>

#include "database_test_support.h"
#include "drivers_test_support.h"
#include "support/text_prefix.h"
#include "threads/thread_manager.h"

using dbtest::Sandbox;
using dbtest::Server;
using drivers_test::RecordingResponse;
using drivers_test::TestDatabase;
using drivers_test::TestTable;

// The PostgreSQL ODBC driver keeps a small error record of every failed statement for good; it is
// none of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:psqlodbcw.so\n"; }

namespace {

class DatabaseTableTest : public ::testing::TestWithParam<Server> {
protected:
    // The value of a column of the row, by field.
    static Value const* cell(Row const& row, AbstractField const* field) { return row.getValue(field, true); }
};

std::vector<std::unique_ptr<Row>> readAll(DatabaseTable& table) {
    std::vector<std::unique_ptr<Row>> rows;
    while (true) {
        try {
            rows.emplace_back(table.getRow());
        } catch (NoMoreRowsException const&) {
            break;
        }
    }
    return rows;
}

}  // namespace

TEST_P(DatabaseTableTest, ReadsEveryColumnType) {
    DBTEST_REQUIRE(GetParam(), base);
    Sandbox box(GetParam(), base, "types");
    box.sql() << "create table types_t (i int, b bigint, s smallint, d " + box.doubleType() +
                     ", n numeric(10,2), v varchar(200), t text, dt date, ts " + box.timestampType() + ", e int)";
    box.sql() << "insert into types_t values (1, 9000000000, -7, 2.5, 12.25, 'hello', 'a longer text', "
                 "'2020-01-05', '2020-01-05 07:08:09', 4)";
    box.sql() << "insert into types_t values (null, null, null, null, null, null, null, null, null, null)";

    TestDatabase db("src", GetParam().driver, box.connection());
    TestTable* t = db.addTable("types_t");
    auto* i = t->addField("i", ValueType::Integer);
    auto* b = t->addField("b", ValueType::Integer);
    auto* s = t->addField("s", ValueType::Integer);
    auto* d = t->addField("d", ValueType::Float);
    auto* n = t->addField("n", ValueType::Float);
    auto* v = t->addField("v", ValueType::String);
    auto* tx = t->addField("t", ValueType::String);
    auto* dt = t->addField("dt", ValueType::Date);
    auto* ts = t->addField("ts", ValueType::Date);
    auto* e = t->addField("e", ValueType::Empty);
    auto* virt = t->addField("not_a_column", ValueType::String, true);

    ThreadManager manager(2);
    auto session = box.openHere();
    dbtest::LogCapture log;
    {
        DatabaseTable table(*session, db, t, t->fieldList(), manager);
        EXPECT_EQ(table.rowCount(), 2u);
        auto rows = readAll(table);
        ASSERT_EQ(rows.size(), 2u) << log.all();
        Row const& r = *rows[0];
        EXPECT_EQ(cell(r, i)->as_int(), 1);
        EXPECT_EQ(cell(r, b)->as_int(), 9000000000LL);
        EXPECT_EQ(cell(r, s)->as_int(), -7);
        EXPECT_DOUBLE_EQ(cell(r, d)->as_double(), 2.5);
        EXPECT_DOUBLE_EQ(cell(r, n)->as_double(), 12.25);
        EXPECT_EQ(cell(r, v)->as_string(), "hello");
        EXPECT_EQ(cell(r, tx)->as_string(), "a longer text");
        EXPECT_EQ(cell(r, dt)->as_date().getString(), "2020-01-05 00:00:00");
        EXPECT_EQ(cell(r, ts)->as_date().getString(), "2020-01-05 07:08:09");
        EXPECT_EQ(cell(r, e), &Row::nullValue);
        EXPECT_EQ(cell(r, virt), &Row::nullValue);
        EXPECT_EQ(r.getCount(), 10u);
        // Every column of the NULL row is the shared null value, not owned by the row.
        for (int c = 0; c < 10; ++c) {
            EXPECT_EQ(rows[1]->getValue(c), &Row::nullValue) << c;
            EXPECT_FALSE(rows[1]->isOwned(c)) << c;
        }
        EXPECT_EQ(log.count("DatabaseTable: Got unhandled type: unknown - setting to null"), 2u);
        // Exhausted is final.
        EXPECT_THROW(table.getRow(), NoMoreRowsException);
    }
}

TEST_P(DatabaseTableTest, ARowWhoseColumnDoesNotFitItsFieldIsSkipped) {
    DBTEST_REQUIRE(GetParam(), base);
    Sandbox box(GetParam(), base, "mismatch");
    box.sql() << "create table m (id int, x " + box.doubleType() + ")";
    box.sql() << "insert into m values (1, 2.5)";
    box.sql() << "insert into m values (2, null)";
    box.sql() << "insert into m values (3, 4.5)";
    box.sql() << "create table empty_t (id int)";

    TestDatabase db("src", GetParam().driver, box.connection());
    TestTable* t = db.addTable("m");
    auto* id = t->addField("id", ValueType::Integer);
    t->addField("x", ValueType::Integer);
    TestTable* empty = db.addTable("empty_t");
    empty->addField("id", ValueType::Integer);

    ThreadManager manager(1);
    auto session = box.openHere();
    dbtest::LogCapture log;
    DatabaseTable table(*session, db, t, t->fieldList(), manager);
    std::unique_ptr<Row> row(table.getRow());
    // The NULL meets no type check; the two doubles are refused with their rows.
    EXPECT_EQ(row->getValue(id, true)->as_int(), 2);
    EXPECT_THROW(table.getRow(), NoMoreRowsException);
    EXPECT_EQ(log.count("Bad type: table `m' field `x' is an INTEGER but database has double type"), 2u) << log.all();
    // The two rows are lost data: counted, for the table to fail.
    EXPECT_EQ(table.readProblems().rowsUnread, 2u);

    DatabaseTable none(*session, db, empty, empty->fieldList(), manager);
    EXPECT_EQ(none.rowCount(), 0u);
    EXPECT_THROW(none.getRow(), NoMoreRowsException);
    EXPECT_THROW(none.getRow(), NoMoreRowsException);
}

// Texts past 8000 bytes and 8000 characters, of one to four bytes a character, arrive whole natively
// and through ODBC as their start up to a whole character, counted: also a text of 8,000 or 8,001
// bytes that ends inside a character, which the 7,999-character cast keeps whole and the 7,999-byte
// buffer cuts inside its last character. Texts of up to 7,999 bytes arrive whole through both. A
// boolean column of an integer field is read as 1 and 0 by both.
TEST_P(DatabaseTableTest, PostgreSqlTextsArriveWholeOrCutAtACharacterAndBooleansAsIntegers) {
    if (dbtest::isMySql(GetParam())) GTEST_SKIP() << "PostgreSQL values";
    DBTEST_REQUIRE(GetParam(), base);
    Sandbox box(GetParam(), base, "texts");
    auto repeated = [](std::string const& unit, int times) {
        std::string out;
        for (int k = 0; k < times; ++k) out += unit;
        return out;
    };
    struct Text {
        const char* what;
        std::string text;
    };
    std::vector<Text> const texts = {
        {"aé中😀 x 1000: 10,000 bytes", repeated("a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", 1000)},
        {"é x 4500: 9,000 bytes", repeated("\xC3\xA9", 4500)},
        {"x x 9001", std::string(9001, 'x')},
        {"a x 7998 + é: 8,000 bytes, 7,999 characters", std::string(7998, 'a') + "\xC3\xA9"},
        {"中 x 2667: 8,001 bytes", repeated("\xE4\xB8\xAD", 2667)},
        {"a x 7996 + 😀: 8,000 bytes", std::string(7996, 'a') + "\xF0\x9F\x98\x80"},
        {"a x 7997 + é: 7,999 bytes", std::string(7997, 'a') + "\xC3\xA9"},
        {"中 x 2666: 7,998 bytes", repeated("\xE4\xB8\xAD", 2666)},
    };
    box.sql() << "create table lt (id int, note text, short_note varchar(10), flag boolean)";
    box.sql() << "insert into lt values (0, 'x', '\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD"
                 "\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD', true), (1, null, 'ab', false), "
                 "(2, null, null, null)";
    for (std::size_t k = 0; k < texts.size(); ++k)
        box.sql() << "insert into lt values (" + std::to_string(k + 10) + ", '" + texts[k].text + "', null, null)";

    TestDatabase db("src", GetParam().driver, box.connection());
    TestTable* t = db.addTable("lt");
    auto* id = t->addField("id", ValueType::Integer);
    auto* note = t->addField("note", ValueType::String);
    auto* shortNote = t->addField("short_note", ValueType::String);
    auto* flag = t->addField("flag", ValueType::Integer);

    ThreadManager manager(1);
    auto session = box.openHere();
    dbtest::LogCapture log;
    DatabaseTable table(*session, db, t, t->fieldList(), manager);
    auto rows = readAll(table);
    ASSERT_EQ(rows.size(), texts.size() + 3) << log.all();
    std::sort(rows.begin(), rows.end(),
              [&](auto const& a, auto const& b) { return cell(*a, id)->as_int() < cell(*b, id)->as_int(); });
    EXPECT_EQ(cell(*rows[0], shortNote)->as_string().size(), 30u);
    EXPECT_EQ(cell(*rows[0], flag)->as_int(), 1);
    EXPECT_EQ(cell(*rows[1], shortNote)->as_string(), "ab");
    EXPECT_EQ(cell(*rows[1], flag)->as_int(), 0);
    EXPECT_EQ(cell(*rows[2], flag), &Row::nullValue);
    // Through ODBC a text of 8000 bytes or more arrives as its start up to a whole character, counted.
    const bool odbc = GetParam().driver == std::string("psql-odbc");
    std::uint64_t longer = 0;
    for (std::size_t k = 0; k < texts.size(); ++k) {
        SCOPED_TRACE(texts[k].what);
        std::string const got = cell(*rows[k + 3], note)->as_string();
        if (odbc && texts[k].text.size() > 7999) {
            ++longer;
            morvane_test::expectWholeCharacterPrefix(got, texts[k].text, 7999);
        } else {
            EXPECT_EQ(got, texts[k].text);
        }
    }
    ReadProblems const problems = table.readProblems();
    EXPECT_EQ(problems.rowsUnread, 0u);
    EXPECT_EQ(problems.textsCut, odbc ? longer : 0u);
    EXPECT_EQ(longer, odbc ? 6u : 0u);
    EXPECT_EQ(log.count("Bad type"), 0u) << log.all();
}

// A boolean column reads as booleans under a field typed `boolean` and as 1 and 0 under an integer
// field, through every driver: PostgreSQL natively, through psqlODBC and through the generic ODBC
// driver (which is told a boolean by what the ODBC driver says of the column), and MariaDB's
// BOOLEAN (a TINYINT(1)). An integer column other than 0 or 1 under a boolean field is a cell that
// cannot be read: NULL, warned about once and counted.
TEST_P(DatabaseTableTest, BooleanColumnsReadAsBooleansOrAsIntegers) {
    DBTEST_REQUIRE(GetParam(), base);
    Sandbox box(GetParam(), base, "bools");
    box.sql() << "create table bt (id int, flag boolean, active boolean, level int)";
    box.sql() << "insert into bt values (1, true, true, 1), (2, false, false, 0), (3, null, null, 2), "
                 "(4, true, false, null)";
    std::vector<std::string> drivers = {GetParam().driver};
    if (GetParam().driver == std::string("psql-odbc")) drivers.push_back("odbc");
    for (std::string const& driver : drivers) {
        SCOPED_TRACE("driver " + driver);
        // The generic ODBC driver knows no `searchpath=`: the server option puts it in the sandbox.
        TestDatabase db("src", driver,
                        driver == "odbc" ? base + ";pqopt={options=-csearch_path=" + box.name() + "}" : box.connection());
        TestTable* t = db.addTable("bt");
        auto* id = t->addField("id", ValueType::Integer);
        auto* flag = t->addField("flag", ValueType::Integer);
        auto* active = t->addField("active", ValueType::Boolean);
        auto* level = t->addField("level", ValueType::Boolean);

        ThreadManager manager(1);
        auto session = box.openHere();
        dbtest::LogCapture log;
        DatabaseTable table(*session, db, t, t->fieldList(), manager);
        auto rows = readAll(table);
        ASSERT_EQ(rows.size(), 4u) << log.all();
        std::sort(rows.begin(), rows.end(),
                  [&](auto const& a, auto const& b) { return cell(*a, id)->as_int() < cell(*b, id)->as_int(); });
        auto show = [&](Value const* v) -> std::string {
            if (v == &Row::nullValue || v->isNull()) return "NULL";
            if (v->getType() == ValueType::Boolean) return v->as_bool() ? "true" : "false";
            if (v->getType() == ValueType::Integer) return std::to_string(v->as_int());
            return "?";
        };
        std::vector<std::string> got;
        for (auto const& row : rows)
            got.push_back(show(cell(*row, flag)) + " " + show(cell(*row, active)) + " " + show(cell(*row, level)));
        EXPECT_EQ(got, (std::vector<std::string>{"1 true true", "0 false false", "NULL NULL NULL", "1 false NULL"}))
            << log.all();
        ReadProblems const problems = table.readProblems();
        EXPECT_EQ(problems.rowsUnread, 0u);
        EXPECT_EQ(problems.unreadableCells, 1u);
        EXPECT_EQ(log.count("Table `bt' field `level': a value that cannot be read as a boolean is read as NULL"), 1u)
            << log.all();
        EXPECT_EQ(log.count("Bad type"), 0u) << log.all();
    }
}

// Through ODBC a text reaches the reader in a buffer of 8000 bytes: what arrived of a longer one
// is kept up to its last whole character, counted and warned about once per field; a text that
// fits arrives whole.
TEST(DatabaseTablePsqlOdbc, ATextGivenInPartIsCutAtACharacterAndCounted) {
    MORVANE_REQUIRE_SERVER("MORVANE_TEST_PG_ODBC", base);
    Sandbox box(dbtest::kServers[2], base, "cut");
    std::string accents;
    for (int k = 0; k < 4001; ++k) accents += "\xC3\xA9";
    box.sql() << "create table ct (id int, note text)";
    box.sql() << "insert into ct values (1, '" + accents + "'), (2, 'short')";

    TestDatabase db("src", "psql-odbc", box.connection());
    TestTable* t = db.addTable("ct");
    t->addField("id", ValueType::Integer);
    auto* note = t->addField("note", ValueType::String);

    ThreadManager manager(1);
    auto session = box.openHere();
    dbtest::LogCapture log;
    DatabaseTable table(*session, db, t, t->fieldList(), manager);
    auto rows = readAll(table);
    ASSERT_EQ(rows.size(), 2u) << log.all();
    // 7,999 bytes hold 3,999 whole characters and the first byte of the 4,000th.
    EXPECT_EQ(rows[0]->getValue(note, true)->as_string(), accents.substr(0, 7998));
    EXPECT_EQ(rows[1]->getValue(note, true)->as_string(), "short");
    EXPECT_EQ(table.readProblems().textsCut, 1u);
    EXPECT_EQ(log.count("Table `ct' field `note': the database driver handed out only the start of a text"), 1u)
        << log.all();
}

// PostgreSQL hands out dates the date type cannot hold: the infinities, dates before the common
// era and a date column's years past 999999. Each is a NULL cell, warned about once per field and
// counted, and the table is read to its end; the dates it can hold are read as written (a
// timestamptz in the session's time zone), years of five and six digits among them.
TEST_P(DatabaseTableTest, PostgreSqlDatesTheDateCannotHoldAreNullCells) {
    if (dbtest::isMySql(GetParam())) GTEST_SKIP() << "PostgreSQL values";
    DBTEST_REQUIRE(GetParam(), base);
    Sandbox box(GetParam(), base, "pgdates");
    box.sql() << "create table d (id int, dt date, ts timestamp, tz timestamptz, t time)";
    struct Case {
        char const* dt;
        char const* ts;
        char const* tz;
        char const* expectedDt;  // null: a NULL cell
        char const* expectedTs;
        char const* expectedTz;
    };
    Case const cases[] = {
        {"2023-01-15", "2023-01-15 10:30:45.123456", "2023-01-15 10:30:45", "2023-01-15 00:00:00",
         "2023-01-15 10:30:45", "2023-01-15 10:30:45"},
        {"infinity", "infinity", "infinity", nullptr, nullptr, nullptr},
        {"-infinity", "-infinity", "-infinity", nullptr, nullptr, nullptr},
        {"0044-03-15 BC", "0044-03-15 12:00:00 BC", "0044-03-15 12:00:00 BC", nullptr, nullptr, nullptr},
        {"40000-01-01", "40000-01-01 00:00:00", "40000-01-01 00:00:00", "40000-01-01 00:00:00",
         "40000-01-01 00:00:00", "40000-01-01 00:00:00"},
        // A timestamp's last year is 294276; a date's goes on past the years held.
        {"1000000-01-01", "294276-12-30 23:59:59", "294276-12-30 23:59:59", nullptr, "294276-12-30 23:59:59",
         "294276-12-30 23:59:59"},
        {"32767-12-31", "32767-12-31 23:59:59", "32767-12-31 23:59:59", "32767-12-31 00:00:00",
         "32767-12-31 23:59:59", "32767-12-31 23:59:59"},
        {"0001-01-01", "0001-01-01 00:00:00", "0001-01-01 00:00:00", "0001-01-01 00:00:00",
         "0001-01-01 00:00:00", "0001-01-01 00:00:00"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        box.sql() << "insert into d values (" + std::to_string(i) + ", '" + cases[i].dt + "', '" + cases[i].ts +
                         "', '" + cases[i].tz + "', '10:30:00')";

    TestDatabase db("src", GetParam().driver, box.connection());
    TestTable* t = db.addTable("d");
    auto* id = t->addField("id", ValueType::Integer);
    auto* dt = t->addField("dt", ValueType::Date);
    auto* ts = t->addField("ts", ValueType::Date);
    auto* tz = t->addField("tz", ValueType::Date);
    auto* time = t->addField("t", ValueType::Date);
    ThreadManager manager(1);
    auto session = box.openHere();
    dbtest::LogCapture log;
    DatabaseTable table(*session, db, t, t->fieldList(), manager);
    auto rows = readAll(table);
    ASSERT_EQ(rows.size(), std::size(cases)) << log.all();
    auto text = [](Value const* v) { return v == &Row::nullValue ? std::string("null") : v->as_date().getString(); };
    for (auto const& row : rows) {
        Case const& c = cases[static_cast<std::size_t>(cell(*row, id)->as_int())];
        SCOPED_TRACE(c.dt);
        EXPECT_EQ(text(cell(*row, dt)), c.expectedDt ? c.expectedDt : "null");
        EXPECT_EQ(text(cell(*row, ts)), c.expectedTs ? c.expectedTs : "null");
        EXPECT_EQ(text(cell(*row, tz)), c.expectedTz ? c.expectedTz : "null");
        // A time of day alone names no day: not a date of 1900 or of any other year.
        EXPECT_EQ(text(cell(*row, time)), "null");
    }
    for (char const* field : {"dt", "ts", "tz", "t"}) {
        EXPECT_EQ(log.count(std::string("Table `d' field `") + field +
                            "': a value that cannot be read as a date is read as NULL"),
                  1u)
            << log.all();
    }
    for (auto const& [field, count] : {std::pair{"dt", 4}, std::pair{"ts", 3}, std::pair{"tz", 3}})
        EXPECT_EQ(log.count(std::string("Table `d' field `") + field + "': " + std::to_string(count) +
                            " value(s) could not be read as dates and were read as NULL"),
                  1u)
            << log.all();
    EXPECT_EQ(table.readProblems().unreadableCells, 4u + 3u + 3u + std::size(cases));
}

TEST_P(DatabaseTableTest, NamesAreQuotedOrRefusedNeverRunAsSql) {
    DBTEST_REQUIRE(GetParam(), base);
    Sandbox box(GetParam(), base, "names");
    box.sql() << "create table " + box.quote("my table") + " (" + box.quote("the id") + " int, " +
                     box.quote("Mixed\"Name`") + " varchar(20))";
    box.sql() << "create table victim (id int)";

    TestDatabase db("cdm", GetParam().driver, box.connection());
    TestTable* spaced = db.addTable("my table");
    auto* theId = spaced->addField("the id", ValueType::Integer);
    auto* mixed = spaced->addField("Mixed\"Name`", ValueType::String);
    TestTable* injected = db.addTable("victim; drop table victim");
    injected->addField("id", ValueType::Integer);
    TestTable* quoted = db.addTable("bad'name");
    quoted->addField("id", ValueType::Integer);

    ThreadManager manager(2);
    auto session = box.openHere();
    {
        DatabaseTable table(*session, db, spaced, spaced->fieldList(), manager);
        RecordingResponse response;
        HeaderDefinition header;
        header.addHeader(theId);
        header.addHeader(mixed);
        for (int k = 0; k < 3; ++k) {
            Value** values = new Value*[2]{new Value(k), new Value(std::string("v") + std::to_string(k))};
            table.insertRow(&response, new Row(header.getHeaders(), values, Value::valueMemoryPool), nullptr,
                            Value::valueMemoryPool, true);
        }
        table.finishWriting();
        EXPECT_EQ(response.succeeded.load(), 3) << (response.messages.empty() ? "" : response.messages[0]);
        auto rows = readAll(table);
        ASSERT_EQ(rows.size(), 3u);
        EXPECT_EQ(rows[2]->getValue(mixed, true)->as_string(), "v2");
    }
    // A name made of SQL is one (missing) table name; nothing of it runs.
    EXPECT_ANY_THROW(DatabaseTable(*session, db, injected, injected->fieldList(), manager));
    EXPECT_EQ(box.count("victim"), 0);
    // A name that no quoting makes safe here is refused before any SQL is made.
    EXPECT_THROW(DatabaseTable(*session, db, quoted, quoted->fieldList(), manager), sqldialect::UnsafeIdentifier);
}

TEST_P(DatabaseTableTest, AwkwardStringsRoundTripThroughBothInsertPaths) {
    DBTEST_REQUIRE(GetParam(), base);
    Sandbox box(GetParam(), base, "strings");
    box.sql() << "create table s (id int not null, v varchar(200))";

    TestDatabase db("cdm", GetParam().driver, box.connection());
    TestTable* t = db.addTable("s");
    auto* id = t->addField("id", ValueType::Integer);
    auto* v = t->addField("v", ValueType::String);
    const std::vector<std::string> texts = {
        "ends in a backslash\\", "a quote ' and a\nnewline", "two quotes '' and \\' mixed", "trailing blanks  ",
        "caf\xC3\xA9 \xE2\x82\xAC", "colon :name and ? mark", "double \" quote", "",
    };

    ThreadManager manager(2);
    auto session = box.openHere();
    DatabaseTable table(*session, db, t, t->fieldList(), manager);
    HeaderDefinition header;
    header.addHeader(id);
    header.addHeader(v);
    RecordingResponse response;
    auto insert = [&](Value* idValue, std::string const& text) {
        Value** values = new Value*[2]{idValue, new Value(text)};
        table.insertRow(&response, new Row(header.getHeaders(), values, Value::valueMemoryPool), nullptr,
                        Value::valueMemoryPool, true);
    };
    // First batch: every row fits, so the multi-row INSERT writes them.
    for (std::size_t k = 0; k < texts.size(); ++k) insert(new Value(static_cast<int>(k)), texts[k]);
    table.finishWriting();
    // Second batch: one NULL id fails the batch, so the rows go one by one (bound values).
    for (std::size_t k = 0; k < texts.size(); ++k) insert(new Value(static_cast<int>(100 + k)), texts[k]);
    insert(new Value(), "no id");
    table.finishWriting();
    EXPECT_EQ(response.succeeded.load(), static_cast<int>(2 * texts.size()));
    EXPECT_EQ(response.failed.load(), 1);
    EXPECT_EQ(response.done.load(), static_cast<int>(2 * texts.size() + 1));

    auto rows = readAll(table);
    ASSERT_EQ(rows.size(), 2 * texts.size());
    for (auto const& row : rows) {
        long long k = row->getValue(id, true)->as_int();
        std::string const& expected = texts[static_cast<std::size_t>(k % 100)];
        EXPECT_EQ(row->getValue(v, true)->as_string(), expected) << "id " << k;
    }
}

// A table whose key names rows of its own: the rows it refused because the row they name was not
// stored yet are tried again at the end of the writing, each after the held rows it names, and
// stored; a row naming a row that never comes is refused with the server's words, and so is a row
// naming that one. Here the rows come in the worst order, each before the row it names.
TEST_P(DatabaseTableTest, RowsARefusedKeyOfTheirOwnTableNamesAreTriedAgainOnceTheTableIsWritten) {
    DBTEST_REQUIRE(GetParam(), base);
    Sandbox box(GetParam(), base, "ownkey");
    box.sql() << "create table v (id int not null primary key, prior int)";
    box.sql() << "alter table v add constraint v_prior foreign key (prior) references v (id)";
    TestDatabase db("cdm", GetParam().driver, box.connection());
    TestTable* t = db.addTable("v");
    auto* id = t->addField("id", ValueType::Integer);
    auto* prior = t->addField("prior", ValueType::Integer);

    ThreadManager manager(2);
    auto session = box.openHere();
    DatabaseTable table(*session, db, t, t->fieldList(), manager);
    table.retryOwnKeyRefusals({{"prior", "id"}});
    HeaderDefinition header;
    header.addHeader(id);
    header.addHeader(prior);
    RecordingResponse response;
    auto insert = [&](int key, int named) {
        Value** values = new Value*[2]{new Value(key), named == 0 ? new Value() : new Value(named)};
        table.insertRow(&response, new Row(header.getHeaders(), values, Value::valueMemoryPool), nullptr,
                        Value::valueMemoryPool, true);
    };
    constexpr int kChain = 300;
    for (int k = kChain; k >= 1; --k) insert(k, k - 1);
    insert(1002, 1001);
    insert(1001, 5000);
    table.finishWriting();
    EXPECT_EQ(response.succeeded.load(), kChain);
    EXPECT_EQ(response.failed.load(), 2);
    EXPECT_EQ(response.done.load(), kChain + 2);
    // The held rows go again in an order that stores the chain in one pass, not a link per pass.
    EXPECT_LT(table.writeRowsSentCount(), 10u * kChain);
    {
        std::lock_guard<std::mutex> lock(response.mutex);
        for (std::string const& message : response.messages)
            EXPECT_NE(message.find("v_prior"), std::string::npos) << message;
    }
    long long stored = 0, chained = 0;
    box.sql() << "select count(*) from v", soci::into(stored);
    box.sql() << "select count(*) from v a join v b on b.id = a.prior", soci::into(chained);
    EXPECT_EQ(stored, kChain);
    EXPECT_EQ(chained, kChain - 1);
}

// What is stored is what was written: a float as its shortest exact text (a NUMERIC column keeps
// the digits it is given), and on MariaDB a backslash even when the server's mode makes backslashes
// plain characters in literals.
TEST_P(DatabaseTableTest, FloatsAndBackslashesAreStoredAsWritten) {
    DBTEST_REQUIRE(GetParam(), base);
    Sandbox box(GetParam(), base, "stored");
    box.sql() << "create table f (id int not null, n numeric(50,20), v varchar(50))";
    std::string restoreMode;
    if (dbtest::isMySql(GetParam())) {
        // Only the sessions opened in the next lines see the mode; it is put back right after.
        box.sql() << "SELECT @@GLOBAL.sql_mode", soci::into(restoreMode);
        box.sql() << "SET GLOBAL sql_mode = CONCAT(@@GLOBAL.sql_mode, ',NO_BACKSLASH_ESCAPES')";
    }
    TestDatabase db("cdm", GetParam().driver, box.connection());
    TestTable* t = db.addTable("f");
    auto* id = t->addField("id", ValueType::Integer);
    auto* n = t->addField("n", ValueType::Float);
    auto* v = t->addField("v", ValueType::String);
    ThreadManager manager(2);
    std::unique_ptr<soci::session> session;
    std::unique_ptr<DatabaseTable> table;
    try {
        session = box.openHere();
        table = std::make_unique<DatabaseTable>(*session, db, t, t->fieldList(), manager);
    } catch (...) {
        if (!restoreMode.empty()) box.sql() << "SET GLOBAL sql_mode = '" + restoreMode + "'";
        throw;
    }
    if (dbtest::isMySql(GetParam())) {
        box.sql() << "SET GLOBAL sql_mode = '" + restoreMode + "'";
        std::string mode;
        *session << "SELECT @@SESSION.sql_mode", soci::into(mode);
        EXPECT_EQ(mode.find("NO_BACKSLASH_ESCAPES"), std::string::npos) << mode;
    }
    HeaderDefinition header;
    header.addHeader(id);
    header.addHeader(n);
    header.addHeader(v);
    RecordingResponse response;
    auto insert = [&](Value* idValue) {
        Value** values = new Value*[3]{idValue, new Value(123456.789012), new Value(std::string("a\\b\\"))};
        table->insertRow(&response, new Row(header.getHeaders(), values, Value::valueMemoryPool), nullptr,
                         Value::valueMemoryPool, true);
    };
    // The multi-row INSERT (literals), then one by one after a refused row (bound values).
    insert(new Value(1));
    table->finishWriting();
    insert(new Value(2));
    insert(new Value());
    table->finishWriting();
    EXPECT_EQ(response.succeeded.load(), 2);
    EXPECT_EQ(box.count("f"), 2);
    long long exact = -1;
    box.sql() << "select count(*) from f where n = 123456.789012 and v = '" +
                     std::string(dbtest::isMySql(GetParam()) ? "a\\\\b\\\\" : "a\\b\\") + "'",
        soci::into(exact);
    EXPECT_EQ(exact, 2);
}

// Every value type and awkward texts, written once in a batch that succeeds (on PostgreSQL one COPY)
// and once in a batch with a refused row in its middle (row by row, bound values): both tables hold
// the same values, and the refused row is reported with the server's own message.
TEST_P(DatabaseTableTest, BatchAndRowByRowWritesStoreTheSameValues) {
    DBTEST_REQUIRE(GetParam(), base);
    Sandbox box(GetParam(), base, "types");
    const bool postgres = std::string(GetParam().driver) == "postgresql";
    for (const char* name : {"a", "b"})
        box.sql() << std::string("create table ") + name + " (id bigint not null, t varchar(200), n " +
                         box.doubleType() + ", d " + box.timestampType() + ", num numeric(30,12), i integer)";
    dbtest::LogCapture logs;
    spdlog::get(etllog::kMainLoggerName)->set_level(spdlog::level::trace);

    TestDatabase db("cdm", GetParam().driver, box.connection());
    const std::vector<std::string> texts = {
        "\\N", "\\.", "tab\there", "line\nfeed", "cr\rhere", "back\\slash\\", "quote ' and \" both",
        "caf\xC3\xA9 \xE2\x82\xAC", "", "trailing  ", "\x01 control", "\\t not a tab", "crlf\r\n",
    };
    const std::vector<double> doubles = {0.1, 123456.789012, 1e300, -2.5, 1e-300, 1.0 / 3, 100000.0, 0.0};
    ThreadManager manager(2);
    auto session = box.openHere();
    struct Target {
        TestTable* table;
        std::unique_ptr<DatabaseTable> writer;
        RecordingResponse response;
    };
    Target targets[2];
    HeaderDefinition headers[2];
    for (int w = 0; w < 2; ++w) {
        TestTable* t = db.addTable(w == 0 ? "a" : "b");
        t->addField("id", ValueType::Integer);
        t->addField("t", ValueType::String);
        t->addField("n", ValueType::Float);
        t->addField("d", ValueType::Date);
        t->addField("num", ValueType::Float);
        t->addField("i", ValueType::Integer);
        for (AbstractField const* f : t->fieldList()) headers[w].addHeader(f);
        targets[w].table = t;
        targets[w].writer = std::make_unique<DatabaseTable>(*session, db, t, t->fieldList(), manager);
    }
    const int rows = 40;
    auto insert = [&](int w, Value* id, int k) {
        // Each column is NULL in some rows.
        Value** values = new Value*[6]{
            id,
            k % 7 == 6 ? new Value() : new Value(texts[static_cast<std::size_t>(k) % texts.size()]),
            k % 9 == 8 ? new Value() : new Value(doubles[static_cast<std::size_t>(k) % doubles.size()]),
            k % 5 == 4 ? new Value() : new Value(Morvane::Date(1990 + k, 1 + k % 12, 1 + k % 28, k % 24, k, k % 60)),
            k % 4 == 3 ? new Value() : new Value(k * 1000.125 - 7),
            k % 3 == 2 ? new Value() : new Value(k * 1000003 - 20000000),
        };
        targets[w].writer->insertRow(&targets[w].response, new Row(headers[w].getHeaders(), values, Value::valueMemoryPool),
                                     nullptr, Value::valueMemoryPool, true);
    };
    for (int k = 0; k < rows; ++k) insert(0, new Value(k), k);
    for (int k = 0; k < rows; ++k) {
        if (k == rows / 2) insert(1, new Value(), k);
        insert(1, new Value(k), k);
    }
    for (auto& target : targets) target.writer->finishWriting();

    EXPECT_EQ(targets[0].response.succeeded.load(), rows);
    EXPECT_EQ(targets[0].response.failed.load(), 0);
    EXPECT_EQ(targets[1].response.succeeded.load(), rows);
    EXPECT_EQ(targets[1].response.failed.load(), 1);
    EXPECT_EQ(targets[1].response.done.load(), rows + 1);
    ASSERT_EQ(targets[1].response.messages.size(), 1u);
    EXPECT_NE(targets[1].response.messages[0].find("null"), std::string::npos) << targets[1].response.messages[0];
    EXPECT_EQ(targets[0].writer->rowCount(), static_cast<std::uint64_t>(rows));
    EXPECT_EQ(targets[1].writer->rowCount(), static_cast<std::uint64_t>(rows));
    EXPECT_EQ(box.count("a"), rows);
    EXPECT_EQ(box.count("b"), rows);
    long long differing = -1;
    box.sql() << "select count(*) from ((select * from a except select * from b) union all "
                 "(select * from b except select * from a)) x",
        soci::into(differing);
    EXPECT_EQ(differing, 0);
    for (std::size_t k = 0; k < texts.size(); ++k) {
        long long stored = -1;
        long long id = static_cast<long long>(k);
        std::string text = texts[k];
        box.sql() << "select count(*) from a where id = :k and t = :t", soci::use(id), soci::use(text),
            soci::into(stored);
        EXPECT_EQ(stored, k % 7 == 6 ? 0 : 1) << "text " << k;
    }
    if (postgres) {
        // One COPY for the good batch; the other batch's COPY was refused, is not tried again as an
        // INSERT (which reads the values the same way), and goes again in parts.
        EXPECT_EQ(logs.count("insertBatchWithCopy - 40 rows written"), 1u) << logs.all();
        EXPECT_GE(logs.count("insertBatchWithCopy failed: "), 1u);
        EXPECT_EQ(logs.count("insertBatchWithMultiValueInsert failed"), 0u);
        EXPECT_EQ(logs.count("batch refused, writing it again in parts down to single rows"), 1u);
    }
}

TEST(DatabaseTableRetry, ConflictsAreToldByTheirCodesNotTheirText) {
    EXPECT_TRUE(isSerializationConflict(soci::postgresql_soci_error("could not serialize access", "40001")));
    EXPECT_TRUE(isSerializationConflict(soci::postgresql_soci_error("deadlock detected", "40P01")));
    EXPECT_FALSE(isSerializationConflict(soci::postgresql_soci_error("duplicate key 40001", "23505")));
    EXPECT_TRUE(isSerializationConflict(soci::mysql_soci_error("Deadlock found", 1213)));
    EXPECT_FALSE(isSerializationConflict(soci::mysql_soci_error("Duplicate entry '40001'", 1062)));
    EXPECT_FALSE(isSerializationConflict(soci::soci_error("SQL state 40001")));
}

// A foreign key's refusal, which a table naming rows of its own tries again, is told by its code:
// a duplicate key shares MariaDB's SQLSTATE 23000 and is not one.
TEST(DatabaseTableRetry, AForeignKeysRefusalIsToldByItsCode) {
    EXPECT_TRUE(isForeignKeyViolation(soci::postgresql_soci_error("violates foreign key constraint", "23503")));
    EXPECT_FALSE(isForeignKeyViolation(soci::postgresql_soci_error("foreign key 23503", "23505")));
    EXPECT_TRUE(isForeignKeyViolation(soci::mysql_soci_error("a foreign key constraint fails", 1452)));
    EXPECT_TRUE(isForeignKeyViolation(soci::mysql_soci_error("a foreign key constraint fails", 1216)));
    EXPECT_FALSE(isForeignKeyViolation(soci::mysql_soci_error("Duplicate entry 'foreign key'", 1062)));
    EXPECT_FALSE(isForeignKeyViolation(soci::soci_error("SQL state 23503")));
}

INSTANTIATE_TEST_SUITE_P(Servers, DatabaseTableTest, ::testing::ValuesIn(dbtest::kServers), dbtest::serverName);
