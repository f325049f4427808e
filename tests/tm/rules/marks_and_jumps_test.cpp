/*
 * Tests the control-flow rules Mark, JumpTo, JumpIf, JumpIfNot and Break. Each test builds a rule
 * from its name and JSON parameters against a FieldList, then reads back the control-flow kind,
 * jump target and compare value, or compares the exact refusal text. Refusals are checked both
 * through the registry path (refusal) and directly against a rule (directRefusal or the creator
 * itself), so each check is shown on both paths. The case tables are ordered so that each case
 * reaches one particular check. The last test shows that a built Mark cannot be run on a row.
 */
#include "structural_rule_support.h"

namespace {

using namespace structural_test;

// Adds nothing to RuleTest, so each TEST_F gets RuleTest's set-up and helpers unchanged.
class MarksAndJumps : public RuleTest {};

TEST_F(MarksAndJumps, MarkAndJumpToCarryTheirNames) {
    FieldList f;
    f.add("a");
    // Mark and JumpTo share one parameter form: a single string that becomes the jump target, with
    // no compare value.
    for (auto [name, kind] : {std::pair{"Mark", MarkFlow}, std::pair{"JumpTo", JumpToFlow}}) {
        // A copy taken before the build, so the check at the end of the loop shows that neither
        // rule adds an output field to the chain or replaces one.
        auto before = f.list;
        Built rule = build(name, R"(["later"])", f.list);
        EXPECT_EQ(rule->getControlFlowKind(), kind) << name;
        EXPECT_EQ(rule->getJumpMarkTarget(), "later") << name;
        EXPECT_EQ(rule->getJumpCompareValue(), nullptr) << name;
        EXPECT_EQ(rule.fields, before) << name << " leaves the chain's fields alone";
    }
    // Reuses f.list, which the loop above left unchanged.
    Built mark = build("Mark", R"(["Case"])", f.list);
    EXPECT_TRUE(mark->definesMark());
    EXPECT_EQ(mark->getDefinedMark(), "Case") << "names keep their letter case";
}

TEST_F(MarksAndJumps, MarkAndJumpToRefusals) {
    FieldList f;
    f.add("a");
    f.add("x");
    // One refusal case: the rule name, its JSON parameters, the result size to request, the named
    // input and output mappers, and the exact expected message.
    struct Case {
        std::string rule, params;
        int size;
        FieldInputMapper in;
        FieldOutputMapper out;
        std::string expected;
    };
    std::string const markUsage = "Mark accepts a single STRING that defines the mark.";
    std::string const jumpUsage = "JumpTo accepts a single STRING that defines the mark to jump to.";
    // Every non-string parameter form (number, table-field object, nested array, date object),
    // along with two strings, none or a null, gives the usage text. A valid string paired with a
    // named input gives the separate named-input message instead.
    std::vector<Case> const cases = {
        {"Mark", R"([5])", 1, {}, {}, markUsage},
        {"Mark", R"([{"@type":"TableField","table":"","field":"x"}])", 1, {}, {}, markUsage},
        {"Mark", R"(["a","b"])", 1, {}, {}, markUsage},
        {"Mark", R"([])", 1, {}, {}, markUsage},
        {"Mark", R"([null])", 1, {}, {}, markUsage},
        {"Mark", R"(["a"])", 1, inputs({"a"}), {}, "Mark: No named input or output are allowed"},
        {"JumpTo", R"(["a"])", 1, inputs({"a"}), {}, "JumpTo: No named input or output are allowed"},
        {"JumpTo", R"([["a"]])", 1, {}, {}, jumpUsage},
        {"JumpTo", R"([{"@type":"Date","year":2000,"month":1,"day":1,"hour":0,"minute":0,"second":0}])", 1, {}, {}, jumpUsage},
    };
    // The parameters and size are streamed with each failure so the failing row of the table can
    // be told apart.
    for (auto const& c : cases)
        EXPECT_EQ(refusal(c.rule, c.params, f.list, c.size, nullptr, c.in, c.out), c.expected)
            << c.rule << c.params << " size " << c.size;
    // The registry refuses a named output first; the creators refuse it too, new or existing.
    for (auto const& name : {std::string("Mark"), std::string("JumpTo")}) {
        // Three output forms: a named output onto the existing field x, input and output both
        // naming a, and an output naming a field that does not exist yet.
        for (auto const& [in, out] : {std::pair{FieldInputMapper(), outputs({"x"})},
                                      std::pair{inputs({"a"}), outputs({"a"})},
                                      std::pair{FieldInputMapper(), outputs({"new"})}}) {
            // Binds both mappers to the field list before the creator is called directly, because
            // this path skips the registry, which would otherwise refuse first.
            in.update(f.list);
            out.update(f.list);
            // The creator gets its own copy, so f.list stays as the next iteration needs it
            // whatever the creator does to its list.
            auto fields = f.list;
            EXPECT_EQ(errorText([&] {
                          // The unique_ptr frees the rule if the creator returns one instead of
                          // throwing; errorText then reports that nothing was thrown, and the
                          // comparison fails.
                          std::unique_ptr<TMRule>(TMRuleCreator::ruleCreators().at(name)->instantiateRule(
                              parse(R"(["a"])").as_array(), fields, in, out, noLookups(), nullptr, 1));
                      }),
                      name + ": No named input or output are allowed");
        }
    }
    // The registry refuses other sizes first; the rules refuse them too, before their parameters.
    for (int size : {-1, 2}) {
        // The parameter "[5]" alone would give the usage text, so getting the size message shows
        // that size is checked before the parameters.
        EXPECT_EQ(directRefusal("Mark", "[5]", f.list, size), "`Mark' does not support multi-sized results.");
        EXPECT_EQ(directRefusal("JumpTo", "[5]", f.list, size), "`JumpTo' does not support multi-sized results.");
    }
}

// JumpIf and JumpIfNot take a compare value and a target, and need one input field whose type the
// compare value must share.
TEST_F(MarksAndJumps, ConditionalJumpsKeepCompareValueAndTarget) {
    FieldList f;
    auto const* x = f.add("x", ValueType::Integer);
    for (auto [name, kind] : {std::pair{"JumpIf", JumpIfFlow}, std::pair{"JumpIfNot", JumpIfNotFlow}}) {
        Built rule = build(name, R"([5, "m"])", f.list, 1, nullptr, inputs({"x"}));
        EXPECT_EQ(rule->getControlFlowKind(), kind);
        EXPECT_EQ(rule->getJumpMarkTarget(), "m");
        ASSERT_NE(rule->getJumpCompareValue(), nullptr);
        EXPECT_TRUE(*rule->getJumpCompareValue() == Value(5));
        // The rule's output field copies the input's type: Integer here, because x is Integer.
        EXPECT_EQ(rule.output()->getType(), ValueType::Integer) << "the output has the input's type";
        (void)x;

        // Only null skips the type agreement: the input is Integer, yet a null compare value
        // builds.
        Built null = build(name, R"([null, "m"])", f.list, 1, nullptr, inputs({"x"}));
        EXPECT_TRUE(null->getJumpCompareValue()->isNull()) << "a null compare value is accepted for any type";
    }
    // Each supported input type with a literal of its own type.
    struct TypeCase {
        ValueType type;
        std::string literal;
        Value expected;
    };
    // One case per supported non-integer type. -0.0 and 29 February 2020 show the literal kept as
    // given.
    std::vector<TypeCase> typeCases;
    typeCases.push_back({ValueType::String, R"("M")", Value("M")});
    typeCases.push_back({ValueType::Float, "-0.0", Value(-0.0)});
    typeCases.push_back({ValueType::Boolean, "true", Value(true)});
    typeCases.push_back({ValueType::Date, R"({"@type":"Date","year":2020,"month":2,"day":29,"hour":0,"minute":0,"second":0})",
                         Value(Morvane::Date(2020, 2, 29, 0, 0, 0))});
    for (auto const& c : typeCases) {
        FieldList g;
        g.add("v", c.type);
        Built rule = build("JumpIf", "[" + c.literal + R"(, "m"])", g.list, 1, nullptr, inputs({"v"}));
        // Equality alone is not enough; the next line also pins the stored type to that of the
        // literal.
        EXPECT_TRUE(*rule->getJumpCompareValue() == c.expected) << c.literal;
        EXPECT_EQ(rule->getJumpCompareValue()->getType(), c.expected.getType()) << c.literal;
    }
}

TEST_F(MarksAndJumps, ConditionalJumpRefusalsInOrder) {
    FieldList f;
    f.add("i", ValueType::Integer);
    f.add("fl", ValueType::Float);
    f.add("arr", ValueType::Array);
    f.add("t", ValueType::TableField);
    struct Case {
        std::string params;
        int size;
        std::vector<std::string> in;
        std::string jumpIf, jumpIfNot;
    };
    // Ordered by the check each case reaches. Case one has two inputs and only one parameter, yet
    // the input-count message wins. Array inputs report `unknown`, and an Integer literal against
    // a Float input is refused rather than widened.
    std::vector<Case> const cases = {
        {R"([1])", 1, {"i", "fl"}, "JumpIf only accepts a single input.2 inputs were given",
         "JumpIfNot only accepts a single input. 2 inputs were given."},
        {R"([1])", 1, {"i"},
         "JumpIf accepts two parameters, the first must match the input value for the jump to be performed, and the "
         "second must be a string of the Mark to jump to.",
         "JumpIfNot accepts two parameters, the first must be unlike the input value for the jump to be performed, "
         "and the second must be a string of the Mark to jump to."},
        {R"([1, "m"])", 1, {"arr"},
         "JumpIf accepts input of types: INTEGER, STRING, FLOAT, DATE, or BOOLEAN, but it gets: `unknown'.",
         "JumpIfNot accepts input of types: INTEGER, STRING, FLOAT, DATE, or BOOLEAN, but it gets: `unknown'."},
        {R"([1, "m"])", 1, {"t"},
         "JumpIf accepts input of types: INTEGER, STRING, FLOAT, DATE, or BOOLEAN, but it gets: `table/field'.",
         "JumpIfNot accepts input of types: INTEGER, STRING, FLOAT, DATE, or BOOLEAN, but it gets: `table/field'."},
        {R"(["5", "m"])", 1, {"i"},
         "JumpIf requires the type of the input and the type of the parameter to be identical. Currently you have "
         "the input type: `integer' and the parameter type: `varchar'",
         "JumpIfNot requires the type of the input and the type of the parameter to be identical. Currently you "
         "have the input type: `integer' and the parameter type: `varchar'"},
        {R"([1, "m"])", 1, {"fl"},
         "JumpIf requires the type of the input and the type of the parameter to be identical. Currently you have "
         "the input type: `float' and the parameter type: `integer'",
         "JumpIfNot requires the type of the input and the type of the parameter to be identical. Currently you "
         "have the input type: `float' and the parameter type: `integer'"},
        {R"([1, 2])", 1, {"i"}, "JumpIf requires the second parameter input to be a STRING.",
         "JumpIfNot requires the second parameter input to be a STRING."},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(refusal("JumpIf", c.params, f.list, c.size, nullptr, inputs(c.in)), c.jumpIf) << c.params;
        EXPECT_EQ(refusal("JumpIfNot", c.params, f.list, c.size, nullptr, inputs(c.in)), c.jumpIfNot) << c.params;
    }
    // Two fields with empty parameters: the size message still wins over both the input count and
    // the parameters.
    std::vector<AbstractField const*> two{f.list[0], f.list[1]};
    EXPECT_EQ(directRefusal("JumpIf", "[]", two, -1), "`JumpIf' does not support multi-sized results.");
    EXPECT_EQ(directRefusal("JumpIfNot", "[]", two, 2), "`JumpIfNot' does not support multi-sized results.");
}

// Break has no target; it reports an empty mark target and no compare value, and isBreaking() is
// true.
TEST_F(MarksAndJumps, BreakIsAJumpToTheEnd) {
    FieldList f;
    f.add("a");
    Built rule = build("Break", "[]", f.list);
    EXPECT_EQ(rule->getControlFlowKind(), BreakFlow);
    EXPECT_TRUE(rule->isBreaking());
    EXPECT_EQ(rule->getJumpMarkTarget(), "");
    EXPECT_EQ(rule->getJumpCompareValue(), nullptr);

    // Any parameter is refused; Break builds only from "[]".
    EXPECT_EQ(refusal("Break", "[1]", f.list), "Break does not accept any input");
    EXPECT_EQ(directRefusal("Break", "[]", f.list, -1), "`Break' does not support multi-sized results");
    EXPECT_EQ(directRefusal("Break", "[1]", f.list, 3), "`Break' does not support multi-sized results");
}

// A built Mark run on a row reports that it has no slot-model execution.
TEST_F(MarksAndJumps, RulesHaveNoRowStep) {
    FieldList f;
    f.add("a");
    Built mark = build("Mark", R"(["m"])", f.list);
    RuleRow row;
    row.add(f.list[0], Value(1));
    EXPECT_EQ(row.runError(*mark, {0}), "TMRule::execute() called on a rule that has no slot-model implementation");
}

}  // namespace
