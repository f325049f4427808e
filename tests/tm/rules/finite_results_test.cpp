// The arithmetic rules never write an infinity or NaN: a float result with no finite value (a
// division by zero, a sum or product beyond the double range, an operand that is itself no
// number) leaves the output without a value, which the chain reads as NULL, and the row goes on.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "value_rule_harness_support.h"

namespace {

using namespace value_rules_test;

constexpr ValueType I = ValueType::Integer;
constexpr ValueType F = ValueType::Float;

double const kMax = std::numeric_limits<double>::max();
double const kInf = std::numeric_limits<double>::infinity();
double const kNaN = std::numeric_limits<double>::quiet_NaN();

struct Case {
    char const* label;
    char const* rule;
    boost::json::array params;
    std::vector<FieldSpec> chain;
    std::vector<Cell> cells;
    std::optional<Value> expected;  // nullopt: no value at all
};

TEST(FiniteResults, FloatResultsWithoutAFiniteValueAreLeftWithoutOne) {
    for (Case const& c : std::vector<Case>{
             {"Add beyond the range", "Add", {}, {{"a", F}, {"b", F}}, {Value(kMax), Value(kMax)}, std::nullopt},
             {"Add of an infinite operand", "Add", {ref("a"), 1.5}, {{"a", F}}, {Value(kInf)}, std::nullopt},
             {"Add within the range", "Add", {}, {{"a", F}, {"b", F}}, {Value(kMax), Value(-kMax)}, Value(0.0)},
             {"Multiply beyond the range",
              "Multiply",
              {},
              {{"a", F}, {"b", F}},
              {Value(kMax), Value(10.0)},
              std::nullopt},
             {"Multiply by a literal beyond the range",
              "Multiply",
              {ref("a"), 1e300},
              {{"a", F}},
              {Value(1e300)},
              std::nullopt},
             {"Multiply of zero and a NaN",
              "Multiply",
              {},
              {{"a", F}, {"b", F}},
              {Value(0.0), Value(kNaN)},
              std::nullopt},
             {"Multiply of floats", "Multiply", {}, {{"a", F}, {"b", I}}, {Value(1.5), Value(4)}, Value(6.0)},
             {"Subtract beyond the range",
              "Subtract",
              {ref("a"), ref("b")},
              {{"a", F}, {"b", F}},
              {Value(-kMax), Value(kMax)},
              std::nullopt},
             {"Subtract of two infinities",
              "Subtract",
              {ref("a"), ref("b")},
              {{"a", F}, {"b", F}},
              {Value(kInf), Value(kInf)},
              std::nullopt},
             {"Sum beyond the range", "Sum", {}, {{"a", F}, {"b", F}}, {Value(kMax), Value(kMax)}, std::nullopt},
             {"Divide by zero",
              "Divide",
              {ref("a"), ref("b")},
              {{"a", F}, {"b", I}},
              {Value(2.5), Value(0)},
              std::nullopt},
             {"Avg of a NaN", "Avg", {}, {{"a", F}, {"b", F}}, {Value(kNaN), Value(1.0)}, std::nullopt},
             // The mean of two of the largest floats is the largest float, though their sum is not one.
             {"Avg whose sum is beyond the range",
              "Avg",
              {},
              {{"a", F}, {"b", F}},
              {Value(kMax), Value(kMax)},
              Value(kMax)},
         }) {
        SCOPED_TRACE(c.label);
        RuleUnderTest r(c.rule, c.params, c.chain);
        Outcome o = r.run(c.cells, {.previousOutput = Value("old")});
        ASSERT_FALSE(o.threw) << o;
        EXPECT_EQ(o.field, r.outputField());
        if (!c.expected) {
            EXPECT_FALSE(o.written) << "no value, and not the old one either: " << o;
            EXPECT_FALSE(o.hasResult) << o;
            continue;
        }
        EXPECT_TRUE(o.is(*c.expected)) << o << ", expected " << *c.expected;
        EXPECT_TRUE(o.owned && o.hasResult) << o;
    }
}

}  // namespace
