/*
 * Tests the two time base classes directly, without the rule files. TimeCreator builds either a
 * TimeMapBase, which turns a count of units into seconds, or a TimeUnitMapBase, which turns
 * seconds or a date into a count of units. Each is built under a test name and handed the name
 * used in its messages and the unit in seconds. The fixture owns one creator per test name and one
 * Integer chain field "in". run, integerOf and rowError each build a rule by name over that field,
 * fill its one slot and execute a single row, returning the row, its integer result or its error
 * text. The tests cover truncation toward zero, constant parameters, NULL and missing values,
 * per-row failures and the order of set-up refusals.
 */
#include <gtest/gtest.h>

#include <limits>

#include "db/row.h"
#include "rule_harness_support.h"
#include "util/time_map_base.h"
#include "util/time_unit_map_base.h"

using namespace rule_harness;

namespace {

// Units in seconds: a month counts as 30 days (2592000) and a year as 365 days (31536000).
constexpr std::int64_t minute = 60, hour = 3600, day = 86400, month = 2592000, year = 31536000;

// The time rules themselves live with the rule files; these creators build the bases under test
// names, with the rule name and unit the rule would hand over.
template <class Base>
class TimeCreator : public TMAggregatingRuleCreator {
public:
    // registered is the name tests look the rule up by, while ruleName is what the base puts in
    // its messages, so TestHours reports "Hours() ...".
    TimeCreator(std::string registered, std::string ruleName, std::int64_t unit)
        : TMAggregatingRuleCreator(std::move(registered), true, true, false, true, false, false),
          ruleName(std::move(ruleName)),
          unit(unit) {}
    TMAggregatingRule* instantiateAggregatingRule(boost::json::array const& params,
                                                  std::vector<AbstractField const*> const& inputs,
                                                  TransformLookups const& tm, CdmTableContext const* table,
                                                  int resultSize) const override {
        // The base is built in a unique_ptr and then released, so the caller of this creator takes
        // ownership of the raw pointer.
        return std::make_unique<Base>(params, inputs, tm, table, resultSize, unit, ruleName).release();
    }

private:
    std::string ruleName;
    std::int64_t unit;
};

class TimeBasesTest : public ::testing::Test {
protected:
    // Every test gets fresh creators. The last argument is the unit in seconds, from 1 for Seconds
    // up to year for Years.
    TimeCreator<TimeMapBase> seconds{"TestSeconds", "Seconds", 1};
    TimeCreator<TimeMapBase> minutes{"TestMinutes", "Minutes", minute};
    TimeCreator<TimeMapBase> hours{"TestHours", "Hours", hour};
    TimeCreator<TimeMapBase> days{"TestDays", "Days", day};
    TimeCreator<TimeMapBase> months{"TestMonths", "Months", month};
    TimeCreator<TimeMapBase> years{"TestYears", "Years", year};
    TimeCreator<TimeUnitMapBase> asSeconds{"TestAsSeconds", "AsSeconds", 1};
    TimeCreator<TimeUnitMapBase> asHours{"TestAsHours", "AsHours", hour};
    TimeCreator<TimeUnitMapBase> asDays{"TestAsDays", "AsDays", day};
    TimeCreator<TimeUnitMapBase> asYears{"TestAsYears", "AsYears", year};

    FieldList f;
    // Every rule gets this single Integer input unless a test passes its own field list.
    TimeBasesTest() { f.add("in", ValueType::Integer); }

    // Runs the rule on one input slot (absent for std::nullopt) and returns the row.
    std::unique_ptr<RowRun> run(std::string const& name, boost::json::array const& params, std::optional<Value> input,
                                std::unique_ptr<TMRule>* keep = nullptr) {
        std::vector<AbstractField const*> fields = f.list;
        auto rule = makeRule(name, params, fields);
        auto row = std::make_unique<RowRun>();
        // std::nullopt adds the slot with no value at all, unlike Value(), which is NULL.
        row->add(f.list[0], std::move(input));
        row->execute(*rule);
        if (keep != nullptr) *keep = std::move(rule);
        return row;
    }
    // Besides the value, checks that the output is Integer, is flagged as a result and is tied to
    // the rule's last output field.
    long long integerOf(std::string const& name, boost::json::array const& params, Value input) {
        std::unique_ptr<TMRule> rule;
        auto row = run(name, params, std::move(input), &rule);
        EXPECT_NE(row->out.value, nullptr) << name;
        // Returns 0 after a failed check, so a missing value fails the test instead of
        // dereferencing null.
        if (row->out.value == nullptr) return 0;
        EXPECT_EQ(row->out.value->getType(), ValueType::Integer) << name;
        EXPECT_TRUE(row->out.hasResult);
        EXPECT_EQ(row->out.field, rule->getOutputFields().back());
        return row->out.value->as_int();
    }
    // Runs one row like run does and returns the text of the error that row raised.
    std::string rowError(std::string const& name, boost::json::array const& params, Value input) {
        std::vector<AbstractField const*> fields = f.list;
        auto rule = makeRule(name, params, fields);
        RowRun row;
        row.add(f.list[0], std::move(input));
        return row.executeError(*rule);
    }
};

// The result is the count times the unit, truncated toward zero. Minutes 0.99999 gives 59.9994, so
// 59. Days -1.9999 gives -172791.36, so -172791 rather than -172792.
TEST_F(TimeBasesTest, CountsOfUnitsBecomeSeconds) {
    struct Case {
        char const* rule;
        Value input;
        long long expected;
    };
    std::vector<Case> const cases = {
        {"TestHours", Value(2LL), 7200},       {"TestHours", Value(0.25), 900},
        {"TestHours", Value(-0.5), -1800},     {"TestMinutes", Value(0.99999), 59},
        {"TestMonths", Value(1LL), month},     {"TestYears", Value(1LL), year},
        {"TestSeconds", Value(-3LL), -3},      {"TestDays", Value(-1.9999), -172791},
    };
    for (Case const& c : cases) EXPECT_EQ(integerOf(c.rule, {}, c.input), c.expected) << c.rule << " " << c.input;
}

// The result is the seconds divided by the unit, truncated toward zero. AsDays -86399 gives 0, not
// -1. A date at 1970-01-03 noon is 216000 seconds, so 2 days. 2000-01-01 is 946684800 seconds,
// which AsYears turns into 30.
TEST_F(TimeBasesTest, SecondsOrDatesBecomeCountsTruncatedTowardZero) {
    struct Case {
        char const* rule;
        Value input;
        long long expected;
    };
    std::vector<Case> const cases = {
        {"TestAsDays", Value(172799LL), 1},
        {"TestAsDays", Value(-86399LL), 0},
        {"TestAsDays", Value(-86400LL), -1},
        {"TestAsDays", dateValue(1970, 1, 3, 12, 0, 0), 2},
        {"TestAsDays", dateValue(1969, 12, 31, 12, 0, 0), 0},
        {"TestAsYears", dateValue(2000, 1, 1), 30},
        {"TestAsSeconds", dateValue(2000, 1, 1), 946684800},
        {"TestAsHours", Value(7199LL), 1},
    };
    for (Case const& c : cases) EXPECT_EQ(integerOf(c.rule, {}, c.input), c.expected) << c.rule << " " << c.input;
}

// A single parameter sets the result whatever the row holds: Hours 1.5 gives 5400, and AsDays 0
// gives 0.
TEST_F(TimeBasesTest, AParameterGivesOneSharedConstantOnEveryRow) {
    struct Case {
        char const* rule;
        boost::json::array params;
        long long expected;
    };
    std::vector<Case> const cases = {
        {"TestDays", {2}, 172800},
        {"TestHours", {1.5}, 5400},
        {"TestHours", {-0.5}, -1800},
        {"TestMinutes", {0.99999}, 59},
        {"TestAsDays", {172799}, 1},
        {"TestAsYears", {dateParam(2000, 1, 1)}, 30},
        {"TestAsDays", {0}, 0},
    };
    for (Case const& c : cases) {
        // The same constant for a value, a NULL, a string and a slot without a value.
        std::vector<std::optional<Value>> inputs = {Value(5LL), Value(), Value("text"), std::nullopt};
        for (auto& input : inputs) {
            std::unique_ptr<TMRule> rule;
            auto row = run(c.rule, c.params, input, &rule);
            ASSERT_NE(row->out.value, nullptr) << c.rule;
            EXPECT_EQ(row->out.value->as_int(), c.expected) << c.rule << " " << c.params;
            EXPECT_FALSE(row->out.owned) << "the rule keeps its constant";
            EXPECT_TRUE(row->out.hasResult);
        }
    }
    // With a parameter the rule may stand without any chain input.
    std::vector<AbstractField const*> none;
    // With no chain fields and an empty slot list, the rule still writes its constant.
    auto rule = makeRule("TestDays", {2}, none);
    RowRun row;
    row.execute(*rule, {});
    EXPECT_EQ(row.out.value->as_int(), 172800);
}

TEST_F(TimeBasesTest, NullInputAndAbsentInput) {
    {
        // A NULL count points the output at the shared Row::nullValue rather than at a newly
        // allocated NULL.
        auto row = run("TestHours", {}, Value());
        EXPECT_EQ(row->out.value, &Row::nullValue);
        EXPECT_FALSE(row->out.owned);
        EXPECT_TRUE(row->out.hasResult);
    }
    for (char const* name : {"TestHours", "TestAsDays"}) {
        // Both kinds of base skip a slot without a value: the output stays empty and unflagged.
        auto row = run(name, {}, std::nullopt);
        EXPECT_EQ(row->out.value, nullptr) << name;
        EXPECT_FALSE(row->out.hasResult) << "nothing is written without a value";
    }
    // Writing in place releases the old owned value only after reading it.
    std::vector<AbstractField const*> fields = f.list;
    auto rule = makeRule("TestMinutes", {}, fields);
    RowRun row;
    row.add(f.list[0], Value(3LL));
    // The third argument makes slot 0 both input and output, so the 3 in it is read and replaced
    // by 3 * 60 = 180, which the slot then owns.
    row.execute(*rule, {0}, 0);
    EXPECT_EQ(row.slots[0].value->as_int(), 180);
    EXPECT_TRUE(row.slots[0].owned);
}

TEST_F(TimeBasesTest, RowFailures) {
    // Duration bases take only integers and floats, so a numeric string and a date both fail the
    // row.
    EXPECT_EQ(rowError("TestHours", {}, Value("2")), "Hours() must have an integer or float as input");
    EXPECT_EQ(rowError("TestHours", {}, dateValue(2000, 1, 1)), "Hours() must have an integer or float as input");
    // The unit bases refuse NULL as well as floats, whereas a duration turns NULL into NULL.
    EXPECT_EQ(rowError("TestAsSeconds", {}, Value()), "AsSeconds() must have an integer or a date as input");
    EXPECT_EQ(rowError("TestAsSeconds", {}, Value(1.5)), "AsSeconds() must have an integer or a date as input");
    // Products beyond the 64-bit range fail the row instead of wrapping around.
    EXPECT_EQ(rowError("TestYears", {}, Value(300000000000LL)), "Years() result is beyond the 64-bit integer range");
    // The float count 3e11 gives about 9.46e18 seconds, past the int64 maximum of about 9.22e18,
    // just like the integer count above.
    EXPECT_EQ(rowError("TestYears", {}, Value(3e11)), "Years() result is beyond the 64-bit integer range");
    // NaN maps to no integer, so it fails the same range check.
    EXPECT_EQ(rowError("TestSeconds", {}, Value(std::numeric_limits<double>::quiet_NaN())),
              "Seconds() result is beyond the 64-bit integer range");
}

// Each case is refused by the first check it breaks. The checks run in this order: result size,
// number of chain inputs, number of parameters, the parameter's type, then its range.
TEST_F(TimeBasesTest, SetUpRefusalsInOrder) {
    FieldList two;
    two.add("a");
    two.add("b");
    std::vector<AbstractField const*> none;
    struct Case {
        char const* rule;
        boost::json::array params;
        std::vector<AbstractField const*> fields;
        int resultSize;
        std::string message;
    };
    // Result sizes -1 and 2 are refused first, even where the parameters and fields are also
    // wrong. Size 0 is not refused as multi-sized, so AsDays with no chain input reports the chain
    // instead. A reference counts as a wrong type for a duration.
    std::vector<Case> const cases = {
        {"TestYears", {1}, f.list, -1, "`Years' does not support multi-sized results"},
        {"TestAsHours", {"x", "y"}, none, 2, "`AsHours' does not support multi-sized results"},
        {"TestMinutes", {}, two.list, 1, "When using Minutes() it must be part of exactly one rulechain"},
        {"TestMinutes", {}, none, 1, "When using Minutes() it must be part of exactly one rulechain"},
        {"TestAsDays", {}, none, 0, "When using AsDays() it must be part of exactly one rulechain"},
        {"TestSeconds", {1, 2}, f.list, 1, "When using Seconds(Integer|Float) it must have a single parameter"},
        {"TestAsSeconds", {1, 2}, f.list, 1, "When using AsSeconds(Integer) it must have a single parameter"},
        {"TestSeconds", {"5"}, f.list, 1, "Seconds only accepts a single integer or float as input"},
        {"TestSeconds", {dateParam(2000, 1, 1)}, f.list, 1, "Seconds only accepts a single integer or float as input"},
        {"TestSeconds", {ref("in")}, f.list, 1, "Seconds only accepts a single integer or float as input"},
        {"TestAsHours", {1.5}, f.list, 1, "AsHours only accepts a single integer or date as input"},
        {"TestAsHours", {true}, f.list, 1, "AsHours only accepts a single integer or date as input"},
        {"TestAsHours", {std::numeric_limits<std::uint64_t>::max()}, f.list, 1, "AsHours received unexpected input"},
        // A constant that does not fit 64 bits is refused rather than wrapped.
        {"TestYears", {300000000000LL}, f.list, 1, "Years received unexpected input"},
        {"TestYears", {1e300}, f.list, 1, "Years received unexpected input"},
    };
    for (Case const& c : cases)
        EXPECT_EQ(buildError(c.rule, c.params, c.fields, c.resultSize), c.message) << c.rule << " " << c.params;

    // A count beyond the signed range fails in the JSON library's conversion.
    EXPECT_NE(buildError("TestSeconds", {std::numeric_limits<std::uint64_t>::max()}, f.list), "<nothing thrown>");
    // An unsigned parameter that still fits int64 passes set-up, unlike the uint64 maximum refused
    // for AsHours above.
    EXPECT_EQ(buildError("TestAsHours", {std::uint64_t(std::numeric_limits<std::int64_t>::max())}, f.list),
              "<nothing thrown>");
}

}  // namespace
