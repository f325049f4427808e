// Add, Multiply, Divide, Avg and Count: set-up refusals, row results with null and absent
// inputs, and the registry's refusals of their flags.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "value_rule_harness_support.h"

using namespace value_rules_test;
namespace json = boost::json;

namespace {

// Short aliases for the field types in the chain specs; A (array) appears only in the Avg and
// Count cases.
constexpr ValueType I = ValueType::Integer;
constexpr ValueType F = ValueType::Float;
constexpr ValueType D = ValueType::Date;
constexpr ValueType S = ValueType::String;
constexpr ValueType B = ValueType::Boolean;
constexpr ValueType A = ValueType::Array;

// One set-up case: the rule's name, its parameters and the chain's input fields, with the exact
// message set-up must throw; the label only names a failing case.
struct SetupCase {
    std::string label;
    std::string rule;
    json::array params;
    std::vector<FieldSpec> chain;
    std::string expected;
};

// setupError returns "<nothing thrown>" when set-up succeeds, which is what the plain EXPECT_EQ
// checks further down compare against.
void checkSetup(std::vector<SetupCase> const& cases) {
    for (auto const& c : cases) EXPECT_EQ(setupError(c.rule, c.params, c.chain), c.expected) << c.label;
}

// One row case: cells are matched to chain fields by position, and a cell can be a value, a null
// or an absent slot.
struct RowCase {
    std::string label;
    std::string rule;
    json::array params;
    std::vector<FieldSpec> chain;
    std::vector<Cell> cells;
    // The expected result; nullopt when a row error is expected.
    std::optional<Value> expected;
    std::string error = "";
};

// Every row starts with "old" in the output slot. A failing case must throw, give the exact
// message and leave "old" untouched. A passing case must not throw (ASSERT stops the case there,
// since the checks after it would mislead), must equal the expected value, and must own its
// result, flag it present and bind it to the rule's output field.
void checkRows(std::vector<RowCase> const& cases) {
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        RuleUnderTest r(c.rule, c.params, c.chain);
        Outcome o = r.run(c.cells, {.previousOutput = Value("old")});
        if (!c.expected) {
            EXPECT_TRUE(o.threw) << o;
            EXPECT_EQ(o.error, c.error);
            EXPECT_TRUE(o.is(Value("old"))) << "a failed row leaves the output slot alone: " << o;
            continue;
        }
        ASSERT_FALSE(o.threw) << o;
        EXPECT_TRUE(o.is(*c.expected)) << "got " << o << ", expected " << *c.expected;
        EXPECT_TRUE(o.owned);
        EXPECT_TRUE(o.hasResult);
        EXPECT_EQ(o.field, r.outputField());
    }
}

// --- Add and Multiply -------------------------------------------------------------------------

TEST(AddRule, SetUpRefusals) {
    // The messages show a date may be combined only with integers, a float next to a date is
    // refused in either order and whether it is a literal or a field, and two dates are refused
    // outright. Literal overflow is caught at set-up: INT64_MAX + 1 leaves the 64-bit range, and 1
    // << 63 is 9223372036854775808, one past INT64_MAX, so that literal is refused on its own
    // before any sum is formed.
    checkSetup({
        {"two date fields", "Add", {}, {{"a", D}, {"b", D}}, "Add cannot add multiple dates"},
        {"date field then float literal", "Add", {ref("a"), 1.5}, {{"a", D}},
         "Add cannot add a date and a float. Dates can only be added to integers"},
        {"float literal then date field", "Add", {1.5, ref("a")}, {{"a", D}},
         "Add cannot add a date and a float. Dates can only be added to integers"},
        {"date field with float field", "Add", {}, {{"a", F}, {"b", D}},
         "Add cannot add a date and a float. Dates can only be added to integers"},
        {"string literal shows its JSON text", "Add", {ref("a"), "x"}, {{"a", I}},
         "Add only accepts date, float, and integer input. `\"x\"' has type `varchar'"},
        {"boolean field", "Add", {}, {{"a", I}, {"flag", B}},
         "Add only accepts date, float, and integer input. `flag' has type `boolean'"},
        {"null literal", "Add", {nullptr}, {{"a", I}},
         "Add only accepts date, float, and integer input. `null' has type `null'"},
        {"reference to no input field", "Add", {ref("zz")}, {{"a", I}},
         "The field input to Add: `:zz' doesn't reference a source field mapped to the CDM field"},
        // Literals are typed before fields: the string literal is reported, not the boolean field.
        {"literals before fields", "Add", {ref("flag"), "x"}, {{"flag", B}},
         "Add only accepts date, float, and integer input. `\"x\"' has type `varchar'"},
        {"integer literal overflow", "Add", {INT64_MAX, 1}, {{"a", I}},
         "Add: the integer sum does not fit a 64-bit integer"},
        {"unsigned literal beyond range", "Add", {std::uint64_t{1} << 63}, {{"a", I}},
         "Add: the integer 9223372036854775808 does not fit a 64-bit integer"},
        {"no chain input", "Add", {1}, {}, "Add must be part of one or multiple rulechains"},
    });
}

TEST(MultiplyRule, SetUpRefusals) {
    // Multiply refuses dates as a field or a literal; a date literal is quoted as its full JSON
    // object, zero time parts included. INT64_MAX * 2 is refused at set-up as an overflowing
    // product.
    checkSetup({
        {"date field", "Multiply", {}, {{"a", D}}, "Multiply only accepts float and integer input. `a' has type `date'"},
        {"date literal", "Multiply", {dateParam(2020, 1, 1)}, {{"a", I}},
         "Multiply only accepts float and integer input. "
         "`{\"@type\":\"Date\",\"year\":2020,\"month\":1,\"day\":1,\"hour\":0,\"minute\":0,\"second\":0}' has type "
         "`date'"},
        {"string literal", "Multiply", {"2"}, {{"a", I}},
         "Multiply only accepts float and integer input. `\"2\"' has type `varchar'"},
        {"reference to no input field", "Multiply", {ref("zz")}, {{"a", I}},
         "The field input to Multiply: `:zz' doesn't reference a source field mapped to the CDM field"},
        {"integer literal overflow", "Multiply", {INT64_MAX, 2}, {{"a", I}},
         "Multiply: the integer product does not fit a 64-bit integer"},
    });
}

TEST(AddRule, RowResults) {
    Value const day2 = date(2020, 3, 2);
    // Adding 86400 moves 2020-03-01 to 2020-03-02 in either operand order, and -86400 moves
    // 1970-01-01 back to 1969-12-31. The field 2 with literals 2.5 and 1 gives the float 5.5 in
    // either literal order. Without references, literals 1 and 2 add to fields 10 and 20 for 33;
    // with only y referenced the result is y's 20. A null operand gives null even when a float
    // follows it, two absent slots give 0, and an integer-typed addition refuses a float cell at
    // row time.
    checkRows({
        {"two integer fields", "Add", {ref("a"), ref("b")}, {{"a", I}, {"b", I}}, {Value(2), Value(3)}, Value(5)},
        {"integer and float field", "Add", {ref("a"), ref("b")}, {{"a", I}, {"b", F}}, {Value(2), Value(0.5)},
         Value(2.5)},
        {"date plus a day", "Add", {ref("adm"), 86400}, {{"adm", D}}, {date(2020, 3, 1)}, day2},
        {"integer before date", "Add", {86400, ref("adm")}, {{"adm", D}}, {date(2020, 3, 1)}, day2},
        {"date literal plus integer field", "Add", {dateParam(2020, 3, 1), ref("n")}, {{"n", I}}, {Value(86400)},
         day2},
        {"literals fold into a float total, either order", "Add", {ref("a"), 2.5, 1}, {{"a", I}}, {Value(2)},
         Value(5.5)},
        {"literals fold into a float total, other order", "Add", {ref("a"), 1, 2.5}, {{"a", I}}, {Value(2)},
         Value(5.5)},
        {"without references every input field takes part", "Add", {1, 2}, {{"x", I}, {"y", I}},
         {Value(10), Value(20)}, Value(33)},
        {"references narrow the operands", "Add", {ref("y")}, {{"x", I}, {"y", I}}, {Value(10), Value(20)},
         Value(20)},
        {"a null operand gives null", "Add", {}, {{"a", I}, {"b", I}}, {Value(1), null()}, Value()},
        {"absent slots count as nothing", "Add", {}, {{"a", I}, {"b", I}}, {absent(), absent()}, Value(0)},
        {"float value in an integer addition", "Add", {}, {{"a", I}, {"b", I}}, {Value(1), Value(1.5)},
         std::nullopt,
         "An unsupported type was being added to an integer or date addition. The type was: float"},
        {"null before the bad value wins", "Add", {}, {{"a", I}, {"b", I}}, {null(), Value(1.5)}, Value()},
        {"string value in a float addition", "Add", {}, {{"a", F}}, {Value("x")}, std::nullopt,
         "An unsupported type was being added to a float addition. The type was: varchar"},
        {"integer overflow at row time", "Add", {}, {{"a", I}, {"b", I}}, {Value(INT64_MAX), Value(1)},
         std::nullopt, "Add: the integer sum does not fit a 64-bit integer"},
        {"negative dates", "Add", {-86400}, {{"d", D}}, {date(1970, 1, 1)}, date(1969, 12, 31)},
    });
}

TEST(MultiplyRule, RowResults) {
    // 4 * 2 * 1.5 gives the float 12.0. An absent slot alone gives 1, the empty product. A null
    // cell with literal 2 gives null. INT64_MAX / 2 + 1 is 2^62, and doubling it reaches 2^63,
    // past INT64_MAX, so the row fails; -1 * INT64_MAX is -INT64_MAX, which fits.
    checkRows({
        {"integer field times literal", "Multiply", {ref("a"), 3}, {{"a", I}}, {Value(4)}, Value(12)},
        {"float field times literal", "Multiply", {ref("a"), 3}, {{"a", F}}, {Value(4.0)}, Value(12.0)},
        {"integer literal then float literal", "Multiply", {ref("a"), 2, 1.5}, {{"a", I}}, {Value(4)}, Value(12.0)},
        {"without references every input field", "Multiply", {}, {{"a", I}, {"b", F}}, {Value(3), Value(0.5)},
         Value(1.5)},
        {"nothing to multiply gives 1", "Multiply", {}, {{"a", I}}, {absent()}, Value(1)},
        {"null operand", "Multiply", {2}, {{"a", I}}, {null()}, Value()},
        {"float value in an integer multiplication", "Multiply", {}, {{"a", I}}, {Value(2.0)}, std::nullopt,
         "An unsupported type was being multiplied in an integer multiplication. The type was: float"},
        {"overflow", "Multiply", {}, {{"a", I}, {"b", I}}, {Value(INT64_MAX / 2 + 1), Value(2)}, std::nullopt,
         "Multiply: the integer product does not fit a 64-bit integer"},
        {"negative product", "Multiply", {-1}, {{"a", I}}, {Value(INT64_MAX)}, Value(-INT64_MAX)},
    });
}

// The output type in these cases: Add stays integer over integers, turns float once a float
// literal joins and date once a date field joins; Multiply turns float with a float field; Divide
// and Avg give float even over integers; Count gives integer even over a string field.
TEST(AddRule, ResultTypeAndFieldList) {
    struct Case {
        std::string rule;
        json::array params;
        std::vector<FieldSpec> chain;
        ValueType type;
    };
    for (auto const& c : std::vector<Case>{{"Add", {}, {{"a", I}}, I},
                                           {"Add", {1.0}, {{"a", I}}, F},
                                           {"Add", {}, {{"a", I}, {"b", D}}, D},
                                           {"Multiply", {}, {{"a", I}, {"b", F}}, F},
                                           {"Divide", {ref("a")}, {{"a", I}}, F},
                                           {"Avg", {}, {{"a", I}}, F},
                                           {"Count", {}, {{"a", S}}, I}}) {
        RuleUnderTest r(c.rule, c.params, c.chain);
        ASSERT_NE(r.outputField(), nullptr);
        EXPECT_EQ(r.outputField()->getType(), c.type) << c.rule;
        // Without a named output the rule's inputs leave the chain for its result.
        ASSERT_EQ(r.fieldsAfter().size(), 1u) << c.rule;
        EXPECT_EQ(r.fieldsAfter()[0], r.outputField()) << c.rule;
    }
    // A named output keeps the inputs in the chain.
    RuleUnderTest named("Add", {}, {{"a", I}, {"b", I}}, {}, outputs({"total"}));
    EXPECT_EQ(named.fieldsAfter().size(), 3u);
    EXPECT_EQ(named.outputField()->getName(), "total");
}

// Each arithmetic rule is refused when the result size is -1, reported as "unlimited", or 2,
// reported as that number; the registry flags them as aggregating, not conditional-chainable and
// not input-less.
TEST(ArithmeticRules, RegistryRefusesMultiSizedResults) {
    for (char const* name : {"Add", "Multiply", "Divide", "Avg", "Count"}) {
        EXPECT_EQ(setupError(name, {1}, {{"a", I}}, {}, {}, -1),
                  std::string(name) + " does not allow multi-sized output, but the result size was expected to be "
                                      "unlimited");
        EXPECT_EQ(setupError(name, {1}, {{"a", I}}, {}, {}, 2),
                  std::string(name) + " does not allow multi-sized output, but the result size was expected to be 2");
        EXPECT_FALSE(TMRuleCreator::isConditionalChainable(name));
        EXPECT_TRUE(TMRuleCreator::isAggregating(name));
        EXPECT_FALSE(TMRuleCreator::isNoInput(name));
    }
}

// --- Divide -----------------------------------------------------------------------------------

TEST(DivideRule, SetUpRefusals) {
    // The first parameter is the dividend and has its own check: a string literal or a date field
    // there gets the "Integer or Float" message, and an unresolved dividend reference lists the
    // available fields with their types. Divisors get the general type message. With only a
    // referenced dividend, the unreferenced string field s is refused as a divisor.
    checkSetup({
        {"no parameter", "Divide", {}, {{"a", I}},
         "Divide requires at least one parameter which is the dividend of the division. All other parameters will "
         "be considered divisors."},
        {"string dividend", "Divide", {"x", 2}, {{"a", I}},
         "All parameters given to Divide must resolve to either Integer or Float."},
        {"date field dividend", "Divide", {ref("a")}, {{"a", D}},
         "All parameters given to Divide must resolve to either Integer or Float."},
        {"unresolved dividend reference", "Divide", {ref("zz"), 2}, {{"a", I}},
         "Divide: The referenced field `:zz' of unknown type isn't mapped to the CDM field where it is used. The "
         "available fields are: :a (integer)"},
        {"string divisor literal", "Divide", {ref("a"), "2"}, {{"a", I}},
         "Divide only accepts float and integer input. `\"2\"' has type `varchar'"},
        {"unresolved divisor reference", "Divide", {ref("a"), ref("zz")}, {{"a", I}},
         "The field input to Divide: `:zz' doesn't reference a source field mapped to the CDM field"},
        {"string divisor field", "Divide", {ref("a"), ref("s")}, {{"a", I}, {"s", S}},
         "Divide only accepts float and integer input. `s' has type `varchar'"},
        {"unreferenced string input field", "Divide", {ref("a")}, {{"a", I}, {"s", S}},
         "Divide only accepts float and integer input. `s' has type `varchar'"},
    });
    // The dividend's own field is not a divisor, so its type is only tested as the dividend.
    EXPECT_EQ(setupError("Divide", {ref("a")}, {{"a", F}, {"b", I}}), "<nothing thrown>");
    // Here the dividend and divisor are the same as in the refusal above apart from the literal 2,
    // and s is no longer refused.
    EXPECT_EQ(setupError("Divide", {ref("a"), 2}, {{"a", I}, {"s", S}}), "<nothing thrown>")
        << "with only the dividend referenced, the other input fields are not divisors";
}

TEST(DivideRule, RowResults) {
    // Worked quotients: 7 / 2 = 3.5; 10 / 2 / 2 = 2.5; 10 / 4 = 2.5; literals 10 / 4 with field 5
    // give 0.5; 12 / 2 / 1.5 = 4.0; 6 referenced twice gives 6.0; dividend b = 12 divided by field
    // a = 4 gives 3.0. A null dividend or divisor gives null, an absent dividend reads as null,
    // and an absent divisor is skipped, so 3 stays 3.0.
    checkRows({
        {"two integer fields", "Divide", {ref("a"), ref("b")}, {{"a", I}, {"b", I}}, {Value(7), Value(2)},
         Value(3.5)},
        {"static divisors multiply", "Divide", {ref("a"), 2, 2}, {{"a", I}}, {Value(10)}, Value(2.5)},
        {"literal dividend", "Divide", {10, ref("b")}, {{"b", I}}, {Value(4)}, Value(2.5)},
        {"literal dividend, no reference: every input divides", "Divide", {10, 4}, {{"b", I}}, {Value(5)},
         Value(0.5)},
        {"all input fields divide in order", "Divide", {ref("a")}, {{"a", I}, {"b", I}, {"c", F}},
         {Value(12), Value(2), Value(1.5)}, Value(4.0)},
        {"dividend alone", "Divide", {ref("a")}, {{"a", I}}, {Value(3)}, Value(3.0)},
        {"dividend never divides itself", "Divide", {ref("a"), ref("a")}, {{"a", I}}, {Value(6)}, Value(6.0)},
        {"dividend in the middle of the inputs", "Divide", {ref("b")}, {{"a", I}, {"b", I}}, {Value(4), Value(12)},
         Value(3.0)},
        {"null dividend", "Divide", {ref("a"), ref("b")}, {{"a", I}, {"b", I}}, {null(), Value(2)}, Value()},
        {"dividend without value reads null", "Divide", {ref("a"), 2}, {{"a", I}}, {absent()}, Value()},
        {"null divisor", "Divide", {ref("a"), ref("b")}, {{"a", I}, {"b", I}}, {Value(1), null()}, Value()},
        {"absent divisor is skipped", "Divide", {ref("a"), ref("b")}, {{"a", I}, {"b", I}}, {Value(3), absent()},
         Value(3.0)},
        {"string dividend at row time", "Divide", {ref("a"), 2}, {{"a", I}}, {Value("x")}, std::nullopt,
         "Divide input must be either integer or float"},
    });

    // A quotient with no finite value is no number: the output is left without a value (the
    // executor reads it as NULL), never an infinity or NaN; the row is not failed.
    struct NoQuotient {
        char const* label;
        boost::json::array params;
        std::vector<FieldSpec> chain;
        std::vector<Cell> cells;
    };
    // max divided by 0.5 is twice the largest double, so it has no finite value and falls in the
    // no-quotient group with the zero divisors.
    double const huge = std::numeric_limits<double>::max();
    NoQuotient const none[] = {
        {"zero divisor", {ref("a"), ref("b")}, {{"a", I}, {"b", I}}, {Value(1), Value(0)}},
        {"negative zero divisor", {ref("a"), ref("b")}, {{"a", I}, {"b", F}}, {Value(1), Value(-0.0)}},
        {"zero by zero", {ref("a"), ref("b")}, {{"a", I}, {"b", I}}, {Value(0), Value(0)}},
        {"zero literal divisor", {ref("a"), 0}, {{"a", I}}, {Value(5)}},
        {"a quotient beyond the double range", {ref("a"), 0.5}, {{"a", F}}, {Value(huge)}},
    };
    // Each such row must not throw, must write nothing and flag no result, yet still report the
    // rule's output field.
    for (NoQuotient const& c : none) {
        SCOPED_TRACE(c.label);
        RuleUnderTest r("Divide", c.params, c.chain);
        Outcome o = r.run(c.cells, {.previousOutput = Value("old")});
        EXPECT_FALSE(o.threw) << o;
        EXPECT_FALSE(o.written) << o;
        EXPECT_FALSE(o.hasResult) << o;
        EXPECT_EQ(o.field, r.outputField());
    }

    // withoutCurrentSlots runs the row without the current slots set in the context cache, and
    // Divide fails the row with this message.
    RuleUnderTest zero("Divide", {ref("a"), ref("b")}, {{"a", I}, {"b", I}});
    EXPECT_EQ(zero.run({Value(1), Value(2)}, {.withoutCurrentSlots = true}).error,
              "Divide: slot-model executor must set contextCache.currentSlots");
}

// --- Avg and Count ----------------------------------------------------------------------------

TEST(AvgCountRules, SetUpRefusals) {
    // Avg refuses non-numeric literals and input fields, referenced or not; Count, in these cases,
    // is refused only for a reference to a field not in the chain.
    checkSetup({
        {"string literal", "Avg", {"x"}, {{"a", I}}, "Avg only accepts integer and float input. `\"x\"' has type `varchar'"},
        {"boolean input field", "Avg", {}, {{"a", I}, {"b", B}},
         "Avg only accepts integer and float input. `b' has type `boolean'"},
        {"referenced string field", "Avg", {ref("s")}, {{"s", S}}, "Avg only accepts integer and float input. `s' has type `varchar'"},
        {"unresolved reference", "Avg", {ref("zz")}, {{"a", I}},
         "The field input to Avg: `:zz' doesn't reference a source field mapped to the CDM field"},
        {"unresolved reference", "Count", {ref("zz")}, {{"a", I}},
         "The field input to Count: `:zz' doesn't reference a source field mapped to the CDM field"},
    });
    // Array fields pass untested; a reference narrows only the type test.
    EXPECT_EQ(setupError("Avg", {}, {{"a", A}}), "<nothing thrown>");
    EXPECT_EQ(setupError("Avg", {ref("a")}, {{"a", I}, {"s", S}}), "<nothing thrown>");
    // Count accepts string, null and boolean literals over string and boolean fields.
    EXPECT_EQ(setupError("Count", {"x", nullptr, true}, {{"s", S}, {"b", B}}), "<nothing thrown>");
}

TEST(AvgCountRules, RowResults) {
    // Avg: (1 + 2.5) / 2 = 1.75; literal 10 with field 20 gives 15.0; with a referenced, both
    // fields still count, (1 + 2) / 2 = 1.5; an array of 1, 2, null and absent gives 1.5; only
    // null and absent, or an empty array, gives null rather than 0; a string cell is left out, so
    // 4 alone gives 4.0. Count: literals 1 and 2 with field 5 give 3; an absent slot gives 0; an
    // array of 1, null, 2 and absent gives 2; a reference does not narrow, so 1 and "x" give 2.
    checkRows({
        {"integer and float", "Avg", {}, {{"a", I}, {"b", F}}, {Value(1), Value(2.5)}, Value(1.75)},
        {"integer literal counts once", "Avg", {10}, {{"a", I}}, {Value(20)}, Value(15.0)},
        {"a reference does not narrow the operands", "Avg", {ref("a")}, {{"a", I}, {"b", I}}, {Value(1), Value(2)},
         Value(1.5)},
        {"array elements, null skipped", "Avg", {}, {{"a", A}}, {array({Value(1), Value(2), null(), absent()})},
         Value(1.5)},
        {"nothing to average", "Avg", {}, {{"a", I}, {"b", I}}, {null(), absent()}, Value()},
        {"empty array", "Avg", {}, {{"a", A}}, {array({})}, Value()},
        {"other kinds are left out", "Avg", {}, {{"a", I}, {"b", I}}, {Value(4), Value("x")}, Value(4.0)},
        {"null, integer and string", "Count", {}, {{"a", I}, {"b", I}, {"c", S}}, {null(), Value(3), Value("x")},
         Value(2)},
        {"literals count", "Count", {1, 2}, {{"a", I}}, {Value(5)}, Value(3)},
        {"null literal counts", "Count", {nullptr}, {{"a", I}}, {null()}, Value(1)},
        {"nothing counted", "Count", {}, {{"a", I}}, {absent()}, Value(0)},
        {"array elements", "Count", {}, {{"a", A}}, {array({Value(1), null(), Value(2), absent()})}, Value(2)},
        {"reference does not narrow", "Count", {ref("a")}, {{"a", I}, {"b", S}}, {Value(1), Value("x")}, Value(2)},
    });

    // A tuple value counts as one.
    ValueArray* block = ValueArray::create(2);
    // Unlike the array cells above, whose elements are averaged or counted one by one, this
    // two-element block wrapped as one value adds only 1 to the count.
    block->push(new Value(1));
    block->push(new Value(2));
    RuleUnderTest count("Count", {}, {{"t", A}});
    EXPECT_TRUE(count.run({Value(block, true)}).is(Value(1)));
}

}  // namespace
