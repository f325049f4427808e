// And: the parameter checks, the choice of inputs, and the conjunction with its row errors.
#include <gtest/gtest.h>

#include "value_rule_harness_support.h"

using namespace value_rules_test;
namespace json = boost::json;

namespace {

constexpr ValueType I = ValueType::Integer;
constexpr ValueType S = ValueType::String;
constexpr ValueType B = ValueType::Boolean;

// Each case gives And's parameters and the chain's input fields and expects the exact set-up
// message; the cases cover a number, a string and a field-shaped object that is not a reference, a
// reference to a non-boolean field, a reference to a field missing from the chain, an unreferenced
// non-boolean field with no parameters, and an empty chain.
TEST(AndRule, SetUpRefusals) {
    struct Case {
        json::array params;
        std::vector<FieldSpec> chain;
        std::string expected;
    };
    for (auto const& c : std::vector<Case>{
             {{5}, {{"a", B}}, "And only accepts field references as input. `5' is not a field reference"},
             {{"x"}, {{"a", B}}, "And only accepts field references as input. `\"x\"' is not a field reference"},
             {{ref("a"), json::object{{"field", "a"}}}, {{"a", B}},
              "And only accepts field references as input. `{\"field\":\"a\"}' is not a field reference"},
             {{ref("n")}, {{"a", B}, {"n", I}},
              "Input to And must always refer to boolean values. `:n' doesn't refer to a boolean value"},
             {{ref("zz")}, {{"a", B}},
              "The referenced field: `:zz' isn't mapped to the CDM field where it is used. The available fields are: "
              ":a (boolean)"},
             {{}, {{"a", B}, {"s", S}}, "And only accepts boolean input. `s' has type `varchar'"},
             {{}, {}, "And must be part of one or multiple rulechains"},
         }) {
        // The cases carry no label, so the parameters are streamed on failure to show which case
        // broke.
        EXPECT_EQ(setupError("And", c.params, c.chain), c.expected) << json::serialize(c.params);
    }
    // With references, a non-boolean chain input that is not named is no concern.
    EXPECT_EQ(setupError("And", {ref("a"), ref("b")}, {{"a", B}, {"s", S}, {"b", B}}), "<nothing thrown>");
}

// Each case runs And over one row with the output slot preset to "old", so a row that fails can be
// told apart from a row that wrote a result.
TEST(AndRule, Conjunction) {
    struct Case {
        std::string label;
        json::array params;
        std::vector<FieldSpec> chain;
        std::vector<Cell> cells;
        // nullopt marks a case that must fail the row with the message in error instead of giving
        // a value.
        std::optional<bool> expected;
        std::string error = "";
    };
    // Cells are matched to these fields by position: in three, the first cell is a, the second b,
    // the third c.
    std::vector<FieldSpec> const two = {{"a", B}, {"b", B}};
    std::vector<FieldSpec> const three = {{"a", B}, {"b", B}, {"c", B}};
    // In "the walk stops at the first false" the string in b would be a type error if read, so the
    // false result shows evaluation ends at a's false; in "referenced fields in parameter order" c
    // holds false and is read before a, so a's string is never checked and the result is false.
    for (auto const& c : std::vector<Case>{
             {"true and false", {}, two, {Value(true), Value(false)}, false},
             {"true and true", {}, two, {Value(true), Value(true)}, true},
             {"the walk stops at the first false", {}, three, {Value(false), Value("x"), Value(true)}, false},
             {"a string value", {}, two, {Value(true), Value("x")}, std::nullopt,
              "And expects inputs to be of boolean type. The provided input was `varchar'"},
             {"a null value", {}, two, {Value(true), null()}, std::nullopt,
              "And expects inputs to be of boolean type. The provided input was `null'"},
             {"no value at all", {}, two, {Value(true), absent()}, std::nullopt,
              "And expects inputs to be of boolean type. The provided input was `NULL'"},
             {"only the referenced fields", {ref("a"), ref("c")}, {{"a", B}, {"s", S}, {"c", B}},
              {Value(true), Value("x"), Value(true)}, true},
             {"referenced fields in parameter order", {ref("c"), ref("a")}, three,
              {Value("x"), Value(true), Value(false)}, false},
             {"one input", {ref("a")}, two, {Value(true), Value(true)}, std::nullopt,
              "And requires at least two inputs to And together - only 1 was given"},
         }) {
        SCOPED_TRACE(c.label);
        RuleUnderTest r("And", c.params, c.chain);
        Outcome o = r.run(c.cells, {.previousOutput = Value("old")});
        // A failed row must give the exact message and leave "old" in place.
        if (!c.expected) {
            EXPECT_EQ(o.error, c.error);
            EXPECT_TRUE(o.is(Value("old"))) << "a failed row leaves the output slot alone";
            continue;
        }
        // A successful row must own a present result bound to the rule's output field, and that
        // field's type is boolean in every case here.
        EXPECT_TRUE(o.is(Value(*c.expected))) << o;
        EXPECT_TRUE(o.owned && o.hasResult);
        EXPECT_EQ(o.field, r.outputField());
        EXPECT_EQ(r.outputField()->getType(), B);
    }
}

TEST(AndRule, NoInputsAtRowTime) {
    // Every input of a one-field chain is the one field; the count message says "was".
    RuleUnderTest one("And", {}, {{"a", B}});
    // With no parameters every chain field is an input, so a one-field chain gives one input and
    // the row fails on the count.
    EXPECT_EQ(one.run({Value(true)}).error, "And requires at least two inputs to And together - only 1 was given");
    // An empty input list (as a chain that dropped its fields would hand over) says "were".
    std::vector<MappedValue const*> none;
    MappedValue out;
    ContextCache cache;
    std::list<MappedValue> additional;
    EXPECT_EQ(errorText([&] { one.rule().execute(std::span<MappedValue const*>(none), out, cache, additional, {}, {}); }),
              "And requires at least two inputs to And together - only 0 were given");
}

}  // namespace
