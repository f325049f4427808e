// Equal and the ordering rules GreaterThan, GreaterThanOrEqual, LessThan and LessThanOrEqual, by
// their registered names: set-up refusals, the walk over values and its row errors.
#include <gtest/gtest.h>

#include <limits>

#include "value_rule_harness_support.h"

using namespace value_rules_test;
namespace json = boost::json;

namespace {

// One-letter aliases keep the case tables narrow.
constexpr ValueType I = ValueType::Integer;
constexpr ValueType F = ValueType::Float;
constexpr ValueType D = ValueType::Date;
constexpr ValueType S = ValueType::String;
constexpr ValueType B = ValueType::Boolean;
constexpr ValueType A = ValueType::Array;

// One row run. params go to the rule, chain lists the input fields and their types, and cells
// holds the row's values in the same order. expected set means the rule must return that boolean;
// nullopt means the row must fail with error.
struct Case {
    std::string label;
    json::array params;
    std::vector<FieldSpec> chain;
    std::vector<Cell> cells;
    std::optional<bool> expected;
    std::string error = "";
};

// Each case gets a fresh rule, and the output slot is preloaded with "old". A failure can then be
// seen to leave the slot as it was. A success must replace it with an owned Boolean on the rule's
// output field.
void checkCases(std::string const& rule, std::vector<Case> const& cases) {
    for (auto const& c : cases) {
        SCOPED_TRACE(rule + ": " + c.label);
        RuleUnderTest r(rule, c.params, c.chain);
        Outcome o = r.run(c.cells, {.previousOutput = Value("old")});
        if (!c.expected) {
            EXPECT_EQ(o.error, c.error);
            EXPECT_TRUE(o.is(Value("old"))) << "a failed row leaves the output slot alone";
            continue;
        }
        // ASSERT returns from checkCases, so the cases after an unexpected throw are skipped.
        ASSERT_FALSE(o.threw) << o;
        EXPECT_TRUE(o.is(Value(*c.expected))) << o;
        EXPECT_TRUE(o.owned && o.hasResult);
        EXPECT_EQ(o.field, r.outputField());
        EXPECT_EQ(r.outputField()->getType(), B);
    }
}

// --- Equal ------------------------------------------------------------------------------------

TEST(EqualRule, SetUpRefusals) {
    struct SetupCase {
        json::array params;
        std::vector<FieldSpec> chain;
        std::string expected;
    };
    // With no params Equal needs two chain inputs, and with no chain it refuses outright. One
    // param makes that param's type the one every input must match, so "M" sets varchar against
    // the integer n. With two params the params are checked against each other: 1 then 2.5 is a
    // mismatch. Array shows up as `unknown' and is refused.
    for (auto const& c : std::vector<SetupCase>{
             {{}, {{"a", S}}, "Equal got neither two parameters nor two inputs"},
             {{}, {}, "Equal must be part of one or multiple rulechains"},
             {{"M"}, {{"n", I}},
              "Equal require the inputs to be of identical types. `n' has type `integer', the type `varchar' was "
              "expected"},
             {{}, {{"a", I}, {"b", F}},
              "Equal require the inputs to be of identical types. `b' has type `float', the type `integer' was "
              "expected"},
             {{}, {{"a", I}, {"arr", A}},
              "Equal only accepts string, date, float, boolean, and integer input. `arr' has type `unknown'"},
             {{1, 2.5}, {{"a", S}},
              "Equal require the inputs to be of identical types. `2.5E0' has type `float', the type `integer' was "
              "expected"},
             {{ref("zz")}, {{"a", S}},
              "Equal: The referenced field `:zz' of unknown type isn't mapped to the CDM field where it is used. The "
              "available fields are: :a (varchar)"},
         }) {
        // The params are serialized into the failure message because the chain is often the same
        // across rows.
        EXPECT_EQ(setupError("Equal", c.params, c.chain), c.expected) << json::serialize(c.params);
    }
    // Nulls fit every type; with two or more parameters the chain inputs' types are not tested.
    EXPECT_EQ(setupError("Equal", {nullptr}, {{"a", I}}), "<nothing thrown>");
    EXPECT_EQ(setupError("Equal", {}, {{"a", ValueType::Null}, {"b", S}}), "<nothing thrown>");
    EXPECT_EQ(setupError("Equal", {1, 2}, {{"arr", A}}), "<nothing thrown>");
}

// Equal compares each value with the first, so 1, 2, 2 is false although the last pair matches. It
// stops at the first difference, so in 1, 2, "x" the string raises no type error. With params the
// chain inputs are not compared: ref(a)=3 matches 3 while the String input s holds "x". The two
// kind-mismatch messages differ only in their last sentence, which names the first value's kind.
TEST(EqualRule, Walks) {
    // Shared by the cases that need two String inputs.
    std::vector<FieldSpec> const twoStrings = {{"a", S}, {"b", S}};
    checkCases("Equal", {
        {"three equal inputs", {}, {{"a", S}, {"b", S}, {"c", S}}, {Value("A"), Value("A"), Value("A")}, true},
        {"case counts", {}, twoStrings, {Value("A"), Value("a")}, false},
        {"one parameter against the inputs", {"M"}, twoStrings, {Value("M"), Value("F")}, false},
        {"one parameter, all equal", {"M"}, twoStrings, {Value("M"), Value("M")}, true},
        {"NULL parameter and a null input", {nullptr}, {{"a", I}}, {null()}, true},
        {"NULL parameter and a value", {nullptr}, {{"a", I}}, {Value(5)}, false},
        {"an input without value reads null", {nullptr}, {{"a", I}}, {absent()}, true},
        {"null and null", {}, {{"a", I}, {"b", I}}, {null(), null()}, true},
        {"null and 5", {}, {{"a", I}, {"b", I}}, {null(), Value(5)}, false},
        {"zero and negative zero", {}, {{"a", F}, {"b", F}}, {Value(0.0), Value(-0.0)}, true},
        {"NaN equals nothing", {}, {{"a", F}, {"b", F}},
         {Value(std::numeric_limits<double>::quiet_NaN()), Value(std::numeric_limits<double>::quiet_NaN())}, false},
        {"booleans", {}, {{"a", B}, {"b", B}}, {Value(true), Value(true)}, true},
        {"different booleans", {}, {{"a", B}, {"b", B}}, {Value(true), Value(false)}, false},
        {"dates", {}, {{"a", D}, {"b", D}}, {date(2000, 1, 1), date(2000, 1, 1)}, true},
        {"parameters only", {ref("a"), 3}, {{"a", I}, {"s", S}}, {Value(3), Value("x")}, true},
        {"compared with the first, not the previous", {}, {{"a", I}, {"b", I}, {"c", I}},
         {Value(1), Value(2), Value(2)}, false},
        {"stops at the first difference", {}, {{"a", I}, {"b", I}, {"c", I}}, {Value(1), Value(2), Value("x")},
         false},
        {"a value of another kind", {}, {{"a", S}, {"b", S}}, {Value("x"), Value(1)}, std::nullopt,
         "Equal expects inputs of identical types. The expected type is `varchar' which did not match the input "
         "type `integer' - The value to match has the type `varchar'."},
        {"a first value of another kind", {}, {{"a", S}, {"b", S}}, {Value(1), Value("x")}, std::nullopt,
         "Equal expects inputs of identical types. The expected type is `varchar' which did not match the input "
         "type `integer' - The value to match has the type `integer'."},
        // NULL equals no value, whatever its kind.
        {"a value of another kind and null", {}, {{"a", S}, {"b", S}}, {Value(1), null()}, false},
        {"null and a value of another kind", {}, {{"a", S}, {"b", S}}, {null(), Value(1)}, false},
        {"NULL parameter and a value of another kind", {nullptr}, {{"a", S}}, {Value(1)}, false},
    });

    // withoutCurrentSlots runs the row without contextCache.currentSlots, which Equal refuses even
    // when the inputs match.
    RuleUnderTest r("Equal", {}, {{"a", I}, {"b", I}});
    EXPECT_EQ(r.run({Value(1), Value(1)}, {.withoutCurrentSlots = true}).error,
              "Equal: slot-model executor must set contextCache.currentSlots");
}

// --- ordering rules ---------------------------------------------------------------------------

TEST(OrderingRules, SetUpRefusals) {
    struct Rule {
        std::string name;
        std::string phrase;
    };
    // The same set-up checks run for each ordering rule; only the phrase in the parameter-count
    // message changes.
    for (auto const& [name, phrase] : std::vector<Rule>{{"GreaterThan", "higher than"},
                                                        {"GreaterThanOrEqual", "higher or equal to"},
                                                        {"LessThan", "lower than"},
                                                        {"LessThanOrEqual", "lower or equal to"}}) {
        // n, code and flag give the references an integer, a varchar and a boolean.
        std::vector<FieldSpec> const chain = {{"n", I}, {"code", S}, {"flag", B}};
        EXPECT_EQ(setupError(name, {1}, chain),
                  name + " must be given at least two parameters, the first must hold a value " + phrase +
                      " any of the following values. References and static values can be used, as long as they all "
                      "have the same type");
        // The first parameter's type, integer from n, is the expected one. A later reference,
        // string or float constant of another type is refused, and the float 2.0 is printed as
        // `2E0'.
        EXPECT_EQ(setupError(name, {ref("n"), ref("code")}, chain),
                  name + " require the inputs to be of identical types. `code' has type `varchar', the type "
                         "`integer' was expected");
        EXPECT_EQ(setupError(name, {ref("n"), "x"}, chain),
                  name + " require the inputs to be of identical types. `\"x\"' has type `varchar', the type "
                         "`integer' was expected");
        // A boolean field is refused for ordering even when the constant after it is also boolean.
        EXPECT_EQ(setupError(name, {ref("flag"), true}, chain),
                  name + " only accepts string, date, float, and integer input. `flag' has type `boolean'");
        EXPECT_EQ(setupError(name, {ref("n"), 2.0}, chain),
                  name + " require the inputs to be of identical types. `2E0' has type `float', the type "
                         "`integer' was expected");
        // An empty chain is refused even when both params are constants.
        EXPECT_EQ(setupError(name, {1, 2}, {}), name + " must be part of one or multiple rulechains");
        // The last argument is the result size, and -1 is reported as unlimited.
        EXPECT_EQ(setupError(name, {1, 2}, chain, {}, {}, -1),
                  name + " does not allow multi-sized output, but the result size was expected to be unlimited");
    }
}

// none leaves all three input slots empty. The rows with constant params therefore show that the
// chain inputs are not read.
TEST(OrderingRules, Chains) {
    std::vector<FieldSpec> const ints = {{"a", I}, {"b", I}, {"c", I}};
    std::vector<Cell> const none = {absent(), absent(), absent()};
    // "b" > "abc" holds because 'b' is above 'a' at the first byte. A null first value gives false
    // only when the later value is not null. With both null the row fails, and the expected type
    // in the message becomes `null'.
    checkCases("GreaterThan", {
        {"5 > 3", {5, 3}, ints, none, true},
        {"3 > 3", {3, 3}, ints, none, false},
        {"5 > 3 > 4 fails at the second pair", {5, 3, 4}, ints, none, false},
        {"5 > 4 > 3", {5, 4, 3}, ints, none, true},
        {"b > abc", {"b", "abc"}, ints, none, true},
        {"fields", {ref("a"), ref("b")}, ints, {Value(2), Value(1), absent()}, true},
        {"a null first value", {ref("a"), ref("b")}, ints, {null(), Value(1), absent()}, false},
        {"a null later value", {ref("a"), ref("b")}, ints, {Value(1), null(), absent()}, std::nullopt,
         "GreaterThan expects inputs of identical types. The expected type is `integer' did not match the type "
         "`null' - GreaterThan was setup to expect `integer' as the input type."},
        {"both null", {ref("a"), ref("b")}, ints, {null(), null(), absent()}, std::nullopt,
         "GreaterThan expects inputs of identical types. The expected type is `null' did not match the type "
         "`null' - GreaterThan was setup to expect `integer' as the input type."},
        {"the chain inputs are not read", {2, 1}, {{"s", S}}, {Value("x")}, true},
    });
    // The non-strict operator accepts the equal pair that GreaterThan rejected above.
    checkCases("GreaterThanOrEqual", {{"3 >= 3", {3, 3}, ints, none, true}});
    checkCases("LessThanOrEqual", {
        {"4 <= 3", {4, 3}, ints, none, false},
        {"1 <= 2 <= 2", {1, 2, 2}, ints, none, true},
    });
    // 'B' (0x42) is below 'a' (0x61), and a NaN first value gives false.
    checkCases("LessThan", {
        {"1 < 2 < 2", {1, 2, 2}, ints, none, false},
        {"ab < abc", {"ab", "abc"}, ints, none, true},
        {"B < a in byte order", {"B", "a"}, ints, none, true},
        {"dates", {ref("a"), ref("b")}, {{"a", D}, {"b", D}}, {date(1969, 7, 20), date(2000, 1, 1)}, true},
        {"NaN", {ref("a"), 1.0}, {{"a", F}}, {Value(std::numeric_limits<double>::quiet_NaN())}, false},
    });
}

}  // namespace
