// Every rule that makes a date gives one only within the years a date holds (-999999 to 999999):
// a result past either end is no date, never a date of a wrapped year; the output is left without
// a value, as for NULL, and the table's log counts the row with its operands.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tm/rule_core_support.h"
#include "value_rule_harness_support.h"

namespace {

using namespace value_rules_test;

// Short names for the field types used in the FieldSpec chains below.
constexpr ValueType I = ValueType::Integer;
constexpr ValueType F = ValueType::Float;
constexpr ValueType D = ValueType::Date;

constexpr long long kDay = 86400;
// A flat 365-day year, not a calendar year: 40000 * kYear is 1261440000000 and 1000000 * kYear is
// 31536000000000, the literals that appear in the expected log lines.
constexpr long long kYear = 365 * kDay;

// The date that many seconds make, so a boundary can be stated by its second count, as with
// kLastHeldSecond.
Value seconds(long long s) { return Value::dateAt(s); }

// One rule run: the parameters and the chain of typed fields build the rule, and the cells fill
// the row in chain order.
struct Case {
    char const* label;
    char const* rule;
    boost::json::array params;
    std::vector<FieldSpec> chain;
    std::vector<Cell> cells;
    std::optional<Value> expected;  // nullopt: no date, counted
    char const* counted;            // the table log's line for the row; empty when it has a date
};

// Each rule is tried one step inside and one step outside each end of the held years. For example,
// 999999-12-31 00:00:00 plus kDay - 1 (86399 seconds) reaches 23:59:59, the last held second,
// while plus kDay runs one second past it and is counted. Counts at the 64-bit limits, and a year
// of 65536 + 2000, must also give no date or the whole year 67536, never a wrapped one.
TEST(HeldYears, EachRuleThatMakesADateGivesNoneOutsideTheYears) {
    // The first and last held seconds. AsDate of either gives a date, and one second beyond gives
    // none.
    auto const last = Morvane::kLastHeldSecond;
    auto const first = Morvane::kFirstHeldSecond;
    // With no parameters, Add takes the chain's inputs in order, so the log shows the date first
    // and the field names as (d, n).
    std::vector<FieldSpec> const dateAndCount = {{"d", D}, {"n", I}};
    std::vector<FieldSpec> const ymd = {{"y", I}, {"m", I}, {"dd", I}};
    // Each pair names the field that supplies one component, so y, m and dd become the year, month
    // and day.
    boost::json::array const mergeYmd = {boost::json::array{ref("y"), "year"}, boost::json::array{ref("m"), "month"},
                                         boost::json::array{ref("dd"), "day"}};
    for (Case const& c : std::vector<Case>{
             // A date plus seconds, both ends.
             {"Add to the last moment",
              "Add",
              {},
              dateAndCount,
              {date(999999, 12, 31), Value(kDay - 1)},
              seconds(last),
              ""},
             {"Add past the last moment",
              "Add",
              {},
              dateAndCount,
              {date(999999, 12, 31), Value(kDay)},
              std::nullopt,
              "Add: 1 value(s) fall outside the years a date holds (-999999 to 999999) and were left without a "
              "value: `999999-12-31 00:00:00 + 86400' (d, n)"},
             {"Add to the first moment",
              "Add",
              {},
              dateAndCount,
              {date(-999999, 1, 1, 0, 0, 1), Value(-1)},
              seconds(first),
              ""},
             {"Add past the first moment",
              "Add",
              {},
              dateAndCount,
              {date(-999999, 1, 1, 0, 0, 1), Value(-2)},
              std::nullopt,
              "Add: 1 value(s) fall outside the years a date holds (-999999 to 999999) and were left without a "
              "value: `-999999-01-01 00:00:01 + -2' (d, n)"},
             // A literal count of seconds, as `:d + 40000y' gives it: the year the 16-bit year wrapped.
             {"Add of 40000 years",
              "Add",
              {ref("d"), 40000 * kYear},
              {{"d", D}},
              {date(2020, 1, 1)},
              seconds(date(2020, 1, 1).as_int() + 40000 * kYear),
              ""},
             {"Add of a literal past the last moment",
              "Add",
              {ref("d"), 1000000 * kYear},
              {{"d", D}},
              {date(2020, 1, 1)},
              std::nullopt,
              "Add: 1 value(s) fall outside the years a date holds (-999999 to 999999) and were left without a "
              "value: `31536000000000 + 2020-01-01 00:00:00' (d)"},
             // Seconds past 64 bits are past the years as well: no value, not a failed row.
             {"Add of a count past 64 bits",
              "Add",
              {},
              dateAndCount,
              {date(2020, 1, 1), Value(std::numeric_limits<long long>::max())},
              std::nullopt,
              "Add: 1 value(s) fall outside the years a date holds (-999999 to 999999) and were left without a "
              "value: `2020-01-01 00:00:00 + 9223372036854775807' (d, n)"},
             {"Subtract of a count past 64 bits",
              "Subtract",
              {ref("d"), ref("n")},
              dateAndCount,
              {date(2020, 1, 1), Value(std::numeric_limits<long long>::min())},
              std::nullopt,
              "Subtract: 1 value(s) fall outside the years a date holds (-999999 to 999999) and were left without "
              "a value: `2020-01-01 00:00:00 - -9223372036854775808' (d, n)"},
             // A date minus seconds.
             {"Subtract to the first moment",
              "Subtract",
              {ref("d"), ref("n")},
              dateAndCount,
              {date(-999999, 1, 1, 0, 0, 1), Value(1)},
              seconds(first),
              ""},
             {"Subtract past the first moment",
              "Subtract",
              {ref("d"), ref("n")},
              dateAndCount,
              {date(-999999, 1, 1, 0, 0, 1), Value(2)},
              std::nullopt,
              "Subtract: 1 value(s) fall outside the years a date holds (-999999 to 999999) and were left without "
              "a value: `-999999-01-01 00:00:01 - 2' (d, n)"},
             {"Subtract of a negative count to the last moment",
              "Subtract",
              {ref("d"), ref("n")},
              dateAndCount,
              {date(999999, 12, 31, 23, 59, 58), Value(-1)},
              seconds(last),
              ""},
             {"Subtract of a literal past the first moment",
              "Subtract",
              {ref("d"), 40000 * kYear},
              {{"d", D}},
              {date(-970000, 1, 1)},
              std::nullopt,
              "Subtract: 1 value(s) fall outside the years a date holds (-999999 to 999999) and were left without "
              "a value: `-970000-01-01 00:00:00 - 1261440000000' (d)"},
             // Seconds as a date.
             {"AsDate of the last second",
              "AsDate",
              {},
              {{"n", I}},
              {Value(static_cast<long long>(last))},
              seconds(last),
              ""},
             {"AsDate past the last second",
              "AsDate",
              {},
              {{"n", I}},
              {Value(static_cast<long long>(last + 1))},
              std::nullopt,
              "AsDate: 1 value(s) fall outside the years a date holds (-999999 to 999999) and were left without a "
              "value: `31494784780800' (n)"},
             {"AsDate of the first second",
              "AsDate",
              {},
              {{"n", I}},
              {Value(static_cast<long long>(first))},
              seconds(first),
              ""},
             {"AsDate before the first second, a float",
              "AsDate",
              {},
              {{"n", F}},
              {Value(static_cast<double>(first) - 2.0)},
              std::nullopt,
              "AsDate: 1 value(s) fall outside the years a date holds (-999999 to 999999) and were left without a "
              "value: `-3.1619087596802E13' (n)"},
             // Components of a date.
             {"MergeDate of the last year",
              "MergeDate",
              mergeYmd,
              ymd,
              {Value(999999), Value(12), Value(31)},
              date(999999, 12, 31),
              ""},
             {"MergeDate past the last year",
              "MergeDate",
              mergeYmd,
              ymd,
              {Value(1000000), Value(1), Value(1)},
              std::nullopt,
              "MergeDate: 1 value(s) fall outside the years a date holds (-999999 to 999999) and were left without "
              "a value: `1000000-01-01 00:00:00' (y, m, dd)"},
             {"MergeDate of a year whose low 16 bits are 2000",
              "MergeDate",
              mergeYmd,
              ymd,
              {Value(65536 + 2000), Value(1), Value(1)},
              date(67536, 1, 1),
              ""},
         }) {
        SCOPED_TRACE(c.label);
        // Collects the lines the rule counts for rows left without a date; each case gets its own
        // table, so its lines are only that case's.
        rule_core_test::TestTable table;
        // Fresh mappers and a result size of 1; the table is what makes the rule report its
        // counted rows.
        RuleUnderTest r(c.rule, c.params, c.chain, FieldInputMapper(), FieldOutputMapper(), 1, &table);
        // The output already holds "old" before the run, so a rule that left it untouched can be
        // told apart from one that wrote a date.
        Outcome o = r.run(c.cells, {.previousOutput = Value("old")});
        ASSERT_FALSE(o.threw) << o;
        if (c.expected) {
            EXPECT_TRUE(o.is(*c.expected)) << o << ", expected " << *c.expected;
            // A row that gives a date is never counted.
            EXPECT_TRUE(table.countedLines().empty());
            continue;
        }
        EXPECT_FALSE(o.written) << "no date, and not the old value either: " << o;
        EXPECT_FALSE(o.hasResult) << o;
        // Exactly one counted line: the operands as written, then the fields they came from in
        // parentheses.
        EXPECT_EQ(table.countedLines(), std::vector<std::string>{c.counted});
    }
}

}  // namespace
