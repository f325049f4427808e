/*
 * Tests Assert and AssertNot, which check one slot's value against a parameter value or an array
 * of values, with an optional message. A failing check does not throw: it sets row.cache.rejected
 * and rejectReason, and the tests compare that text, which is empty when the row passes. A run
 * either writes in place to output slot 0 or into row.out, where a passing value arrives as an
 * owned copy. Refusals check that parameter and input types match, that arrays are not nested, and
 * that no more than two parameters are given.
 */
#include "structural_rule_support.h"

namespace {

using namespace structural_test;

class AssertRules : public RuleTest {
protected:
    // The reject message for the value, "" when the row passes.
    static std::string check(TMRule const& rule, AbstractField const* field, Value const* value) {
        RuleRow row;
        // A null value pointer means the slot exists but holds no value.
        if (value != nullptr)
            row.add(field, *value);
        else
            row.addEmpty(field);
        // The third argument 0 runs in place: slot 0 is both input and output.
        row.run(rule, {0}, 0);
        if (value != nullptr) {
            EXPECT_TRUE(*row.slots[0].value == *value) << "the checked value is unchanged";
        }
        return row.cache.rejected ? row.cache.rejectReason : "";
    }
};

TEST_F(AssertRules, RejectMessages) {
    FieldList f;
    auto const* n = f.add("n", ValueType::Integer);
    FieldList s;
    auto const* str = s.add("s", ValueType::String);
    struct Case {
        std::string rule, params;
        AbstractField const* field;
        Value value;
        std::string expected;
    };
    std::vector<Case> cases;
    // Listed values are joined with commas and a final "or": two values as `1' or `2', three or
    // more with a comma before the "or".
    cases.push_back({"Assert", "[[1, 2]]", n, Value(3), "Assert: Field `n' doesn't contain any of `1' or `2'"});
    cases.push_back({"Assert", "[[1, 2]]", n, Value(2), ""});
    // A second parameter is appended to the text after a full stop.
    cases.push_back({"Assert", R"([[1, 2, 3], "odd"])", n, Value(4),
                     "Assert: Field `n' doesn't contain any of `1', `2', or `3'. odd"});
    cases.push_back({"Assert", "[[1, 2, 3, 4]]", n, Value(5),
                     "Assert: Field `n' doesn't contain any of `1', `2', `3', or `4'"});
    cases.push_back({"Assert", "[1]", n, Value(2), "Assert: Field `n' doesn't contain `1'"});
    // String values are shown quoted, and matching is case-sensitive, so "M" does not satisfy "m".
    cases.push_back({"Assert", R"(["M"])", str, Value("X"), "Assert: Field `s' doesn't contain `\"M\"'"});
    cases.push_back({"Assert", R"(["m"])", str, Value("M"), "Assert: Field `s' doesn't contain `\"m\"'"});
    // With no parameters the value must be null: null passes and 0 fails.
    cases.push_back({"Assert", "[]", n, Value(), ""});
    cases.push_back({"Assert", "[]", n, Value(0), "Assert: Field `n' doesn't contain `null'"});
    // An empty list matches nothing, so even null fails, with an empty listing.
    cases.push_back({"Assert", "[[]]", n, Value(), "Assert: Field `n' doesn't contain `'"});
    // A null inside the list lets null values pass.
    cases.push_back({"Assert", "[[null, 1]]", n, Value(), ""});
    cases.push_back({"AssertNot", "[[1, 2]]", n, Value(2), "AssertNot: Field `n' contains `2'"});
    cases.push_back({"AssertNot", R"([[1, 2], "no twos"])", n, Value(2), "AssertNot: Field `n' contains `2'. no twos"});
    cases.push_back({"AssertNot", "[[1, 2]]", n, Value(3), ""});
    // AssertNot with an empty list passes every value.
    cases.push_back({"AssertNot", "[[]]", n, Value(3), ""});
    cases.push_back({"AssertNot", "[]", n, Value(), "AssertNot: Field `n' contains `null'"});
    cases.push_back({"AssertNot", "[]", n, Value(1), ""});
    for (auto const& c : cases) {
        Built rule = build(c.rule, c.params, {c.field});
        EXPECT_EQ(check(*rule, c.field, &c.value), c.expected) << c.rule << c.params;
        // A slot without a value passes every check, whatever the parameters.
        EXPECT_EQ(check(*rule, c.field, nullptr), "") << c.rule << c.params << ": a slot without value passes";
    }
    // A field-less slot has no name the text knows.
    Built rule = build("Assert", "[1]", {n});
    RuleRow row;
    // A slot with no field makes the text say "The value" instead of naming a field.
    row.add(nullptr, Value(2));
    row.run(*rule, {0}, 0);
    EXPECT_EQ(row.cache.rejectReason, "Assert: The value doesn't contain `1'");
}

// A check that passes hands the value on: a separate output receives a copy of it, the checked
// slot keeps its own; a check that fails, or a slot without a value, leaves the output alone.
TEST_F(AssertRules, APassingCheckHandsItsValueToItsOutput) {
    FieldList f;
    auto const* n = f.add("n", ValueType::Integer);
    struct Case {
        std::string rule, params;
        Value value;
        std::string output;  // what the separate output holds afterwards
    };
    std::vector<Case> const cases = {
        {"Assert", "[[1, 2]]", Value(2), "2"},
        {"Assert", "[[1, 2]]", Value(3), "<none>"},
        {"Assert", "[[null, 1]]", Value(), "NULL"},
        {"AssertNot", "[[1, 2]]", Value(3), "3"},
        {"AssertNot", "[[1, 2]]", Value(1), "<none>"},
        {"AssertNot", "[[1]]", Value(), "NULL"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.rule + c.params);
        Built rule = build(c.rule, c.params, {n});
        RuleRow row;
        row.add(n, c.value);
        // Without a third argument the result goes to row.out, separate from the checked slot.
        row.run(*rule, {0});
        std::string const output = row.out.value == nullptr  ? "<none>"
                                   : row.out.value->isNull() ? "NULL"
                                                             : std::to_string(row.out.value->as_int());
        EXPECT_EQ(output, c.output);
        EXPECT_TRUE(*row.slots[0].value == c.value) << "the checked slot keeps its value";
        EXPECT_NE(row.out.value, row.slots[0].value) << "the output holds a copy";
        if (row.out.value != nullptr) {
            EXPECT_TRUE(row.out.owned);
            EXPECT_TRUE(row.out.hasResult);
        }
    }
    // In place, the slot is its own output: nothing is copied.
    Built rule = build("Assert", "[2]", {n});
    RuleRow row;
    row.add(n, Value(2));
    Value const* const before = row.slots[0].value;
    row.run(*rule, {0}, 0);
    EXPECT_EQ(row.slots[0].value, before);
    EXPECT_FALSE(row.cache.rejected);
}

TEST_F(AssertRules, Refusals) {
    FieldList f;
    auto const* i = f.add("i", ValueType::Integer);
    auto const* fl = f.add("fl", ValueType::Float);
    auto const* unknown = f.add("u", ValueType::Unknown);
    std::string const assertUsage =
        "Assert accepts a single or two optional values. The first value is the value (e.g. a string) or values "
        "(stored in an array) to assert against, if this value is unset null is used. The second value is an "
        "additional error message that will be printed to the log - it must be a string";
    std::string const notUsage =
        "AssertNot accepts a single or two optional values. The first value is the value (e.g. an integer) or values "
        "(i.e. an array of various values) to asserted against, if this value is unset null is used. The second "
        "value is an additional error message that will be printed to the log - it must be a string";
    struct Case {
        std::string rule, params;
        AbstractField const* field;
        std::string expected;
    };
    // The parameter's type must match the input's: a field of unknown type is refused by Assert
    // but accepted by AssertNot, and a null next to a string in a list still makes the list
    // varchar.
    std::vector<Case> const cases = {
        {"Assert", "[5.0]", i, "Assert must have input which matches the type of the parameter given: float"},
        {"Assert", "[5]", fl, "Assert must have input which matches the type of the parameter given: integer"},
        {"Assert", R"([[null, "a"]])", i, "Assert must have input which matches the type of the parameter given: varchar"},
        {"Assert", "[5]", unknown, "Assert must have input which matches the type of the parameter given: integer"},
        {"AssertNot", "[5]", unknown, "<nothing thrown>"},
        {"AssertNot", "[5.0]", i, "AssertNot must have input which matches the type of the parameter given: float"},
        {"Assert", "[null]", i, "<nothing thrown>"},
        {"Assert", "[[null, 1]]", i, "<nothing thrown>"},
        {"Assert", "[[1, [2]]]", i,
         "Assert cannot hold nested arrays, only a single array can be used to hold multiple values that are valid"},
        {"AssertNot", "[[1, [2]]]", i,
         "AssertNot cannot hold nested arrays, only a single array can be used to hold multiple values that are "
         "valid"},
        {"Assert", "[1, 2]", i, assertUsage},
        {"Assert", R"([1, "a", "b"])", i, assertUsage},
        {"AssertNot", "[1, 2]", i, notUsage},
    };
    for (auto const& c : cases) EXPECT_EQ(refusal(c.rule, c.params, {c.field}), c.expected) << c.rule << c.params;
    // Result sizes -1 and 2 are both refused.
    EXPECT_EQ(directRefusal("Assert", "[1, 2]", {i}, -1), "`Assert' does not support multi-sized results");
    EXPECT_EQ(directRefusal("AssertNot", "[1, 2]", {i}, 2), "`AssertNot' does not support multi-sized results");
}

}  // namespace
