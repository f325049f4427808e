// Max and Min: the set-up checks of constants and referenced fields, and the fold over the row's
// input values and array elements.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "value_rule_harness_support.h"

using namespace value_rules_test;
namespace json = boost::json;

namespace {

// One-letter aliases keep the case tables below short.
constexpr ValueType I = ValueType::Integer;
constexpr ValueType F = ValueType::Float;
constexpr ValueType D = ValueType::Date;
constexpr ValueType S = ValueType::String;
constexpr ValueType B = ValueType::Boolean;
constexpr ValueType A = ValueType::Array;

TEST(MaxMinRules, SetUpRefusals) {
    struct Case {
        json::array params;
        std::vector<FieldSpec> chain;
        std::string expected;  // with "X" for the rule name
    };
    for (char const* rule : {"Max", "Min"}) {
        // The cases in this table show several rules. The first constant fixes the type, so 1 then
        // 2.5 fails on the float. Constants are read before references, so 1.5 with field a fails
        // on a. A pair of nulls and booleans are refused by kind. 2^63 lies just past the signed
        // 64-bit range.
        for (auto const& c : std::vector<Case>{
                 {{ref("zz")}, {{"a", I}},
                  "The field input to X: `:zz' doesn't reference a source field mapped to the CDM field"},
                 {{1, 2.5}, {{"a", I}},
                  "X requires that all fields and values have the same type. `integer' was expected but the static "
                  "value `2.5E0' has type `float'"},
                 {{"a", 1}, {{"a", I}},
                  "X requires that all fields and values have the same type. `varchar' was expected but the static "
                  "value `1' has type `integer'"},
                 {{nullptr, nullptr}, {{"a", I}}, "X does not accept the `null'"},
                 {{true, false}, {{"a", I}}, "X does not accept the `boolean'"},
                 {{ref("a"), 1.5}, {{"a", I}},
                  "X requires that all fields and values have the same type. `float' was expected but field `a' has "
                  "type `integer'"},
                 {{ref("a"), ref("b")}, {{"a", I}, {"b", S}},
                  "X requires that all fields and values have the same type. `integer' was expected but field `b' "
                  "has type `varchar'"},
                 {{std::uint64_t{1} << 63}, {{"a", I}},
                  "X only accepts integers within the 64-bit range. `9223372036854775808' is beyond it"},
             }) {
            std::string expected = c.expected;
            // Replaces every X. Searching resumes one past each replacement, and neither "Max" nor
            // "Min" contains an X, so the loop cannot meet its own output.
            for (auto at = expected.find('X'); at != std::string::npos; at = expected.find('X', at + 1))
                expected.replace(at, 1, rule);
            EXPECT_EQ(setupError(rule, c.params, c.chain), expected) << json::serialize(c.params);
        }
        // One null constant passes; the `null' refusal above needs two nulls.
        EXPECT_EQ(setupError(rule, {nullptr}, {{"a", I}}), "<nothing thrown>") << "a single null constant passes";
        // Array fields take no part in the type agreement, so an array field beside an integer
        // constant passes.
        EXPECT_EQ(setupError(rule, {ref("arr"), 1}, {{"arr", A}}), "<nothing thrown>") << "array fields are skipped";
        // The two empty arguments leave the mappers at their defaults; the last argument asks for
        // a result size of 2.
        EXPECT_EQ(setupError(rule, {1}, {{"a", I}}, {}, {}, 2),
                  std::string(rule) + " does not allow multi-sized output, but the result size was expected to be 2");
    }
}

// One row run for both rules: max and min hold the expected results, and std::nullopt in them
// means the row must fail with error instead.
struct FoldCase {
    std::string label;
    json::array params;
    std::vector<FieldSpec> chain;
    std::vector<Cell> cells;
    std::optional<Value> max;
    std::optional<Value> min;
    std::string error = "";  // with "X" for the rule name
};

TEST(MaxMinRules, Folds) {
    double const nan = std::numeric_limits<double>::quiet_NaN();
    // The fold skips null and absent cells and array elements, and covers every input cell, not
    // only referenced ones (ref a still sees b's 9). Strings compare by byte, so "B" < "a". Of two
    // equal zeros, or against NaN, the value seen first stays.
    for (auto const& c : std::vector<FoldCase>{
             {"constants and inputs", {3, 7, 5}, {{"a", I}, {"b", I}}, {Value(4), null()}, Value(7), Value(3)},
             {"inputs beyond the constants", {3}, {{"a", I}, {"b", I}}, {Value(10), Value(-2)}, Value(10), Value(-2)},
             {"references do not narrow the inputs", {ref("a")}, {{"a", I}, {"b", I}}, {Value(1), Value(9)}, Value(9),
              Value(1)},
             {"strings", {}, {{"a", S}, {"b", S}, {"c", S}}, {Value("ab"), Value("abc"), Value("b")}, Value("b"),
              Value("ab")},
             {"upper case is lower", {}, {{"a", S}, {"b", S}}, {Value("a"), Value("B")}, Value("a"), Value("B")},
             {"dates", {}, {{"a", D}, {"b", D}}, {date(1960, 1, 1), date(2020, 1, 1)}, date(2020, 1, 1),
              date(1960, 1, 1)},
             {"float constants", {1.5, -2.5}, {{"a", F}}, {absent()}, Value(1.5), Value(-2.5)},
             {"first of equal zeros stays", {}, {{"a", F}, {"b", F}}, {Value(0.0), Value(-0.0)}, Value(0.0),
              Value(0.0)},
             {"first of equal zeros stays, other order", {}, {{"a", F}, {"b", F}}, {Value(-0.0), Value(0.0)},
              Value(-0.0), Value(-0.0)},
             {"NaN never replaces", {}, {{"a", F}, {"b", F}}, {Value(1.0), Value(nan)}, Value(1.0), Value(1.0)},
             {"all null", {}, {{"a", I}, {"b", I}}, {null(), absent()}, Value(), Value()},
             {"null constant alone", {nullptr}, {{"a", I}}, {Value(4)}, Value(4), Value(4)},
             {"array elements", {}, {{"arr", A}}, {array({Value(3), null(), absent(), Value(8), Value(-1)})},
              Value(8), Value(-1)},
             {"array and plain values", {5}, {{"arr", A}, {"b", I}}, {array({Value(3), Value(9)}), Value(1)},
              Value(9), Value(1)},
             {"booleans fail at the second", {}, {{"a", B}, {"b", B}}, {Value(true), Value(false)}, std::nullopt,
              std::nullopt, "X got an unhandled type as input: `boolean'"},
             {"one boolean alone passes", {}, {{"a", B}, {"b", B}}, {Value(true), null()}, Value(true), Value(true)},
             {"a value of another kind", {1}, {{"a", I}}, {Value("x")}, std::nullopt, std::nullopt,
              "X expects inputs of one type. A value of type `varchar' met the type `integer'"},
             {"an element of another kind", {}, {{"arr", A}}, {array({Value(1), Value(2.5)})}, std::nullopt,
              std::nullopt, "X expects inputs of one type. A value of type `float' met the type `integer'"},
         }) {
        for (char const* rule : {"Max", "Min"}) {
            SCOPED_TRACE(c.label + " / " + rule);
            RuleUnderTest r(rule, c.params, c.chain);
            // The slot starts as "old", so a failing row can be shown to leave the previous output
            // in place.
            Outcome o = r.run(c.cells, {.previousOutput = Value("old")});
            std::optional<Value> const& expected = std::string(rule) == "Max" ? c.max : c.min;
            if (!expected) {
                std::string error = c.error;
                // Replaces only the first X, since each error text holds exactly one.
                error.replace(error.find('X'), 1, rule);
                EXPECT_EQ(o.error, error);
                EXPECT_TRUE(o.is(Value("old")));
                continue;
            }
            ASSERT_FALSE(o.threw) << o;
            EXPECT_TRUE(o.is(*expected)) << o << " expected " << *expected;
            // A successful fold yields an owned value with its result flag set, in the rule's
            // output field.
            EXPECT_TRUE(o.owned && o.hasResult);
            EXPECT_EQ(o.field, r.outputField());
        }
    }
}

// The output type is the first constant's type. Without constants it is the first non-array
// referenced field's type (s, String, past arr). With no parameters it is the type the chain's
// fields share, or Unknown when they differ.
TEST(MaxMinRules, ResultTypeFollowsConstantsThenFields) {
    struct Case {
        json::array params;
        std::vector<FieldSpec> chain;
        ValueType type;
    };
    for (auto const& c : std::vector<Case>{{{1}, {{"a", I}}, I},
                                           {{ref("a")}, {{"a", D}}, D},
                                           {{ref("arr"), ref("s")}, {{"arr", A}, {"s", S}}, S},
                                           // Without parameters: the type the chain's values share.
                                           {{}, {{"a", F}}, F},
                                           {{}, {{"a", F}, {"b", I}}, ValueType::Unknown}}) {
        RuleUnderTest r("Max", c.params, c.chain);
        EXPECT_EQ(r.outputField()->getType(), c.type) << json::serialize(c.params);
    }
}

}  // namespace
