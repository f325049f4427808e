// The structural rules inside compiled rule chains: marks and jumps steer real rules, a for-each
// applies a real rule to each element.
#include "parser/rule_front_end.h"
#include "structural_rule_support.h"
#include "tm/block_rules.h"
#include "tm/tm_field_rule_handler.h"
#include "tm/tm_rule_chain.h"

namespace {

using namespace structural_test;

// A field-logic chain over the integer source fields a and b, built from a logic text.
struct LogicChain {
    // Builds the chain in four steps: it sets the source fields, has the handler turn the logic
    // text into rules, adds those rules in the order they come, and compiles. A compile failure
    // only clears compiled and leaves the reason in getPlanStatus().
    explicit LogicChain(std::string const& text) : context(true), chain(&context, "target") {
        // The order a, b matters because run builds its slots in the same order.
        chain.getFields() = {a, b};
        // The handler gets its own vector, so nothing it does to this list changes
        // chain.getFields().
        std::vector<AbstractField const*> working = chain.getFields();
        TMFieldRuleHandler handler(working, noLookups(), &context, synthetic);
        createRules(text, handler, true, true);
        for (auto const& [rule, array, index, name, noInput, names] : handler.getRules())
            chain.addRule(rule, true, array, index, name, noInput, names);
        // run still works on a chain that failed to compile; it then returns the chain's "no
        // compiled plan" error text.
        compiled = chain.compilePlan();
    }
    // Runs one row; the error text, "rejected: <reason>", or "passed".
    std::string run(Value va, Value vb = Value(2)) {
        // The values live in members so the slots, which only point at them, stay valid throughout
        // mapValues.
        valueA = std::move(va);
        valueB = std::move(vb);
        std::vector<MappedValue> slots{{a, false, &valueA, true}, {b, false, &valueB, true}};
        ContextCache cache;
        TMRuleChain::SlotRows additional;
        // errorText returns the thrown message, or "<nothing thrown>" when mapValues returns
        // normally.
        std::string outcome = errorText([&] { chain.mapValues(slots, additional, {}, {}, cache); });
        result.clear();
        // The slot texts are captured before cleanMappedValue runs on the slots, and are joined
        // with single spaces.
        for (auto const& slot : slots) result += (result.empty() ? "" : " ") + text(slot);
        for (auto& slot : slots) TMRule::cleanMappedValue(slot);
        // Extra rows the chain produced are cleaned as well as the main slots.
        for (auto& row : additional)
            for (auto& slot : row) TMRule::cleanMappedValue(slot);
        // A thrown error takes precedence over any rejection recorded in the cache.
        if (outcome != "<nothing thrown>") return outcome;
        // A rejection is not an exception: it is recorded in the cache with its reason.
        return cache.rejected ? "rejected: " + cache.rejectReason : "passed";
    }

    FieldList f;
    AbstractField const* a = f.make("a");
    AbstractField const* b = f.make("b");
    TestTable context;
    std::list<TMFieldImpl> synthetic;
    TMRuleChain chain;
    bool compiled = false;
    Value valueA, valueB;
    // The values the last run left in the slots, in slot order.
    std::string result;
};

class StructuralChain : public RuleTest {};

TEST_F(StructuralChain, JumpsSkipAndEndTheChain) {
    // AssertNot(1) rejecting a = 1 produces this text; several cases below expect it.
    std::string const rejectOne = "rejected: AssertNot: Field `a' contains `1'";
    struct Case {
        std::string logic;
        long long a;
        std::string expected;
    };
    // JumpTo skips to its mark, and "__end__" needs no mark. With a = 1, JumpIf(1) lands past the
    // AssertNot(1) at the later "x"; with a = 2 it does not jump, so AssertNot(2) rejects.
    // JumpIfNot(1) jumps for a = 2 and falls through for a = 1. A Mark alone changes nothing.
    std::vector<Case> const cases = {
        {R"(:a => AssertNot(1))", 1, rejectOne},
        {R"(JumpTo("later") :a => AssertNot(1) Mark("later"))", 1, "passed"},
        {R"(JumpTo("__end__") :a => AssertNot(1))", 1, "passed"},
        {R"(JumpTo("end") :a => AssertNot(1) Mark("end"))", 1, "passed"},
        // The later of two marks of one name counts.
        {R"(:a => JumpIf(1, "x") => :a Mark("x") :a => AssertNot(1) Mark("x"))", 1, "passed"},
        {R"(:a => JumpIf(1, "x") => :a Mark("x") :a => AssertNot(2) Mark("x"))", 2, "rejected: AssertNot: Field `a' contains `2'"},
        {R"(:a => JumpIfNot(1, "x") => :a :a => AssertNot(2) Mark("x"))", 2, "passed"},
        {R"(:a => JumpIfNot(1, "x") => :a :a => AssertNot(1) Mark("x"))", 1, rejectOne},
        {R"(Mark("m") :a => AssertNot(1))", 1, rejectOne},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.logic);
        // Each case gets a freshly built chain, so no state carries over from one case to the
        // next.
        LogicChain chain(c.logic);
        // ASSERT ends the test at the first case that fails to compile and prints the plan status.
        ASSERT_TRUE(chain.compiled) << c.logic << ": " << chain.chain.getPlanStatus();
        EXPECT_EQ(chain.run(Value(c.a)), c.expected) << c.logic;
    }
}

TEST_F(StructuralChain, ABlockEndingInANamedOutputHasAResult) {
    struct Case {
        std::string logic;
        Value a;
        std::string expected;
    };
    // Blocks joined by || are tried in order. The first block whose named output :d holds a
    // non-NULL value supplies the result; otherwise the next block runs.
    std::vector<Case> const cases = {
        // AsInt stored a value, so the first block has a result.
        {"{ :a => AsInt() => :d } (:d) || { SetValue(7) => :d } (:d)", Value(3), "3"},
        // AsInt stores nothing for a NULL, so the first block has no result and the next one runs.
        {"{ :a => AsInt() => :d } (:d) || { SetValue(7) => :d } (:d)", Value(), "7"},
        // A NULL a rule stores is no value either: the next block runs.
        {"{ SetValue(NULL, \"integer\") => :d } (:d) || { SetValue(7) => :d } (:d)", Value(3), "7"},
        // A passing check hands its value to its output: the block has a result.
        {"{ :a => AssertNot(NULL) => :d } (:d) || { SetValue(7) => :d } (:d)", Value(3), "3"},
        // A rejection falls through.
        {"{ :a => AssertNot(3) => AsInt() => :d } (:d) || { SetValue(7) => :d } (:d)", Value(3), "7"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.logic);
        LogicChain chain(c.logic);
        ASSERT_TRUE(chain.compiled) << chain.chain.getPlanStatus();
        // Every case is expected to pass, including the one where the first block rejects. A
        // rejection inside a block only moves on to the next block; it does not reject the row.
        EXPECT_EQ(chain.run(c.a), "passed");
        EXPECT_EQ(chain.result, c.expected);
    }
}

TEST_F(StructuralChain, ABlockThatCannotCompileIsNamedByItsGroup) {
    LogicChain chain(R"({ :a => AsInt() => :d } (:d) || { JumpTo("nowhere") :b => AsInt() => :d } (:d))");
    EXPECT_FALSE(chain.compiled);
    // Blocks are numbered from 1, so the second block's bad jump is reported as block 2 under the
    // fallback prefix.
    std::string const status = "Fallback sub-chain compile failed: block 2: jump target mark not found: nowhere";
    EXPECT_EQ(chain.chain.getPlanStatus(), status);
    // Running an uncompiled chain throws, and the message carries the plan status unchanged.
    EXPECT_EQ(chain.run(Value(1)), "Chain has no compiled plan for field 'target': " + status);
}

TEST_F(StructuralChain, NullCompareValueAndMissingMark) {
    LogicChain nulls(R"(:a => JumpIf(NULL, "m") => :a :a => AssertNot(NULL) Mark("m"))");
    ASSERT_TRUE(nulls.compiled) << nulls.chain.getPlanStatus();
    // With a = 5, JumpIf(NULL) does not jump, and AssertNot(NULL) passes because 5 is not NULL.
    EXPECT_EQ(nulls.run(Value()), "passed") << "NULL equals NULL: the jump skips the check";
    EXPECT_EQ(nulls.run(Value(5)), "passed");
    // This chain's compile result is not checked; only the outcome of its run is.
    LogicChain differs(R"(:a => JumpIfNot(5, "m") => :a :a => Assert(5) Mark("m"))");
    EXPECT_EQ(differs.run(Value()), "passed") << "NULL differs from 5";

    // Outside a fallback, a missing mark is reported without any block prefix.
    LogicChain nowhere(R"(JumpTo("nowhere") :a => AssertNot(1))");
    EXPECT_FALSE(nowhere.compiled);
    EXPECT_EQ(nowhere.chain.getPlanStatus(), "jump target mark not found: nowhere");
    EXPECT_EQ(nowhere.run(Value(1)),
              "Chain has no compiled plan for field 'target': jump target mark not found: nowhere");
}

TEST_F(StructuralChain, ForEachDropsRejectedElements) {
    FieldList f;
    auto const* list = f.make("list", ValueType::Array);
    TestTable context(true);
    TMRuleChain chain(&context, "target");
    chain.getFields() = {list};
    chain.addRule(
        new ForEachRule({"AssertNot"}, {boost::json::array{2}}, {1}, noLookups(), &context, "list", ValueType::Integer),
        true, false, 0, "", false, {});
    ASSERT_TRUE(chain.compilePlan()) << chain.getPlanStatus();
    for (auto const& [input, expected] : std::vector<std::pair<Value, std::string>>{
             {array({1, 2, 3}), "[1, 3]"}, {array({}), "[]"}, {array({2}), "[]"}}) {
        Value value(input);
        std::vector<MappedValue> slots{{list, false, &value, true}};
        ContextCache cache;
        TMRuleChain::SlotRows additional;
        chain.mapValues(slots, additional, {}, {}, cache);
        EXPECT_EQ(text(slots.at(0)), expected);
        // Only the rejected element is dropped; the row itself is not marked rejected.
        EXPECT_FALSE(cache.rejected) << "an element's rejection does not reject the row";
        for (auto& slot : slots) TMRule::cleanMappedValue(slot);
    }
}

TEST_F(StructuralChain, ForEachInnerRulesSeeThePreviousResultType) {
    FieldList f;
    auto const* list = f.make("list", ValueType::Array);
    TestTable context(true);
    // SetValue turns each STRING element into an INTEGER; Assert(5) is built against an INTEGER
    // element and would be refused against a STRING one.
    auto* forEach = new ForEachRule({"SetValue", "Assert"}, {boost::json::array{5}, boost::json::array{5}}, {1, 1},
                                    noLookups(), &context, "list", ValueType::String);
    TMRuleChain chain(&context, "target");
    chain.getFields() = {list};
    chain.addRule(forEach, true, false, 0, "", false, {});
    ASSERT_TRUE(chain.compilePlan()) << chain.getPlanStatus();
    // The inner rules exist after compilePlan, one for each rule name given.
    EXPECT_EQ(forEach->getInnerRules().size(), 2u);
    // The inner walk works against INTEGER after SetValue, yet after compiling the element field
    // is back to STRING.
    EXPECT_EQ(forEach->getElementField()->getType(), ValueType::String) << "the element type is restored";

    Value value(array({Value("a"), Value("b")}));
    std::vector<MappedValue> slots{{list, false, &value, true}};
    ContextCache cache;
    TMRuleChain::SlotRows additional;
    chain.mapValues(slots, additional, {}, {}, cache);
    // Each STRING element becomes 5 and then passes Assert(5).
    EXPECT_EQ(text(slots.at(0)), "[5, 5]");
    for (auto& slot : slots) TMRule::cleanMappedValue(slot);

    // Without SetValue in front, Assert(5) meets a STRING element and is refused as soon as the
    // inner rules are built.
    ForEachRule refused({"Assert"}, {boost::json::array{5}}, {1}, noLookups(), &context, "list", ValueType::String);
    EXPECT_EQ(errorText([&] { refused.ensureInnerRules(); }),
              "Assert must have input which matches the type of the parameter given: integer");
}

}  // namespace
