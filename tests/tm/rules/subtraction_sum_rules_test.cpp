/*
 * Tests the Subtract and Sum rules end to end, from the parameters and fields a rule is built with
 * to the text of its result on one row. evaluate builds the rule over fields made from the slots
 * and returns any build error as text. Otherwise it asks the rule's runtime input mapper which
 * slot indices to feed, runs the row, and returns the result text or the row's error. The cases
 * cover results, NULL against absent inputs, the result type, set-up refusals and refused
 * multi-sized results.
 */
#include <gtest/gtest.h>

#include <limits>

#include "rule_harness_support.h"

using namespace rule_harness;

namespace {

// A chain of named fields with values for one row; the rule reads its runtime inputs as the plan
// would feed them.
class SumFamily : public ::testing::Test {
protected:
    // value nullopt makes an absent input, which is skipped, while Value() makes a NULL, which
    // gives a NULL result in Subtract.
    struct Slot {
        std::string name;
        ValueType type;
        std::optional<Value> value;
    };

    // The result's text form ("7", "8.5E0", a date, "null") or the error.
    std::string evaluate(std::string const& rule, boost::json::array const& params, std::vector<Slot> const& slots,
                         ValueType* resultType = nullptr) {
        FieldList f;
        // The fields are added in slot order, so the mapper's indices also index the row's slots.
        for (Slot const& s : slots) f.add(s.name, s.type);
        std::vector<AbstractField const*> fields = f.list;
        std::unique_ptr<TMRule> built;
        // A rule that fails to build returns its refusal here, before any row is made.
        std::string const error = errorText([&] { built = makeRule(rule, params, fields); });
        if (error != "<nothing thrown>") return error;
        // The type is taken from the built rule, so it is reported even when the row run fails
        // afterwards.
        if (resultType != nullptr) *resultType = built->getOutputFields().back()->getType();

        RowRun row;
        for (std::size_t i = 0; i < slots.size(); ++i) row.add(f.list[i], slots[i].value);
        // The inputs the plan compiler would choose: the runtime input mapper over the chain.
        FieldInputMapper const* mapper = built->getRuntimeInputMapper();
        mapper->update(f.list);
        // update fixes the mapper to this chain; its map then lists the slot positions to feed.
        // For Subtract(:m) over a = 1, m = 10, b = 2 the run yields 10 - 1 - 2 = 7.
        std::vector<int> inputs(mapper->getMap().begin(), mapper->getMap().end());
        std::string const rowError = row.executeError(*built, inputs);
        if (rowError != "<nothing thrown>") return rowError;
        // A successful run must leave an owned result in the rule's last output field.
        EXPECT_TRUE(row.out.owned && row.out.hasResult);
        EXPECT_EQ(row.out.field, built->getOutputFields().back());
        std::ostringstream text;
        text << *row.out.value;
        return text.str();
    }
};

TEST_F(SumFamily, SubtractResults) {
    using VT = ValueType;
    struct Case {
        boost::json::array params;
        std::vector<Slot> slots;
        std::string expected;
    };
    // 2024-03-01 08:00 minus 86400 seconds gives 2024-02-29 08:00. Jan 2 00:00 minus Jan 1 23:00
    // gives 3600 seconds. 10 - 1.5 prints as 8.5E0. With no named field, {20, 5} over a = 1 and b
    // = 2 gives 20 - 5 - 1 - 2 = 12. The lowest 64-bit integer minus 1 fails.
    std::vector<Case> const cases = {
        {{ref("a"), ref("b")}, {{"a", VT::Integer, Value(10LL)}, {"b", VT::Integer, Value(3LL)}}, "7"},
        {{100, ref("x")}, {{"x", VT::Integer, Value(30LL)}}, "70"},
        {{ref("d"), 86400}, {{"d", VT::Date, dateValue(2024, 3, 1, 8, 0, 0)}}, "2024-02-29 08:00:00"},
        {{ref("d1"), ref("d2")},
         {{"d1", VT::Date, dateValue(2024, 1, 2)}, {"d2", VT::Date, dateValue(2024, 1, 1, 23, 0, 0)}}, "3600"},
        {{ref("d"), dateParam(2024, 1, 1)}, {{"d", VT::Date, dateValue(2024, 1, 1, 0, 1, 0)}}, "60"},
        {{ref("i"), 1.5}, {{"i", VT::Integer, Value(10LL)}}, "8.5E0"},
        {{ref("f"), 2}, {{"f", VT::Float, Value(0.5)}}, "-1.5E0"},
        // one parameter: every chain input but the minuend's own field
        {{ref("m")},
         {{"a", VT::Integer, Value(1LL)}, {"m", VT::Integer, Value(10LL)}, {"b", VT::Integer, Value(2LL)}}, "7"},
        // the minuend's own field takes no step of the type walk: the result stays a date
        {{ref("d")}, {{"d", VT::Date, dateValue(2024, 1, 2)}, {"a", VT::Integer, Value(86400LL)}},
         "2024-01-01 00:00:00"},
        // a named parameter narrows the inputs: a is not subtracted
        {{ref("m"), 5}, {{"m", VT::Integer, Value(10LL)}, {"a", VT::Integer, Value(1LL)}}, "5"},
        // without any named field every chain input is subtracted
        {{20, 5}, {{"a", VT::Integer, Value(1LL)}, {"b", VT::Integer, Value(2LL)}}, "12"},
        // NULLs give NULL, absent inputs are skipped
        {{ref("a"), ref("b")}, {{"a", VT::Integer, Value(10LL)}, {"b", VT::Integer, Value()}}, "null"},
        {{ref("a"), ref("b")}, {{"a", VT::Integer, Value()}, {"b", VT::Integer, Value(1LL)}}, "null"},
        {{ref("a"), ref("b")}, {{"a", VT::Integer, Value(10LL)}, {"b", VT::Integer, std::nullopt}}, "10"},
        // row failures
        {{ref("a"), ref("b")}, {{"a", VT::Integer, Value("x")}, {"b", VT::Integer, Value(1LL)}},
         "Subtract input must be either integer, float, or date"},
        {{ref("a"), ref("b")}, {{"a", VT::Integer, Value(1LL)}, {"b", VT::Integer, Value("x")}},
         "An unsupported type was being subtracted from an integer or a date. The type was: varchar"},
        {{ref("a"), ref("b")}, {{"a", VT::Float, Value(1.0)}, {"b", VT::Float, Value(true)}},
         "Subtract input must be either integer, float, or date"},
        {{ref("a"), 1},
         {{"a", VT::Integer, Value(std::numeric_limits<long long>::min())}},
         "Subtract result is beyond the 64-bit integer range"},
    };
    // The parameters are printed with a failing case so it can be identified.
    for (Case const& c : cases) EXPECT_EQ(evaluate("Subtract", c.params, c.slots), c.expected) << c.params;

    ValueType type = ValueType::Unknown;
    // d2 is NULL, yet the result type is still checked: it is fixed when the rule is built, not by
    // the row's values.
    evaluate("Subtract", {ref("d1"), ref("d2")}, {{"d1", VT::Date, dateValue(2024, 1, 2)}, {"d2", VT::Date, Value()}},
             &type);
    EXPECT_EQ(type, ValueType::Integer) << "a date minus a date counts seconds";
    // A date minus an integer keeps the DATE type; only date minus date gives an integer.
    evaluate("Subtract", {ref("d"), 1}, {{"d", VT::Date, dateValue(2024, 1, 2)}}, &type);
    EXPECT_EQ(type, ValueType::Date);
}

TEST_F(SumFamily, SubtractSetUpRefusalsInOrder) {
    using VT = ValueType;
    struct Case {
        boost::json::array params;
        std::vector<Slot> slots;
        std::string expected;
    };
    // Each case is built to fail the first check it reaches. A bad reference as the only parameter
    // (the minuend) gives a different message from a bad reference among the subtrahends. A lone
    // constant with no fields has no subtrahend, and the largest unsigned 64-bit value does not
    // fit a 64-bit integer.
    std::vector<Case> const cases = {
        {{}, {{"a", VT::Integer, std::nullopt}},
         "Subtract requires at least one parameter which is the minuend of the subtraction. All other parameters "
         "will be considered subtrahends."},
        {{ref("zz")}, {{"a", VT::Integer, std::nullopt}},
         "Subtract: The referenced field `:zz' of unknown type isn't mapped to the CDM field where it is used. The "
         "available fields are: :a (integer)"},
        {{"x", 1}, {{"a", VT::Integer, std::nullopt}},
         "All parameters given to Subtract must resolve to either Integer, Float, or Date."},
        {{5}, {}, "When using Subtract(minuend) at least one subtrahend must be present. Thus, multiple values must be "
                  "present in the input."},
        {{ref("a"), ref("zz")}, {{"a", VT::Integer, std::nullopt}},
         "The field input to Subtract: `:zz' doesn't reference a source field mapped to the CDM field"},
        {{ref("i"), ref("d")}, {{"i", VT::Integer, std::nullopt}, {"d", VT::Date, std::nullopt}},
         "Subtract cannot subtract a date from an integer. Integers and dates can be subtracted from a date"},
        {{1.5, dateParam(2020, 1, 1)}, {{"a", VT::Integer, std::nullopt}},
         "Subtract cannot subtract a date from a float. Integers and dates can be subtracted from a date"},
        {{ref("d"), 1.5}, {{"d", VT::Date, std::nullopt}},
         "Subtract cannot subtract a float from a date. Integers and dates can be subtracted from a date"},
        {{ref("d"), "x"}, {{"d", VT::Date, std::nullopt}},
         "Subtract only accepts float, integer, and date as input. `\"x\"' has type `varchar'"},
        {{ref("m")}, {{"m", VT::Integer, std::nullopt}, {"s", VT::String, std::nullopt}},
         "Subtract only accepts float, integer, and date as input. `s' has type `varchar'"},
        {{1, std::numeric_limits<std::uint64_t>::max()}, {{"a", VT::Integer, std::nullopt}},
         "Subtract: `18446744073709551615' is beyond the 64-bit integer range"},
    };
    for (Case const& c : cases) EXPECT_EQ(evaluate("Subtract", c.params, c.slots), c.expected) << c.params;
    FieldList f;
    f.add("a");
    // Result size -1 is refused for Subtract, just as result size 2 is refused for Sum below.
    EXPECT_EQ(buildError("Subtract", {1, 2}, f.list, -1), "`Subtract' does not support multi-sized results");
}

TEST_F(SumFamily, SumResults) {
    using VT = ValueType;
    // Unlike the harness's array helper, this one pushes a null pointer for nullopt, which makes
    // an absent element.
    auto array = [](std::vector<std::optional<Value>> elements) {
        ValueArray* block = ValueArray::create(static_cast<std::uint32_t>(elements.size()));
        for (auto& e : elements) block->push(e ? new Value(*e) : nullptr);
        return Value(block);
    };
    struct Case {
        boost::json::array params;
        std::vector<Slot> slots;
        std::string expected;
    };
    // 1 + 2 + 3 = 6. A float anywhere, parameter or value, gives a float: 1.5 + 2 + 1 = 4.5E0. The
    // array sums 1 + 2.5 = 3.5 and skips its NULL and absent elements. All-NULL or absent inputs
    // give 0 rather than NULL. A sum above the largest 64-bit integer fails. A named field is
    // checked but every input is still added: a + b = 3.
    std::vector<Case> const cases = {
        {{1, 2}, {{"x", VT::Integer, Value(3LL)}}, "6"},
        {{1.5, 2}, {{"x", VT::Integer, Value(1LL)}}, "4.5E0"},
        {{2, 1.5}, {{"x", VT::Integer, Value(1LL)}}, "4.5E0"},
        // named fields are checked but do not narrow the inputs
        {{ref("a")}, {{"a", VT::Integer, Value(1LL)}, {"b", VT::Integer, Value(2LL)}}, "3"},
        {{}, {{"arr", VT::Array, array({Value(1LL), Value(2.5), Value(), std::nullopt})}}, "3.5E0"},
        {{}, {{"a", VT::Integer, Value(1LL)}, {"b", VT::Integer, Value(2LL)}}, "3"},
        // one float value among integers makes the row's result a float
        {{}, {{"a", VT::Integer, Value(1LL)}, {"b", VT::Integer, Value(0.5)}}, "1.5E0"},
        {{}, {{"a", VT::Integer, Value()}, {"b", VT::Integer, std::nullopt}}, "0"},
        {{}, {{"a", VT::Integer, Value(std::numeric_limits<long long>::max())}, {"b", VT::Integer, Value(1LL)}},
         "Sum result is beyond the 64-bit integer range"},
        // set-up refusals
        {{"x"}, {{"a", VT::Integer, std::nullopt}}, "Sum only accepts integer and float input. `\"x\"' has type `varchar'"},
        {{ref("zz")}, {{"a", VT::Integer, std::nullopt}},
         "The field input to Sum: `:zz' doesn't reference a source field mapped to the CDM field"},
        {{}, {{"a", VT::Integer, std::nullopt}, {"s", VT::Date, std::nullopt}},
         "Sum only accepts integer and float input. `s' has type `date'"},
        {{}, {}, "When using Sum() it must be part of one or multiple rulechains"},
    };
    for (Case const& c : cases) EXPECT_EQ(evaluate("Sum", c.params, c.slots), c.expected) << c.params;

    ValueType type = ValueType::Unknown;
    // All-integer inputs and parameters give an INTEGER result.
    evaluate("Sum", {}, {{"a", VT::Integer, Value(1LL)}, {"b", VT::Integer, Value(2LL)}}, &type);
    EXPECT_EQ(type, ValueType::Integer);
    // A Float field makes the result FLOAT even with an integer parameter.
    evaluate("Sum", {1}, {{"a", VT::Float, Value(1.0)}}, &type);
    EXPECT_EQ(type, ValueType::Float);
    FieldList f;
    f.add("a");
    // Sum refuses result size 2, in addition to the set-up refusals listed in the cases above.
    EXPECT_EQ(buildError("Sum", {}, f.list, 2), "`Sum' does not support multi-sized results");
}

}  // namespace
