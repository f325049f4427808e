// One vocabulary table's pipeline without a database: the table adapter, the line parser's values
// and lines, and the zip reader and parser running as tasks into a collecting writer.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "automation/automation_test_support.h"
#include "automation/cdm_table_adapter.h"
#include "automation/vocab_line_parser.h"
#include "automation/vocab_test_support.h"
#include "automation/vocab_zip_reader.h"
#include "automation/vocabulary_loader.h"
#include "drivers/database_test_support.h"
#include "support/test_support.h"
#include "threads/thread_manager.h"
#include "util/date.h"

using autotest::conceptTable;
using autotest::loadEntry;
using autotest::describe;
using autotest::writeZip;

namespace {

TEST(CDMTableAdapter, FieldsCarryTheValueTypeOfTheirColumnType) {
    struct Case {
        int type;
        ValueType expected;
    };
    // Codes 0 and 2 give Integer, 1 gives Float, 3 and 4 give Date, and 5, 12, 20 and 99 all give
    // String.
    for (Case c : {Case{0, ValueType::Integer}, Case{1, ValueType::Float}, Case{2, ValueType::Integer},
                   Case{3, ValueType::Date}, Case{4, ValueType::Date}, Case{5, ValueType::String},
                   Case{12, ValueType::String}, Case{20, ValueType::String}, Case{99, ValueType::String}})
        EXPECT_EQ(CDMFieldAdapter::cdmTypeToValueType(static_cast<CDM_TYPE>(c.type)), c.expected) << c.type;

    CDM_Table table = conceptTable();
    CDMTableAdapter adapter(table);
    // The concept table used by these tests has five columns; index 2 is valid_start_date, a date
    // column, as the later setFieldOrder check on Valid_Start_Date shows.
    ASSERT_EQ(adapter.getAbstractFields().size(), 5u);
    EXPECT_EQ(adapter.getName(), "concept");
    EXPECT_EQ(adapter.getAbstractFields()[2]->getType(), ValueType::Date);
    // Each field points back at the adapter that wraps it, not at the CDM_Table, and none is
    // virtual.
    EXPECT_EQ(adapter.getAbstractFields()[2]->getAbstractTable(), &adapter);
    EXPECT_FALSE(adapter.getAbstractFields()[2]->isVirtual());
}

TEST(CDMTableAdapter, HeaderNamesMatchWithoutCaseAndBlanks) {
    dbtest::LogCapture logs;
    CDM_Table table = conceptTable();
    CDMTableAdapter adapter(table);
    auto const& f = adapter.getAbstractFields();
    // Names match once case and the blanks and tabs around them are set aside, and a name given
    // twice maps to the same field twice; every name matched, so the call returns true.
    EXPECT_TRUE(adapter.setFieldOrder({"CONCEPT_ID", "  concept_name \t", "concept_id"}));
    EXPECT_EQ(adapter.getOrderedFields(), (std::vector<AbstractField const*>{f[0], f[1], f[0]}));
    // An unmatched name makes the call return false, logs one warning and takes no place in the
    // order, so only valid_start_date is left.
    EXPECT_FALSE(adapter.setFieldOrder({"domain_id", "Valid_Start_Date"}));
    EXPECT_EQ(adapter.getOrderedFields(), (std::vector<AbstractField const*>{f[2]}));
    EXPECT_EQ(logs.count("warning: CDMTableAdapter: Field 'domain_id' not found in schema for table concept"), 1u);
    // An empty header is not a failure and leaves the order empty.
    EXPECT_TRUE(adapter.setFieldOrder({}));
    EXPECT_TRUE(adapter.getOrderedFields().empty());
}

// Every cell is read whole as a value its column can hold, or refused with the reason: nothing is
// read from a cell's leading characters (5OO is not 5), no number is wrapped or cut, and a column
// that may not be empty refuses NULL, and no text holds a NUL byte. The database loads and the era
// steps of a CSV target read through this one reader.
TEST(VocabLineParser, EachColumnTypeTakesAWholeValueOrRefusesTheCell) {
    VocabTableContext context;
    context.tableName = "concept";
    VocabLineParser parser(&context, 0);
    // The last flag decides whether an empty or NULL-marked cell becomes null (true) or is refused
    // (false), as the empty-cell cases show.
    CDM_Field const integer{"concept_id", false, CDM_INTEGER, false};
    CDM_Field const optionalInteger{"box_size", false, CDM_INTEGER, true};
    CDM_Field const bigint{"id", false, CDM_BIGINT, true};
    CDM_Field const numeric{"amount_value", false, CDM_NUMERIC, true};
    CDM_Field const date{"valid_start_date", false, CDM_DATE, false};
    CDM_Field const timestamp{"at", false, CDM_TIMESTAMP, true};
    CDM_Field const code{"invalid_reason", false, CDM_VARCHAR_1, true};
    CDM_Field const name{"concept_name", false, CDM_VARCHAR_20, false};
    CDM_Field const text{"note_text", false, CDM_TEXT, true};
    struct Case {
        CDM_Field const* column;
        std::string text;
        std::string expected;  // describe() of the value, "f:" + the number, or "refused: " + the reason
    };
    std::string const notWhole = "refused: is not a whole number";
    std::string const notNumber = "refused: is not a number";
    std::string const notYYYYMMDD = "refused: is not a date written YYYYMMDD";
    std::string const notCalendar = "refused: is not a date of the calendar";
    std::string const intRange = "refused: is beyond the range of its integer column (-2147483648 to 2147483647)";
    std::string const bigRange =
        "refused: is beyond the range of its bigint column (-9223372036854775808 to 9223372036854775807)";
    // Dates are compared through getInt, the number describe() prints after "d:"; one case is a
    // leap day and one a plain day.
    long long const feb29 = Morvane::Date(2024, 2, 29, 0, 0, 0).getInt();
    long long const jan1 = Morvane::Date(2024, 1, 1, 0, 0, 0).getInt();
    // Ranges are probed at both ends: 2147483647 loads, while 2147483648 and a twenty-digit number
    // are refused with the range instead of being wrapped or cut.
    const Case cases[] = {
        // Empty, and the NULL marks of exports in a column of numbers or dates.
        {&optionalInteger, "", "null"},
        {&optionalInteger, "NULL", "null"},
        {&numeric, "\\N", "null"},
        {&timestamp, "NULL", "null"},
        {&code, "", "null"},
        {&integer, "", "refused: is empty, where the column may not be"},
        {&integer, "NULL", "refused: is empty, where the column may not be"},
        {&date, "\\N", "refused: is empty, where the column may not be"},
        {&name, "NULL", "s:NULL"},
        // integer and bigint
        {&integer, "8507", "i:8507"},
        {&integer, "-12", "i:-12"},
        {&integer, "007", "i:7"},
        {&integer, "2147483647", "i:2147483647"},
        {&integer, "-2147483648", "i:-2147483648"},
        {&integer, "2147483648", intRange},
        {&integer, "-2147483649", intRange},
        {&integer, "99999999999999999999", intRange},
        {&integer, "12a", notWhole},
        {&integer, "1001x", notWhole},
        {&integer, "x1001", notWhole},
        {&integer, " 1001", notWhole},
        {&integer, "1001 ", notWhole},
        {&integer, "+1001", notWhole},
        {&integer, "2001.0", notWhole},
        {&integer, "1e3", notWhole},
        {&integer, "-", notWhole},
        {&bigint, "9223372036854775807", "i:9223372036854775807"},
        {&bigint, "-9223372036854775808", "i:-9223372036854775808"},
        {&bigint, "9223372036854775808", bigRange},
        {&bigint, "99999999999999999999", bigRange},
        // numeric
        {&numeric, "5", "f:5"},
        {&numeric, "0.5", "f:0.5"},
        {&numeric, "-2.25", "f:-2.25"},
        {&numeric, "+5", "f:5"},
        {&numeric, "5.", "f:5"},
        {&numeric, ".5", "f:0.5"},
        {&numeric, "1e-05", "f:1e-05"},
        {&numeric, "2E3", "f:2000"},
        {&numeric, "1" + std::string(70, '0'), "f:1e+70"},
        {&numeric, "5OO", notNumber},
        {&numeric, "2.5.0", notNumber},
        {&numeric, "12e", notNumber},
        {&numeric, "1.5abc", notNumber},
        {&numeric, "abc", notNumber},
        {&numeric, " 5", notNumber},
        {&numeric, "5 ", notNumber},
        {&numeric, ".", notNumber},
        {&numeric, "-", notNumber},
        {&numeric, "1e", notNumber},
        {&numeric, "inf", notNumber},
        {&numeric, "nan", notNumber},
        {&numeric, "0x10", notNumber},
        {&numeric, "5,5", notNumber},
        {&numeric, "1e999", "refused: is beyond the range of a number"},
        // date and timestamp
        {&date, "20240101", "d:" + std::to_string(jan1)},
        {&date, "20240229", "d:" + std::to_string(feb29)},
        {&timestamp, "20240101", "d:" + std::to_string(jan1)},
        {&date, "20240231", notCalendar},
        {&date, "20230229", notCalendar},
        {&date, "20240431", notCalendar},
        {&date, "00000101", notCalendar},
        {&date, "20241301", notCalendar},
        {&date, "20240001", notCalendar},
        {&date, "20240100", notCalendar},
        {&date, "2024011:", notYYYYMMDD},
        {&date, "2024-1-1", notYYYYMMDD},
        {&date, "2024-01-01", notYYYYMMDD},
        {&date, "202401011", notYYYYMMDD},
        {&timestamp, "20240101 10:00:00", notYYYYMMDD},
        // text is taken as it is, whatever its length: a varchar's width is the server's to hold
        {&code, "D", "s:D"},
        {&code, "\xC3\xA9", "s:\xC3\xA9"},
        {&code, "DU", "s:DU"},
        {&name, std::string(21, 'x'), "s:" + std::string(21, 'x')},
        {&name, " a\"b ", "s: a\"b "},
        {&text, std::string(5000, 't'), "s:" + std::string(5000, 't')},
        // but for a NUL byte, at which a server would cut it, wherever it stands
        {&code, std::string("\0", 1), "refused: holds a NUL byte"},
        {&name, std::string("Q1\0X", 4), "refused: holds a NUL byte"},
        {&name, std::string("Q1\0", 3), "refused: holds a NUL byte"},
        {&text, std::string("\0Q1", 3), "refused: holds a NUL byte"},
    };
    // Each text is a line of one field, read as the parser reads every line into a row's slots.
    std::vector<CDM_Field const*> columns(1);
    // The lone field of each line goes to slot 0, so the parsed value lands in value.
    std::vector<int> const slots{0};
    std::vector<VocabCell> cells;
    for (auto const& c : cases) {
        columns[0] = c.column;
        // value starts null and owned starts false, so the owned check below also catches a call
        // that sets neither.
        Value* value = nullptr;
        bool owned = false;
        std::string refusal;
        std::string got;
        // A false return means the line was refused; refusal then holds the message the pipeline
        // logs.
        if (!parser.parseLineIntoArrays(c.text.data(), c.text.size(), columns, slots, 1, &value, &owned, cells,
                                        refusal)) {
            // The reason follows the column's name and the value as the log shows it.
            std::string const why = " " + c.expected.substr(std::string("refused: ").size());
            // The message is matched by its start and its reason, not in full: for 5OO it reads
            // like "amount_value '5OO' is not a number, in the line starting ...". A match is
            // recorded as the expected string; any other message is shown whole so the failure
            // reveals it.
            got = refusal.starts_with(c.column->name + " ") && refusal.find(why) != std::string::npos
                      ? c.expected
                      : "refused: " + refusal;
        } else if (value->getType() == ValueType::Float) {
            // Floats go through fmt's shortest form, so "2E3" prints f:2000 and a 1 followed by
            // seventy zeros prints f:1e+70.
            got = fmt::format("f:{}", value->as_double());
        } else {
            // describe() prefixes each kind: i: for integers, s: for text, d: for dates, and plain
            // null for a null value.
            got = describe(*value);
        }
        EXPECT_EQ(got, c.expected) << c.column->name << " '" << c.text << "'";
        // owned is true exactly when the parser allocated a value; the shared Row::nullValue and a
        // refusal both leave it false, so only allocated values are deleted.
        EXPECT_EQ(owned, value != nullptr && value != &Row::nullValue);
        if (owned) delete value;
    }
}

TEST(VocabLineParser, ScansFindTheFirstLineFeedOnEitherSideOfSixteen) {
    // These positions put the first feed inside the first sixteen bytes, on the sixteenth, just
    // after it, or further on; the feed at 47 checks that the first feed is returned, not a later
    // one.
    for (std::size_t at : {0u, 5u, 15u, 16u, 17u, 31u, 40u}) {
        std::string text(48, 'x');
        text[at] = '\n';
        text[47] = '\n';
        EXPECT_EQ(VocabLineParser::findNewline(text.data(), text.data() + text.size()), text.data() + at);
    }
    std::string none(20, 'x');
    // With no line feed, the scan returns the end pointer it was given.
    EXPECT_EQ(VocabLineParser::findNewline(none.data(), none.data() + 20), none.data() + 20);
}

TEST(VocabPipeline, EntriesOfEveryShapeCompleteWithTheirRows) {
    morvane_test::TempDir dir;
    dbtest::LogCapture logs;
    ThreadManager manager(3);
    CDM_Table table = conceptTable();
    std::vector<std::pair<std::string, std::string>> entries = {
        // CR LF endings, blanks around the header names, a blank line, a last line without a feed.
        {"crlf", " CONCEPT_ID \tconcept_name\r\n1\tOne\r\n\r\n2\tTwo\r\n3\tThree"},
        {"header_only", "concept_id\tconcept_name\n"},
        {"empty", ""},
        {"no_feed", "concept_id\tconcept_name"},
        // A header name without a column must not shift the columns after it.
        {"unmatched", "concept_id\tdomain_id\tconcept_name\tvalid_start_date\n7\tDrug\tSeven\t20200102\n"},
        // The same column twice: the later one wins; a trailing TAB gives an empty last field.
        {"twice", "concept_id\tconcept_name\tconcept_id\tweight\n1\tA\t2\t\n"},
        // A UTF-8 byte-order mark before the header, as some exports write it.
        {"bom", "\xEF\xBB\xBF" "concept_id\tconcept_name\n4\tFour\n"},
    };
    writeZip(dir / "v.zip", entries);

    // The blank line adds no row and the CRs are dropped, so the names come back as One, Two and
    // Three, not One followed by CR.
    auto crlf = loadEntry(dir / "v.zip", "crlf", table, manager);
    ASSERT_EQ(crlf.rows.size(), 3u);
    std::vector<std::string> names;
    for (auto const& r : crlf.rows) names.push_back(r.at("concept_id") + "=" + r.at("concept_name"));
    // Rows come back from the workers in no fixed order, so they are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"i:1=s:One", "i:2=s:Two", "i:3=s:Three"}));
    // A column the header does not name is null in every row.
    EXPECT_EQ(crlf.rows[0].at("valid_start_date"), "null");

    // A header with no data line, an empty entry, and a header lacking its line feed each give
    // zero rows.
    EXPECT_EQ(loadEntry(dir / "v.zip", "header_only", table, manager).rows.size(), 0u);
    EXPECT_EQ(loadEntry(dir / "v.zip", "empty", table, manager).rows.size(), 0u);
    EXPECT_EQ(loadEntry(dir / "v.zip", "no_feed", table, manager).rows.size(), 0u);

    // domain_id matches no column, yet Seven still lands in concept_name and the date in
    // valid_start_date, so the unmatched field keeps its place.
    auto unmatched = loadEntry(dir / "v.zip", "unmatched", table, manager);
    ASSERT_EQ(unmatched.rows.size(), 1u);
    EXPECT_EQ(unmatched.rows[0].at("concept_id"), "i:7");
    EXPECT_EQ(unmatched.rows[0].at("concept_name"), "s:Seven");
    EXPECT_EQ(unmatched.rows[0].at("valid_start_date"),
              "d:" + std::to_string(Morvane::Date(2020, 1, 2, 0, 0, 0).getInt()));

    // concept_id takes 2, the later of its two cells, and the empty weight after the trailing TAB
    // is null.
    auto twice = loadEntry(dir / "v.zip", "twice", table, manager);
    ASSERT_EQ(twice.rows.size(), 1u);
    EXPECT_EQ(twice.rows[0].at("concept_id"), "i:2");
    EXPECT_EQ(twice.rows[0].at("concept_name"), "s:A");
    EXPECT_EQ(twice.rows[0].at("weight"), "null");

    auto bom = loadEntry(dir / "v.zip", "bom", table, manager);
    // The mark is stripped before the header is matched, so concept_id is found and the entry does
    // not fail.
    EXPECT_FALSE(bom.failed);
    ASSERT_EQ(bom.rows.size(), 1u);
    EXPECT_EQ(bom.rows[0].at("concept_id"), "i:4");
    EXPECT_EQ(bom.rows[0].at("concept_name"), "s:Four");

    // An entry the zip lacks and a zip that is not there: the table completes with no rows.
    EXPECT_EQ(loadEntry(dir / "v.zip", "CRLF", table, manager).rows.size(), 0u);
    // Entry names match with case: CRLF is not crlf, so the entry is reported as absent.
    EXPECT_EQ(logs.count("error: VocabZipReader: Entry 'CRLF' not found in zip"), 1u);
    EXPECT_EQ(loadEntry(dir / "missing.zip", "crlf", table, manager).rows.size(), 0u);
    // A zip that cannot be opened is reported once, under the table's name.
    EXPECT_EQ(logs.count("error: VocabZipReader: Failed to open zip file for table 'concept'"), 1u);
}

// Lines that cannot give their row whole are refused, each once, and counted; the others load.
TEST(VocabPipeline, LinesThatGiveNoRowAreRefusedOnceAndCounted) {
    morvane_test::TempDir dir;
    dbtest::LogCapture logs;
    ThreadManager manager(3);
    CDM_Table table = conceptTable();
    // As traced below, "11" plus TAB plus longest-3 bytes is exactly longest bytes and loads. "12"
    // plus TAB plus longest-2 bytes is one byte more and is refused; the log gives this as 262144
    // against a limit of 262143.
    std::size_t const longest = VocabZipReader::kLongestLine;
    std::string const dated = "concept_id\tconcept_name\tvalid_start_date\n";
    std::string const named = "concept_id\tconcept_name\n";
    std::string const weighed = "concept_id\tconcept_name\tweight\n";
    struct Case {
        std::string entry;
        std::string content;
        std::vector<std::string> ids;
        long refused;
    };
    std::vector<Case> const cases = {
        {"dates", dated + "1\tA\t20240231\n2\tB\t20240229\n3\tC\t20230229\n4\tD\t2024011:\n5\tE\t20241301\n", {"i:2"}, 4},
        // One line of 2,000,002 bytes: one refused row, not a row per 256 KiB piece.
        {"over_long", named + "9\t" + std::string(2000000, 'n') + "\n10\tTen\n", {"i:10"}, 1},
        {"longest",
         named + "11\t" + std::string(longest - 3, 'x') + "\n12\t" + std::string(longest - 2, 'y') + "\n13\tT\n",
         {"i:11", "i:13"},
         1},
        {"over_long_last", named + "1\tA\n2\t" + std::string(600000, 'x'), {"i:1"}, 1},
        {"over_long_crlf", "concept_id\tconcept_name\r\n5\t" + std::string(300000, 'z') + "\r\n6\tSix\r\n", {"i:6"}, 1},
        // A missing or an extra TAB; an empty last field is still a field.
        {"fields", weighed + "1\t5\n2\tB\t5\n3\tC\t5\textra\n4\tD\t\n", {"i:2", "i:4"}, 2},
        // A cell its column cannot hold, of each type: the line is refused whole.
        {"cells",
         "concept_id\tconcept_name\tvalid_start_date\tweight\tinvalid_reason\n"
         "1\tOne\t20240101\t5\tD\n2\tTwo\t20240101\t5OO\t\n3\tThree\t20240101\t2.5.0\t\n"
         "4\tFour\t20240101\t12e\t\n5a\tFive\t20240101\t\t\n6\tSix\t2024-01-01\t\t\n"
         "7\tSeven\t20240101\t\tDU\n8\t\t20240101\t\t\n\tNine\t20240101\t\t\n"
         "2147483648\tTen\t20240101\t\t\n11\t" + std::string(256, 'n') + "\t20240101\t\t\n"
         "12\tTwelve\t20240101\t0.25\t\n",
         {"i:1", "i:11", "i:12", "i:7"},
         8},
        {"trailing_tab", "concept_id\tconcept_name\t\n1\tA\t\n2\tB\n", {"i:1"}, 1},
    };
    // The trailing_tab header has three fields, the last one empty, so "1 A" with a trailing TAB
    // fits, and "2 B", with two fields, is the one refusal.
    std::vector<std::pair<std::string, std::string>> entries;
    for (auto const& c : cases) entries.emplace_back(c.entry, c.content);
    writeZip(dir / "v.zip", entries);

    for (auto const& c : cases) {
        auto loaded = loadEntry(dir / "v.zip", c.entry, table, manager);
        std::vector<std::string> ids;
        for (auto const& r : loaded.rows) ids.push_back(r.at("concept_id"));
        // Ids are sorted because rows arrive in no fixed order.
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, c.ids) << c.entry;
        EXPECT_EQ(loaded.refused, c.refused) << c.entry;
        // Refused lines never fail the table.
        EXPECT_FALSE(loaded.failed) << c.entry;
        // The longest line a vocabulary may have arrives whole.
        for (auto const& r : loaded.rows) {
            if (c.entry == "longest" && r.at("concept_id") == "i:11") {
                EXPECT_EQ(r.at("concept_name"), "s:" + std::string(longest - 3, 'x'));
            }
        }
    }
    // Each refusal is logged under this prefix: the column, the cell in quotes and the reason,
    // then the line's first field.
    std::string const refused = "warning: VocabInsertResponse: Insert failed for table 'concept': ";
    EXPECT_EQ(
        logs.count(refused + "valid_start_date '20240231' is not a date of the calendar, in the line starting '1'"), 1u)
        << logs.all();
    // "9" plus TAB plus 2,000,000 bytes is 2,000,002 bytes, logged once even though it spans
    // several pieces.
    EXPECT_EQ(logs.count(refused + "a line of 2000002 bytes, longer than the 262143 a vocabulary line may have, "
                                   "starting '9'"),
              1u);
    EXPECT_EQ(logs.count(refused + "a line of 262144 bytes, longer than the 262143 a vocabulary line may have, "
                                   "starting '12'"),
              1u);
    // In fields, "1 5" has two fields and "3 C 5 extra" has four against the header's three; "4 D"
    // with a trailing TAB has three, the last empty, and loads.
    EXPECT_EQ(logs.count(refused + "a line of 2 fields where the header has 3, starting '1'"), 1u);
    EXPECT_EQ(logs.count(refused + "a line of 4 fields where the header has 3, starting '3'"), 1u);
    // A line whose first field is empty is cited as starting '', as the Nine line shows.
    for (std::string const line :
         {"weight '5OO' is not a number, in the line starting '2'", "weight '2.5.0' is not a number, in the line "
          "starting '3'", "weight '12e' is not a number, in the line starting '4'",
          "concept_id '5a' is not a whole number, in the line starting '5a'",
          "valid_start_date '2024-01-01' is not a date written YYYYMMDD, in the line starting '6'",
          "concept_name is empty, where the column may not be, in the line starting '8'",
          "concept_id is empty, where the column may not be, in the line starting ''",
          "concept_id '2147483648' is beyond the range of its integer column (-2147483648 to 2147483647), in the "
          "line starting '2147483648'"})
        EXPECT_EQ(logs.count(refused + line), 1u) << line << "\n" << logs.all();
}

// Which entries make their table a failed one: an entry not read whole or a header name without a
// column; not an empty entry or one with only a header.
TEST(VocabPipeline, EntriesThatCannotBeLoadedWholeFailTheirTable) {
    morvane_test::TempDir dir;
    dbtest::LogCapture logs;
    ThreadManager manager(2);
    CDM_Table table = conceptTable();
    std::string many = "concept_id\tconcept_name\n";
    // A hundred thousand lines make the compressed data large enough that the middle of the file
    // lies inside it.
    for (int k = 0; k < 100000; ++k) many += std::to_string(k) + "\tname " + std::to_string(k * 7919) + "\n";
    writeZip(dir / "v.zip", {{"whole", "concept_id\tconcept_name\n1\tOne\n"},
                             {"header_only", "concept_id\tconcept_name\n"},
                             {"empty", ""},
                             {"unmatched", "concept_id\tdomain_id\n1\tDrug\n"},
                             {"commas", "concept_id,concept_name\n1,One\n"},
                             {"long_header", std::string(300000, 'c') + "\n1\n"}});
    writeZip(dir / "big.zip", {{"many", many}});
    // Garbage in the middle of the one entry's compressed data.
    std::string bytes = morvane_test::readFile(dir / "big.zip");
    // Sixty-four bytes in the middle are overwritten, leaving the zip's directory at the end
    // intact, so the entry is still found and fails only when it is read.
    for (std::size_t k = bytes.size() / 2; k < bytes.size() / 2 + 64; ++k) bytes[k] = static_cast<char>(k * 37);
    morvane_test::writeFile(dir / "damaged.zip", bytes);
    struct Case {
        const char* zip;
        const char* entry;
        bool failed;
    };
    // commas fails because its whole comma-joined header is one name the table lacks. long_header
    // fails because its 300000-byte first line is longer than a line may be. An entry with an
    // unmatched name fails its table even though, as the previous test shows, such an entry still
    // loads its rows.
    for (Case c :
         {Case{"v.zip", "whole", false}, Case{"v.zip", "header_only", false}, Case{"v.zip", "empty", false},
          Case{"v.zip", "unmatched", true}, Case{"v.zip", "commas", true}, Case{"v.zip", "absent", true},
          Case{"v.zip", "long_header", true}, Case{"big.zip", "many", false}, Case{"damaged.zip", "many", true}}) {
        auto loaded = loadEntry(dir / c.zip, c.entry, table, manager);
        EXPECT_EQ(loaded.failed, c.failed) << c.zip << " " << c.entry;
    }
    EXPECT_EQ(logs.count("error: VocabZipReader: The header of entry 'commas' names columns that table concept lacks"),
              1u);
    // The damage may show up either as an early end or as bad data, so either message counts, but
    // exactly one must appear.
    EXPECT_EQ(logs.count("error: VocabZipReader: Entry 'many' of table 'concept' cannot be read to its end") +
                  logs.count("error: VocabZipReader: Entry 'many' of table 'concept' is damaged"),
              1u)
        << logs.all();
}

TEST(VocabInsertResponse, OnlyTheFirstFailuresAreLoggedOneByOne) {
    dbtest::LogCapture logs;
    VocabInsertResponse response("concept");
    HeaderDefinition header;
    // The row carries no values; these calls are checked only by their counters and log lines.
    Row row(header.getHeaders(), new Value*[0], Value::valueMemoryPool);
    // Called before any failure, it logs nothing, as the line total at the end confirms.
    response.logUnloggedFailures();
    // Of 25 failures, the first kLoggedFailures are logged one by one with their text, and the
    // rest are only counted.
    for (int k = 0; k < 25; ++k) response.insertRowFailed(row, "refused " + std::to_string(k));
    response.insertRowSucceeded(row);
    // The summary gives 15 more, so kLoggedFailures is 10 (25 - 10 = 15), and "refused 10", the
    // eleventh, is among the unlogged ones.
    response.logUnloggedFailures();
    EXPECT_EQ(response.failed.load(), 25);
    EXPECT_EQ(response.succeeded.load(), 1);
    EXPECT_EQ(logs.count("warning: VocabInsertResponse: Insert failed for table 'concept': refused "),
              static_cast<std::size_t>(VocabInsertResponse::kLoggedFailures));
    EXPECT_EQ(logs.count("refused 10"), 0u);
    EXPECT_EQ(logs.count("warning: VocabInsertResponse: 15 more failed rows of table 'concept' were not logged one by "
                         "one"),
              1u);
    // The whole log is the single failure lines plus one summary; the success adds nothing.
    EXPECT_EQ(logs.lines().size(), static_cast<std::size_t>(VocabInsertResponse::kLoggedFailures) + 1);
}

}  // namespace
