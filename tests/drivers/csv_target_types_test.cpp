// A CSV target's columns held to the CDM's column types: each value is written in the form its
// column holds it, or its row is refused with the value in the message, as a database column of that
// type would refuse it.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "drivers/csv_table.h"
#include "drivers_test_support.h"
#include "support/test_support.h"
#include "util/date.h"

namespace {

using drivers_test::RecordingResponse;
using drivers_test::TestTable;
using Type = CSVTable::ColumnType;

// Builds an array Value with one element per number, in order. The Integer cases show it in a
// refusal as "the array [1, 2]", and a Text column writes it as the quoted cell "[1, 2]".
Value array(std::vector<long long> const& elements) {
    ValueArray* block = ValueArray::create(static_cast<std::uint32_t>(elements.size()));
    for (long long e : elements) block->push(new Value(e));
    return Value(block);
}

// One test vector: a column type and a value, with the expected outcome. Whether `written` is
// empty decides which of expectCase's two branches checks the case.
struct Case {
    // The label given to SCOPED_TRACE, so a failing entry can be found among the many cases run in
    // one loop.
    char const* what;
    Type type;
    Value value;
    std::string written;  // the cell written, or empty when the row is refused
    std::string shown;    // how the refusal shows the value
    int length = 0;       // the characters of a VARCHAR column; 0 for none
    bool widened = false; // the length is one the mapping document guarantees beyond the schema's
};

// One row with the value in the column `c` of the type, and the id beside it.
void expectCase(Case const& c) {
    // SCOPED_TRACE attaches the case's label to every failure reported below, because each test
    // runs all of its cases in a loop inside a single TEST.
    SCOPED_TRACE(c.what);
    // A fresh directory for each case, so each file is created and headed by its own case alone.
    morvane_test::TempDir dir;
    TestTable table("observation");
    AbstractField const* id = table.addField("id", ValueType::Integer);
    // The field c is declared String, yet the cases put integers, floats, dates and arrays in it.
    // The rule given to setColumnRules, not this field type, decides what c accepts.
    AbstractField const* cell = table.addField("c", ValueType::String);
    HeaderDefinition header;
    // Headers are added in the order id, then c, which is the order of the expected header line
    // "id,c".
    header.addHeader(id);
    header.addHeader(cell);
    RecordingResponse response;
    {
        // The CSV table lives only in this block, so it is gone before the file is read below.
        CSVTable csv(dir / "observation", table.fieldList(), false);
        // The id rule is spelled `ID`, and the value 7 fits a BIGINT in any case, so only the rule
        // on c can refuse the row.
        csv.setColumnRules({{"ID", Type::BigInt, true}, {"c", c.type, false, c.length, c.widened}});
        // Slots are filled by the position the header assigns to each field, not by the order in
        // which the fields were added.
        Value** values = new Value*[2];
        values[header.getHeaders().at(id)] = new Value(7);
        values[header.getHeaders().at(cell)] = new Value(c.value);
        // insertRow reports into `response`: it bumps done, then succeeded or failed, and records
        // any refusal text in messages.
        csv.insertRow(&response, new Row(header.getHeaders(), values, Value::valueMemoryPool), nullptr,
                      Value::valueMemoryPool, true);
        csv.finishWriting();
    }
    std::string const file = morvane_test::readFile(dir / "observation");
    // done counts the row whether it was written or refused, so it is 1 in both branches.
    EXPECT_EQ(response.done, 1);
    // An empty `written` selects the refusal branch. So no case can expect an empty cell to be
    // written.
    if (!c.written.empty()) {
        // Printing the first message makes an unexpected refusal readable in the test output.
        EXPECT_EQ(response.succeeded, 1) << (response.messages.empty() ? "" : response.messages[0]);
        // The whole file is compared, which pins down formatting exactly. Text cells come out
        // quoted ("\"abcde\"") and numbers bare ("7").
        EXPECT_EQ(file, "id,c\n7," + c.written + "\n");
        return;
    }
    // A refused row adds nothing to the file, but the header line is still written.
    EXPECT_EQ(file, "id,c\n");
    ASSERT_EQ(response.failed, 1);
    std::string const& message = response.messages[0];
    // rfind with position 0 can only match at the start, so a result of 0 means the message begins
    // with this prefix.
    EXPECT_EQ(message.rfind("The column `c' of table `observation' holds ", 0), 0u) << message;
    // The tail depends on `widened`. A widened Text column of length 8 with "abcdefghi" must end
    // "… on the target) and the row has the text \"abcdefghi\" of 9 characters".
    std::string const tail =
        std::string(c.widened ? " on the target" : " in the CDM schema") + ") and the row has " + c.shown;
    // When the message is shorter than the tail, the whole message is compared instead. Otherwise
    // the unsigned subtraction would wrap and substr would throw, so the check fails with a
    // readable diff.
    EXPECT_EQ(message.size() >= tail.size() ? message.substr(message.size() - tail.size()) : message, tail);
}

// In refusal messages these show as "NAN", "INF" and "-INF".
double const nan = std::numeric_limits<double>::quiet_NaN();
double const inf = std::numeric_limits<double>::infinity();

// INTEGER takes −2147483648 to 2147483647. Text must be optional blanks, an optional sign and
// decimal digits ("+0012" gives 12, while "0x1F" and "2.0" are refused). A float is taken only if
// it is whole and within range. The case 4294967297 = 2^32 + 1 would wrap to 1 if cut to 32 bits,
// so its refusal shows the value is checked whole.
TEST(CsvTargetTypes, IntegerColumnsHoldWholeNumbersInTheirRange) {
    // Each entry lists the label, type and value, then the written cell and the refusal text. One
    // of the two is empty.
    Case const cases[] = {
        {"integer", Type::Integer, Value(7), "7", ""},
        {"INTEGER's largest", Type::Integer, Value(2147483647LL), "2147483647", ""},
        {"INTEGER's smallest", Type::Integer, Value(-2147483648LL), "-2147483648", ""},
        {"one above INTEGER", Type::Integer, Value(2147483648LL), "", "the integer 2147483648"},
        {"one below INTEGER", Type::Integer, Value(-2147483649LL), "", "the integer -2147483649"},
        {"2^32 + 1", Type::Integer, Value(4294967297LL), "", "the integer 4294967297"},
        {"text of an integer", Type::Integer, Value("12"), "12", ""},
        {"text with blanks, a sign and leading zeros", Type::Integer, Value(" +0012 "), "12", ""},
        {"text of a negative integer", Type::Integer, Value("-7"), "-7", ""},
        {"text of an integer beyond INTEGER", Type::Integer, Value("2147483648"), "", "the text \"2147483648\""},
        {"a letter", Type::Integer, Value("Q"), "", "the text \"Q\""},
        {"empty text", Type::Integer, Value(""), "", "the text \"\""},
        {"digits and then letters", Type::Integer, Value("12abc"), "", "the text \"12abc\""},
        {"a sign alone", Type::Integer, Value("-"), "", "the text \"-\""},
        {"hexadecimal", Type::Integer, Value("0x1F"), "", "the text \"0x1F\""},
        {"digits with a separator", Type::Integer, Value("1_000"), "", "the text \"1_000\""},
        {"text with a fraction", Type::Integer, Value("2.0"), "", "the text \"2.0\""},
        {"a whole float", Type::Integer, Value(2.0), "2", ""},
        {"a negative zero", Type::Integer, Value(-0.0), "0", ""},
        {"a whole float written with an exponent", Type::Integer, Value(-3e5), "-300000", ""},
        {"a float with a fraction", Type::Integer, Value(2.5), "", "the float 2.5"},
        {"a whole float beyond INTEGER", Type::Integer, Value(3e9), "", "the float 3e+09"},
        {"not a number", Type::Integer, Value(nan), "", "the float NAN"},
        {"a date", Type::Integer, Value(Morvane::Date(2020, 1, 2, 0, 0, 0)), "", "the date 2020-01-02 00:00:00"},
        {"a boolean", Type::Integer, Value(true), "", "the boolean True"},
        {"an array", Type::Integer, array({1, 2}), "", "the array [1, 2]"},
        {"NULL", Type::Integer, Value(), "null", ""},
        {"BIGINT's largest", Type::BigInt, Value(9223372036854775807LL), "9223372036854775807", ""},
        {"2^32 + 1 in BIGINT", Type::BigInt, Value(4294967297LL), "4294967297", ""},
        {"text of BIGINT's smallest", Type::BigInt, Value("-9223372036854775808"), "-9223372036854775808", ""},
        {"text one above BIGINT", Type::BigInt, Value("9223372036854775808"), "",
         "the text \"9223372036854775808\""},
        {"a whole float in BIGINT", Type::BigInt, Value(9.2e18), "9200000000000000000", ""},
        {"a whole float beyond BIGINT", Type::BigInt, Value(9.3e18), "", "the float 9.3e+18"},
        {"2^63 as a float", Type::BigInt, Value(9223372036854775808.0), "", "the float 9223372036854775808"},
        {"a float with a fraction in BIGINT", Type::BigInt, Value(0.5), "", "the float 0.5"},
    };
    // Each case gets its own directory, table and file through expectCase.
    for (Case const& c : cases) expectCase(c);
}

// NUMERIC takes finite numbers. Floats are written with as many digits as needed to read back the
// same double: 0.1 + 0.2 gives 17 digits. Text is written as given with its outer blanks trimmed,
// so " 1.50 " becomes "1.50". It is refused when a double would overflow on it, or would read a
// nonzero number as zero ("1e-400"). "0e999999" passes because its value really is zero.
TEST(CsvTargetTypes, NumericColumnsHoldFiniteNumbers) {
    Case const cases[] = {
        {"integer", Type::Numeric, Value(5), "5", ""},
        {"float", Type::Numeric, Value(1.5), "1.5", ""},
        {"a float that needs 17 digits", Type::Numeric, Value(0.1 + 0.2), "0.30000000000000004", ""},
        {"not a number", Type::Numeric, Value(nan), "", "the float NAN"},
        {"infinity", Type::Numeric, Value(inf), "", "the float INF"},
        {"minus infinity", Type::Numeric, Value(-inf), "", "the float -INF"},
        {"text of a number, kept as written", Type::Numeric, Value(" 1.50 "), "1.50", ""},
        {"text without an integer part", Type::Numeric, Value(".5"), ".5", ""},
        {"text without a fraction after the point", Type::Numeric, Value("-5."), "-5.", ""},
        {"text with an exponent", Type::Numeric, Value("1e3"), "1e3", ""},
        {"text NaN", Type::Numeric, Value("NaN"), "", "the text \"NaN\""},
        {"text Infinity", Type::Numeric, Value("Infinity"), "", "the text \"Infinity\""},
        {"an exponent alone", Type::Numeric, Value("e5"), "", "the text \"e5\""},
        {"an exponent without digits", Type::Numeric, Value("1e"), "", "the text \"1e\""},
        {"a point alone", Type::Numeric, Value("."), "", "the text \".\""},
        {"two points", Type::Numeric, Value("1.2.3"), "", "the text \"1.2.3\""},
        {"a date", Type::Numeric, Value(Morvane::Date(2020, 1, 2, 0, 0, 0)), "", "the date 2020-01-02 00:00:00"},
        {"a float far below one", Type::Numeric, Value(1e-25), "1e-25", ""},
        {"a float near the smallest double", Type::Numeric, Value(1.5e-300), "1.5e-300", ""},
        {"a float of seven digits far below one", Type::Numeric, Value(1.234567e-15), "1.234567e-15", ""},
        {"a float of 31 digits", Type::Numeric, Value(1e30), "1e+30", ""},
        {"text of 31 digits, kept as written", Type::Numeric, Value("1234567890123456789012345678901"),
         "1234567890123456789012345678901", ""},
        {"text of the largest double", Type::Numeric, Value("1.7976931348623157e308"), "1.7976931348623157e308", ""},
        {"text of a subnormal double", Type::Numeric, Value("5e-324"), "5e-324", ""},
        {"text of zero with a large exponent", Type::Numeric, Value("0e999999"), "0e999999", ""},
        {"text beyond the range of a double", Type::Numeric, Value("1e131072"), "", "the text \"1e131072\""},
        {"text just beyond the largest double", Type::Numeric, Value("-1.8e308"), "", "the text \"-1.8e308\""},
        {"text a double reads as zero", Type::Numeric, Value("1e-400"), "", "the text \"1e-400\""},
    };
    for (Case const& c : cases) expectCase(c);
}

// DATE and TIMESTAMP take years 1 to 9999, as dates or as ISO 8601 text. A fraction of a second is
// dropped. An offset is ignored rather than applied, so 10:30:05+02:00 stays 10:30:05. Date-only
// text with an offset ("2020-01-02-05:00") gives that date at 00:00. Integers, floats and booleans
// are refused.
TEST(CsvTargetTypes, DateColumnsHoldDatesOfTheYearsOneTo9999) {
    Case const cases[] = {
        {"a date", Type::Date, Value(Morvane::Date(2020, 1, 2, 0, 0, 0)), "2020-01-02 00:00:00", ""},
        {"the year 1", Type::Date, Value(Morvane::Date(1, 1, 1, 0, 0, 0)), "0001-01-01 00:00:00", ""},
        {"the year 0", Type::Date, Value(Morvane::Date(0, 6, 15, 0, 0, 0)), "", "the date 0000-06-15 00:00:00"},
        {"the year 0 with a time", Type::Timestamp, Value(Morvane::Date(0, 6, 15, 10, 30, 0)), "",
         "the date 0000-06-15 10:30:00"},
        {"a date and time", Type::Timestamp, Value(Morvane::Date(1999, 12, 31, 23, 59, 59)), "1999-12-31 23:59:59", ""},
        {"text of an ISO date, as that date", Type::Date, Value("2020-01-02"), "2020-01-02 00:00:00", ""},
        {"text of an ISO date and time", Type::Timestamp, Value("2020-01-02 10:30:05"), "2020-01-02 10:30:05", ""},
        {"ISO 8601 text with a T", Type::Timestamp, Value("2020-01-02T10:30:05"), "2020-01-02 10:30:05", ""},
        {"ISO 8601 text in UTC", Type::Timestamp, Value("2020-01-02T10:30:05Z"), "2020-01-02 10:30:05", ""},
        {"ISO 8601 text with a fraction, dropped", Type::Timestamp, Value("2020-01-02 10:30:05.750"),
         "2020-01-02 10:30:05", ""},
        {"ISO 8601 text with an offset, ignored", Type::Timestamp, Value("2020-01-02T10:30:05.5+02:00"),
         "2020-01-02 10:30:05", ""},
        {"ISO 8601 text without seconds", Type::Date, Value("2020-01-02T10:30"), "2020-01-02 10:30:00", ""},
        {"ISO 8601 text with a small t", Type::Timestamp, Value("2020-01-02t10:30:05"), "2020-01-02 10:30:05", ""},
        {"ISO 8601 text of a date with an offset: the date at 00:00", Type::Timestamp, Value("2020-01-02-05:00"),
         "2020-01-02 00:00:00", ""},
        {"ISO 8601 text with an offset of one digit", Type::Timestamp, Value("2020-01-02T10:30:05+2"), "",
         "the text \"2020-01-02T10:30:05+2\""},
        {"the last day of the year 9999", Type::Timestamp, Value(Morvane::Date(9999, 12, 31, 23, 59, 59)),
         "9999-12-31 23:59:59", ""},
        {"text of the year 9999", Type::Date, Value("9999-12-31"), "9999-12-31 00:00:00", ""},
        {"the year 10000", Type::Date, Value(Morvane::Date(10000, 1, 1, 0, 0, 0)), "", "the date 10000-01-01 00:00:00"},
        {"the year 32767", Type::Timestamp, Value(Morvane::Date(32767, 12, 31, 0, 0, 0)), "",
         "the date 32767-12-31 00:00:00"},
        {"text of the year 10000", Type::Date, Value("10000-01-01"), "", "the text \"10000-01-01\""},
        {"text of a day the month lacks", Type::Date, Value("2023-02-30"), "", "the text \"2023-02-30\""},
        {"text of an hour the day lacks", Type::Timestamp, Value("2023-02-03 24:00:00"), "",
         "the text \"2023-02-03 24:00:00\""},
        {"text of a date in another form", Type::Date, Value("05/01/2020"), "", "the text \"05/01/2020\""},
        {"text of a date before the common era", Type::Date, Value("-0044-03-15"), "", "the text \"-0044-03-15\""},
        {"text of the year 0", Type::Date, Value("0000-06-15"), "", "the text \"0000-06-15\""},
        {"a word a server reads as a date", Type::Timestamp, Value("today"), "", "the text \"today\""},
        {"empty text", Type::Date, Value(""), "", "the text \"\""},
        {"an integer", Type::Date, Value(20200102), "", "the integer 20200102"},
        {"a float", Type::Timestamp, Value(1.5), "", "the float 1.5"},
        {"a boolean", Type::Date, Value(false), "", "the boolean False"},
    };
    for (Case const& c : cases) expectCase(c);
}

// Length is counted in characters, not bytes: five "é" take ten bytes yet fit a length of 5. A
// length of 0 sets no limit. So 1e300, written as "1e+300", passes without a length but is refused
// at 5 because it has 6 characters.
TEST(CsvTargetTypes, TextColumnsHoldEveryValueAsItsTextWithinTheirLength) {
    Case const cases[] = {
        {"text as long as the column", Type::Text, Value("abcde"), "\"abcde\"", "", 5},
        {"text one character longer", Type::Text, Value("abcdef"), "", "the text \"abcdef\" of 6 characters", 5},
        {"two-byte characters counted as characters", Type::Text, Value("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"),
         "\"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\"", "", 5},
        {"one two-byte character too many", Type::Text, Value("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"), "",
         "the text \"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\" of 6 characters", 5},
        {"a boolean", Type::Text, Value(true), "True", "", 5},
        {"text within a guaranteed length beyond the schema's", Type::Text, Value("abcdefgh"), "\"abcdefgh\"", "", 8,
         true},
        {"text beyond a guaranteed length", Type::Text, Value("abcdefghi"), "", "the text \"abcdefghi\" of 9 characters",
         8, true},
        {"a large float, shortest", Type::Text, Value(1e300), "1e+300", ""},
        {"a float of many digits, shortest", Type::Text, Value(0.1), "0.1", ""},
        {"a float whose text is longer than the column", Type::Text, Value(1e300), "", "the float 1e+300", 5},
        {"an integer", Type::Text, Value(12), "12", "", 5},
        {"a date", Type::Text, Value(Morvane::Date(2020, 1, 2, 0, 0, 0)), "2020-01-02 00:00:00", ""},
        {"an array", Type::Text, array({1, 2}), "\"[1, 2]\"", ""},
        {"not a number", Type::Text, Value(nan), "", "the float NAN"},
    };
    for (Case const& c : cases) expectCase(c);
}

// Type::Any does no checking. Values outside every typed range, such as NaN (written "NAN") and
// the year 0, go into the file unchanged.
TEST(CsvTargetTypes, ColumnsOutsideTheCdmTakeEveryValueAsBefore) {
    Case const cases[] = {
        {"text", Type::Any, Value("Q"), "\"Q\"", ""},
        {"an integer", Type::Any, Value(4294967297LL), "4294967297", ""},
        {"not a number", Type::Any, Value(nan), "NAN", ""},
        {"the year 0", Type::Any, Value(Morvane::Date(0, 6, 15, 0, 0, 0)), "0000-06-15 00:00:00", ""},
    };
    for (Case const& c : cases) expectCase(c);
}

// The rules reach the columns of a file that already exists, in its own layout, and a column no
// rule names is not held to anything.
TEST(CsvTargetTypes, RulesFollowTheColumnsOfAnExistingFile) {
    morvane_test::TempDir dir;
    // The existing file's layout "extra,c,id" differs from the table's order and has a column the
    // table lacks. Rows must follow this layout, leave `extra` empty, and not write a new header.
    morvane_test::writeFile(dir / "observation", "extra,c,id\n");
    TestTable table("observation");
    AbstractField const* id = table.addField("id", ValueType::Integer);
    AbstractField const* cell = table.addField("c", ValueType::String);
    HeaderDefinition header;
    header.addHeader(id);
    header.addHeader(cell);
    RecordingResponse response;
    {
        CSVTable csv(dir / "observation", table.fieldList(), false);
        // No rule names id, so the text "not held" goes into it unchecked. The rule for "nothing"
        // matches no column and changes nothing.
        csv.setColumnRules({{"c", Type::Integer, false}, {"nothing", Type::Date, false}});
        // Two rows: "12" passes the INTEGER rule on c, and "x" is refused.
        for (Value const& v : {Value("12"), Value("x")}) {
            Value** values = new Value*[2];
            values[header.getHeaders().at(id)] = new Value("not held");
            values[header.getHeaders().at(cell)] = new Value(v);
            csv.insertRow(&response, new Row(header.getHeaders(), values, Value::valueMemoryPool), nullptr,
                          Value::valueMemoryPool, true);
        }
        csv.finishWriting();
    }
    // Only the first row is written, in the file's order: an empty extra, 12 for c, then the
    // quoted id text.
    EXPECT_EQ(morvane_test::readFile(dir / "observation"), "extra,c,id\n,12,\"not held\"\n");
    EXPECT_EQ(response.succeeded, 1);
    ASSERT_EQ(response.failed, 1);
    // The full message also shows the part expectCase leaves unchecked, the range of the column's
    // type.
    EXPECT_EQ(response.messages[0],
              "The column `c' of table `observation' holds integers from -2147483648 to 2147483647 (INTEGER in the "
              "CDM schema) and the row has the text \"x\"");
}

}  // namespace
