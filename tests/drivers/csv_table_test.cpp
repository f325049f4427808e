#include "drivers/csv_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <sys/resource.h>

#include <limits>
#include <sstream>

#include "database_test_support.h"
#include "drivers_test_support.h"
#include "support/test_support.h"
#include "util/date.h"

using drivers_test::RecordingResponse;
using drivers_test::TestTable;
using Morvane::csv::Dialect;
namespace fs = std::filesystem;

namespace {

// "NULL", or the kind and the value: s:text, i:12, f:2.5, d:2020-01-15 00:00:00, b:true.
std::string show(Value const* v) {
    if (!v || v->isNull()) return "NULL";
    switch (v->getType()) {
        case ValueType::String: return "s:" + std::string(v->as_view());
        case ValueType::Integer: return "i:" + std::to_string(v->as_int());
        case ValueType::Float: {
            std::ostringstream os;
            os << "f:" << v->as_double();
            return os.str();
        }
        case ValueType::Date: return "d:" + v->as_date().getString();
        case ValueType::Boolean: return v->as_bool() ? "b:true" : "b:false";
        default: return "?";
    }
}

std::vector<std::vector<std::string>> readAll(CSVTable& table, std::vector<AbstractField const*> const& fields) {
    std::vector<std::vector<std::string>> rows;
    for (;;) {
        std::unique_ptr<Row> row;
        try {
            row.reset(table.getRow());
        } catch (NoMoreRowsException const&) {
            break;
        }
        std::vector<std::string> cells;
        for (auto const* f : fields) cells.push_back(show(row->getValue(f, false)));
        rows.push_back(cells);
    }
    return rows;
}

// How a table's rows are read: by getRow, or made in room the caller gives (as a reader task has
// its rows made straight in the jobs it hands over), by a table that did not count its lines.
enum class ReadWay { GetRow, Into };

std::vector<std::vector<std::string>> readAll(CSVTable& table, std::vector<AbstractField const*> const& fields,
                                              ReadWay way) {
    if (way == ReadWay::GetRow) return readAll(table, fields);
    std::vector<std::vector<std::string>> rows;
    for (;;) {
        // Room as a RowBlock lays it out, the Row object beside it; what the row owns it frees.
        RowBlock block(table.rowRoomColumns());
        std::unique_ptr<Value*[]> arrays(block.values);
        alignas(Row) unsigned char place[sizeof(Row)];
        Row* row;
        try {
            row = table.getRowInto({place, block.values, block.inPlace, block.owned, table.rowRoomColumns()});
        } catch (NoMoreRowsException const&) {
            break;
        }
        std::vector<std::string> cells;
        for (auto const* f : fields) cells.push_back(show(row->getValue(f, false)));
        row->~Row();
        rows.push_back(cells);
    }
    return rows;
}

struct FieldSpec {
    const char* name;
    ValueType type;
    bool isVirtual = false;
};

struct ReadCase {
    const char* name;
    std::string content;
    std::vector<FieldSpec> fields;
    std::vector<std::vector<std::string>> rows;
    Dialect dialect = Dialect::Source;
};

const ValueType S = ValueType::String, I = ValueType::Integer, F = ValueType::Float, D = ValueType::Date;

// The text with each '@' as a NUL byte.
std::string withNuls(std::string text) {
    std::replace(text.begin(), text.end(), '@', '\0');
    return text;
}

const ReadCase kReadCases[] = {
    {"header matched ignoring case, blanks and quotes",
     " Person_ID ,\"gender\"\n1,M\n",
     {{"person_id", I}, {"GENDER", S}},
     {{"i:1", "s:M"}}},
    {"columns in another order, extra columns ignored",
     "x,b,a\n9,2,1\n",
     {{"a", I}, {"b", I}},
     {{"i:1", "i:2"}}},
    {"empty lines skipped, also at the end",
     "a\n1\n\n2\n\n",
     {{"a", I}},
     {{"i:1"}, {"i:2"}}},
    {"lines short by characters or by cells left out, never padded",
     "a,b,c,d,e\n1,2\n1,2,3,4\n3,M\n1,2,3,4,5\n",
     {{"a", I}, {"b", I}, {"c", I}, {"d", I}, {"e", I}},
     {{"i:1", "i:2", "i:3", "i:4", "i:5"}}},
    {"short by cells when fewer fields are read", "a,b,c\n3,M\n4,F,x\n", {{"a", I}, {"b", S}}, {{"i:4", "s:F"}}},
    {"a record with more cells than the header left out", "a\n1,2,3\n1\n", {{"a", I}}, {{"i:1"}}},
    {"a quote inside an unquoted cell is a character; values stay in their columns",
     "a,b,c\n1,in\"ch,tail\n2,5'10\",tail2\n3,x\"\"y,z\n4,\"q\"t,u\n",
     {{"a", I}, {"b", S}, {"c", S}},
     {{"i:1", "s:in\"ch", "s:tail"}, {"i:2", "s:5'10\"", "s:tail2"}, {"i:3", "s:x\"\"y", "s:z"},
      {"i:4", "s:\"q\"t", "s:u"}}},
    {"CRLF ends every line after an LF one; a quoted CRLF stays in the value",
     "a,b\n1,F\r\n2,\"b\r\nc\"\r\n3, x \r\n\r\n4,y",
     {{"a", I}, {"b", S}},
     {{"i:1", "s:F"}, {"i:2", "s:b\r\nc"}, {"i:3", "s:x"}, {"i:4", "s:y"}}},
    {"integers", "a\n12abc\nabc\n -7\n+8\n99999999999999999999\n-9223372036854775808\n",
     {{"a", I}},
     {{"i:12"}, {"NULL"}, {"i:-7"}, {"i:8"}, {"NULL"}, {"i:-9223372036854775808"}}},
    {"floats", "a\n2.5x\nx\n1e999\n-0.25\n5e-324\n1e-400\n",
     {{"a", F}},
     {{"f:2.5"}, {"NULL"}, {"NULL"}, {"f:-0.25"}, {"f:4.94066e-324"}, {"f:0"}}},
    // A NUL byte is read with its cell: a number or date cell holding one is no number or date (not
    // 12), a text holds it as the two bytes every target refuses, never cut short there.
    {"a NUL byte in a cell", withNuls("a,b,c,d\n12@34,2@.5,2020-01-01@x,ab@cd\n5,2.5,2020-01-01,\"q@\"\n"),
     {{"a", I}, {"b", F}, {"c", D}, {"d", S}},
     {{"NULL", "NULL", "NULL", "s:ab\xC0\x80" "cd"}, {"i:5", "f:2.5", "d:2020-01-01 00:00:00", "s:q\xC0\x80"}}},
    {"strings", "a,b\n\"\",x\n\"\"\"\",x\n\"a\"\"b\",x\n,x\n\"q\"\"\",x\n  z  ,x\nnull,x\n",
     {{"a", S}},
     {{"s:"}, {"s:\""}, {"s:a\"b"}, {"NULL"}, {"s:q\""}, {"s:z"}, {"s:null"}}},
    {"dates, unreadable ones NULL",
     "a\n2020-01-15\n15 January 2020 10:30 PM\nnot a date\n10:30\n",
     {{"a", D}},
     {{"d:2020-01-15 00:00:00"}, {"d:2020-01-15 22:30:00"}, {"NULL"}, {"NULL"}}},
    // Free-form text holding more than a date and time (an offset, a word), or an ISO week date, is
    // no date: never a day or a time the text does not say.
    {"dates with more than a date and time NULL",
     "a\n2020-01-05T10:15:00-05:00 June\n2020-01-05T10:30:00+02:00junk\n2020-01-05 +02:00 CET\n"
     "2020-01-05-05:00 x\n2021-W01-1\nJan 5 2020 10:30 PM\n2020-01-05+02:00\n",
     {{"a", D}},
     {{"NULL"}, {"NULL"}, {"NULL"}, {"NULL"}, {"NULL"}, {"d:2020-01-05 22:30:00"}, {"d:2020-01-05 00:00:00"}}},
    // A day, hour, minute or second out of range is no date, not the date it would carry into.
    {"impossible calendar dates NULL",
     "a\n2023-02-30\n2023-13-01 25:61:61\n2023-02-29\n2024-02-29\n2100-02-29\n2000-02-29 23:59:59\n"
     "2023-04-31\n2023-01-01 24:00:00\n2023-01-01 10:60:00\n2023-01-01 10:00:60\n30/02/2023\n",
     {{"a", D}},
     {{"NULL"}, {"NULL"}, {"NULL"}, {"d:2024-02-29 00:00:00"}, {"NULL"}, {"d:2000-02-29 23:59:59"}, {"NULL"},
      {"NULL"}, {"NULL"}, {"NULL"}, {"NULL"}}},
    {"quoted line breaks are part of the value",
     "a,b\n1,\"line1\nline2\"\n2,\"x\"\"\n\"\"y\"\n3,z\n",
     {{"a", I}, {"b", S}},
     {{"i:1", "s:line1\nline2"}, {"i:2", "s:x\"\n\"y"}, {"i:3", "s:z"}}},
    // The value ends at the quote on line 4; the text after it makes the whole record unreadable.
    {"text after the closing quote of a value over lines leaves out every line of it",
     "a,b,c\n1,\"open,x\n2,y,z\n3,\"q\"\n5,v,w\n",
     {{"a", I}, {"b", S}, {"c", S}},
     {{"i:5", "s:v", "s:w"}}},
    {"a value open at the end of the file leaves its first line out, the others read one by one",
     "a,b,c\n1,\"open,x\n2,y,z\n3,q,r\n",
     {{"a", I}, {"b", S}, {"c", S}},
     {{"i:2", "s:y", "s:z"}, {"i:3", "s:q", "s:r"}}},
    {"virtual field absent from the header reads NULL",
     "a\n10\n",
     {{"a", I}, {"v", S, true}},
     {{"i:10", "NULL"}}},
    {"the empty type reads NULL",
     "a,b\ntrue,x\n",
     {{"a", ValueType::Boolean}, {"b", ValueType::Empty}},
     {{"b:true", "NULL"}}},
    // true/false, t/f and 1/0 in any case (the blanks around a cell trimmed, as for every type);
    // anything else (yes, 2, truth) is no boolean.
    {"booleans",
     "a,b\ntrue,x\nFALSE,x\nt,x\nF,x\n1,x\n0,x\nTrUe,x\n,x\nyes,x\n 1 ,x\n2,x\ntruth,x\n",
     {{"a", ValueType::Boolean}},
     {{"b:true"}, {"b:false"}, {"b:true"}, {"b:false"}, {"b:true"}, {"b:false"}, {"b:true"}, {"NULL"}, {"NULL"},
      {"b:true"}, {"NULL"}, {"NULL"}}},
    {"our own files: booleans as the CSV target writes them",
     "a\nTrue\nFalse\nnull\n",
     {{"a", ValueType::Boolean}},
     {{"b:true"}, {"b:false"}, {"NULL"}},
     Dialect::Written},
    {"later field of the same name holds the column",
     "a\n10\n",
     {{"a", I}, {"A", S}},
     {{"NULL", "s:10"}}},
    {"no trailing line feed", "a\n1\n2", {{"a", I}}, {{"i:1"}, {"i:2"}}},
    {"our own files: unquoted null is NULL for every type",
     "a,b,c,d\nnull,null,null,\"null\"\n1,2.5,2020-01-01 00:00:00,\"\"\n",
     {{"a", I}, {"b", F}, {"c", D}, {"d", S}},
     {{"NULL", "NULL", "NULL", "s:null"}, {"i:1", "f:2.5", "d:2020-01-01 00:00:00", "s:"}},
     Dialect::Written},
    {"our own files: quoted line breaks and quoted header names",
     "\"x,y\",b\n\"1\n2\",\"a\"\"\"\n",
     {{"x,y", S}, {"b", S}},
     {{"s:1\n2", "s:a\""}},
     Dialect::Written},
};

void PrintTo(ReadCase const& c, std::ostream* os) { *os << c.name; }

class CsvReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(CsvReadTest, Rows) {
    auto const& c = GetParam();
    morvane_test::TempDir dir;
    morvane_test::writeFile(dir / "t", c.content);
    TestTable table("t");
    for (auto const& f : c.fields) table.addField(f.name, f.type, f.isVirtual);
    auto fields = table.fieldList();
    CSVTable csv(dir / "t", fields, false, c.dialect);
    EXPECT_EQ(readAll(csv, fields), c.rows) << c.name;
    EXPECT_THROW(csv.getRow(), NoMoreRowsException) << "again after the end";
    CSVTable into(dir / "t", fields, false, c.dialect, CSVTable::Lines::NotCounted);
    EXPECT_EQ(readAll(into, fields, ReadWay::Into), c.rows) << c.name << " (made in given room)";
    EXPECT_EQ(into.rowCount(), 0u);
    EXPECT_EQ(into.readProblems().linesLeftOut, csv.readProblems().linesLeftOut);
    EXPECT_EQ(into.readProblems().unreadableCells, csv.readProblems().unreadableCells);
}

INSTANTIATE_TEST_SUITE_P(Dialect, CsvReadTest, ::testing::ValuesIn(kReadCases));

// The file is read in blocks of a few hundred KiB: records that straddle two blocks, one record
// longer than a block (a quoted line break inside it in our own files), strings on both sides of
// the inline limit of a value, and the last record without its LF.
TEST(CsvTable, RecordsAcrossReadBlocks) {
    std::string const huge(300 * 1024, 'h');
    for (Dialect dialect : {Dialect::Source, Dialect::Written}) {
        SCOPED_TRACE(dialect == Dialect::Source ? "source" : "written");
        morvane_test::TempDir dir;
        std::string const hugeCell = dialect == Dialect::Written ? "\"" + huge + "\nend\"" : huge;
        std::string const hugeText = dialect == Dialect::Written ? huge + "\nend" : huge;
        std::string content = "n,s,x\n";
        std::vector<std::string> texts;
        for (int i = 0; i < 30000; ++i) {
            // 14 characters fit in a value, 15 do not.
            std::string text = i % 3 == 0 ? std::string(14, 'a') : i % 3 == 1 ? std::string(15, 'b') : "t" + std::to_string(i);
            if (i == 12345) text = hugeText;
            texts.push_back(text);
            content += std::to_string(i) + "," + (i == 12345 ? hugeCell : text) + ",2020-01-0" + std::to_string(1 + i % 9);
            if (i + 1 < 30000) content += "\n";
        }
        morvane_test::writeFile(dir / "t", content);
        TestTable table("t");
        table.addField("n", I);
        table.addField("s", S);
        table.addField("x", D);
        auto fields = table.fieldList();
        CSVTable csv(dir / "t", fields, false, dialect);
        // Every LF counts, the one inside the quoted cell too.
        EXPECT_EQ(csv.rowCount(), dialect == Dialect::Written ? 30001u : 30000u);
        CSVTable into(dir / "t", fields, false, dialect, CSVTable::Lines::NotCounted);
        for (auto* way : {&csv, &into}) {
            SCOPED_TRACE(way == &csv ? "getRow" : "made in given room");
            auto rows = readAll(*way, fields, way == &csv ? ReadWay::GetRow : ReadWay::Into);
            ASSERT_EQ(rows.size(), texts.size());
            for (std::size_t i = 0; i < rows.size(); ++i) {
                ASSERT_EQ(rows[i][0], "i:" + std::to_string(i));
                ASSERT_EQ(rows[i][1], "s:" + texts[i]) << i;
                ASSERT_EQ(rows[i][2], "d:2020-01-0" + std::to_string(1 + i % 9) + " 00:00:00");
            }
        }
    }
}

// Numbers are read as strtod and the integer reader read them, short plain decimals included.
TEST(CsvTable, FloatsReadBitForBitAsStrtod) {
    const char* texts[] = {"0",     "-0",     "+1.5",   "0.1",     "123456789012345678901234", "1234567890123456789012345",
                           "1.",    ".5",     "5e3",    "0x10",    "1e-320",                   "2.2250738585072014e-308", "5e-324", "1e-400", "-1e999",
                           "-7.25", "0.3000000000000000444", "9007199254740993", "1.7976931348623157e308", "inf", "-nan"};
    morvane_test::TempDir dir;
    std::string content = "a\n";
    for (const char* t : texts) content += std::string(t) + "\n";
    morvane_test::writeFile(dir / "t", content);
    TestTable table("t");
    table.addField("a", F);
    auto fields = table.fieldList();
    CSVTable csv(dir / "t", fields, false);
    for (const char* t : texts) {
        SCOPED_TRACE(t);
        std::unique_ptr<Row> row(csv.getRow());
        Value const* v = row->getValue(fields[0], false);
        errno = 0;
        char* end = nullptr;
        double expected = std::strtod(t, &end);
        // Too large, an infinity or not a number is unreadable; too small for a normal double is the
        // subnormal strtod gives.
        if (!std::isfinite(expected)) {
            EXPECT_TRUE(v->isNull());
            continue;
        }
        ASSERT_EQ(v->getType(), ValueType::Float);
        double got = v->as_double();
        EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0) << got << " vs " << expected;
    }
}

TEST(CsvTable, RowCountIsTheNumberOfLineFeeds) {
    morvane_test::TempDir dir;
    morvane_test::writeFile(dir / "t", "a\n1\n\n2\n");
    TestTable table("t");
    table.addField("a", I);
    CSVTable csv(dir / "t", table.fieldList(), false);
    EXPECT_EQ(csv.rowCount(), 4u);
    EXPECT_EQ(csv.fieldAtColumn(0), 0);
    EXPECT_EQ(csv.fieldAtColumn(1), -1);
}

TEST(CsvTable, UnreadableDatesAreCounted) {
    morvane_test::TempDir dir;
    morvane_test::writeFile(dir / "t", "a\nx\ny\n2020-01-01\n2023-02-30\n");
    TestTable table("t");
    table.addField("a", D);
    auto fields = table.fieldList();
    CSVTable csv(dir / "t", fields, false);
    readAll(csv, fields);
    EXPECT_EQ(csv.unreadableDateCount(), 3u);
    EXPECT_EQ(csv.readProblems().unreadableCells, 3u);
}

// A boolean cell other than true/false, t/f or 1/0 is NULL, warned about once and counted.
TEST(CsvTable, UnreadableBooleansAreCounted) {
    morvane_test::TempDir dir;
    morvane_test::writeFile(dir / "t", "a\nyes\nT\n2\n0\n");
    TestTable table("t");
    table.addField("a", ValueType::Boolean);
    auto fields = table.fieldList();
    CSVTable csv(dir / "t", fields, false);
    EXPECT_EQ(readAll(csv, fields), (std::vector<std::vector<std::string>>{{"NULL"}, {"b:true"}, {"NULL"}, {"b:false"}}));
    EXPECT_EQ(csv.readProblems().unreadableCells, 2u);
}

// Every line that gives no row is counted, and every cell read as NULL because it cannot be read
// by its type; the empty piece after the last LF is no line.
TEST(CsvTable, LinesLeftOutAndUnreadableCellsAreCounted) {
    struct Case {
        const char* name;
        std::string content;
        std::uint64_t rows, linesLeftOut, unreadableCells;
    } const cases[] = {
        {"well formed", "a,b,c,d,e,f\n1,2,3,4,2020-01-01,6\n", 1, 0, 0},
        {"short lines by characters or by cells, long ones by cells, empty lines too",
         "a,b,c,d,e,f\n2,1\n3\n,,,,,\n\n1,2,3,4,2020-01-01,6\n,,,,, \n1,2,3,4,5\n1,2,3,4,2020-01-01,6,7\n\n", 2, 7,
         0},
        {"text after the closing quote of a value over lines",
         "a,b,c,d,e,f\n1,2,3,4,5,\"six\n1,2,3,4,2020-01-01,\"6\"x\n1,2,3,4,2020-01-01,6\n", 1, 1, 0},
        {"an unclosed quoted value", "a,b,c,d,e,f\n1,2,3,4,5,\"six\n1,2,3,4,2020-01-01,6\n", 1, 1, 0},
        {"unreadable integers, floats and dates",
         "a,b,c,d,e,f\n99999999999999999999,P12,x,1e999,2023-02-30,ok\n-5,12abc,5e-324,2.5,2023-01-01,ok\n", 2, 0, 5},
        {"number and date cells holding a NUL byte", withNuls("a,b,c,d,e,f\n1@2,3@,@4,5@e1,2020-01-01@,x@y\n"), 1, 0, 5},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        morvane_test::TempDir dir;
        morvane_test::writeFile(dir / "t", c.content);
        TestTable table("t");
        table.addField("a", I);
        table.addField("b", I);
        table.addField("c", F);
        table.addField("d", F);
        table.addField("e", D);
        table.addField("f", S);
        auto fields = table.fieldList();
        CSVTable csv(dir / "t", fields, false);
        EXPECT_EQ(readAll(csv, fields).size(), c.rows);
        EXPECT_EQ(csv.readProblems().linesLeftOut, c.linesLeftOut);
        EXPECT_EQ(csv.readProblems().unreadableCells, c.unreadableCells);
    }
}

// Left-out lines are warned about one by one up to the cap, the last of those saying so; the
// summary counts them all and says how many were not warned about one by one.
TEST(CsvTable, LeftOutLinesAreWarnedAboutUpToTheCapThenOnlyCounted) {
    constexpr std::uint64_t cap = CSVTable::kLeftOutWarningLimit;
    struct Case {
        std::uint64_t leftOut;
        std::string summaryNote;
    } const cases[] = {
        {1, ""},
        {cap - 1, ""},
        {cap, ""},
        {cap + 1, " (1 of them not logged one by one)"},
        {cap + 150, " (150 of them not logged one by one)"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::to_string(c.leftOut) + " line(s) left out");
        std::string content = "a,b,c\n1,2,3\n";
        for (std::uint64_t i = 0; i < c.leftOut; ++i) content += "7\n";  // shorter than three fields
        morvane_test::TempDir dir;
        morvane_test::writeFile(dir / "t", content);
        TestTable table("t");
        table.addField("a", I);
        table.addField("b", I);
        table.addField("c", I);
        auto fields = table.fieldList();
        dbtest::LogCapture logs;
        {
            CSVTable csv(dir / "t", fields, false);
            EXPECT_EQ(readAll(csv, fields).size(), 1u);
            EXPECT_EQ(csv.readProblems().linesLeftOut, c.leftOut);
        }
        EXPECT_EQ(logs.count("- left out"), std::min(c.leftOut, cap)) << logs.all();
        EXPECT_EQ(logs.count("- left out (further lines left out are counted, not logged)"), c.leftOut >= cap ? 1u : 0u);
        EXPECT_EQ(logs.count("CSVTable: " + std::to_string(c.leftOut) + " line(s) of `" + (dir / "t").string() +
                             "' gave no row and were left out" + c.summaryNote),
                  1u);
        EXPECT_EQ(logs.count("of them not logged one by one"), c.summaryNote.empty() ? 0u : 1u);
    }
}

// A quoted value over lines whose record reaches the span limit is left out whole, however far
// its closing quote lies, and its lines are never read as records; one warning names its lines.
// Only a value still open at the end of the file gives its other lines back, read one by one.
// The record is several read blocks long, so it is scanned on past what the reader holds.
TEST(CsvTable, QuotedValuesOverTheSpanLimitAreLeftOutWhole) {
    // 1.5 MiB of lines that look like records of the table.
    std::string note;
    std::size_t noteLines = 0;
    while (note.size() < 3 * Morvane::csv::kMaxQuotedRecordSpan / 2) {
        note += "9,fake,row\n";
        ++noteLines;
    }
    // Open to the end: its first line is left out, the others are rows.
    std::vector<std::vector<std::string>> lineByLine(noteLines, {"i:9", "s:fake", "s:row"});
    lineByLine.front() = {"i:1", "s:x", "s:y"};
    struct Case {
        const char* name;
        std::string content;
        std::vector<std::vector<std::string>> rows;
        std::string warning;
    } const cases[] = {
        {"closed, then the next record", "a,b,c\n1,x,y\n2,\"" + note + "end\",z\n3,u,v\n",
         {{"i:1", "s:x", "s:y"}, {"i:3", "s:u", "s:v"}},
         "Lines 3-" + std::to_string(3 + noteLines) + " of `T' hold one record, whose quoted value runs over lines"},
        {"closed with a doubled quote, CRLF lines, at the end of the file",
         "a,b,c\n1,x,y\r\n2,\"" + note + "\"\"end\",z\r\n",
         {{"i:1", "s:x", "s:y"}},
         "Lines 3-" + std::to_string(3 + noteLines) + " of `T' hold one record"},
        {"text after the closing quote", "a,b,c\n2,\"" + note + "end\"!,z\n3,u,v",
         {{"i:3", "s:u", "s:v"}},
         "Lines 2-" + std::to_string(2 + noteLines) + " of `T' hold one record"},
        {"open at the end of the file", "a,b,c\n1,x,y\n2,\"" + note,
         lineByLine,
         "Line 3 of `T' opens a quoted value that is not closed before the end of the file"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        morvane_test::TempDir dir;
        morvane_test::writeFile(dir / "t", c.content);
        TestTable table("t");
        for (FieldSpec const& f : {FieldSpec{"a", I}, FieldSpec{"b", S}, FieldSpec{"c", S}}) table.addField(f.name, f.type);
        auto fields = table.fieldList();
        dbtest::LogCapture logs;
        CSVTable csv(dir / "t", fields, false);
        EXPECT_EQ(readAll(csv, fields), c.rows);
        EXPECT_EQ(csv.readProblems().linesLeftOut, 1u);
        std::string warning = c.warning;
        warning.replace(warning.find('T'), 1, (dir / "t").string());
        EXPECT_EQ(logs.count(warning), 1u) << logs.all();
        EXPECT_EQ(logs.count("- left out"), 1u) << logs.all();
    }
}

TEST(CsvTable, OpeningFailures) {
    morvane_test::TempDir dir;
    fs::create_directory(dir / "adir");
    morvane_test::writeFile(dir / "dos", "a,b\r\n1,2\r\n");
    morvane_test::writeFile(dir / "dosLaterOnly", "a,b\n1,2\r\n");
    morvane_test::writeFile(dir / "nofield", "a,b\n1,2\n");
    morvane_test::writeFile(dir / "empty", "");
    TestTable table("t");
    table.addField("c", I);
    struct {
        fs::path path;
        std::vector<AbstractField const*> fields;
        std::string message;  // empty: opens
    } cases[] = {
        {dir / "nofield", {}, "CSVDriver: Requesting empty result set from table " + (dir / "nofield").string()},
        {dir / "adir", table.fieldList(),
         "CSVDriver: The path provided by the connection string and table name combined (" + (dir / "adir").string() +
             ") exists but isn't a file"},
        {dir / "dos", table.fieldList(),
         "The csv input file `" + (dir / "dos").string() +
             "' seems to have DOS line termination. Please resolve this before using the file with the Morvane: "
             "its header line ends in CRLF. A source file's header line must end in LF alone (after it, LF or CRLF "
             "ends a line). Convert the file with: sed -i 's/\\r$//' '" +
             (dir / "dos").string() + "'"},
        {dir / "nofield", table.fieldList(),
         "The field 'c' is missing in table '" + (dir / "nofield").string() + "'"},
        {dir / "absentdir" / "t", table.fieldList(), "CSVTable: Cannot open `" + (dir / "absentdir" / "t").string() +
                                                         "' for writing: No such file or directory"},
    };
    for (auto& c : cases) {
        try {
            CSVTable csv(c.path, c.fields, false);
            ADD_FAILURE() << "opened " << c.path;
        } catch (std::string const& e) {
            EXPECT_EQ(e, c.message);
        }
    }
    // Only the first line's end is refused; a later CRLF is a line end.
    TestTable ab("t");
    ab.addField("b", S);
    CSVTable later(dir / "dosLaterOnly", ab.fieldList(), false);
    std::unique_ptr<Row> row(later.getRow());
    EXPECT_EQ(show(row->getValue(ab.fieldList()[0], false)), "s:2");
    // An empty existing file has no header.
    try {
        CSVTable csv(dir / "empty", table.fieldList(), false);
        ADD_FAILURE();
    } catch (std::string const& e) {
        EXPECT_EQ(e, "The csv input file `" + (dir / "empty").string() + "' is empty: it has no header line");
    }
}

struct Writer {
    TestTable table{"person"};
    AbstractField const* id;
    AbstractField const* birth;
    AbstractField const* source;
    std::vector<AbstractField const*> fields;
    HeaderDefinition header;
    Writer() {
        id = table.addField("person_id", I);
        birth = table.addField("birth_datetime", D);
        source = table.addField("source_value", S);
        table.addField("note", S, true);  // virtual: not written
        fields = table.fieldList();
        for (auto const* f : fields) header.addHeader(f);
    }
    // A row over every field; a null text gives NULL.
    Row* row(long long personId, char const* text) const {
        Value** values = new Value*[fields.size()];
        values[header.getHeaders().at(id)] = new Value(personId);
        values[header.getHeaders().at(birth)] = new Value(Morvane::Date(1970, 5, 1, 0, 0, 0));
        values[header.getHeaders().at(source)] = text ? new Value(text) : new Value();
        values[header.getHeaders().at(fields[3])] = new Value();
        return new Row(header.getHeaders(), values, Value::valueMemoryPool);
    }
};

TEST(CsvTable, WritesHeaderAndLines) {
    morvane_test::TempDir dir;
    Writer w;
    RecordingResponse response;
    int context = 0;
    {
        CSVTable csv(dir / "person", w.fields, false);
        csv.insertRow(&response, w.row(7, "x1"), &context, Value::valueMemoryPool, true);
        std::unique_ptr<Row> kept(w.row(7, nullptr));
        csv.insertRow(&response, kept.get(), &context, Value::valueMemoryPool, false);
        csv.insertRow(&response, w.row(8, "a,\"b\"\nc"), nullptr, Value::valueMemoryPool, true);
        csv.finishWriting();
        EXPECT_EQ(csv.rowCount(), 3u);
    }
    EXPECT_EQ(morvane_test::readFile(dir / "person"),
              "person_id,birth_datetime,source_value\n"
              "7,1970-05-01 00:00:00,\"x1\"\n"
              "7,1970-05-01 00:00:00,null\n"
              "8,1970-05-01 00:00:00,\"a,\"\"b\"\"\nc\"\n");
    EXPECT_EQ(response.succeeded, 3);
    EXPECT_EQ(response.done, 3);
    EXPECT_EQ(response.contexts, (std::vector<void const*>{&context, &context, nullptr}));
}

// A row whose ownership stays with the caller is copied until its line is flushed: the outcome
// carries the row's values even though the caller freed it long before.
TEST(CsvTable, ReportedRowsOutliveTheCallersRows) {
    struct ShowingResponse : RecordingResponse {
        AbstractField const* source = nullptr;
        mutable std::vector<std::string> shown;
        void insertRowSucceeded(Row const& row) const override {
            RecordingResponse::insertRowSucceeded(row);
            std::lock_guard<std::mutex> guard(mutex);
            shown.push_back(show(row.getValue(source, false)));
        }
    };
    morvane_test::TempDir dir;
    Writer w;
    ShowingResponse response;
    response.source = w.source;
    std::vector<std::string> expected;
    {
        CSVTable csv(dir / "person", w.fields, false);
        for (int i = 0; i < 20000; ++i) {
            std::string text = i % 2 == 0 ? "short" + std::to_string(i % 10) : "a text longer than a value holds " + std::to_string(i);
            std::unique_ptr<Row> row(w.row(i, text.c_str()));
            csv.insertRow(&response, row.get(), nullptr, Value::valueMemoryPool, false);
            expected.push_back("s:" + text);
        }
        csv.finishWriting();
    }
    EXPECT_EQ(response.shown, expected);
}

TEST(CsvTable, NewFileGetsItsHeaderWithoutRows) {
    morvane_test::TempDir dir;
    Writer w;
    { CSVTable csv(dir / "person", w.fields, false); }
    EXPECT_EQ(morvane_test::readFile(dir / "person"), "person_id,birth_datetime,source_value\n");
    { CSVTable csv(dir / "withVirtual", w.fields, true); }
    EXPECT_EQ(morvane_test::readFile(dir / "withVirtual"), "person_id,birth_datetime,source_value,note\n");
}

TEST(CsvTable, AppendsInTheExistingColumnOrder) {
    morvane_test::TempDir dir;
    morvane_test::writeFile(dir / "person", "source_value,extra,birth_datetime,person_id\n\"old\",,,1\n");
    Writer w;
    RecordingResponse response;
    {
        std::vector<AbstractField const*> three(w.fields.begin(), w.fields.begin() + 3);
        CSVTable csv(dir / "person", three, false);
        csv.insertRow(&response, w.row(2, "new"), nullptr, Value::valueMemoryPool, true);
    }
    EXPECT_EQ(morvane_test::readFile(dir / "person"),
              "source_value,extra,birth_datetime,person_id\n\"old\",,,1\n\"new\",,1970-05-01 00:00:00,2\n");
}

TEST(CsvTable, RowMissingAWrittenFieldIsReportedFailed) {
    morvane_test::TempDir dir;
    Writer w;
    RecordingResponse response;
    HeaderDefinition partial;
    partial.addHeader(w.id);
    Value** values = new Value*[1]{new Value(5)};
    std::unique_ptr<Row> row(new Row(partial.getHeaders(), values, Value::valueMemoryPool));
    int context = 0;
    {
        CSVTable csv(dir / "person", w.fields, false);
        csv.insertRow(&response, row.get(), &context, Value::valueMemoryPool, false);
        EXPECT_EQ(csv.rowCount(), 0u);
    }
    EXPECT_EQ(response.failed, 1);
    EXPECT_EQ(response.succeeded, 0);
    EXPECT_EQ(response.messages, std::vector<std::string>{"Missing header"});
    EXPECT_EQ(response.contexts, std::vector<void const*>{&context});
    EXPECT_EQ(morvane_test::readFile(dir / "person"), "person_id,birth_datetime,source_value\n");
}

TEST(CsvTable, AwkwardStringsRoundTripThroughOurOwnFiles) {
    const char* texts[] = {"plain", "a,b", "say \"hi\"", "\"", "\"\"", "line1\nline2", "", "null", " padded ",
                           "tab\there", "trailing\\", "\r\n", nullptr, "ünïcödé", ",,,"};
    morvane_test::TempDir dir;
    Writer w;
    RecordingResponse response;
    {
        CSVTable csv(dir / "person", w.fields, false);
        long long id = 0;
        for (const char* t : texts) csv.insertRow(&response, w.row(id++, t), nullptr, Value::valueMemoryPool, true);
        csv.finishWriting();
    }
    std::vector<AbstractField const*> three(w.fields.begin(), w.fields.begin() + 3);
    CSVTable back(dir / "person", three, false, Dialect::Written);
    auto rows = readAll(back, three);
    ASSERT_EQ(rows.size(), std::size(texts));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i][0], "i:" + std::to_string(i));
        EXPECT_EQ(rows[i][1], "d:1970-05-01 00:00:00");
        EXPECT_EQ(rows[i][2], texts[i] ? "s:" + std::string(texts[i]) : "NULL") << i;
    }
}

TEST(CsvTable, LazyOpenFailureIsReportedPerRow) {
    morvane_test::TempDir dir;
    morvane_test::writeFile(dir / "person", "person_id,birth_datetime,source_value\n");
    Writer w;
    RecordingResponse response;
    std::vector<AbstractField const*> three(w.fields.begin(), w.fields.begin() + 3);
    CSVTable csv(dir / "person", three, false);
    const auto before = csv.rowCount();
    // The file is replaced by a directory before the first write opens it.
    fs::remove(dir / "person");
    fs::create_directory(dir / "person");
    csv.insertRow(&response, w.row(1, "x"), nullptr, Value::valueMemoryPool, true);
    EXPECT_EQ(response.failed, 1);
    EXPECT_EQ(response.done, 1);
    ASSERT_EQ(response.messages.size(), 1u);
    EXPECT_NE(response.messages[0].find("Cannot open"), std::string::npos);
    EXPECT_EQ(csv.rowCount(), before);
}

// A file-size limit for the test's process, with SIGXFSZ ignored so that writes fail with EFBIG.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &old);
        oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = old;
        small.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &small);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, oldHandler);
    }

private:
    struct rlimit old {};
    void (*oldHandler)(int) = nullptr;
};

std::size_t countLines(std::string const& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

TEST(CsvTable, FailedWritesAreReportedNotCounted) {
    morvane_test::TempDir dir;
    Writer w;
    RecordingResponse response;
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string thrown;
    const int total = 40000;  // about 2 MiB of lines
    {
        CSVTable csv(dir / "person", w.fields, false);
        for (int i = 0; i < total; ++i)
            csv.insertRow(&response, w.row(i, "some text of a few words"), nullptr, Value::valueMemoryPool, true);
        try {
            csv.finishWriting();
        } catch (std::string const& e) {
            thrown = e;
        }
        EXPECT_EQ(csv.rowCount(), static_cast<std::uint64_t>(response.succeeded.load()));
    }
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(response.done, total);
    EXPECT_EQ(response.succeeded + response.failed, total);
    EXPECT_GT(response.failed, 0);
    EXPECT_NE(thrown.find("Failed to write"), std::string::npos) << thrown;
    EXPECT_LE(fs::file_size(dir / "person"), 64u * 1024u);
    // Rows reported as written are exactly the rows on disk: the limit cut a block, whose rows are
    // failed, and the file ends with the last whole line.
    EXPECT_EQ(response.outcomes, total);
    const std::string text = morvane_test::readFile(dir / "person");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(countLines(text), 1u + static_cast<std::size_t>(response.succeeded.load()));
}


// Threads hand over rows built in buffers they reuse for every row (as the transform's workers do)
// into a file that fills up: every row is reported once, with its own values, and the rows
// reported written are exactly the rows in the file, which ends with a whole line.
TEST(CsvTable, EveryThreadsRowsAreReportedOnceAndTheWrittenOnesAreTheFilesRows) {
    auto textOf = [](long long i) {
        return i % 3 == 0 ? "a text longer than a value holds inline, row " + std::to_string(i) : "s" + std::to_string(i);
    };
    struct IdResponse : InsertResponse {
        AbstractField const* id = nullptr;
        AbstractField const* source = nullptr;
        std::function<std::string(long long)> textOf;
        mutable std::mutex mutex;
        mutable std::vector<long long> written, failed;
        mutable std::atomic<int> done{0}, wrongValues{0};
        void insertRowSucceeded(Row const& row) const override { record(row, written); }
        void insertRowFailed(Row const& row, std::string const&) const override { record(row, failed); }
        void insertRowDone(void const*) const override { ++done; }
        void record(Row const& row, std::vector<long long>& into) const {
            long long const i = row.getValue(id)->as_int();
            if (std::string(row.getValue(source)->as_view()) != textOf(i)) ++wrongValues;
            std::lock_guard<std::mutex> guard(mutex);
            into.push_back(i);
        }
    };
    const long long total = 100000;  // about 4 MiB of lines
    for (auto [threads, callOrder] : {std::pair{1, true}, {4, true}, {8, true}, {1, false}, {4, false}, {8, false}}) {
        SCOPED_TRACE(std::to_string(threads) + " thread(s), " + (callOrder ? "call order" : "blocks per thread"));
        morvane_test::TempDir dir;
        Writer w;
        IdResponse response;
        response.id = w.id;
        response.source = w.source;
        response.textOf = textOf;
        std::string thrown;
        {
            FileSizeLimit limit(300 * 1024);
            CSVTable csv(dir / "person", w.fields, false);
            csv.keepCallOrder(callOrder);
            std::vector<std::thread> writers;
            for (int t = 0; t < threads; ++t) {
                writers.emplace_back([&, t] {
                    HeaderMap const& headers = w.header.getHeaders();
                    Value id, birth(Morvane::Date(1970, 5, 1, 0, 0, 0)), source, note;
                    Value* values[4];
                    bool owned[4] = {};
                    values[headers.at(w.id)] = &id;
                    values[headers.at(w.birth)] = &birth;
                    values[headers.at(w.source)] = &source;
                    values[headers.at(w.fields[3])] = &note;
                    Row row(headers, values, owned, false, false, Value::valueMemoryPool);
                    for (long long i = t; i < total; i += threads) {
                        id = i;
                        source = textOf(i);
                        csv.insertRow(&response, &row, nullptr, Value::valueMemoryPool, false);
                    }
                });
            }
            for (auto& writer : writers) writer.join();
            try {
                csv.finishWriting();
            } catch (std::string const& e) {
                thrown = e;
            }
            EXPECT_EQ(csv.rowCount(), response.written.size());
        }
        EXPECT_NE(thrown.find("Failed to write"), std::string::npos) << thrown;
        EXPECT_EQ(response.done, total);
        EXPECT_EQ(response.wrongValues, 0);
        EXPECT_FALSE(response.written.empty());
        EXPECT_FALSE(response.failed.empty());
        std::vector<long long> all = response.written;
        all.insert(all.end(), response.failed.begin(), response.failed.end());
        std::sort(all.begin(), all.end());
        for (long long i = 0; i < static_cast<long long>(all.size()); ++i) ASSERT_EQ(all[static_cast<std::size_t>(i)], i);
        EXPECT_EQ(all.size(), static_cast<std::size_t>(total));

        std::string const text = morvane_test::readFile(dir / "person");
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n');
        std::vector<long long> inFile;
        std::istringstream lines(text);
        std::string line;
        std::getline(lines, line);  // the header
        while (std::getline(lines, line)) inFile.push_back(std::stoll(line.substr(0, line.find(','))));
        // Each thread's rows reach the file in the order it gave them.
        std::vector<long long> lastOfThread(static_cast<std::size_t>(threads), -1);
        for (long long i : inFile) {
            long long& last = lastOfThread[static_cast<std::size_t>(i % threads)];
            EXPECT_LT(last, i) << "row " << i << " after row " << last << " of the same thread";
            last = i;
        }
        std::sort(inFile.begin(), inFile.end());
        std::vector<long long> written = response.written;
        std::sort(written.begin(), written.end());
        EXPECT_EQ(inFile, written);
    }
}

TEST(CsvTable, BufferedRowsThatCannotBeWrittenAtTheEndAreReportedFailed) {
    morvane_test::TempDir dir;
    Writer w;
    RecordingResponse response;
    const std::string header = "person_id,birth_datetime,source_value\n";
    int contexts[3];
    {
        FileSizeLimit limit(header.size());  // room for the header only
        CSVTable csv(dir / "person", w.fields, false);
        for (int& c : contexts) csv.insertRow(&response, w.row(1, "x"), &c, Value::valueMemoryPool, true);
        // Still buffered: nothing is reported before the bytes reach the file.
        EXPECT_EQ(response.outcomes, 0);
        // Destroyed without finishWriting: the flush in the destructor fails.
    }
    EXPECT_EQ(response.failed, 3);
    EXPECT_EQ(response.succeeded, 0);
    EXPECT_EQ(response.contexts, (std::vector<void const*>{&contexts[0], &contexts[1], &contexts[2]}));
    EXPECT_EQ(morvane_test::readFile(dir / "person"), header);
}

TEST(CsvTable, WritingGoesOnAfterFinishWriting) {
    morvane_test::TempDir dir;
    Writer w;
    RecordingResponse response;
    {
        CSVTable csv(dir / "person", w.fields, false);
        csv.insertRow(&response, w.row(1, "a"), nullptr, Value::valueMemoryPool, true);
        csv.finishWriting();
        EXPECT_EQ(response.succeeded, 1);
        csv.insertRow(&response, w.row(2, "b"), nullptr, Value::valueMemoryPool, true);
        csv.finishWriting();
        EXPECT_EQ(csv.rowCount(), 2u);
    }
    EXPECT_EQ(morvane_test::readFile(dir / "person"),
              "person_id,birth_datetime,source_value\n1,1970-05-01 00:00:00,\"a\"\n2,1970-05-01 00:00:00,\"b\"\n");
    EXPECT_EQ(response.done, 2);
}

// Appending to a file whose last line was cut (a kill, a full disk) first cuts it back to its last
// whole line, read as our own files are read (a line feed inside quotes ends no line), and warns
// with the bytes removed; a whole file is left as it is.
TEST(CsvTable, AppendingCutsACutLastLineBackFirst) {
    const std::string header = "person_id,birth_datetime,source_value\n";
    const std::string kept = "1,1970-05-01 00:00:00,\"a\"\n";
    const std::string added = "2,1970-05-01 00:00:00,\"b\"\n";
    struct Case {
        const char* what;
        std::string content;
        std::string before;  // what is left of it before the row is appended
        const char* warning;
    };
    const Case cases[] = {
        {"whole", header + kept, header + kept, nullptr},
        {"cut in a cell", header + kept + "3,1970-05", header + kept, "ended in a cut line: 9 byte(s) removed"},
        {"cut after its comma", header + kept + "3,", header + kept, "ended in a cut line: 2 byte(s) removed"},
        {"cut inside a quoted cell with a line feed", header + kept + "3,1970-05-01 00:00:00,\"one\ntw",
         header + kept, "ended in a cut line: 29 byte(s) removed"},
        {"a whole row with a line feed in a cell", header + "4,1970-05-01 00:00:00,\"x\ny\"\n5,",
         header + "4,1970-05-01 00:00:00,\"x\ny\"\n", "ended in a cut line: 2 byte(s) removed"},
        {"only its header whole", header + "6", header, "ended in a cut line: 1 byte(s) removed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        morvane_test::TempDir dir;
        morvane_test::writeFile(dir / "person", c.content);
        dbtest::LogCapture logs;
        Writer w;
        RecordingResponse response;
        std::vector<AbstractField const*> three(w.fields.begin(), w.fields.begin() + 3);
        {
            CSVTable csv(dir / "person", three, false);
            csv.insertRow(&response, w.row(2, "b"), nullptr, Value::valueMemoryPool, true);
            csv.finishWriting();
            EXPECT_EQ(csv.rowCount(), countLines(c.before) + 1);
        }
        EXPECT_EQ(response.succeeded, 1);
        EXPECT_EQ(morvane_test::readFile(dir / "person"), c.before + added);
        EXPECT_EQ(logs.count("byte(s) removed"), c.warning ? 1u : 0u) << logs.all();
        if (c.warning) {
            EXPECT_EQ(logs.count(c.warning), 1u) << logs.all();
        }
    }
}

// Float cells are the shortest text that reads back as the same double; NaN and the infinities
// keep the value printer's words. Each reads back bit for bit.
TEST(CsvTable, FloatsAreWrittenAsTheShortestTextThatReadsBack) {
    TestTable table("t");
    AbstractField const* id = table.addField("id", I);
    AbstractField const* x = table.addField("x", F);
    auto fields = table.fieldList();
    HeaderDefinition header;
    for (auto const* f : fields) header.addHeader(f);
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {0.30000000000000004, "0.30000000000000004"},
        {0.1, "0.1"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {-1.7976931348623157e308, "-1.7976931348623157e+308"},
        {5e-324, "5e-324"},
        {2.2250738585072014e-308, "2.2250738585072014e-308"},
        {-2.5, "-2.5"},
        {100.0, "100"},
        {-0.0, "-0"},
        {1e100, "1e+100"},
        {1234.5, "1234.5"},
        {std::numeric_limits<double>::infinity(), "INF"},
        {-std::numeric_limits<double>::infinity(), "-INF"},
        {std::numeric_limits<double>::quiet_NaN(), "NAN"},
    };
    morvane_test::TempDir dir;
    RecordingResponse response;
    std::string expected = "id,x\n";
    {
        CSVTable csv(dir / "t", fields, false);
        long long n = 0;
        for (auto const& c : cases) {
            Value** values = new Value*[2];
            values[header.getHeaders().at(id)] = new Value(++n);
            values[header.getHeaders().at(x)] = new Value(c.value);
            csv.insertRow(&response, new Row(header.getHeaders(), values, Value::valueMemoryPool), nullptr,
                          Value::valueMemoryPool, true);
            expected += std::to_string(n) + "," + c.text + "\n";
        }
        csv.finishWriting();
    }
    EXPECT_EQ(morvane_test::readFile(dir / "t"), expected);
    CSVTable back(dir / "t", fields, false, Dialect::Written);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        std::unique_ptr<Row> row(back.getRow());
        Value const* v = row->getValue(x, false);
        // NAN and INF are written for a column outside the CDM, and read back as no number.
        if (!std::isfinite(c.value)) {
            EXPECT_TRUE(v->isNull());
            continue;
        }
        ASSERT_EQ(v->getType(), ValueType::Float);
        double got = v->as_double();
        EXPECT_EQ(std::memcmp(&got, &c.value, sizeof got), 0) << got;
    }
}

}  // namespace
