/*
 * Tests the six rules that pull one component of a date, from year down to second: how each is
 * registered, which integer each yields, how each treats a missing, NULL or non-date input, and
 * which set-up arguments each refuses. Each test builds a rule with makeRule over a one-field date
 * list, puts a value in a RowRun slot, executes, and checks the slot the rule wrote back or the
 * error it threw.
 */
#include <gtest/gtest.h>

#include "rule_harness_support.h"

using namespace rule_harness;

namespace {

// The order matters: ComponentsOfADate indexes this array and each case's expected array with the
// same i, so the rule at i must yield expected[i].
char const* const kRules[] = {"YearFromDate",   "MonthFromDate",  "DayFromDate",
                              "HourFromDate",   "MinuteFromDate", "SecondFromDate"};

// at() throws for a name that is not registered, so a missing rule fails here rather than being
// skipped.
TEST(DatePartRules, RegisteredAsMappingRulesThatCannotBeChainedConditionally) {
    for (char const* name : kRules) {
        TMRuleCreator const* creator = TMRuleCreator::ruleCreators().at(name);
        EXPECT_FALSE(creator->isAggregatingCreator()) << name;
        EXPECT_TRUE(creator->takesInput && creator->producesOutput) << name;
        EXPECT_FALSE(creator->mayStandAlone || creator->conditionallyChainable || creator->multiSizedOutput) << name;
    }
}

TEST(DatePartRules, ComponentsOfADate) {
    struct Case {
        Value date;
        long long expected[6];
    };
    // dateFromSeconds(-1) is one second before 1970-01-01 00:00:00, so every component falls on
    // 1969-12-31 23:59:59; the 1900 case lies just after February of a year that is not a leap
    // year.
    std::vector<Case> const cases = {
        {dateValue(2024, 2, 29, 13, 45, 7), {2024, 2, 29, 13, 45, 7}},
        {Value(Morvane::dateFromSeconds(-1)), {1969, 12, 31, 23, 59, 59}},
        {dateValue(1970, 1, 1), {1970, 1, 1, 0, 0, 0}},
        {dateValue(1900, 3, 1, 0, 0, 1), {1900, 3, 1, 0, 0, 1}},
    };
    for (Case const& c : cases) {
        for (int i = 0; i < 6; ++i) {
            // The field list is rebuilt for each rule because building retypes the field: the next
            // assertion sees INTEGER where DATE was added.
            FieldList f;
            f.add("when", ValueType::Date);
            auto rule = makeRule(kRules[i], {}, f.list);
            ASSERT_EQ(f.list[0]->getType(), ValueType::Integer) << "the output is typed INTEGER";
            RowRun row;
            row.add(f.list[0], c.date);
            // Cleared beforehand so the last check can show that the rule itself never sets the
            // flag.
            row.slots[0].hasResult = false;
            // Slot 0 is both the input and the output, so the rule replaces the date in place with
            // its integer.
            row.execute(*rule, {0}, 0);
            ASSERT_NE(row.slots[0].value, nullptr);
            EXPECT_EQ(row.slots[0].value->getType(), ValueType::Integer);
            EXPECT_EQ(row.slots[0].value->as_int(), c.expected[i]) << kRules[i] << " of " << c.date;
            EXPECT_TRUE(row.slots[0].owned);
            EXPECT_EQ(row.slots[0].field, rule->getOutputFields().front());
            EXPECT_FALSE(row.slots[0].hasResult) << "the result flag is the rule core's";
        }
    }
}

// A slot without a value, or no input at all, leaves the output empty with no error; a NULL, an
// integer or a string in the date field fails the row instead.
TEST(DatePartRules, NoValueNullAndOtherKinds) {
    FieldList f;
    f.add("when", ValueType::Date);
    auto rule = makeRule("MonthFromDate", {}, f.list);
    {
        RowRun row;
        row.add(f.list[0], std::nullopt);
        row.execute(*rule, {0}, 0);
        EXPECT_EQ(row.slots[0].value, nullptr) << "no value: nothing happens";
        RowRun none;
        none.execute(*rule, {});
        EXPECT_EQ(none.out.value, nullptr);
    }
    for (Value bad : {Value(), Value(3LL), Value("2024-01-01")}) {
        RowRun row;
        row.add(f.list[0], bad);
        EXPECT_EQ(row.executeError(*rule, {0}, 0), "MonthFromDate requires a date as input") << bad;
        EXPECT_EQ(row.slots[0].value, nullptr) << "the output's own value is released";
    }
}

// Parameters are checked before the result size: {1} with size -1 still reports the parameter.
// Sizes 0 and 1 are accepted, and -1, 2 and 3 are refused. The input type is checked only after
// both of those pass.
TEST(DatePartRules, SetUpRefusals) {
    FieldList dates;
    dates.add("when", ValueType::Date);
    FieldList strings;
    strings.add("text", ValueType::String);
    struct Case {
        char const* rule;
        boost::json::array params;
        std::vector<AbstractField const*> fields;
        int resultSize;
        std::string message;
    };
    std::vector<Case> const cases = {
        {"MinuteFromDate", {1}, dates.list, 1, "MinuteFromDate doesn't accept any input parameters"},
        {"MinuteFromDate", {1}, dates.list, -1, "MinuteFromDate doesn't accept any input parameters"},
        {"HourFromDate", {"x"}, dates.list, 2, "HourFromDate doesn't accept any input parameters"},
        {"SecondFromDate", {nullptr}, dates.list, 1, "SecondFromDate doesn't accept any input parameters"},
        {"YearFromDate", {}, dates.list, -1, "`YearFromDate' does not support multi-sized results"},
        {"DayFromDate", {}, dates.list, 3, "`DayFromDate' does not support multi-sized results"},
        {"SecondFromDate", {}, dates.list, -1, "`SecondFromDate' does not support multi-sized results"},
        {"HourFromDate", {}, strings.list, 1, "HourFromDate must have input which is a date"},
        {"DayFromDate", {}, strings.list, 1, "DayFromDate must have input which is a date"},
        {"DayFromDate", {}, dates.list, 0, "<nothing thrown>"},
    };
    // buildError gives the text of what building threw, or "<nothing thrown>" when the rule was
    // built.
    for (Case const& c : cases)
        EXPECT_EQ(buildError(c.rule, c.params, c.fields, c.resultSize), c.message) << c.rule << " " << c.params;
}

}  // namespace
