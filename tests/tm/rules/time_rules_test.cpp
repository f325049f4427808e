// The time-unit rules AsSeconds ... AsYears and the duration rules Seconds ... Years, by their
// registered names: units, constants, row conversions and refusals.
#include <gtest/gtest.h>

#include "value_rule_harness_support.h"

using namespace value_rules_test;
namespace json = boost::json;

namespace {

// Short aliases for the chain field types.
constexpr ValueType I = ValueType::Integer;
constexpr ValueType F = ValueType::Float;
constexpr ValueType D = ValueType::Date;
constexpr ValueType S = ValueType::String;

// One row conversion: the rule run with no parameters, the type of its single chain field, and the
// cell it gets.
struct Conversion {
    std::string rule;
    ValueType fieldType;
    Cell input;
    // nullopt: a row error.
    std::optional<Value> expected;
};

TEST(TimeRules, ConvertTheChainInput) {
    // Worked values: AsMinutes 119 is 1.98 minutes, so 1. AsMonths 3 * 2592000 - 1 falls just
    // short of 3, so 2. 2024-01-01 is 1704067200 seconds, which gives 657 months of 30 days and 54
    // years of 365 days. Minutes 1.999 is 119.94 seconds, so 119, and Seconds -2.9 truncates to
    // -2.
    for (auto const& c : std::vector<Conversion>{
             // Units of the time-unit rules.
             {"AsSeconds", I, Value(90), Value(90)},
             {"AsMinutes", I, Value(119), Value(1)},
             {"AsHours", I, Value(7200), Value(2)},
             {"AsDays", I, Value(129600), Value(1)},
             {"AsDays", I, Value(-129600), Value(-1)},
             {"AsMonths", I, Value(2592000 * 3 - 1), Value(2)},
             {"AsYears", I, Value(31536000), Value(1)},
             // Dates count from 1970-01-01.
             {"AsDays", D, date(1969, 12, 31, 12), Value(0)},
             {"AsMonths", D, date(2024, 1, 1), Value(657)},
             {"AsYears", D, date(2024, 1, 1), Value(54)},
             {"AsSeconds", D, date(2000, 1, 1), Value(946684800)},
             {"AsHours", I, null(), std::nullopt},
             {"AsHours", I, Value(1.5), std::nullopt},
             // Units of the duration rules.
             {"Minutes", I, Value(2), Value(120)},
             {"Minutes", F, Value(1.999), Value(119)},
             {"Hours", F, Value(0.25), Value(900)},
             {"Days", I, Value(-1), Value(-86400)},
             {"Months", I, Value(1), Value(2592000)},
             {"Seconds", I, Value(45), Value(45)},
             {"Seconds", F, Value(-2.9), Value(-2)},
             {"Years", I, Value(1), Value(31536000)},
             {"Days", D, date(2000, 1, 1), std::nullopt},
             {"Hours", S, Value("2"), std::nullopt},
         }) {
        SCOPED_TRACE(c.rule);
        RuleUnderTest r(c.rule, {}, {{"x", c.fieldType}});
        // Every rule here, unit or duration, declares an Integer output whatever its input type.
        EXPECT_EQ(r.outputField()->getType(), I);
        Outcome o = r.run({c.input});
        if (!c.expected) {
            // rfind("As", 0) is 0 only for names starting with "As", which are the time-unit
            // rules. The others are durations, whose message names float where the unit rules name
            // a date.
            bool const durations = c.rule.rfind("As", 0) != 0;
            EXPECT_EQ(o.error, c.rule + (durations ? "() must have an integer or float as input"
                                                   : "() must have an integer or a date as input"));
            continue;
        }
        EXPECT_TRUE(o.is(*c.expected)) << o << " expected " << *c.expected;
        // Converted results are new values owned by the slot and flagged as results.
        EXPECT_TRUE(o.owned && o.hasResult);
        EXPECT_EQ(o.field, r.outputField());
    }
}

// AsHours above fails on NULL, but a duration passes NULL through as the shared Row::nullValue,
// unowned.
TEST(TimeRules, NullCountGivesNullDuration) {
    RuleUnderTest r("Minutes", {}, {{"x", I}});
    Outcome o = r.run({null()});
    EXPECT_TRUE(o.is(Value()));
    EXPECT_FALSE(o.owned);
    EXPECT_EQ(o.pointer, &Row::nullValue);
    EXPECT_TRUE(o.hasResult);
    EXPECT_FALSE(r.run({absent()}).written) << "no value at all leaves the slot alone";
}

// The chain field is a String and is still accepted, since a rule with a constant never reads its
// input. For example, Minutes -0.5 gives -30, and AsDays at 1970-01-03 noon gives 2.
TEST(TimeRules, ConstantsIgnoreTheInputs) {
    struct Case {
        std::string rule;
        json::value param;
        long long expected;
    };
    for (auto const& c : std::vector<Case>{{"AsHours", 7200, 2},
                                           {"AsHours", 0, 0},
                                           {"AsDays", dateParam(1970, 1, 3, 12), 2},
                                           {"AsYears", dateParam(2000, 1, 1), 30},
                                           {"Months", 1, 2592000},
                                           {"Minutes", -0.5, -30},
                                           {"Hours", 0, 0},
                                           {"Days", 2, 172800},
                                           {"Years", 2, 63072000},
                                           {"Seconds", 7, 7}}) {
        SCOPED_TRACE(c.rule);
        RuleUnderTest r(c.rule, {c.param}, {{"x", S}});
        // A string, a NULL and a slot without a value all give the same constant.
        for (Cell const& input : {Cell(Value("anything")), null(), absent()}) {
            Outcome o = r.run({input});
            EXPECT_TRUE(o.is(Value(c.expected))) << o;
            EXPECT_FALSE(o.owned) << "the constant stays the rule's";
            EXPECT_TRUE(o.hasResult);
        }
        // With a constant the rule stands without chain inputs.
        RuleUnderTest alone(c.rule, {c.param}, {});
        EXPECT_TRUE(alone.run({}).is(Value(c.expected)));
    }
}

// There must be exactly one chain input and at most one parameter. The parameter's type must suit
// the rule: integer or date for the As rules, integer or float for the durations.
TEST(TimeRules, SetUpRefusals) {
    struct Case {
        std::string rule;
        json::array params;
        std::vector<FieldSpec> chain;
        std::string expected;
    };
    for (auto const& c : std::vector<Case>{
             {"AsDays", {}, {{"a", I}, {"b", I}}, "When using AsDays() it must be part of exactly one rulechain"},
             {"AsDays", {}, {}, "When using AsDays() it must be part of exactly one rulechain"},
             {"AsMinutes", {1, 2}, {{"a", I}}, "When using AsMinutes(Integer) it must have a single parameter"},
             {"AsHours", {1.5}, {{"a", I}}, "AsHours only accepts a single integer or date as input"},
             {"AsSeconds", {"1"}, {{"a", I}}, "AsSeconds only accepts a single integer or date as input"},
             {"Minutes", {}, {{"a", I}, {"b", I}}, "When using Minutes() it must be part of exactly one rulechain"},
             {"Days", {1, 2}, {{"a", I}}, "When using Days(Integer|Float) it must have a single parameter"},
             {"Hours", {"2"}, {{"a", I}}, "Hours only accepts a single integer or float as input"},
             {"Months", {dateParam(2000, 1, 1)}, {{"a", I}}, "Months only accepts a single integer or float as input"},
         }) {
        EXPECT_EQ(setupError(c.rule, c.params, c.chain), c.expected) << c.rule;
    }
    for (char const* rule : {"AsSeconds", "AsMinutes", "AsHours", "AsDays", "AsMonths", "AsYears", "Minutes", "Hours",
                             "Days", "Months"}) {
        // The trailing -1 asks for an unlimited result size, which each of these rules refuses at
        // set-up.
        EXPECT_EQ(setupError(rule, {}, {{"a", I}}, {}, {}, -1),
                  std::string(rule) + " does not allow multi-sized output, but the result size was expected to be "
                                      "unlimited");
        // Every rule in this list is aggregating, and none is conditional chainable.
        EXPECT_TRUE(TMRuleCreator::isAggregating(rule));
        EXPECT_FALSE(TMRuleCreator::isConditionalChainable(rule));
    }
}

}  // namespace
