// Rules never invent a value, each form run in process as a table of its own: MergeDate over parts
// that name no day of the calendar writes no date (not the day the numbers happen to reach), Divide
// by zero and float arithmetic beyond the double range write no number (not INF or NaN, not in an
// INTEGER column either). The rows are kept, the column is NULL, and the table's log counts the rows
// per rule with the first values. One and four worker threads, exact files and counts.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/inprocess/table_expect.h"
#include "support/mapping_builder.h"

namespace {

using morvane_test::MappingBuilder;
using morvane_test::TableCase;
using morvane_test::TableOutcome;
using Rows = std::vector<std::string>;

struct Expected {
    Rows rows;                          // the CDM file: header, then the rows sorted
    int64_t rejected = 0;               // rows a rule failed
    std::vector<std::string> logLines;  // whole lines the table's log holds, each once
    std::vector<std::string> logHas;    // texts the table's log holds
    std::vector<std::string> never;     // texts the table's log never holds
};

struct FormRun {
    std::string what;
    TableCase table;
    Expected expected;
};

// Runs the tables in process with one and four workers (without new mode): no failure or table
// error, the rows written and rejected, the file exactly as expected, and the table's log with the
// expected counts.
void expectRuns(const std::vector<FormRun>& runs) {
    std::vector<TableCase> tables;
    for (const FormRun& r : runs) tables.push_back(r.table);
    const std::vector<int> counts = morvane_test::workerCounts();
    const auto outcomes = morvane_test::runTablesWithEach(tables, {.newMode = false}, counts);
    for (std::size_t w = 0; w < counts.size(); ++w) {
        SCOPED_TRACE("worker threads: " + std::to_string(counts[w]));
        for (std::size_t i = 0; i < runs.size(); ++i) {
            SCOPED_TRACE(runs[i].what);
            const Expected& expected = runs[i].expected;
            const TableOutcome& out = outcomes[w][i];
            const std::string& log = out.log;
            EXPECT_EQ(out.trouble(), "") << out.show();
            ASSERT_TRUE(out.loaded) << out.show();
            EXPECT_EQ(out.loaded->count, int64_t(expected.rows.size()) - 1) << out.show();
            EXPECT_EQ(out.loaded->rejected, expected.rejected) << out.show();
            EXPECT_EQ(out.rows(), expected.rows) << out.show();
            // A count line: its count once, then the values it names, in the order the workers met them.
            for (const std::string& line : expected.logLines) {
                const std::string head = line.substr(0, line.find(": `") + 2);
                const auto at = log.find(head);
                ASSERT_NE(at, std::string::npos) << "missing: " << line << "\n--- the table's log\n" << log;
                EXPECT_EQ(log.find(head, at + 1), std::string::npos) << "twice: " << head;
                const std::string found = log.substr(at, log.find('\n', at) - at);
                EXPECT_EQ(found.size(), line.size()) << found;
                for (std::size_t from = head.size(); from < line.size();) {
                    std::size_t end = line.find("), `", from);
                    end = end == std::string::npos ? line.size() : end + 1;
                    EXPECT_NE(found.find(line.substr(from, end - from)), std::string::npos) << found;
                    from = end + 2;
                }
            }
            for (const std::string& text : expected.logHas) EXPECT_NE(log.find(text), std::string::npos) << log;
            for (const std::string& text : expected.never) EXPECT_EQ(log.find(text), std::string::npos) << log;
        }
    }
}

// What the table's log says of the rows a rule left without a value.
constexpr const char* kNoDate = "do not form a day of the calendar";
constexpr const char* kNoNumber = "have no finite result";

// --- MergeDate ----------------------------------------------------------------------------------

constexpr const char* kParts =
    "id,y,m,d\n"
    "1,1980,2,31\n"   // 31 February
    "2,1980,13,40\n"  // month 13, day 40
    "3,1980,0,0\n"    // month 0, day 0
    "4,2021,2,29\n"   // 29 February of a common year
    "5,2020,2,29\n"   // a leap day
    "6,1984,7,15\n"
    "7,2000,257,1\n"  // a month whose low 8 bits are 1
    "8,,7,15\n";      // no year to read

TableCase partsTable(const std::string& logic) {
    TableCase c;
    c.table = "person";
    c.fields = {{"person_id", "INTEGER", false}, {"birth_datetime", "DATE", true, logic}};
    c.source = "parts.csv";
    c.sourceFields = {{"id", "INT"}, {"y", "INT"}, {"m", "INT"}, {"d", "INT"}};
    c.csv = kParts;
    c.arrows = {{"id", "person_id"}};
    for (const char* part : {"y", "m", "d"}) c.arrows.push_back({part, "birth_datetime"});
    return c;
}

TEST(NoInventedValuesProgram, MergeDateGivesNoDateForPartsOutsideTheCalendar) {
    const std::string header = "birth_datetime,person_id";
    const std::string count =
        "MergeDate: 5 value(s) do not form a day of the calendar and were left without a value: "
        "`1980-02-31 00:00:00' (y, m, d), `1980-13-40 00:00:00' (y, m, d), `1980-00-00 00:00:00' (y, m, d), "
        "`2021-02-29 00:00:00' (y, m, d), `2000-257-01 00:00:00' (y, m, d)";
    const std::pair<const char*, Expected> cases[] = {
        // The row without a year fails, as a NULL component does without a default.
        {R"(MergeDate([:y, "year"], [:m, "month"], [:d, "day"]))",
         {{header, "1984-07-15 00:00:00,6", "2020-02-29 00:00:00,5", "null,1", "null,2", "null,3", "null,4", "null,7"},
          1,
          {count},
          {"Could not find expected information for `year' component"}}},
        // With a default every row that gives no date takes it, and nothing is counted.
        {R"(MergeDate([:y, "year"], [:m, "month"], [:d, "day"], '1900-01-01'))",
         {{header, "1900-01-01 00:00:00,1", "1900-01-01 00:00:00,2", "1900-01-01 00:00:00,3", "1900-01-01 00:00:00,4",
           "1900-01-01 00:00:00,7", "1900-01-01 00:00:00,8", "1984-07-15 00:00:00,6", "2020-02-29 00:00:00,5"},
          0,
          {},
          {},
          {kNoDate}}},
    };
    std::vector<FormRun> runs;
    for (const auto& [logic, expected] : cases) runs.push_back({logic, partsTable(logic), expected});
    expectRuns(runs);
}

// --- Divide and float arithmetic ----------------------------------------------------------------

constexpr const char* kNumbers =
    "id,a,b,x\n"
    "1,7,2,1.5\n"
    "2,7,0,1e200\n"   // a divisor of zero; x * x is beyond the double range
    "3,0,0,-1e200\n"  // zero by zero
    "4,-3,0,2\n"
    "5,,0,\n";  // NULL stays NULL, and is not counted

struct Arrow {
    std::string source;
    std::string logic;
};

// measurement_id from id, and `target' (with its own logic) fed by the arrows.
TableCase numbersTable(const MappingBuilder::Field& target, const std::vector<Arrow>& arrows) {
    TableCase c;
    c.table = "measurement";
    c.fields = {{"measurement_id", "INTEGER", false}, target};
    c.source = "numbers.csv";
    c.sourceFields = {{"id", "INT"}, {"a", "INT"}, {"b", "INT"}, {"x", "FLOAT"}};
    c.csv = kNumbers;
    c.arrows = {{"id", "measurement_id"}};
    for (const Arrow& arrow : arrows) c.arrows.push_back({arrow.source, target.name, arrow.logic});
    return c;
}

TEST(NoInventedValuesProgram, DivisionByZeroAndOverflowWriteNoNumber) {
    const std::string divideCount =
        "Divide: 3 value(s) have no finite result and were left without a value: `7 / 0' (a, b), `0 / 0' (a, b), "
        "`-3 / 0' (a, b)";
    const Rows divided = {"1,3.5", "2,null", "3,null", "4,null", "5,null"};
    auto withHeader = [](const std::string& header, Rows rows) {
        rows.insert(rows.begin(), header);
        return rows;
    };
    struct Case {
        const char* what;
        MappingBuilder::Field target;
        std::vector<Arrow> arrows;
        Expected expected;
    };
    const Case cases[] = {
        {"Divide into a FLOAT column",
         {"value_as_number", "FLOAT", true, "Divide(:a, :b)"},
         {{"a", ""}, {"b", ""}},
         {withHeader("measurement_id,value_as_number", divided), 0, {divideCount}}},
        // Field logic that divides is refused for an INTEGER column; an arrow's logic is not.
        {"Divide on an arrow into an INTEGER column, by a literal zero",
         {"value_as_concept_id", "INTEGER"},
         {{"a", "Divide(:a, 0)"}},
         {{"measurement_id,value_as_concept_id", "1,null", "2,null", "3,null", "4,null", "5,null"},
          0,
          {"Divide: 4 value(s) have no finite result and were left without a value: `7 / 0' (a), `7 / 0' (a), "
           "`0 / 0' (a), `-3 / 0' (a)"}}},
        {"Divide on an arrow by literals whose product is zero",
         {"value_as_number", "FLOAT"},
         {{"a", "Divide(:a, 2, 0)"}},
         {{"measurement_id,value_as_number", "1,null", "2,null", "3,null", "4,null", "5,null"},
          0,
          {"Divide: 4 value(s) have no finite result and were left without a value: `7 / 0' (a), `7 / 0' (a), "
           "`0 / 0' (a), `-3 / 0' (a)"}}},
        {"Multiply of floats beyond the double range",
         {"value_as_number", "FLOAT", true, "Multiply(:x, :x)"},
         {{"x", ""}},
         {{"measurement_id,value_as_number", "1,2.25", "2,null", "3,null", "4,4", "5,null"},
          0,
          {"Multiply: 2 value(s) have no finite result and were left without a value: `1e+200 * 1e+200' (x), "
           "`-1e+200 * -1e+200' (x)"}}},
        {"Divide that always has a number counts nothing",
         {"value_as_number", "FLOAT", true, "Divide(:a, 2)"},
         {{"a", ""}},
         {{"measurement_id,value_as_number", "1,3.5", "2,3.5", "3,0", "4,-1.5", "5,null"}, 0, {}, {}, {kNoNumber}}},
    };
    std::vector<FormRun> runs;
    for (const Case& c : cases) runs.push_back({c.what, numbersTable(c.target, c.arrows), c.expected});
    expectRuns(runs);
}

}  // namespace
