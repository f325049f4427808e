// AsDate, AsFloat, AsInt, HighInt and AsString: parameter and input-type refusals, and the
// conversion of each value kind, with the text parsing and printing rules.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "value_rule_harness_support.h"

using namespace value_rules_test;
namespace json = boost::json;

namespace {

constexpr ValueType I = ValueType::Integer;
constexpr ValueType F = ValueType::Float;
constexpr ValueType D = ValueType::Date;
constexpr ValueType S = ValueType::String;
constexpr ValueType B = ValueType::Boolean;

// Used both as inputs and, for AsString, to check how they print.
double const inf = std::numeric_limits<double>::infinity();
double const nan = std::numeric_limits<double>::quiet_NaN();

// Each conversion rule takes at most one parameter of a fixed kind. AsDate takes a layout string,
// AsFloat a float or null default, and AsInt an integer or null default. HighInt and AsString take
// none. A refusal returns the rule's whole usage text, the same for every wrong parameter; for
// example, AsFloat refuses the integer 0 and AsInt the float 0.0.
TEST(ConversionRules, ParameterRefusals) {
    std::string const asDate =
        "AsDate accepts either a string defining the layout timeformat of string represented input, or no input in "
        "which case it'll try to parse the input, string or not, using best effort";
    std::string const asFloat =
        "AsFloat takes a single optional parameter which is used as a default value if the input cannot be mapped "
        "to a float, the default value must be either a float or NULL.";
    std::string const asInt =
        "AsInt accepts a single optional parameter which is used as a default value if the input cannot be mapped to "
        "an integer. The default value can be both an integer and NULL.";
    struct Case {
        std::string rule;
        json::array params;
        std::string expected;
    };
    for (auto const& c : std::vector<Case>{
             {"AsDate", {1}, asDate},
             {"AsDate", {"%Y", "%d"}, asDate},
             {"AsDate", {nullptr}, asDate},
             {"AsFloat", {0}, asFloat},
             {"AsFloat", {"0.5"}, asFloat},
             {"AsFloat", {0.5, 1.5}, asFloat},
             {"AsInt", {0.0}, asInt},
             {"AsInt", {"1"}, asInt},
             {"AsInt", {std::uint64_t{1} << 63}, asInt},
             {"AsInt", {1, 2}, asInt},
             {"HighInt", {1}, "HighInt doesn't accept any parameters."},
             {"AsString", {1}, "AsString doesn't accept any input parameters"},
             {"AsString", {nullptr}, "AsString doesn't accept any input parameters"},
         }) {
        EXPECT_EQ(setupError(c.rule, c.params, {{"x", S}}), c.expected) << c.rule << " " << json::serialize(c.params);
    }
    // The forms every rule accepts. All are built on one String field x.
    for (auto const& [rule, params] : std::vector<std::pair<std::string, json::array>>{
             {"AsDate", {}}, {"AsDate", {"%d/%m/%Y"}}, {"AsFloat", {}}, {"AsFloat", {0.0}}, {"AsFloat", {nullptr}},
             {"AsInt", {}}, {"AsInt", {-5}}, {"AsInt", {nullptr}}, {"AsString", {}}}) {
        EXPECT_EQ(setupError(rule, params, {{"x", S}}), "<nothing thrown>") << rule << " " << json::serialize(params);
    }
}

// Each rule either refuses a field type with its input message or accepts it. When it accepts, it
// maps the single field in place: one field out, with the same name and the rule's output type.
// HighInt accepts only Float. The others accept String, Integer, Float and Date, and all of them
// refuse Boolean, Null and Unknown.
TEST(ConversionRules, InputTypeRefusalsAndOutputTypes) {
    struct Case {
        std::string rule;
        std::vector<ValueType> accepted;
        ValueType output;
        std::string refusal;
    };
    std::vector<ValueType> const all = {S, I, F, D, B, ValueType::Null, ValueType::Unknown};
    for (auto const& c : std::vector<Case>{
             {"AsDate", {S, I, F, D}, D, "AsDate must have input which is either a string, an integer, a float, or a date"},
             {"AsFloat", {S, I, F, D}, F,
              "AsFloat must have input which is either a string, an integer, a float, or a date"},
             {"AsInt", {S, I, F, D}, I, "AsInt must have input which is either a string, an integer, a float, or a date"},
             {"HighInt", {F}, I, "HighInt must have input which is a float"},
             {"AsString", {S, I, F, D}, S,
              "AsString must have input which is either a string, an integer, a float, or a date"},
         }) {
        for (ValueType type : all) {
            bool const ok = std::find(c.accepted.begin(), c.accepted.end(), type) != c.accepted.end();
            if (!ok) {
                EXPECT_EQ(setupError(c.rule, {}, {{"x", type}}), c.refusal) << c.rule;
                continue;
            }
            RuleUnderTest r(c.rule, {}, {{"x", type}});
            ASSERT_EQ(r.fieldsAfter().size(), 1u);
            EXPECT_EQ(r.fieldsAfter()[0]->getName(), "x") << "a mapping rule keeps the field's name";
            EXPECT_EQ(r.fieldsAfter()[0]->getType(), c.output) << c.rule;
        }
        // None of the conversion rules is aggregating or conditionally chainable.
        EXPECT_FALSE(TMRuleCreator::isAggregating(c.rule));
        EXPECT_FALSE(TMRuleCreator::isConditionalChainable(c.rule));
        // A result size of 2 is refused, and the number appears in the message.
        EXPECT_EQ(setupError(c.rule, {}, {{"x", S}}, {}, {}, 2),
                  c.rule + " does not allow multi-sized output, but the result size was expected to be 2");
    }
}

// One conversion of one value: what the output slot holds afterwards.
struct ConvCase {
    std::string label;
    std::string rule;
    json::array params;
    ValueType fieldType;
    // A Cell is a value, null() or absent(), and its kind may differ from fieldType.
    Cell input;
    // nullopt: nothing written.
    std::optional<Value> expected;
    // A non-empty error means the row must throw exactly this message.
    std::string error = "";
};

// Field x gets fieldType while the cell may hold another kind. This is how runtime mismatches are
// reached, such as a string in a Float field. The output is preloaded with "old".
void checkConversions(std::vector<ConvCase> const& cases) {
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        RuleUnderTest r(c.rule, c.params, {{"x", c.fieldType}});
        Outcome o = r.run({c.input}, {.previousOutput = Value("old")});
        if (!c.error.empty()) {
            EXPECT_TRUE(o.threw) << o;
            EXPECT_EQ(o.error, c.error);
            EXPECT_FALSE(o.written) << "the output slot is cleaned before the row fails";
            continue;
        }
        ASSERT_FALSE(o.threw) << o;
        if (!c.expected) {
            // Nothing written: the output as it was, or, for NULL or text that is no date, cleared
            // (a named output keeps no earlier value; see RuleComposition).
            EXPECT_TRUE(o.is(Value("old")) || !o.written) << "nothing written: " << o;
            continue;
        }
        EXPECT_TRUE(o.is(*c.expected)) << "got " << o << ", expected " << *c.expected;
        EXPECT_EQ(o.field, r.outputField());
        // Only AsString marks its result.
        EXPECT_EQ(o.hasResult, c.rule == "AsString");
    }
}

// Text parsing skips leading blanks and one sign, then reads digits up to the first non-digit. So
// "12.9" gives 12 and "1e3" gives 1. No digits, a blank after the sign, or a value past INT64_MAX
// fails, and the message quotes the text as given. Floats truncate toward zero, and dates become
// seconds since 1970, so 1970-01-02 is 86400. 1e19 is above the int64 maximum of about 9.22e18, so
// it fails. Null, an empty slot or a boolean writes nothing.
TEST(AsIntRule, Conversions) {
    auto const nothing = std::nullopt;
    checkConversions({
        {"blank then 7", "AsInt", {}, S, Value(" 7"), Value(7)},
        {"tab and newline", "AsInt", {}, S, Value("\t\n7"), Value(7)},
        {"plus", "AsInt", {}, S, Value("+7"), Value(7)},
        {"minus", "AsInt", {}, S, Value("-7"), Value(-7)},
        {"trailing text", "AsInt", {}, S, Value("12abc"), Value(12)},
        {"decimal point ends the number", "AsInt", {}, S, Value("12.9"), Value(12)},
        {"no exponent", "AsInt", {}, S, Value("1e3"), Value(1)},
        {"lowest integer", "AsInt", {}, S, Value("-9223372036854775808"), Value(INT64_MIN)},
        {"letters", "AsInt", {}, S, Value("abc"), nothing, "Couldn't use `abc' as an integer"},
        {"empty", "AsInt", {}, S, Value(""), nothing, "Couldn't use `' as an integer"},
        {"lone minus", "AsInt", {}, S, Value("-"), nothing, "Couldn't use `-' as an integer"},
        {"two plus signs", "AsInt", {}, S, Value("++1"), nothing, "Couldn't use `++1' as an integer"},
        {"blank after plus", "AsInt", {}, S, Value("+ 1"), nothing, "Couldn't use `+ 1' as an integer"},
        {"the message keeps the blanks", "AsInt", {}, S, Value("  x"), nothing, "Couldn't use `  x' as an integer"},
        {"beyond the range", "AsInt", {}, S, Value("9223372036854775808"), nothing,
         "Couldn't use `9223372036854775808' as an integer"},
        {"integer copied", "AsInt", {}, I, Value(42), Value(42)},
        {"float truncated", "AsInt", {}, F, Value(3.9), Value(3)},
        {"negative float truncated", "AsInt", {}, F, Value(-3.9), Value(-3)},
        {"date seconds", "AsInt", {}, D, date(1970, 1, 2), Value(86400)},
        {"null", "AsInt", {}, I, null(), nothing},
        {"no value", "AsInt", {}, I, absent(), nothing},
        {"boolean", "AsInt", {}, I, Value(true), nothing},
        {"NaN float", "AsInt", {}, F, Value(nan), nothing, "Couldn't use `NAN' as an integer"},
        {"huge float", "AsInt", {}, F, Value(1e19), nothing, "Couldn't use `1E19' as an integer"},
        {"lowest float", "AsInt", {}, F, Value(-9223372036854775808.0), Value(INT64_MIN)},
    });
}

// With a default, a failed parse points the slot at the rule's stored default instead of writing a
// value, so the slot is not owned. "abc" gives 0 and "5" still parses. Infinity, which has no
// integer value, also takes the default instead of throwing.
TEST(AsIntRule, Defaults) {
    RuleUnderTest zero("AsInt", {0}, {{"x", S}});
    Outcome o = zero.run({Value("abc")}, {.previousOutput = Value("old")});
    EXPECT_TRUE(o.is(Value(0)));
    EXPECT_FALSE(o.owned) << "the slot refers to the rule's default";
    EXPECT_EQ(o.field, zero.outputField());
    EXPECT_TRUE(zero.run({Value("5")}).is(Value(5)));
    EXPECT_TRUE(zero.run({Value(inf)}).is(Value(0))) << "a float without an integer value takes the default";

    // A null default leaves a null value in the slot, again not owned.
    RuleUnderTest nullDefault("AsInt", {nullptr}, {{"x", S}});
    Outcome n = nullDefault.run({Value("abc")});
    EXPECT_TRUE(n.is(Value()));
    EXPECT_FALSE(n.owned);
}

// Text may have leading blanks, a sign, a leading point, an exponent and trailing text, so "3.5kg"
// is 3.5. inf, nan, ++1, the out-of-range 1e400 and text with no number all fail. Integers and
// date seconds become floats; null, an empty slot and a boolean write nothing.
TEST(AsFloatRule, Conversions) {
    auto const nothing = std::nullopt;
    checkConversions({
        {"blank then 2.5", "AsFloat", {}, S, Value(" 2.5"), Value(2.5)},
        {"exponent", "AsFloat", {}, S, Value("1e3"), Value(1000.0)},
        {"unit after the number", "AsFloat", {}, S, Value("3.5kg"), Value(3.5)},
        {"leading point", "AsFloat", {}, S, Value("-.5"), Value(-0.5)},
        {"plus", "AsFloat", {}, S, Value("+1.5"), Value(1.5)},
        {"infinity", "AsFloat", {}, S, Value("inf"), nothing, "Couldn't use `inf' as a float"},
        {"not a number", "AsFloat", {}, S, Value("nan"), nothing, "Couldn't use `nan' as a float"},
        {"two plus signs", "AsFloat", {}, S, Value("++1"), nothing, "Couldn't use `++1' as a float"},
        {"out of range", "AsFloat", {}, S, Value("1e400"), nothing, "Couldn't use `1e400' as a float"},
        {"no number", "AsFloat", {}, S, Value(" kg"), nothing, "Couldn't use ` kg' as a float"},
        {"integer", "AsFloat", {}, I, Value(3), Value(3.0)},
        {"date seconds", "AsFloat", {}, D, date(1970, 1, 1, 0, 0, 5), Value(5.0)},
        {"float copied", "AsFloat", {}, F, Value(1.25), Value(1.25)},
        {"null", "AsFloat", {}, F, null(), nothing},
        {"no value", "AsFloat", {}, F, absent(), nothing},
        {"boolean", "AsFloat", {}, F, Value(false), nothing},
    });
    // A float default replaces the failed parse of "x", and the slot refers to it without owning
    // it.
    RuleUnderTest withDefault("AsFloat", {0.5}, {{"x", S}});
    Outcome d = withDefault.run({Value("x")});
    EXPECT_TRUE(d.is(Value(0.5)));
    EXPECT_FALSE(d.owned);
}

// Rounds up to the next integer: 2.1 gives 3, -2.5 gives -2 and -0.4 gives 0, while 3.0 stays 3.
// Only a float value is accepted at run time. A string or integer in the Float field throws a
// message naming its kind, and infinity has no 64-bit value.
TEST(HighIntRule, Conversions) {
    auto const nothing = std::nullopt;
    checkConversions({
        {"2.1", "HighInt", {}, F, Value(2.1), Value(3)},
        {"3.0", "HighInt", {}, F, Value(3.0), Value(3)},
        {"-2.5", "HighInt", {}, F, Value(-2.5), Value(-2)},
        {"-0.4", "HighInt", {}, F, Value(-0.4), Value(0)},
        {"null writes nothing", "HighInt", {}, F, null(), nothing},
        {"no value", "HighInt", {}, F, absent(), nothing},
        {"string", "HighInt", {}, F, Value("2.5"), nothing,
         "HighInt got an unexpected runtime input type: `varchar'. `FLOAT' was expected."},
        {"integer", "HighInt", {}, F, Value(2), nothing,
         "HighInt got an unexpected runtime input type: `integer'. `FLOAT' was expected."},
        {"infinity", "HighInt", {}, F, Value(inf), nothing, "HighInt: the float `INF' does not fit a 64-bit integer"},
    });
}

// Integers and floats count seconds from 1970-01-01. For floats, 1.5 gives 00:00:02, -1.5 gives
// 23:59:59 on the day before, and -1.2 gives the epoch itself. A layout reads only matching text,
// and a month or day that does not exist writes nothing. Free-form text reads ISO forms, month
// names and PM. An offset after a time followed by another word, a dashed offset after an unpadded
// date, and an ISO week date all give nothing. A NaN float throws.
TEST(AsDateRule, Conversions) {
    auto const nothing = std::nullopt;
    checkConversions({
        {"integer seconds", "AsDate", {}, I, Value(86400), date(1970, 1, 2)},
        {"negative seconds", "AsDate", {}, I, Value(-1), date(1969, 12, 31, 23, 59, 59)},
        {"layout", "AsDate", {"%d/%m/%Y"}, S, Value("31/12/2020"), date(2020, 12, 31)},
        // Text the layout does not read is no date: nothing is written, as for NULL.
        {"text off the layout", "AsDate", {"%d/%m/%Y"}, S, Value("2020-12-31"), nothing},
        {"no such month", "AsDate", {"%Y-%m-%d"}, S, Value("2023-13-01"), nothing},
        {"no such day", "AsDate", {"%Y-%m-%d"}, S, Value("2023-02-30"), nothing},
        {"two-digit year", "AsDate", {"%d/%m/%y"}, S, Value("31/12/99"), date(1999, 12, 31)},
        {"free-form text", "AsDate", {}, S, Value("2020-12-31"), date(2020, 12, 31)},
        // Free-form text that names no day of the calendar is no date either.
        {"free-form, no such month", "AsDate", {}, S, Value("2023-13-01"), nothing},
        {"free-form, no such day", "AsDate", {}, S, Value("2023-02-30"), nothing},
        {"free-form garbage", "AsDate", {}, S, Value("garbage"), nothing},
        // ISO 8601 forms read as a date column reads them: an offset after a date alone is no time.
        {"a date and a negative offset", "AsDate", {}, S, Value("2020-01-05-05:00"), date(2020, 1, 5)},
        {"a date and a positive offset", "AsDate", {}, S, Value("2020-01-05+02:00"), date(2020, 1, 5)},
        {"a date, a blank and an offset", "AsDate", {}, S, Value("2020-01-05 +02:00"), date(2020, 1, 5)},
        {"a date in UTC", "AsDate", {}, S, Value("2020-01-05Z"), date(2020, 1, 5)},
        {"a comma before the fraction", "AsDate", {}, S, Value("2020-01-05T10:30:00,5"), date(2020, 1, 5, 10, 30)},
        {"lowercase t and z", "AsDate", {}, S, Value("2020-01-05t10:30:00z"), date(2020, 1, 5, 10, 30)},
        {"a UTC suffix", "AsDate", {}, S, Value("2020-01-05 10:30:00 UTC"), date(2020, 1, 5, 10, 30)},
        {"free-form with PM", "AsDate", {}, S, Value("Jan 5 2020 10:30 PM"), date(2020, 1, 5, 22, 30)},
        {"an offset and a month name after a time", "AsDate", {}, S, Value("2020-01-05T10:15:00-05:00 June"), nothing},
        {"an offset and a word after a date", "AsDate", {}, S, Value("2020-01-05 +02:00 CET"), nothing},
        {"an offset read as no time", "AsDate", {}, S, Value("2020-1-5-05:00"), nothing},
        {"an ISO week date", "AsDate", {}, S, Value("2021-W01-1"), nothing},
        // A NUL byte (its stand-in in a text) makes no date, as in a date cell, with or without layout.
        {"a NUL after a date", "AsDate", {}, S, Value("2020-01-05\xC0\x80"), nothing},
        {"a NUL after a date, layout", "AsDate", {"%Y-%m-%d"}, S, Value("2020-01-05\xC0\x80"), nothing},
        {"float 1.5", "AsDate", {}, F, Value(1.5), date(1970, 1, 1, 0, 0, 2)},
        {"float -1.5", "AsDate", {}, F, Value(-1.5), date(1969, 12, 31, 23, 59, 59)},
        {"float -1.2", "AsDate", {}, F, Value(-1.2), date(1970, 1, 1)},
        {"date copied", "AsDate", {}, D, date(2001, 2, 3), date(2001, 2, 3)},
        {"boolean", "AsDate", {}, D, Value(true), nothing},
        {"NaN", "AsDate", {}, F, Value(nan), nothing, "AsDate: the float `NAN' does not fit a 64-bit number of seconds"},
    });
    // A null input sets only the slot's field.
    RuleUnderTest r("AsDate", {}, {{"x", D}});
    // Null with a Date field writes nothing but still sets the slot's field to the rule's output.
    Outcome o = r.run({null()});
    EXPECT_FALSE(o.written);
    EXPECT_EQ(o.field, r.outputField());
}

// Integers print in full. A float holding an integer prints without a point up to 1e16 and in
// exponent form from 1e17. Other floats keep up to 17 significant digits with trailing zeros
// dropped, so 0.1 prints as 0.10000000000000001 while 1.5 and 123.456 stay short. Negative zero
// prints 0, and infinities and NaNs print as inf, -inf, nan and -nan. Dates print as
// year-month-day hour:minute:second, and a boolean gives an empty string.
TEST(AsStringRule, Texts) {
    struct Case {
        Value input;
        std::string text;
    };
    std::vector<Case> const cases = {
        {Value(-42), "-42"},
        {Value(1000000), "1000000"},
        {Value(INT64_MIN), "-9223372036854775808"},
        {Value(3.0), "3"},
        {Value(-0.0), "0"},
        {Value(9007199254740992.0), "9007199254740992"},
        {Value(-9007199254740992.0), "-9007199254740992"},
        {Value(1e16), "10000000000000000"},
        {Value(1e17), "1e+17"},
        {Value(1.5), "1.5"},
        {Value(0.1), "0.10000000000000001"},
        {Value(123.456), "123.456"},
        {Value(1e20), "1e+20"},
        {Value(1e-7), "9.9999999999999995e-08"},
        {Value(2.5e-5), "2.5000000000000001e-05"},
        {Value(-2.5), "-2.5"},
        {Value(0.0001), "0.0001"},
        {Value(inf), "inf"},
        {Value(-inf), "-inf"},
        {Value(nan), "nan"},
        {Value(-nan), "-nan"},
        {date(2024, 3, 5, 7, 8, 9), "2024-03-05 07:08:09"},
        {date(1970, 1, 1), "1970-01-01 00:00:00"},
        {Value(true), ""},
        {Value("kept"), "kept"},
    };
    for (auto const& c : cases) {
        // Field x is declared Float, but cells of every kind are fed in, and each converts by its
        // own kind.
        RuleUnderTest r("AsString", {}, {{"x", F}});
        Outcome o = r.run({c.input});
        EXPECT_TRUE(o.is(Value(c.text))) << c.input << " gave " << o << ", expected " << c.text;
        EXPECT_TRUE(o.owned && o.hasResult);
    }
    RuleUnderTest r("AsString", {}, {{"x", S}});
    EXPECT_FALSE(r.run({null()}, {.previousOutput = Value(1)}).written) << "NULL passes on: the earlier value is gone";
    // An empty slot passes nothing on, so the earlier value 1 stays.
    EXPECT_TRUE(r.run({absent()}, {.previousOutput = Value(1)}).is(Value(1)));
}

TEST(ConversionRules, NamedOutputReceivesTheConvertedValue) {
    // With a named output the rule writes into a slot of its own; a value that already has the
    // output kind is copied there too.
    for (auto const& [rule, type, input] : std::vector<std::tuple<std::string, ValueType, Value>>{
             {"AsFloat", F, Value(2.5)}, {"AsDate", D, date(2000, 1, 1)}, {"AsInt", I, Value(3)},
             {"AsString", S, Value("s")}}) {
        // outputs({"y"}) adds a second field y after x.
        RuleUnderTest r(rule, {}, {{"x", type}}, {}, outputs({"y"}));
        ASSERT_EQ(r.fieldsAfter().size(), 2u) << rule;
        EXPECT_EQ(r.fieldsAfter()[1]->getName(), "y");
        EXPECT_TRUE(r.run({input}).is(input)) << rule;
    }
}

}  // namespace
