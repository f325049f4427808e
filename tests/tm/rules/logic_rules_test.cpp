/*
 * Tests the Not, Or and NotEqual rules through the rule harness. Each test builds a rule over a
 * FieldList with makeRule, places values in RowRun slots, executes with chosen slot indices as
 * inputs, and reads either the result or the error text. Not writes back into the slot it reads
 * and lends out a constant it keeps. Or and NotEqual write an owned boolean to the row's out slot.
 * The set-up tests pin each refusal message and, where several checks could fail, which of them
 * fails first.
 */
#include <gtest/gtest.h>

#include "rule_harness_support.h"
#include "tm/field_mapper.h"

using namespace rule_harness;

namespace {

// --- Not ------------------------------------------------------------------------------------

TEST(NotRule, NegatesIntoTheRulesOwnConstants) {
    FieldList f;
    f.add("flag", ValueType::Boolean);
    auto rule = makeRule("Not", {}, f.list);
    ASSERT_EQ(f.list[0]->getType(), ValueType::Boolean);
    // An expected of nullopt means the slot must keep the very Value it had, not merely an equal
    // one.
    struct Case {
        std::optional<Value> input;
        std::optional<bool> expected;  // nullopt: the slot is left as it was
    };
    // NULL negates to true. A missing value and an integer both leave the slot as it was, and
    // neither is an error.
    std::vector<Case> const cases = {
        {Value(true), false}, {Value(false), true}, {Value(), true}, {std::nullopt, std::nullopt},
        {Value(1LL), std::nullopt},  // a value that holds no truth value stays
    };
    // The address of the first true result. Every later true result, across cases and repeats,
    // must point to the same Value, which shows one constant is reused for each row.
    Value const* sharedTrue = nullptr;
    for (Case const& c : cases) {
        // Each case runs twice so the constant is seen across separate rows, not just once.
        for (int repeat = 0; repeat < 2; ++repeat) {
            RowRun row;
            row.add(f.list[0], c.input);
            Value const* before = row.slots[0].value;
            row.execute(*rule, {0}, 0);
            if (!c.expected) {
                EXPECT_EQ(row.slots[0].value, before);
                continue;
            }
            ASSERT_NE(row.slots[0].value, nullptr);
            EXPECT_EQ(row.slots[0].value->getType(), ValueType::Boolean);
            EXPECT_EQ(row.slots[0].value->as_bool(), *c.expected);
            // Not owned, so the slot must not free the Value; the rule keeps it.
            EXPECT_FALSE(row.slots[0].owned) << "the output borrows the rule's constant";
            EXPECT_EQ(row.slots[0].field, rule->getOutputFields().front());
            if (*c.expected) {
                if (sharedTrue == nullptr) sharedTrue = row.slots[0].value;
                EXPECT_EQ(row.slots[0].value, sharedTrue) << "one constant for every row";
            }
        }
    }
}

// The result size is checked before the parameters: {1} with size 2 reports the size, and only the
// default size reaches the parameter message. The type message names the type that was received.
TEST(NotRule, SetUpRefusals) {
    FieldList booleans;
    booleans.add("flag", ValueType::Boolean);
    FieldList integers;
    integers.add("count", ValueType::Integer);
    EXPECT_EQ(buildError("Not", {}, booleans.list, -1), "`Not' does not support multi-sized results");
    EXPECT_EQ(buildError("Not", {1}, booleans.list, 2), "`Not' does not support multi-sized results");
    EXPECT_EQ(buildError("Not", {1}, booleans.list), "Not doesn't accept any input parameters");
    EXPECT_EQ(buildError("Not", {}, integers.list), "Not must have input which is a boolean. Received `integer'");
}

// --- Or -------------------------------------------------------------------------------------

class OrRule : public ::testing::Test {
protected:
    FieldList f;
    OrRule() {
        f.add("a", ValueType::Boolean);
        f.add("b", ValueType::Boolean);
    }
    std::unique_ptr<TMRule> build(boost::json::array const& params) {
        std::vector<AbstractField const*> fields = f.list;
        return makeRule("Or", params, fields);
    }
};

// Inputs are scanned in order and the scan stops at the first true, so a missing value or a string
// after it is never read. A missing slot is reported as `NULL' and a NULL value as `null'. The
// four-input case shows that the indices passed at run time, not the two named fields, decide how
// many inputs are read.
TEST_F(OrRule, TrueWhenAnyInputIsTrueScanningInOrder) {
    struct Case {
        std::vector<std::optional<Value>> inputs;
        std::string expected;  // "true", "false" or the row error
    };
    std::vector<Case> const cases = {
        {{Value(false), Value(false)}, "false"},
        {{Value(false), Value(true)}, "true"},
        {{Value(true), std::nullopt}, "true"},  // b is never examined
        {{Value(true), Value("x")}, "true"},
        {{Value(false), std::nullopt}, "Or expects inputs to be of boolean type. The provided input was `NULL'"},
        {{Value(false), Value()}, "Or expects inputs to be of boolean type. The provided input was `null'"},
        {{Value(false), Value(2LL)}, "Or expects inputs to be of boolean type. The provided input was `integer'"},
        {{Value(false), Value(false), Value(false), Value(true)}, "true"},
    };
    auto rule = build({ref("a"), ref("b")});
    for (Case const& c : cases) {
        RowRun row;
        std::vector<int> indices;
        for (std::size_t i = 0; i < c.inputs.size(); ++i) {
            // Fields alternate a, b, a, b, so a case may have more inputs than the fixture has
            // fields.
            row.add(f.list[i % 2], c.inputs[i]);
            indices.push_back(static_cast<int>(i));
        }
        // "<nothing thrown>" means the row ran and out holds the result.
        std::string const error = row.executeError(*rule, indices);
        if (error != "<nothing thrown>") {
            EXPECT_EQ(error, c.expected);
            continue;
        }
        ASSERT_NE(row.out.value, nullptr);
        EXPECT_EQ(row.out.value->as_bool() ? "true" : "false", c.expected);
        EXPECT_TRUE(row.out.owned && row.out.hasResult);
        // Or writes to the last of its output fields through row.out, not into an input slot.
        EXPECT_EQ(row.out.field, rule->getOutputFields().back());
    }
}

// A single reference is accepted when the rule is built (see the set-up cases), so the shortage
// only fails at run time, and it fails every row. The message says "was" for one input and "were"
// otherwise.
TEST_F(OrRule, FewerThanTwoInputsFailEveryRow) {
    auto rule = build({ref("a")});
    RowRun one;
    one.add(f.list[0], Value(true));
    EXPECT_EQ(one.executeError(*rule, {0}), "Or requires at least two inputs to Or together - only 1 was given");
    RowRun none;
    EXPECT_EQ(none.executeError(*rule, {}), "Or requires at least two inputs to Or together - only 0 were given");
}

// The runtime mapper keeps only the named fields, once each, in first-named order: b, then a.
// Updated against x, a, b, it maps them to positions 2 and 1.
TEST_F(OrRule, NamedFieldsSelectTheRuntimeInputs) {
    FieldList g;
    g.add("x", ValueType::String);
    g.add("a", ValueType::Boolean);
    g.add("b", ValueType::Boolean);
    std::vector<AbstractField const*> fields = g.list;
    auto named = makeRule("Or", {ref("b"), ref("a"), ref("b")}, fields);
    FieldInputMapper const* mapper = named->getRuntimeInputMapper();
    ASSERT_NE(mapper, nullptr);
    EXPECT_FALSE(mapper->usesAllFields());
    EXPECT_EQ(mapper->getFields().size(), 2u) << "a field named twice is held once";
    mapper->update(g.list);
    EXPECT_EQ(mapper->getMap(), (std::vector<int>{2, 1}));

    auto all = build({});
    // With no parameters, every field is an input, and the runtime mapper is the input mapper
    // itself.
    EXPECT_EQ(all->getRuntimeInputMapper(), all->getInputMapper());
}

// The checks fail in this order. First the result size, even when a parameter is not a reference.
// Next, each parameter must be a field reference, the named field must exist and it must be
// boolean. With no parameters, a rule with no fields is outside any chain, and otherwise the first
// field that is not boolean in list order is named.
TEST_F(OrRule, SetUpRefusalsInOrder) {
    FieldList mixed;
    mixed.add("flag", ValueType::Boolean);
    mixed.add("count", ValueType::Integer);
    mixed.add("name", ValueType::String);
    std::vector<AbstractField const*> none;
    struct Case {
        boost::json::array params;
        std::vector<AbstractField const*> fields;
        int resultSize;
        std::string message;
    };
    std::vector<Case> const cases = {
        {{true}, f.list, -1, "`Or' does not support multi-sized results"},
        {{true, ref("a")}, f.list, 1, "Or only accepts field references as input. `true' is not a field reference"},
        {{ref("a"), "b"}, f.list, 1, "Or only accepts field references as input. `\"b\"' is not a field reference"},
        {{ref("counter"), ref("flag")}, mixed.list, 1,
         "The referenced field: `:counter' isn't mapped to the CDM field where it is used. The available fields "
         "are: " + TMRule::fieldListText(mixed.list)},
        {{ref("count"), ref("flag")}, mixed.list, 1,
         "Input to Or must always refer to boolean values. `:count' doesn't refer to a boolean value"},
        {{}, none, 1, "When using Or() it must be part of one or multiple rulechains"},
        {{}, mixed.list, 1, "Or only accepts boolean input. `count' has type `integer'"},
        {{ref("a")}, f.list, 1, "<nothing thrown>"},
    };
    for (Case const& c : cases) EXPECT_EQ(buildError("Or", c.params, c.fields, c.resultSize), c.message) << c.params;
}

// --- NotEqual -------------------------------------------------------------------------------

class NotEqualRule : public ::testing::Test {
protected:
    FieldList f;
    NotEqualRule() {
        f.add("a", ValueType::Integer);
        f.add("b", ValueType::Integer);
    }
    // The rule's result over parameters and chain inputs, or the row error.
    std::string evaluate(boost::json::array const& params, std::vector<std::optional<Value>> const& slotValues,
                         std::vector<int> const& inputs = {}) {
        // A fresh rule for each call, built over a copy of the fixture's two integer fields.
        std::vector<AbstractField const*> fields = f.list;
        auto rule = makeRule("NotEqual", params, fields);
        RowRun row;
        // Values pair with the fixture fields by position, so a case gives at most two slot
        // values.
        for (std::size_t i = 0; i < slotValues.size(); ++i) row.add(f.list[i], slotValues[i]);
        std::string const error = row.executeError(*rule, inputs);
        if (error != "<nothing thrown>") return error;
        EXPECT_TRUE(row.out.owned && row.out.hasResult);
        EXPECT_EQ(row.out.field, rule->getOutputFields().back());
        // Reached only when nothing was thrown, so out holds the rule's boolean.
        return row.out.value->as_bool() ? "true" : "false";
    }
};

TEST_F(NotEqualRule, ValuesMustBePairwiseDistinct) {
    struct Case {
        boost::json::array params;
        std::vector<std::optional<Value>> slots;
        std::vector<int> inputs;
        std::string expected;
    };
    double const nan = std::numeric_limits<double>::quiet_NaN();
    // Strings compare by case and by their whole content, even past the inline size. 0.0 and -0.0
    // count as the same value. In the last case the text in a is compared against the integer
    // parameter before it, and the error names both types.
    std::vector<Case> const cases = {
        {{1, 2, 3}, {}, {}, "true"},
        {{1, 2, 1}, {}, {}, "false"},
        {{"a", "A"}, {}, {}, "true"},
        {{"a long text past the inline size", "a long text past the inline size"}, {}, {}, "false"},
        {{true, false}, {}, {}, "true"},
        {{true, true}, {}, {}, "false"},
        {{0.0, -0.0}, {}, {}, "false"},
        {{nan, 1.5}, {}, {}, "false"},
        {{dateParam(2020, 1, 1), dateParam(2020, 1, 2)}, {}, {}, "true"},
        // NULLs are the same as each other, a NULL and 5 are not, nor a NULL and a value of another kind
        {{ref("a"), ref("b")}, {Value(), Value()}, {}, "false"},
        {{ref("a"), ref("b")}, {Value(), Value(5LL)}, {}, "true"},
        {{ref("a"), ref("b")}, {Value(), Value("text")}, {}, "true"},
        {{ref("a"), ref("b")}, {std::nullopt, Value(5LL)}, {}, "true"},
        // one parameter, then each chain input
        {{5}, {Value(4LL), Value(6LL)}, {0, 1}, "true"},
        {{5}, {Value(4LL), Value(5LL)}, {0, 1}, "false"},
        // no parameters: the chain inputs
        {{}, {Value(4LL), Value(4LL)}, {0, 1}, "false"},
        {{}, {Value(4LL), std::nullopt}, {0, 1}, "true"},
        {{}, {Value(4LL)}, {0}, "true"},
        // with two or more parameters the chain inputs are not read
        {{1, 2}, {Value(1LL), Value(1LL)}, {0, 1}, "true"},
        // after a repeat, a parameter naming a field missing from the slots is no error
        {{1, 1, ref("b")}, {Value(1LL)}, {}, "false"},
        {{1, ref("a")}, {Value("text")}, {},
         "NotEqual expects inputs of identical types. The expected type is `integer' which did not match the input "
         "type `varchar' - The value to match has the type `integer'."},
    };
    for (Case const& c : cases) EXPECT_EQ(evaluate(c.params, c.slots, c.inputs), c.expected) << c.params;
}

// No field here has a type a value could match, so the row error names the expected type as
// `unknown' when it meets the first integer.
TEST_F(NotEqualRule, AllNullTypesLeaveTheExpectedTypeUnknown) {
    FieldList nulls;
    nulls.add("n", ValueType::Null);
    nulls.add("m", ValueType::Null);
    std::vector<AbstractField const*> fields = nulls.list;
    auto rule = makeRule("NotEqual", {}, fields);
    RowRun row;
    row.add(nulls.list[0], Value(2LL)).add(nulls.list[1], Value(3LL));
    EXPECT_EQ(row.executeError(*rule, {0, 1}),
              "NotEqual expects inputs of identical types. The expected type is `unknown' which did not match the "
              "input type `integer' - The value to match has the type `integer'.");

    RowRun noSlots;
    // Cleared so the rule's own check for missing slots is what fails, with its message, rather
    // than a read through a null pointer.
    noSlots.cache.currentSlots = nullptr;
    EXPECT_EQ(noSlots.executeError(*rule, {}), "NotEqual: slot-model executor must set contextCache.currentSlots");
}

// Checked in this order. First the result size. Then the count: no parameters and one field is too
// few, and one parameter needs at least one input. Parameters must share one type, and a float
// literal is shown as 1E0. A single parameter sets the type the fields must have. An array field
// is reported as type `unknown', and an unknown reference names the available fields. With two or
// more parameters the fields are not type-checked at all, and a null parameter is accepted.
TEST_F(NotEqualRule, SetUpRefusalsInOrder) {
    FieldList one;
    one.add("a", ValueType::Integer);
    FieldList mixed;
    mixed.add("s", ValueType::String);
    mixed.add("i", ValueType::Integer);
    FieldList arrays;
    arrays.add("arr", ValueType::Array);
    arrays.add("i", ValueType::Integer);
    std::vector<AbstractField const*> none;
    struct Case {
        boost::json::array params;
        std::vector<AbstractField const*> fields;
        int resultSize;
        std::string message;
    };
    std::vector<Case> const cases = {
        {{1, 2}, none, -1, "`NotEqual' does not support multi-sized results"},
        {{}, one.list, 1, "NotEqual got neither two parameters nor two inputs"},
        {{5}, none, 1, "NotEqual got a single parameter but no inputs"},
        {{1, 1.0}, none, 1,
         "NotEqual require the inputs to be of identical types. `1E0' has type `float', the type `integer' was "
         "expected"},
        {{"x"}, mixed.list, 1,
         "NotEqual require the inputs to be of identical types. `i' has type `integer', the type `varchar' was "
         "expected"},
        {{}, arrays.list, 1, "NotEqual only accepts string, date, float, boolean, and integer input. `arr' has type "
                             "`unknown'"},
        {{ref("zz"), 1}, mixed.list, 1,
         "NotEqual: The referenced field `:zz' of unknown type isn't mapped to the CDM field where it is used. The "
         "available fields are: " + TMRule::fieldListText(mixed.list)},
        // two or more parameters: chain inputs of any type are accepted
        {{1, nullptr, 2}, arrays.list, 1, "<nothing thrown>"},
    };
    for (Case const& c : cases)
        EXPECT_EQ(buildError("NotEqual", c.params, c.fields, c.resultSize), c.message) << c.params;
}

}  // namespace
