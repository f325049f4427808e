/*
 * Tests the compiler and executor of TMRuleChain using a small library of rules whose behaviour
 * comes from lambdas. Library holds the test rule creators, and tests create one before parsing
 * logic that names those rules. ChainBuild owns a chain over integer fields a and b. It turns
 * logic text into chain entries through TMFieldRuleHandler, compiles the plan, and runs a row with
 * a = 1 and b = 2 unless told otherwise. Its destructor frees the row's result and any further
 * rows. ControlRule provides marks, jumps and breaks directly, so their compilation into steps can
 * be checked without parsing. The tests cover failures stored as the plan status, block groups,
 * ForEach, per-source plans, slot frames, replay in legacy mode and trace output.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sstream>

#include "db/row.h"
#include "parser/rule_front_end.h"
#include "parser/syntax_error.h"
#include "rule_core_support.h"
#include "tm/block_rules.h"
#include "tm/tm_source_table.h"
#include "tm/tm_field_rule_handler.h"
#include "tm/tm_rule_chain.h"

using namespace rule_core_test;

namespace {

using Body = std::function<void(boost::json::array const& params, std::span<MappedValue const*> in, MappedValue& out,
                                ContextCache& cache, std::list<MappedValue>& more)>;

// A slot without a value counts as 0, so the test bodies do not dereference null when an input is
// missing.
long long intOf(MappedValue const* slot) { return slot->value != nullptr ? slot->value->as_int() : 0; }

// Frees whatever the output slot held before taking v, then marks the slot as owning it and as
// having a result.
void setOut(MappedValue& out, Value* v) {
    TMRule::cleanMappedValue(out);
    out.value = v;
    out.owned = true;
    out.hasResult = true;
}

// An aggregating rule whose behaviour is the given Body; the JSON params are captured when the
// rule is instantiated and passed to every call.
class FnAggregatingRule : public TMAggregatingRule {
public:
    FnAggregatingRule(ValueType type, Body body, boost::json::array params)
        : type_(type), body_(std::move(body)), params_(std::move(params)) {}
    ValueType aggregateType() const override { return type_; }
    void execute(std::span<MappedValue const*> in, MappedValue& out, ContextCache& cache,
                 std::list<MappedValue>& more, std::vector<MappedValue> const&,
                 std::vector<std::vector<MappedValue>> const&) const override {
        // The last two execute arguments are not passed to the body.
        body_(params_, in, out, cache, more);
    }

private:
    ValueType type_;
    Body body_;
    boost::json::array params_;
};

// Forwards the Flags fields to the base constructor in declaration order; every rule it
// instantiates has the Integer aggregate type.
class FnAggregatingCreator : public TMAggregatingRuleCreator {
public:
    FnAggregatingCreator(std::string name, TestAggregatingCreator::Flags f, Body body)
        : TMAggregatingRuleCreator(std::move(name), f.takesInput, f.producesOutput, f.forcesDelete, f.mayStandAlone,
                                   f.conditionallyChainable, f.multiSizedOutput),
          body_(std::move(body)) {}
    TMAggregatingRule* instantiateAggregatingRule(boost::json::array const& params,
                                                  std::vector<AbstractField const*> const&, TransformLookups const&,
                                                  CdmTableContext const*, int) const override {
        // The call's params are copied into the rule, which is how TConst(7) has 7 available at
        // execute time.
        return new FnAggregatingRule(ValueType::Integer, body_, params);
    }

private:
    Body body_;
};

// A mapping rule whose behaviour is the given Body; it always maps to Integer, and its body
// receives an empty params array.
class FnMappingRule : public TMMappingRule {
public:
    explicit FnMappingRule(Body body) : body_(std::move(body)) {}
    ValueType mapType(AbstractField const*, int) const override { return ValueType::Integer; }
    void execute(std::span<MappedValue const*> in, MappedValue& out, ContextCache& cache,
                 std::list<MappedValue>& more, std::vector<MappedValue> const&,
                 std::vector<std::vector<MappedValue>> const&) const override {
        body_({}, in, out, cache, more);
    }

private:
    Body body_;
};

class FnMappingCreator : public TMMappingRuleCreator {
public:
    // Every rule instantiated by this creator gets its own copy of the same body.
    FnMappingCreator(std::string name, Body body) : TMMappingRuleCreator(std::move(name), true, false), body_(body) {}
    TMMappingRule* instantiateMappingRule(boost::json::array const&, TransformLookups const&, CdmTableContext const*,
                                          int) const override {
        return new FnMappingRule(body_);
    }

private:
    Body body_;
};

// A control-flow rule as the marks-and-jumps rules present themselves to the compiler.
class ControlRule : public TMRule {
public:
    // kind is one of the flow constants used below (MarkFlow, JumpToFlow, JumpIfFlow,
    // JumpIfNotFlow, BreakFlow), and mark is the name that is declared or jumped to. compare is
    // the value a conditional jump tests against.
    ControlRule(int kind, std::string mark, std::string input = "", Value compare = Value())
        : kind_(kind), mark_(std::move(mark)), compare_(std::move(compare)) {
        // A non-empty input name becomes the rule's only input field. An empty one leaves the
        // mapper empty, and then a conditional jump has no named field to test.
        if (!input.empty()) mapper_.addElement(Morvane::TableField("", input));
    }
    int getControlFlowKind() const override { return kind_; }
    std::string const& getJumpMarkTarget() const override { return mark_; }
    // A pointer to compare_ is returned even when it was left as a default Value.
    Value const* getJumpCompareValue() const override { return &compare_; }
    FieldInputMapper const* getInputMapper() const override { return &mapper_; }

private:
    int kind_;
    std::string mark_;
    Value compare_;
    FieldInputMapper mapper_;
};

using Flags = TestAggregatingCreator::Flags;

// The test rule library, registered for one test.
struct Library {
    // Adds every input, counting missing values as 0; with the default row it gives 1 + 2 = 3.
    FnAggregatingCreator sum{"TSum", Flags{}, [](auto const&, auto in, MappedValue& out, auto&, auto&) {
                                 long long total = 0;
                                 for (auto const* slot : in) total += intOf(slot);
                                 setOut(out, new Value(total));
                             }};
    // Takes no input and may stand alone. Its value is the first call parameter, and params.at(0)
    // throws if the call has none.
    FnAggregatingCreator constant{"TConst", Flags{.takesInput = false, .mayStandAlone = true},
                                  [](auto const& params, auto, MappedValue& out, auto&, auto&) {
                                      setOut(out, new Value(params.at(0).as_int64()));
                                  }};
    // Gives the first input v as its primary result, and pushes v + 10 and v + 20 as further
    // results. With a = 1 that is 1, 11 and 21.
    FnAggregatingCreator multi{"TMulti", Flags{.multiSizedOutput = true},
                               [](auto const&, auto in, MappedValue& out, auto&, std::list<MappedValue>& more) {
                                   long long const v = intOf(in[0]);
                                   setOut(out, new Value(v));
                                   more.emplace_back(nullptr, true, new Value(v + 10), true);
                                   more.emplace_back(nullptr, true, new Value(v + 20), true);
                               }};
    FnMappingCreator inc{"TInc", [](auto const&, auto in, MappedValue& out, auto&, auto&) {
                             setOut(out, new Value(intOf(in[0]) + 1));
                         }};
    // The tests expect this message, "boom", as the text of a failed row.
    FnMappingCreator fail{"TFail", [](auto const&, auto, MappedValue&, auto&, auto&) {
                              throw RuntimeMapError("boom");
                          }};
    // Rejects the row through the cache and leaves the output slot untouched, so the rule produces
    // no value.
    FnMappingCreator reject{"TReject", [](auto const&, auto, MappedValue&, ContextCache& cache, auto&) {
                                cache.rejected = true;
                                cache.rejectReason = "nope";
                            }};
    // Only clears hasResult, so the chain sees a rule that ran without a result.
    FnMappingCreator none{"TNone", [](auto const&, auto, MappedValue& out, auto&, auto&) {
                              out.hasResult = false;
                          }};
    // Rejects an input of 2 with reason "two"; any other input is multiplied by ten, so for
    // example 12 becomes 120.
    FnMappingCreator rejectTwo{"TRejectTwo", [](auto const&, auto in, MappedValue& out, ContextCache& cache, auto&) {
                                   if (intOf(in[0]) == 2) {
                                       cache.rejected = true;
                                       cache.rejectReason = "two";
                                       return;
                                   }
                                   setOut(out, new Value(intOf(in[0]) * 10));
                               }};
};

// A field-logic chain over source fields a and b (integers), built from a logic text.
struct ChainBuild {
    // newMode goes to the TestTable; false selects the legacy behaviour used by the replay tests
    // below.
    explicit ChainBuild(bool newMode = true) : table(newMode), chain(&table, "target") {
        chain.getFields() = {a, b};
    }

    // working is reset to the chain's current fields each time, so parse can follow addRule calls,
    // as the jump tests do.
    void parse(std::string const& text) {
        working = chain.getFields();
        TMFieldRuleHandler handler(working, noLookups(), &table, synthetic);
        createRules(text, handler, true, true);
        addEntries(handler);
    }
    // Every handler entry is added with the chain as its owner. Preserved variables are passed on
    // only when the logic named some, and in that case pass-through of preserved variables is
    // switched off.
    void addEntries(TMFieldRuleHandler& handler) {
        for (auto const& [rule, array, index, name, noInput, names] : handler.getRules())
            chain.addRule(rule, true, array, index, name, noInput, names);
        if (!handler.getPreservedVarNames().empty()) {
            chain.setPreservedVarNames(handler.getPreservedVarNames());
            chain.setPreservedVarFields(handler.getPreservedVars());
            chain.setPassThroughPreserved(false);
        }
    }
    // Because this is a helper, a failed ASSERT returns only from compile and not from the calling
    // test, so a test would go on to run an uncompiled chain.
    void compile() { ASSERT_TRUE(chain.compilePlan()) << chain.getPlanStatus(); }

    // Runs the chain on a = 1, b = 2 and returns the result slots.
    std::vector<MappedValue> run(long long va = 1, long long vb = 2) {
        // The input values live in members, so the slot pointers stay valid after run returns.
        valueA = Value(va);
        valueB = Value(vb);
        std::vector<MappedValue> slots{{a, false, &valueA, true}, {b, false, &valueB, true}};
        // Further rows accumulate in the member additional, which the destructor frees.
        chain.mapValues(slots, additional, {}, {}, cache);
        return slots;
    }
    // Only what callers store in result is freed here, which is why tests assign run's return
    // value to result.
    ~ChainBuild() {
        for (auto& row : additional)
            for (auto& slot : row) TMRule::cleanMappedValue(slot);
        for (auto& slot : result) TMRule::cleanMappedValue(slot);
    }

    // Declaration order is initialization order: f must come before a and b, and table before
    // chain, whose constructor receives &table.
    FieldList f;
    AbstractField const* a = f.make("a");
    AbstractField const* b = f.make("b");
    TestTable table;
    std::list<TMFieldImpl> synthetic;
    TMRuleChain chain;
    std::vector<AbstractField const*> working;
    Value valueA, valueB;
    ContextCache cache;
    TMRuleChain::SlotRows additional;
    std::vector<MappedValue> result;
};

// Returns an empty list for null or non-array values, and records a null element as -1 so that it
// still shows up in a comparison.
std::vector<long long> ints(Value const* v) {
    std::vector<long long> out;
    if (v == nullptr || v->getType() != ValueType::Array) return out;
    for (Value const* e : *v->get_array()) out.push_back(e != nullptr ? e->as_int() : -1);
    return out;
}

// A chain that was never compiled refuses rows with its plan status, and it reports no live
// outputs.
TEST(RuleChain, UncompiledChainRefusesRows) {
    ChainBuild c;
    EXPECT_EQ(errorText([&] { c.run(); }),
              "Chain has no compiled plan for field 'target': compilePlan never called (field-logic chain)");
    EXPECT_TRUE(c.chain.getLiveOutputFields().empty());
}

// With no steps, the slot without a value (b) is dropped and the slot for a is kept.
TEST(RuleChain, EmptyChainDropsSlotsWithoutValues) {
    ChainBuild c;
    c.compile();
    EXPECT_EQ(c.chain.getPlan()->steps.size(), 0u);
    c.valueA = Value(1);
    std::vector<MappedValue> slots{{c.a, false, &c.valueA, true}, {c.b, false, nullptr, false}};
    c.chain.mapValues(slots, c.additional, {}, {}, c.cache);
    ASSERT_EQ(slots.size(), 1u);
    EXPECT_EQ(slots[0].field, c.a);
}

// In the TConst case, k = 7 and a = 1 sum to 8. In the two-arrow case, b = 2 goes to x = 3, and
// then x is incremented to 4.
TEST(RuleChain, RulesRunOverTheRowsSlots) {
    struct Case {
        std::string text;
        long long expected;
        std::size_t steps;
    };
    std::vector<Case> const cases = {
        {"TSum()", 3, 1},
        {"TInc() TSum()", 5, 3},  // the in-place mapping expands into one step per field
        {":A => TInc()", 2, 1},   // letter case does not matter
        {":b => TInc() => :x :x => TInc() => :x", 4, 2},
        {"TNone() || TInc()", 2, 2},  // per field: the alternative runs after TNone
        {":a => TInc() || TFail()", 2, 1},
        {"TConst(7) => :k :k, :a => TSum()", 8, 2},
    };
    for (auto const& c : cases) {
        // A fresh Library and chain are used for each case, so no state carries over from one case
        // to the next.
        Library library;
        ChainBuild build;
        build.parse(c.text);
        build.compile();
        EXPECT_EQ(build.chain.getPlan()->steps.size(), c.steps) << c.text;
        build.result = build.run();
        ASSERT_EQ(build.result.size(), 1u) << c.text;
        ASSERT_NE(build.result[0].value, nullptr) << c.text;
        EXPECT_EQ(build.result[0].value->as_int(), c.expected) << c.text;
        EXPECT_FALSE(build.cache.rejected);
    }
}

// A thrown rule error reaches the caller, but the cache's current slots and step index are reset
// first.
TEST(RuleChain, RowFailuresAndRejections) {
    Library library;
    {
        ChainBuild c;
        c.parse("TFail()");
        c.compile();
        EXPECT_EQ(errorText([&] { c.result = c.run(); }), "boom");
        EXPECT_EQ(c.cache.currentSlots, nullptr) << "the context is restored on the way out";
        EXPECT_EQ(c.cache.stepIndex, -1);
    }
    {
        ChainBuild c;
        // A rejection does not throw: the row completes with the cache marked rejected and its
        // reason kept.
        c.parse("TReject() TSum()");
        c.compile();
        c.result = c.run();
        EXPECT_TRUE(c.cache.rejected);
        EXPECT_EQ(c.cache.rejectReason, "nope");
    }
}

// The same rule goes into two chains, but only the first one owns it. Destroying both chains
// therefore gives two deaths: the shared rule and its alternative, each once.
TEST(RuleChain, DestroyingDeletesOnlyOwnedRules) {
    DeathCounter counter;
    {
        TestTable table;
        TMRuleChain first(&table, "x");
        TMRuleChain second(&table, "y");
        auto* shared = new ScriptedRule({}, &counter);
        shared->dependOnRelatedField("other");
        auto* alternative = new ScriptedRule({}, &counter);
        alternative->dependOnRelatedField("third");
        shared->setConditionalRule(alternative);
        first.addRule(shared, true, false, 0, "", false, {});
        second.addRule(shared, false, false, 0, "", false, {});
        // The non-owning chain still gathers dependencies from the rule and from its conditional
        // alternative.
        EXPECT_EQ(second.getRelatedFieldDependencies(), (std::set<std::string>{"other", "third"}));
        EXPECT_TRUE(first.hasConditionallyChainedRule());
        EXPECT_FALSE(first.hasControlFlowRule());
    }
    EXPECT_EQ(counter.deaths, 2);
}

// Each case builds a chain that cannot compile. The reason is kept as the plan status, no plan is
// stored, and running a row repeats that reason after a fixed prefix.
TEST(ChainPlanCompiler, FailuresAreKeptAsThePlanStatus) {
    Library library;
    struct Case {
        std::function<void(ChainBuild&)> build;
        std::string expected;
    };
    std::vector<Case> const cases = {
        {[](ChainBuild& c) { c.chain.addRule(new ControlRule(JumpToFlow, "nowhere"), true, false, 0, "", false, {}); },
         "jump target mark not found: nowhere"},
        {[](ChainBuild& c) {
             // Preserved names are set, but the parsed TSum names no variables, so addEntries
             // never supplies the fields.
             c.chain.setPreservedVarNames({"v"});
             c.parse("TSum()");
         },
         "pv-names set but pv-fields not yet resolved"},
        {[](ChainBuild& c) {
             // An empty input on a JumpIf while the chain holds both a and b.
             c.chain.addRule(new ControlRule(JumpIfFlow, "m", ""), true, false, 0, "", false, {});
         },
         "JumpIf without an input filter tests the chain's value, and here the chain holds 2 values (a field's "
         "logic one per arrow): name the one it tests, as in `:a => JumpIf(...)'"},
        {[](ChainBuild& c) {
             // zz is not one of the chain's fields.
             c.chain.addRule(new ControlRule(JumpIfNotFlow, "m", "zz"), true, false, 0, "", false, {});
         },
         "JumpIfEq/Neq input field not in nameToSlot"},
        {[](ChainBuild& c) {
             // A call without input whose rule reads all fields consumes the earlier bindings.
             std::vector<AbstractField const*> fields = c.chain.getFields();
             FieldInputMapper all;
             FieldOutputMapper none;
             c.chain.addRule(
                 TMRuleCreator::createRule("TSum", boost::json::array{}, 1, fields, noLookups(), nullptr, all, none),
                 true, false, 0, "", true, {});
             // The fields are read again after the first rule so that the second call sees the
             // chain as that rule left it.
             fields = c.chain.getFields();
             c.chain.addRule(TMRuleCreator::createRule("TInc", boost::json::array{}, 1, fields, noLookups(), nullptr,
                                                       inputs({"a"}), none),
                             true, false, 0, "", false, {});
         },
         "named input out of scope: `:a' is referenced here but a preceding rule already dropped it from the chain. "
         "A rule that takes no input of its own (SetValue, GetCDMFieldValue, \xE2\x80\xA6) does not carry the "
         "chain's existing field bindings forward, so any rule that references those fields by name must come "
         "before it, not after. Put the field-referencing rule first."},
    };
    for (auto const& c : cases) {
        ChainBuild build;
        c.build(build);
        EXPECT_FALSE(build.chain.compilePlan());
        EXPECT_EQ(build.chain.getPlanStatus(), c.expected);
        EXPECT_EQ(build.chain.getPlan(), nullptr);
        EXPECT_EQ(errorText([&] { build.run(); }),
                  "Chain has no compiled plan for field 'target': " + c.expected);
    }
}

// The marks add no steps, so the four steps are JumpIf, TInc, JumpIfNot and Break. A mark resolves
// to the index of the next step: skip is 2 and top is 0. Break targets 4, one past the last step.
TEST(ChainPlanCompiler, MarksAndJumpsResolve) {
    Library library;
    ChainBuild c;
    // JumpIf a == 1 forward to "skip" (past an increment); mark "top" before; Break at the end.
    c.chain.addRule(new ControlRule(MarkFlow, "top"), true, false, 0, "", false, {});
    c.chain.addRule(new ControlRule(JumpIfFlow, "skip", "a", Value(1)), true, false, 0, "", false, {});
    c.parse(":a => TInc()");
    c.chain.addRule(new ControlRule(MarkFlow, "skip"), true, false, 0, "", false, {});
    c.chain.addRule(new ControlRule(JumpIfNotFlow, "top", "a", Value(3)), true, false, 0, "", false, {});
    c.chain.addRule(new ControlRule(BreakFlow, ""), true, false, 0, "", false, {});
    c.compile();
    auto const& steps = c.chain.getPlan()->steps;
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_EQ(steps[0].kind, JumpIfEqualStep);
    EXPECT_EQ(steps[0].jumpTarget, 2) << "a later mark";
    EXPECT_EQ(steps[2].jumpTarget, 0) << "an earlier mark";
    EXPECT_TRUE(steps[2].negate);
    EXPECT_EQ(steps[3].kind, JumpStep);
    EXPECT_EQ(steps[3].jumpTarget, 4) << "a break goes to the end";
    EXPECT_TRUE(c.chain.hasControlFlowRule());

    // a = 1 jumps over the increment and loops while a != 3: never, so it stays... 1 is not 3,
    // back to top, 1 == 1 jumps again: a loop. Start from 2 instead: 2 -> 3, then stop.
    c.result = c.run(2);
    ASSERT_EQ(c.result.size(), 1u);
    EXPECT_EQ(c.result[0].value->as_int(), 3);
}

// Parsed field logic turns TMulti's further results into separate rows, each with one owned slot:
// 11 and 21 next to the primary 1.
TEST(ChainPlanExecutor, FurtherResultsBecomeRowsOrOneArray) {
    Library library;
    {
        ChainBuild c;
        c.parse(":a => TMulti()");
        c.compile();
        c.result = c.run(1);
        ASSERT_EQ(c.result.size(), 1u);
        EXPECT_EQ(c.result[0].value->as_int(), 1);
        ASSERT_EQ(c.additional.size(), 2u);
        std::vector<long long> further;
        // Each further row of a field's logic holds its result alone.
        for (auto const& row : c.additional) {
            ASSERT_EQ(row.size(), 1u);
            further.push_back(row[0].value->as_int());
            EXPECT_TRUE(row[0].owned);
        }
        EXPECT_EQ(further, (std::vector<long long>{11, 21}));
    }
    {
        ChainBuild c;
        c.working = c.chain.getFields();
        TMFieldRuleHandler handler(c.working, noLookups(), &c.table, c.synthetic);
        // When the same rule is declared through handleRule with 3 as its last argument, the three
        // results are collected into one array value, and no further rows are produced.
        handler.handleRule({"TMulti"}, {boost::json::array{}}, inputs({"a"}), FieldOutputMapper(), {3});
        c.addEntries(handler);
        c.compile();
        c.result = c.run(1);
        ASSERT_EQ(c.result.size(), 1u);
        EXPECT_EQ(ints(c.result[0].value), (std::vector<long long>{1, 11, 21}));
        EXPECT_EQ(c.cache.resultCount, 3);
        EXPECT_TRUE(c.cache.arrayResult);
        EXPECT_TRUE(c.additional.empty());
    }
}

// In a || group, a block that fails or rejects gives way to the next block, and the rejection does
// not carry over to the row. A ++ group keeps the results of the blocks that produced one and
// leaves out those that failed or rejected, so [2, 3] comes from a + 1 and b + 1, and an
// all-failing group gives an empty array.
TEST(ChainPlanExecutor, FallbackAndParallelGroups) {
    Library library;
    struct Case {
        std::string text;
        std::vector<long long> expected;  // one value, or the elements of an array
        bool array;
    };
    std::vector<Case> const cases = {
        {"{ :a => TFail() => :r } || { :b => TInc() => :r }", {3}, false},
        {"{ :a => TReject() => :r } || { :a => TInc() => :r }", {2}, false},
        {"{ :a => TInc() => :r } ++ { :b => TInc() => :r } ++ { :a => TFail() => :r }", {2, 3}, true},
        {"{ :a => TFail() => :r } ++ { :b => TReject() => :r }", {}, true},
    };
    for (auto const& c : cases) {
        ChainBuild build;
        build.parse(c.text);
        build.compile();
        EXPECT_TRUE(build.chain.hasBlockGroupRule());
        build.result = build.run();
        EXPECT_FALSE(build.cache.rejected) << c.text;
        ASSERT_EQ(build.result.size(), 1u) << c.text;
        if (c.array) {
            EXPECT_EQ(ints(build.result[0].value), c.expected) << c.text;
        } else {
            EXPECT_EQ(build.result[0].value->as_int(), c.expected[0]) << c.text;
        }
    }
    ChainBuild all;
    all.parse("{ :a => TFail() => :r } || { :b => TFail() => :r }");
    all.compile();
    // When every block of a fallback group fails, the row fails with this message.
    EXPECT_EQ(errorText([&] { all.result = all.run(); }), "All fallback blocks failed");

    // A last block that ran to its end without a result leaves the group without a value: the
    // field is NULL, as for logic given NULL. A last block that fails still fails the row.
    ChainBuild noResult;
    // The expected text below means the run threw nothing.
    noResult.parse("{ :a => TFail() => :r } || { :b => TNone() => :r }");
    noResult.compile();
    EXPECT_EQ(errorText([&] { noResult.result = noResult.run(); }), "<nothing thrown>");
    EXPECT_FALSE(noResult.cache.rejected);
    ASSERT_EQ(noResult.result.size(), 1u);
    ASSERT_NE(noResult.result[0].value, nullptr);
    EXPECT_TRUE(noResult.result[0].value->isNull()) << *noResult.result[0].value;
    ChainBuild lastFails;
    lastFails.parse("{ :a => TNone() => :r } || { :b => TFail() => :r }");
    lastFails.compile();
    EXPECT_EQ(errorText([&] { lastFails.result = lastFails.run(); }), "All fallback blocks failed");
}

// The inner TRejectTwo runs on each element 1, 2 and 3. Element 2 is rejected and dropped while
// the row as a whole is not rejected, which leaves 10 and 30.
TEST(ChainPlanExecutor, ForEachOverAnArray) {
    Library library;
    ChainBuild c;
    auto const* list = c.f.make("list", ValueType::Array);
    c.chain.getFields() = {list};
    auto* forEach =
        new ForEachRule({"TRejectTwo"}, {boost::json::array{}}, {1}, noLookups(), &c.table, "list", ValueType::Integer);
    c.chain.addRule(forEach, true, false, 0, "", false, {});
    c.compile();
    EXPECT_EQ(c.chain.getPlan()->steps.at(0).kind, ForEachStep);

    ValueArray* block = ValueArray::create(3);
    for (int i = 1; i <= 3; ++i) block->push(new Value(i));
    Value array(block);
    std::vector<MappedValue> slots{{list, false, &array, true}};
    c.chain.mapValues(slots, c.additional, {}, {}, c.cache);
    // The result is stored so that the destructor frees it.
    c.result = slots;
    ASSERT_EQ(slots.size(), 1u);
    EXPECT_EQ(ints(slots[0].value), (std::vector<long long>{10, 30})) << "the rejected element is dropped";
    EXPECT_FALSE(c.cache.rejected);

    // A source value that is not an array fails the row.
    Value text("no array");
    std::vector<MappedValue> wrong{{list, false, &text, true}};
    EXPECT_EQ(errorText([&] { c.chain.mapValues(wrong, c.additional, {}, {}, c.cache); }),
              "ChainPlan ForEach: source must be ARRAY");
}

// The ForEachRule constructor itself throws, both for a legacy-mode table and for an empty list of
// inner rules.
TEST(ForEachRule, RefusedOutsideNewModeOrWithoutInnerRules) {
    TestTable legacy(false), modern(true);
    EXPECT_EQ(errorText([&] {
                  ForEachRule({"TInc"}, {boost::json::array{}}, {1}, noLookups(), &legacy, "x", ValueType::Integer);
              }),
              "`|' (forEach) is only available in new mode (set `new mode : \"true\"' in etl.conf)");
    EXPECT_EQ(errorText([&] { ForEachRule({}, {}, {}, noLookups(), &modern, "x", ValueType::Integer); }),
              "`|' forEach requires at least one inner rule");
}

// An unknown inner rule name makes compilePlan return false with a status, instead of throwing to
// the caller.
TEST(ChainPlanCompiler, ForEachWithAnUnknownInnerRuleFailsTheChain) {
    ChainBuild c;
    c.chain.addRule(new ForEachRule({"NoSuchInnerRule"}, {boost::json::array{}}, {1}, noLookups(), &c.table, "a",
                                    ValueType::Integer),
                    true, false, 0, "", false, {});
    EXPECT_FALSE(c.chain.compilePlan());
    EXPECT_EQ(c.chain.getPlanStatus(), "ForEach ensureInnerRulesForPlan threw");
}

// Slot indices keep rising across frames: 0, 1, 2, 3. A name can be looked up only while a frame
// that declared it is open.
TEST(SlotAllocator, FramesAndInfo) {
    SlotAllocator slots;
    EXPECT_EQ(slots.allocateNamed("x", nullptr, ValueType::Integer), 0);
    // A named slot allocated outside any frame still takes index 0, but its name can never be
    // found.
    EXPECT_EQ(slots.lookup("x"), -1) << "no frame open";
    slots.enterFrame();
    EXPECT_EQ(slots.allocateNamed("x", nullptr, ValueType::Integer), 1);
    slots.enterFrame();
    EXPECT_EQ(slots.allocateScratch(ValueType::String), 2);
    EXPECT_EQ(slots.allocateNamed("y", nullptr, ValueType::Date), 3);
    // An inner frame still sees x from the frame around it.
    EXPECT_EQ(slots.lookup("x"), 1);
    slots.exitFrame();
    EXPECT_EQ(slots.lookup("y"), -1);
    EXPECT_EQ(slots.info(3).type, ValueType::Date);
    // info checks its index at both ends; only 0 to 3 exist here.
    EXPECT_THROW(slots.info(4), std::out_of_range);
    EXPECT_THROW(slots.info(-1), std::out_of_range);
    // The two lists share slot 2, so they overlap; a list never overlaps an empty one.
    EXPECT_TRUE(SlotAllocator::hasOverlap({1, 2}, {3, 2}));
    EXPECT_FALSE(SlotAllocator::hasOverlap({1}, {}));
}

// A logger whose lines a test can read.
struct CapturedLog {
    std::ostringstream text;
    std::shared_ptr<spdlog::logger> logger = std::make_shared<spdlog::logger>(
        "rule-core-test", std::make_shared<spdlog::sinks::ostream_sink_st>(text));
    CapturedLog() { logger->set_pattern("%l %v"); }
};

// Builds TMulti on :a, followed by a rule named next with no input mapper, and then compiles the
// chain.
void multiThenRule(ChainBuild& c, std::string const& next) {
    c.working = c.chain.getFields();
    TMFieldRuleHandler handler(c.working, noLookups(), &c.table, c.synthetic);
    handler.handleRule({"TMulti"}, {boost::json::array{}}, inputs({"a"}), FieldOutputMapper(), {3});
    handler.handleRule({next}, {boost::json::array{}}, FieldInputMapper(), FieldOutputMapper(), {1});
    c.addEntries(handler);
    c.compile();
}

// Collects the first slot's value from each further row; a row of the wrong size is recorded as a
// test failure but is still read.
std::vector<long long> additionalOutputs(ChainBuild const& c) {
    std::vector<long long> values;
    for (auto const& row : c.additional) {
        EXPECT_EQ(row.size(), 1u) << "a replayed row is shaped like the primary";
        if (!row.empty() && row[0].value != nullptr) values.push_back(row[0].value->as_int());
    }
    return values;
}

// In legacy mode the primary 1 becomes 2. The queued 11 and 21 are replayed through the rest of
// the plan, which gives 12 and 22, and three results are counted.
TEST(ChainPlanExecutor, LegacyModeQueuesFurtherResultsAndReplaysThem) {
    Library library;
    ChainBuild c(false);
    multiThenRule(c, "TInc");
    c.result = c.run(1);
    ASSERT_EQ(c.result.size(), 1u);
    EXPECT_EQ(c.result[0].value->as_int(), 2);
    EXPECT_EQ(c.cache.resultCount, 3);
    EXPECT_EQ(additionalOutputs(c), (std::vector<long long>{12, 22})) << "the rest of the plan ran for each";
}

// With a = 2, TMulti gives 2, 12 and 22. TRejectTwo rejects the primary 2, but only that result is
// skipped and the row is not rejected. The queued values then become 120 and 220.
TEST(ChainPlanExecutor, RejectedPrimaryGivesWayToQueuedRows) {
    Library library;
    CapturedLog log;
    ChainBuild c(false);
    c.table.setLogger(log.logger.get());
    multiThenRule(c, "TRejectTwo");
    c.cache.trace = true;
    c.result = c.run(2);
    EXPECT_FALSE(c.cache.rejected);
    EXPECT_TRUE(c.cache.rejectReason.empty());
    ASSERT_EQ(c.result.size(), 1u);
    EXPECT_TRUE(c.result[0].skipped) << "the primary result is dropped";
    EXPECT_EQ(additionalOutputs(c), (std::vector<long long>{120, 220}));
    EXPECT_NE(log.text.str().find("warning two - skipping primary result, will attempt 1 additional result(s)"),
              std::string::npos)
        << log.text.str();
    EXPECT_TRUE(c.cache.trace) << "the trace flag is restored after the replay";
    EXPECT_EQ(log.text.str().find("[TRACE-ADDL]"), std::string::npos);
    std::string const text = log.text.str();
    auto const first = text.find("rule 1 (");
    ASSERT_NE(first, std::string::npos);
    // The rule 1 trace line appears once, for the primary only.
    EXPECT_EQ(text.find("rule 1 (", first + 1), std::string::npos) << "the replayed rows are not traced";
}

TEST(ChainPlanExecutor, TraceLinesForATracedRow) {
    Library library;
    CapturedLog log;
    ChainBuild c;
    c.table.setLogger(log.logger.get());
    c.parse("TSum()");
    c.compile();
    c.result = c.run(1, 2);
    EXPECT_TRUE(log.text.str().empty()) << "no lines for a row that is not traced";
    // The first result is freed before being overwritten, because the destructor frees only the
    // value that is stored last.
    for (auto& slot : c.result) TMRule::cleanMappedValue(slot);
    c.cache.trace = true;
    c.result = c.run(1, 2);
    EXPECT_NE(log.text.str().find("[TRACE] Field 'target' rule 0 (TSum): "
                                  "in=[a=1 b=2 ]"),
              std::string::npos)
        << log.text.str();
    // The sum is a value of its own beside the values it read.
    EXPECT_NE(log.text.str().find("[TRACE] Field 'target' rule 0 out=[a=1 b=2 ?=3 ] +0 alt(s)"),
              std::string::npos)
        << log.text.str();
}

// A rule whose named input has no value fails the row instead of running on fewer inputs.
TEST(ChainPlanExecutor, NamedInputWithoutValueIsRefused) {
    Library library;
    ChainBuild c;
    c.parse(":a => TInc()");
    c.compile();
    std::vector<MappedValue> slots{{c.a, false, nullptr, false}, {c.b, false, nullptr, false}};
    EXPECT_EQ(errorText([&] { c.chain.mapValues(slots, c.additional, {}, {}, c.cache); }),
              "Field 'target': the input `:a' to TInc holds no value at this point in "
              "the chain, so the rule would run without it. Refusing to produce a result from a subset of the "
              "declared inputs");
}

// The jump skips TInc when (a == 1) differs from whether the jump is negated. With JumpIf, a = 1
// stays 1 and a = 5 becomes 6; with JumpIfNot, a = 1 becomes 2 and a = 5 stays 5.
TEST(ChainPlanExecutor, JumpIfEqualAndItsNegation) {
    Library library;
    for (int kind : {JumpIfFlow, JumpIfNotFlow}) {
        for (long long a : {1, 5}) {
            ChainBuild c;
            c.chain.addRule(new ControlRule(kind, "end", "a", Value(1)), true, false, 0, "", false, {});
            c.parse(":a => TInc()");
            c.chain.addRule(new ControlRule(MarkFlow, "end"), true, false, 0, "", false, {});
            c.compile();
            c.result = c.run(a);
            bool const jumped = (a == 1) != (kind == JumpIfNotFlow);
            EXPECT_EQ(c.result.at(0).value->as_int(), jumped ? a : a + 1) << kind << " " << a;
        }
    }
}

TEST(RuleChain, PlansPerSourceTableAndLiveOutputs) {
    Library library;
    ChainBuild c;
    c.parse(":b => TInc() => :x");
    c.compile();
    ASSERT_EQ(c.chain.getPreservedVarFields().size(), 1u);
    AbstractField const* x = c.chain.getPreservedVarFields()[0];
    // The named output x becomes a preserved variable and is listed first, before the source
    // fields.
    EXPECT_EQ(c.chain.getLiveOutputFields(), (std::vector<AbstractField const*>{x, c.a, c.b}))
        << "the named output is a preserved variable in the first slot";

    // The address of an int serves as the source-table pointer in this test.
    int tag = 0;
    auto const* source = reinterpret_cast<TMSourceTable const*>(&tag);
    // The logic reads only b, so a plan for a source that provides only b compiles, with two
    // slots: b and x.
    EXPECT_TRUE(c.chain.compilePlanForSource(source, {c.b}));
    EXPECT_EQ(c.chain.getFields(), (std::vector<AbstractField const*>{c.a, c.b})) << "the fields are put back";
    ASSERT_EQ(c.chain.getSourcePlans().count(source), 1u);
    EXPECT_EQ(c.chain.getSourcePlans().at(source)->slotCount, 2) << "b and x";

    Value five(5);
    std::vector<MappedValue> slots{{c.b, false, &five, true}};
    // With currentSourceTable set, the row holds only b = 5 and gives 6.
    c.cache.currentSourceTable = source;
    c.chain.mapValues(slots, c.additional, {}, {}, c.cache);
    c.result = slots;
    ASSERT_EQ(slots.size(), 1u);
    EXPECT_EQ(slots[0].value->as_int(), 6);

    // This logic needs a, which the source does not provide. The source plan fails, the main plan
    // stays the same, and the status names the missing input.
    ChainBuild broken;
    broken.parse(":a => TInc()");
    broken.compile();
    auto const mainPlan = broken.chain.getPlan();
    EXPECT_FALSE(broken.chain.compilePlanForSource(source, {broken.b}));
    EXPECT_EQ(broken.chain.getPlan(), mainPlan) << "a failed source plan leaves the main plan";
    EXPECT_EQ(broken.chain.getPlanStatus(), "named input not in scope: a");
}

TEST(RuleChain, SourceFieldMapChainDependsOnItsSourceTable) {
    Table document;
    document.insertString("name", "visits");
    document.insertString("comment", "field: x\nfield: y\nfield: z");
    Field const* x = document.getFields()[0];
    Field const* y = document.getFields()[1];
    Field const* z = document.getFields()[2];
    TMSourceTable source(&document, nullptr);
    TestTable table;
    // A source-field-map chain starts with its source field x as its only field and input.
    TMRuleChain chain(&source, x, &table, "visit_type");
    EXPECT_EQ(chain.getSourceTable(), &source);
    EXPECT_EQ(chain.getPlanStatus(), "compilePlan never called (source-field-map chain)");
    EXPECT_EQ(chain.getFields(), std::vector<AbstractField const*>{x});
    EXPECT_EQ(chain.getInputFields(), std::vector<AbstractField const*>{x});

    // Adding y twice keeps one copy, and null is ignored.
    chain.addSourceField(y);
    chain.addSourceField(y);
    chain.addSourceField(nullptr);
    EXPECT_EQ(chain.getFields(), (std::vector<AbstractField const*>{x, y}));
    EXPECT_EQ(chain.getSourceFields(), (std::vector<Field const*>{x, y}));
    auto const& records = chain.getDependency().getSourceTableDependencies();
    // A single dependency record for this source table holds every field added so far.
    ASSERT_EQ(records.size(), 1u) << "one record per source table";
    EXPECT_EQ((*records.begin())->getFields(), (std::set<AbstractField const*>{x, y}));

    // The dependencies of a rule and of its alternatives join the chain's.
    SourceTableDependency needsZ(&source);
    needsZ.addFieldName("z");
    Dependency ruleNeeds;
    ruleNeeds.addSourceTableDependency(&needsZ);
    auto* rule = new ScriptedRule();
    auto* alternative = new ScriptedRule();
    alternative->addDependency(&ruleNeeds);
    rule->setConditionalRule(alternative);
    // The dependency on z belongs only to the rule's alternative, yet it still reaches the chain's
    // record for the source table.
    chain.addRule(rule, true, false, 0, "", false, {});
    EXPECT_EQ((*records.begin())->getFields(), (std::set<AbstractField const*>{x, y, z}));

    TestTable other;
    // A chain for field logic has no source table, so addSourceField leaves its fields empty.
    TMRuleChain logic(&other, "visit_type");
    logic.addSourceField(y);
    EXPECT_TRUE(logic.getFields().empty()) << "a field-logic chain takes no source fields";
    EXPECT_EQ(logic.getSourceTable(), nullptr);
}

}  // namespace
