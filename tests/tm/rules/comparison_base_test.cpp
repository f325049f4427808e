/*
 * Tests the shared comparison code on two levels. Boolean::performComparison is called directly on
 * pairs of values, with an operator and a declared type. ComparisonBase is built through test-only
 * rule creators and run over rows with RowRun. Each ComparisonCreator has a name that makeRule and
 * buildError use, and it passes a rule name and a phrase that show up in the base's error
 * messages. The fixture's evaluate helper builds a rule over constants, runs one row and checks
 * the output slot before it returns the boolean. The other tests build rules themselves so they
 * can set nulls, empty slots or an owned earlier output.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "rule_harness_support.h"
#include "util/boolean.h"
#include "util/comparison_base.h"

using namespace rule_harness;

namespace {

// --- Boolean::performComparison ------------------------------------------------------------

struct ComparisonCase {
    // The operator and type go to performComparison as given, and a is the left operand: LESS_THAN
    // with a=1.5, b=2.0 asks whether 1.5 < 2.0.
    OperationType op;
    ValueType type;
    Value a;
    Value b;
    // The boolean performComparison must return; pairs that make it throw are in
    // UnknownTypesFailTheRow.
    bool expected;
};

// Nulls are decided before the declared type matters, so a null row can pair an Integer or Boolean
// type with any operands. EQUAL of two nulls is true but LESS_THAN_OR_EQUAL of two nulls is false,
// so null equality does not carry over to the ordering operators. Strings compare as unsigned
// bytes: 'B' (0x42) sorts before 'a' (0x61), and the two-byte string whose first byte is above
// 0x7F sorts after "z".
TEST(PerformComparison, OperatorsOverEveryComparableType) {
    // A quiet NaN lets the float rows check that every ordered comparison against it is false.
    double const nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<ComparisonCase> const cases = {
        // nulls decide by themselves, whatever the type
        {EQUAL, ValueType::Integer, Value(), Value(), true},
        {NOT_EQUAL, ValueType::Integer, Value(), Value(), false},
        {NOT_EQUAL, ValueType::String, Value(), Value("x"), true},
        {EQUAL, ValueType::String, Value("x"), Value(), false},
        {LESS_THAN, ValueType::Integer, Value(), Value(), false},
        {LESS_THAN_OR_EQUAL, ValueType::Integer, Value(), Value(), false},
        {GREATER_THAN_OR_EQUAL, ValueType::Integer, Value(1LL), Value(), false},
        {LESS_THAN, ValueType::Boolean, Value(), Value(true), false},
        // strings: unsigned bytes, shorter prefix first, no case folding
        {LESS_THAN, ValueType::String, Value("ab"), Value("abc"), true},
        {GREATER_THAN, ValueType::String, Value("abc"), Value("ab"), true},
        {LESS_THAN, ValueType::String, Value("B"), Value("a"), true},
        {EQUAL, ValueType::String, Value("a"), Value("A"), false},
        {LESS_THAN, ValueType::String, Value("z"), Value("\xc3\xa9"), true},
        {LESS_THAN_OR_EQUAL, ValueType::String, Value("same text beyond inline"), Value("same text beyond inline"), true},
        {GREATER_THAN_OR_EQUAL, ValueType::String, Value(""), Value(""), true},
        // integers and dates: signed 64-bit
        {LESS_THAN, ValueType::Integer, Value(-5LL), Value(3LL), true},
        {GREATER_THAN, ValueType::Integer, Value(std::numeric_limits<long long>::max()),
         Value(std::numeric_limits<long long>::min()), true},
        {NOT_EQUAL, ValueType::Integer, Value(7LL), Value(7LL), false},
        {LESS_THAN, ValueType::Date, dateValue(1969, 12, 31, 23, 59, 59), dateValue(1970, 1, 1), true},
        {GREATER_THAN_OR_EQUAL, ValueType::Date, dateValue(2024, 2, 29), dateValue(2024, 2, 29), true},
        // floats: a NaN satisfies only NOT_EQUAL
        {LESS_THAN, ValueType::Float, Value(1.5), Value(2.0), true},
        {EQUAL, ValueType::Float, Value(0.0), Value(-0.0), true},
        {LESS_THAN, ValueType::Float, Value(nan), Value(1.0), false},
        {GREATER_THAN_OR_EQUAL, ValueType::Float, Value(nan), Value(1.0), false},
        {EQUAL, ValueType::Float, Value(nan), Value(nan), false},
        {NOT_EQUAL, ValueType::Float, Value(1.0), Value(nan), true},
        // booleans: equality only
        {EQUAL, ValueType::Boolean, Value(true), Value(true), true},
        {EQUAL, ValueType::Boolean, Value(true), Value(false), false},
        {NOT_EQUAL, ValueType::Boolean, Value(true), Value(false), true},
    };
    // Every case runs even after a failure. The message prints the operator, the type as a number
    // and both values, so a failing row can be found in the table.
    for (ComparisonCase const& c : cases) {
        // Operands are passed by address; the case's own members stay alive for the whole call.
        EXPECT_EQ(Boolean::performComparison(c.op, c.type, &c.a, &c.b), c.expected)
            << "op " << c.op << " type " << static_cast<int>(c.type) << ": " << c.a << " vs " << c.b;
    }
}

// Cases where performComparison throws "Input had unknown type" instead of returning a boolean.
// These are an ordering operator on booleans, the TableField, Array and Unknown types, and a
// String comparison where either side holds an integer.
TEST(PerformComparison, UnknownTypesFailTheRow) {
    // The values are locals so the cases can point at them, and they outlive the loop.
    Value const t(true), f(false), one(1LL), text("abc");
    struct Case {
        OperationType op;
        ValueType type;
        Value const* a;
        Value const* b;
    };
    std::vector<Case> const cases = {
        {LESS_THAN, ValueType::Boolean, &t, &f},
        {GREATER_THAN_OR_EQUAL, ValueType::Boolean, &t, &t},
        {EQUAL, ValueType::TableField, &one, &one},
        {EQUAL, ValueType::Array, &one, &one},
        {EQUAL, ValueType::Unknown, &one, &one},
        // a value that holds no text is never read as text
        {LESS_THAN, ValueType::String, &text, &one},
        {EQUAL, ValueType::String, &one, &text},
    };
    for (Case const& c : cases) {
        // errorText runs the lambda and returns the thrown message, so performComparison's return
        // value is dropped.
        EXPECT_EQ(errorText([&] { Boolean::performComparison(c.op, c.type, c.a, c.b); }), "Input had unknown type")
            << "op " << c.op << " type " << static_cast<int>(c.type);
    }
}

// --- ComparisonBase ------------------------------------------------------------------------

// The ordering rules themselves live with the rule files; these creators build the base under
// test names so that the base can be tested on its own.
class ComparisonCreator : public TMAggregatingRuleCreator {
public:
    // The six flags go to TMAggregatingRuleCreator unchanged. registered is the name the tests
    // pass to makeRule and buildError. ruleName and phrase reach ComparisonBase, for example
    // "LessThan" and "lower than" in the parameter-count message.
    ComparisonCreator(std::string registered, std::string ruleName, OperationType op, std::string phrase)
        : TMAggregatingRuleCreator(std::move(registered), true, true, false, false, false, false),
          ruleName(std::move(ruleName)),
          op(op),
          phrase(std::move(phrase)) {}
    // Each setup gets a fresh ComparisonBase, and the unique_ptr is released because the override
    // returns a raw pointer.
    TMAggregatingRule* instantiateAggregatingRule(boost::json::array const& params,
                                                  std::vector<AbstractField const*> const& inputs,
                                                  TransformLookups const& tm, CdmTableContext const* table,
                                                  int resultSize) const override {
        return std::make_unique<ComparisonBase>(params, inputs, tm, table, resultSize, ruleName, op, phrase).release();
    }

private:
    // Stored per creator, so every rule built from it gets the same name, operator and phrase.
    std::string ruleName;
    OperationType op;
    std::string phrase;
};

class ComparisonBaseTest : public ::testing::Test {
protected:
    // The first string of each creator is the name used in the tests below, and the second is the
    // name their error messages show.
    ComparisonCreator lessThan{"TestLessThan", "LessThan", LESS_THAN, "lower than"};
    ComparisonCreator lessOrEqual{"TestLessThanOrEqual", "LessThanOrEqual", LESS_THAN_OR_EQUAL, "lower or equal to"};
    ComparisonCreator greaterThan{"TestGreaterThan", "GreaterThan", GREATER_THAN, "higher than"};
    ComparisonCreator greaterOrEqual{"TestGreaterThanOrEqual", "GreaterThanOrEqual", GREATER_THAN_OR_EQUAL,
                                     "higher or equal to"};

    // Runs the rule over constants only and returns its BOOLEAN.
    bool evaluate(std::string const& name, boost::json::array const& params) {
        // One Integer field gives the rule an input slot. The params are constants, so its value 0
        // is not compared.
        FieldList f;
        f.add("x", ValueType::Integer);
        auto rule = makeRule(name, params, f.list);
        RowRun row;
        row.add(f.list[0], Value(0LL));
        row.execute(*rule);
        // A successful run must leave an owned Boolean in the slot, with hasResult set and the
        // field set to the rule's last output field.
        EXPECT_TRUE(row.out.owned && row.out.hasResult);
        EXPECT_EQ(row.out.value->getType(), ValueType::Boolean);
        EXPECT_EQ(row.out.field, rule->getOutputFields().back());
        return row.out.value->as_bool();
    }
};

// Chains compare neighbours. With GreaterThan, {5, 1, 3} fails because 5 > 1 holds but 1 > 3 does
// not. {2, 2, 3} passes LessThanOrEqual but fails LessThan at the first pair. The string and date
// rows reuse the byte order and signed seconds checked above.
TEST_F(ComparisonBaseTest, ChainsCompareEachValueWithTheOneBefore) {
    struct Case {
        char const* rule;
        boost::json::array params;
        bool expected;
    };
    std::vector<Case> const cases = {
        {"TestGreaterThan", {5, 3, 1}, true},
        {"TestGreaterThan", {5, 1, 3}, false},
        {"TestLessThanOrEqual", {2, 2, 3}, true},
        {"TestLessThan", {2, 2, 3}, false},
        {"TestLessThan", {"ab", "abc"}, true},
        {"TestLessThan", {"B", "a"}, true},
        {"TestGreaterThanOrEqual", {1.5, 1.5, -2.0}, true},
        {"TestLessThan", {dateParam(1969, 12, 31), dateParam(1970, 1, 1), dateParam(2024, 2, 29)}, true},
        {"TestGreaterThan", {dateParam(1969, 12, 31), dateParam(1970, 1, 1)}, false},
    };
    for (Case const& c : cases) EXPECT_EQ(evaluate(c.rule, c.params), c.expected) << c.rule << " " << c.params;
}

// The NaN reaches the rule through a Float field named by the first parameter. A strict and a
// non-strict operator both give false, as in performComparison's float rows.
TEST_F(ComparisonBaseTest, NaNMakesEveryOrderingFalse) {
    FieldList f;
    f.add("x", ValueType::Float);
    for (char const* name : {"TestLessThan", "TestGreaterThanOrEqual"}) {
        std::vector<AbstractField const*> fields = f.list;
        auto rule = makeRule(name, {ref("x"), 1.0}, fields);
        RowRun row;
        row.add(f.list[0], Value(std::numeric_limits<double>::quiet_NaN()));
        row.execute(*rule);
        EXPECT_FALSE(row.out.value->as_bool()) << name;
    }
}

// Each row pairs params and a result size with the exact message buildError returns. The
// GreaterThan row with empty params and size 2 gets the size message, not the count message, so
// the result size is checked before the parameter count. A null constant is reported as type
// `null', and an unmapped reference lists every field of f.
TEST_F(ComparisonBaseTest, SetUpRefusalsInOrder) {
    FieldList f;
    f.add("d", ValueType::Date);
    f.add("flag", ValueType::Boolean);
    f.add("n", ValueType::Float);
    struct Case {
        char const* rule;
        boost::json::array params;
        int resultSize;
        std::string message;
    };
    std::vector<Case> const cases = {
        {"TestLessThan", {1, 2}, -1, "`LessThan' does not support multi-sized results"},
        {"TestGreaterThan", {}, 2, "`GreaterThan' does not support multi-sized results"},
        {"TestLessThan", {1}, 1,
         "LessThan must be given at least two parameters, the first must hold a value lower than any of the "
         "following values. References and static values can be used, as long as they all have the same type"},
        {"TestGreaterThanOrEqual", {}, 1,
         "GreaterThanOrEqual must be given at least two parameters, the first must hold a value higher or equal to "
         "any of the following values. References and static values can be used, as long as they all have the same "
         "type"},
        {"TestLessThanOrEqual", {1}, 0,
         "LessThanOrEqual must be given at least two parameters, the first must hold a value lower or equal to any "
         "of the following values. References and static values can be used, as long as they all have the same "
         "type"},
        {"TestLessThan", {ref("flag"), ref("flag")}, 1,
         "LessThan only accepts string, date, float, and integer input. `flag' has type `boolean'"},
        {"TestLessThan", {1, nullptr}, 1,
         "LessThan only accepts string, date, float, and integer input. `null' has type `null'"},
        {"TestLessThan", {ref("d"), "2020-01-01"}, 1,
         "LessThan require the inputs to be of identical types. `\"2020-01-01\"' has type `varchar', the type "
         "`date' was expected"},
        {"TestLessThan", {ref("n"), 3}, 1,
         "LessThan require the inputs to be of identical types. `3' has type `integer', the type `float' was "
         "expected"},
        {"TestLessThan", {ref("n"), ref("missing")}, 1,
         "LessThan: The referenced field `:missing' of unknown type isn't mapped to the CDM field where it is used. "
         "The available fields are: " +
             TMRule::fieldListText(f.list)},
    };
    for (Case const& c : cases)
        EXPECT_EQ(buildError(c.rule, c.params, f.list, c.resultSize), c.message) << c.rule << " " << c.params;
    // With a float constant that matches the Float field n the rule builds, both with the default
    // size and with 0. "<nothing thrown>" is buildError's text for a setup that succeeds.
    EXPECT_EQ(buildError("TestLessThan", {ref("n"), 3.0}, f.list), "<nothing thrown>");
    EXPECT_EQ(buildError("TestLessThan", {ref("n"), 3.0}, f.list, 0), "<nothing thrown>");
}

TEST_F(ComparisonBaseTest, RowNullsAndKindMismatches) {
    FieldList f;
    f.add("a", ValueType::Integer);
    f.add("b", ValueType::Integer);
    // build hands a fresh copy of the field list to every makeRule call.
    auto const build = [&](std::string const& name, boost::json::array const& params) {
        std::vector<AbstractField const*> fields = f.list;
        return makeRule(name, params, fields);
    };

    // A null first value makes every ordering false without an error.
    for (char const* name : {"TestLessThan", "TestLessThanOrEqual", "TestGreaterThan", "TestGreaterThanOrEqual"}) {
        auto rule = build(name, {ref("a"), ref("b")});
        RowRun row;
        // A null first value and 4 second give false for all four operators with no error, unlike
        // a null in second place below.
        row.add(f.list[0], Value()).add(f.list[1], Value(4LL));
        row.execute(*rule);
        EXPECT_FALSE(row.out.value->as_bool()) << name;
    }
    // A slot without a value reads as null.
    {
        auto rule = build("TestLessThan", {ref("a"), ref("b")});
        RowRun row;
        // std::nullopt leaves the slot with no value at all, and the rule reads it as it reads
        // Value().
        row.add(f.list[0], std::nullopt).add(f.list[1], Value(4LL));
        row.execute(*rule);
        EXPECT_FALSE(row.out.value->as_bool());
    }
    // A null later value fails the row, naming "null".
    {
        auto rule = build("TestLessThan", {ref("a"), ref("b")});
        RowRun row;
        row.add(f.list[0], Value(1LL)).add(f.list[1], Value());
        // `integer' is the type fixed at setup, and `null' is the kind of the second value.
        EXPECT_EQ(row.executeError(*rule),
                  "LessThan expects inputs of identical types. The expected type is `integer' did not match the type "
                  "`null' - LessThan was setup to expect `integer' as the input type.");
    }
    // A first value whose kind differs from its field's type is refused, not compared as text.
    {
        auto rule = build("TestGreaterThan", {ref("a"), ref("b")});
        RowRun row;
        row.add(f.list[0], Value("text")).add(f.list[1], Value(4LL));
        // Here the message reports the text value's own kind, varchar, as expected and the second
        // value's integer as the mismatch, while the setup type stays integer.
        EXPECT_EQ(row.executeError(*rule),
                  "GreaterThan expects inputs of identical types. The expected type is `varchar' did not match the "
                  "type `integer' - GreaterThan was setup to expect `integer' as the input type.");
    }
    // After a false pair the rest is not resolved: a missing field is no error then.
    {
        // 3 < 2 is false, so ref(b) is not resolved even though b has no slot in the row. With 1 <
        // 2 true the walk reaches ref(b) and the row fails.
        auto rule = build("TestLessThan", {3, 2, ref("b")});
        RowRun row;
        row.add(f.list[0], Value(1LL));
        row.execute(*rule);
        EXPECT_FALSE(row.out.value->as_bool());

        RowRun other;
        other.add(f.list[0], Value(1LL));
        auto rule2 = build("TestLessThan", {1, 2, ref("b")});
        EXPECT_EQ(other.executeError(*rule2),
                  "LessThan: the parameter `:b' holds no value at this point in the chain, so the rule cannot read it");
    }
    // Without current slots the row fails.
    {
        auto rule = build("TestLessThan", {1, 2});
        RowRun row;
        // currentSlots is cleared after RowRun has set it, and execute gets an empty list of chain
        // inputs.
        row.cache.currentSlots = nullptr;
        EXPECT_EQ(row.executeError(*rule, {}), "LessThan: slot-model executor must set contextCache.currentSlots");
    }
}

// The expected type comes from field a (String) and the output field is Boolean. The slot already
// owns a Value from before, and it must then hold true for "a" < "b". Chain input 1, the Boolean
// field, is passed but has no effect.
TEST_F(ComparisonBaseTest, ResultReplacesAnOwnedOutputAndIgnoresChainInputs) {
    FieldList f;
    f.add("a", ValueType::String);
    f.add("unrelated", ValueType::Boolean);
    std::vector<AbstractField const*> fields = f.list;
    auto rule = makeRule("TestLessThan", {ref("a"), "b"}, fields);
    EXPECT_EQ(static_cast<ComparisonBase const*>(rule.get())->getExpectedType(), ValueType::String);
    EXPECT_EQ(rule->getOutputFields().back()->getType(), ValueType::Boolean);
    RowRun row;
    row.add(f.list[0], Value("a")).add(f.list[1], Value(true));
    row.out.value = new Value("previous result, owned by the slot");
    row.out.owned = true;
    row.execute(*rule, {1});  // the chain input is not read
    EXPECT_TRUE(row.out.value->as_bool());
}

}  // namespace
