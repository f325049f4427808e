/*
 * Drives TMFieldRuleHandler through statements built by call(), then checks the field list it
 * rewrites, the ParsedRule entries it collects, and when its rules are deleted. Harness holds the
 * field vector, the synthetic field list and the TestTable that the handler works on, and run()
 * passes one Statement's names, parameters, mappers and sizes to handleRule. Rules registers the
 * test creators, and all of them share one DeathCounter, so a test can compare counter.deaths with
 * the number of rules made once entries are released or a statement fails. The block tests open a
 * group, separate its blocks with handleBlockNext, and close it with an end call, in that order.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>

#include "parser/syntax_error.h"
#include "rule_core_support.h"
#include "tm/block_rules.h"
#include "tm/tm_field_rule_handler.h"
#include "tm/tm_rule_chain.h"

using namespace rule_core_test;

namespace {

using Flags = TestAggregatingCreator::Flags;

// The creators every handler test uses, registered for the test's scope.
struct Rules {
    // Every creator below shares this counter, so deaths counts the deletions of all rules they
    // made.
    DeathCounter counter;
    TestAggregatingCreator agg{"HAgg", Flags{.conditionallyChainable = true}, ValueType::Integer, "", &counter};
    TestAggregatingCreator agg2{"HAgg2", Flags{.conditionallyChainable = true}, ValueType::Integer, "", &counter};
    // Gives String where HAgg gives Integer, so chaining the two trips the conditional chain's
    // type check.
    TestAggregatingCreator text{"HText", Flags{.conditionallyChainable = true}, ValueType::String, "HAgg", &counter};
    // The only creator here with multiSizedOutput; the tests use it for every statement whose size
    // is not 1.
    TestAggregatingCreator many{"HMany", Flags{.conditionallyChainable = true, .multiSizedOutput = true},
                                ValueType::Integer, "", &counter};
    TestMappingCreator map{"HMap", &counter};
};

// One statement in the shape handleRule takes: names, params and sizes are indexed by alternative,
// while one input and one output mapper serve the whole statement.
struct Statement {
    std::vector<std::string> names;
    std::vector<boost::json::array> params;
    FieldInputMapper in;
    FieldOutputMapper out;
    std::vector<int> sizes;
};

// Pads params and sizes to the number of names, with sizes defaulting to 1, so call({"HAgg",
// "HAgg2"}) gives two empty parameter arrays and sizes {1, 1}.
Statement call(std::vector<std::string> names, std::vector<std::string> in = {}, std::vector<std::string> out = {},
               std::vector<int> sizes = {}, std::vector<boost::json::array> params = {}) {
    Statement s{std::move(names), std::move(params), inputs(in), outputs(out), std::move(sizes)};
    s.params.resize(s.names.size());
    s.sizes.resize(s.names.size(), 1);
    return s;
}

// The handler works on fields, synthetic and table. They are declared before it, so they are built
// before the handler and destroyed after it.
struct Harness {
    // newMode goes to TestTable. The tests below show it decides whether multi-sized results
    // become Array fields and whether forEach stages are accepted.
    explicit Harness(std::vector<AbstractField const*> start, bool newMode = false)
        : fields(std::move(start)), table(newMode), handler(fields, noLookups(), &table, synthetic) {}
    void run(Statement const& s) { handler.handleRule(s.names, s.params, s.in, s.out, s.sizes); }
    std::vector<std::string> fieldNames() const {
        std::vector<std::string> names;
        for (auto const* f : fields) names.push_back(f->getName());
        return names;
    }

    std::vector<AbstractField const*> fields;
    std::list<TMFieldImpl> synthetic;
    TestTable table;
    TMFieldRuleHandler handler;
};

// Element 0 of each entry is the TMRule the caller now owns. Deleting it also deletes its
// conditional alternatives, as the first test's death count of 2 shows.
void releaseRules(std::list<ParsedRule> const& entries) {
    for (auto const& e : entries) delete std::get<0>(e);
}

TEST(FieldRuleHandler, ConditionalChainIsOneEntryWithLinkedAlternatives) {
    Rules rules;
    FieldList f;
    f.add("a");
    f.add("b");
    Harness h(f.list);
    // Sizes 2 and 3 of the two alternatives multiply to the result size 6 checked below.
    h.run(call({"HMany", "HMany"}, {}, {}, {2, 3}));
    EXPECT_EQ(h.handler.getResultSize(), 6) << "the factors of every alternative count";
    auto entries = h.handler.getRules();
    ASSERT_EQ(entries.size(), 1u);
    TMRule const* first = std::get<0>(entries.front());
    ASSERT_NE(first->getConditionalRule(), nullptr);
    // The second alternative ends the chain: there is no third link.
    EXPECT_EQ(first->getConditionalRule()->getConditionalRule(), nullptr);
    EXPECT_TRUE(std::get<1>(entries.front())) << "a first result size other than 1 produces an array";
    releaseRules(entries);
    // Only the first rule is deleted directly; the count of 2 includes its linked alternative.
    EXPECT_EQ(rules.counter.deaths, 2) << "the alternative dies with the first rule";
}

TEST(FieldRuleHandler, AlternativesMustLeaveTheSameFields) {
    struct Case {
        std::vector<std::string> names;
        std::string expected;
    };
    std::vector<Case> const cases = {
        {{"HAgg", "HMap"}, "The commands of a conditional chain must return the same number of output fields"},
        {{"HAgg", "HText"},
         "Types returned by the commands of a conditional chain must be identical. The field `HAgg' doesn't meet "
         "this requirement"},
    };
    for (auto const& c : cases) {
        Rules rules;
        FieldList f;
        f.add("a");
        f.add("b");
        Harness h(f.list);
        // errorText reads the message of the first attempt. That failure emptied the field list,
        // so it is restored before the second attempt checks the exception type.
        EXPECT_EQ(errorText([&] { h.run(call(c.names)); }), c.expected);
        h.fields = f.list;
        EXPECT_THROW(h.run(call(c.names)), SyntaxError);
        EXPECT_TRUE(h.fields.empty()) << "a failed statement empties the field list";
        EXPECT_TRUE(h.handler.getRules().empty());
        // Two alternatives in each of two attempts give 4 deleted rules.
        EXPECT_EQ(rules.counter.deaths, 2 * 2) << "both alternatives of both attempts are deleted";
    }
}

// Alternatives of one type whose outputs are named otherwise (`VocabMap(...) || SetValue(0)'):
// every one writes where the first does, so the field list keeps the first one's field.
TEST(FieldRuleHandler, AlternativesOfOneTypeKeepTheFirstOnesField) {
    Rules rules;
    FieldList f;
    f.add("a");
    f.add("b");
    Harness h(f.list);
    // Both creators give Integer, so the chain is accepted although the outputs are named HAgg and
    // HAgg2.
    h.run(call({"HAgg", "HAgg2"}));
    EXPECT_EQ(h.fieldNames(), std::vector<std::string>{"HAgg"});
    auto entries = h.handler.getRules();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_NE(std::get<0>(entries.front())->getConditionalRule(), nullptr);
    ASSERT_EQ(h.fields.size(), 1u);
    // The one field left is the very field object the first rule lists as its last output.
    EXPECT_EQ(h.fields[0], std::get<0>(entries.front())->getOutputFields().back());
    releaseRules(entries);
}

TEST(FieldRuleHandler, EveryAlternativeStartsFromTheStatementsFields) {
    Rules rules;
    FieldList f;
    auto const* a = f.add("a");
    auto const* b = f.add("b");
    Harness h(f.list);
    h.run(call({"HAgg", "HAgg"}));
    auto entries = h.handler.getRules();
    // The conditional link is the rule made for the second name. Its recorded inputs are the
    // statement's original a and b, not the first alternative's output.
    auto const* second = dynamic_cast<TestAggregatingRule const*>(std::get<0>(entries.front())->getConditionalRule());
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->seenInputs, (std::vector<AbstractField const*>{a, b}));
    EXPECT_EQ(h.fieldNames(), std::vector<std::string>{"HAgg"});
    releaseRules(entries);
}

TEST(FieldRuleHandler, UnlimitedResultSizeAbsorbsLaterFactors) {
    for (bool newMode : {false, true}) {
        Rules rules;
        FieldList f;
        f.add("a");
        Harness h(f.list, newMode);
        // A size of -1 marks an unlimited result. The output is named x so that the next statement
        // can read it.
        h.run(call({"HMany"}, {}, {"x"}, {-1}));
        h.run(call({"HMany"}, {"x"}, {}, {4}));
        // The later factor of 4 leaves -1 in both modes rather than being multiplied in.
        EXPECT_EQ(h.handler.getResultSize(), -1);
        releaseRules(h.handler.getRules());
    }
}

TEST(FieldRuleHandler, PendingArrayResultIsReplacedOnlyInNewMode) {
    for (bool newMode : {true, false}) {
        Rules rules;
        FieldList f;
        f.add("in");
        Harness h(f.list, newMode);
        // Names its output a so the later statement can read it back.
        h.run(call({"HMany"}, {}, {"a"}, {3}));
        EXPECT_EQ(h.handler.getResultSize(), 3);
        auto const* a = h.fields.back();
        EXPECT_EQ(a->getName(), "a");
        if (newMode) {
            EXPECT_EQ(a->getType(), ValueType::Array) << "a multi-sized result becomes an array field";
            ASSERT_EQ(h.synthetic.size(), 1u);
            EXPECT_EQ(&h.synthetic.back(), a);
            EXPECT_EQ(h.handler.getElementType(), ValueType::Integer);
        } else {
            EXPECT_EQ(a->getType(), ValueType::Integer);
            EXPECT_TRUE(h.synthetic.empty());
        }
        // In new mode, reading the array field brings the result size back to 1; in old mode the
        // pending factor 3 stays.
        h.run(call({"HAgg"}, {"a"}));
        EXPECT_EQ(h.handler.getResultSize(), newMode ? 1 : 3);
        releaseRules(h.handler.getRules());
    }
}

TEST(FieldRuleHandler, PreservedVariablesComeBackWhenReferenced) {
    Rules rules;
    FieldList f;
    f.add("a");
    f.add("b");
    Harness h(f.list);
    // Naming the output makes tmp a preserved variable.
    h.run(call({"HAgg"}, {}, {"tmp"}));
    EXPECT_EQ(h.handler.getPreservedVarNames(), std::vector<std::string>{"tmp"});
    // This statement has no named output, so the list narrows to HAgg2's field and tmp drops out
    // of it.
    h.run(call({"HAgg2"}));
    EXPECT_EQ(h.fieldNames(), std::vector<std::string>{"HAgg2"}) << "tmp left the field list";

    // Reading tmp takes it out of the preserved set as an input, while the named output out is
    // appended to the list.
    h.run(call({"HAgg"}, {"tmp"}, {"out"}));
    EXPECT_EQ(h.fieldNames(), (std::vector<std::string>{"HAgg2", "out"})) << "tmp is taken out again";
    EXPECT_EQ(h.handler.getPreservedVarNames(), (std::vector<std::string>{"tmp", "out"}));
    auto entries = h.handler.getRules();
    // Element 5 of an entry lists the preserved variables that statement read.
    EXPECT_EQ(std::get<5>(entries.back()), std::vector<std::string>{"tmp"});
    auto const* third = dynamic_cast<TestAggregatingRule const*>(std::get<0>(entries.back()));
    ASSERT_EQ(third->seenInputs.size(), 1u);
    EXPECT_EQ(third->seenInputs[0]->getName(), "tmp");

    // Consumed without a named output: tmp is no variable any more.
    h.run(call({"HAgg"}, {"tmp"}));
    // tmp is gone because no named output replaced it, while out stays.
    EXPECT_EQ(h.handler.getPreservedVarNames(), std::vector<std::string>{"out"});
    releaseRules(h.handler.getRules());
}

TEST(FieldRuleHandler, TableFieldsArePulledInOnce) {
    Rules rules;
    // The comment lines declare fields a to d in that order, so doc[0] is a.
    Table person;
    person.insertString("name", "person");
    person.insertString("comment", "field: a\nfield: b\nfield: c\nfield: d");
    auto const& doc = person.getFields();
    Harness h({doc[0]});
    // b is referenced twice, once plain and once qualified with person. c is qualified with the
    // table other and is not pulled in, so only b joins a.
    auto params = boost::json::array{ref("b"), ref("c", "other"), boost::json::array{ref("b", "person")}};
    h.run(call({"HMap"}, {}, {}, {}, {params}));
    EXPECT_EQ(h.fieldNames(), (std::vector<std::string>{"a", "b"}));
    EXPECT_NE(h.fields[1], doc[1]) << "the mapping rule replaced the pulled-in field by its output";
    EXPECT_EQ(h.fields[1]->getType(), ValueType::String);
    // d arrives as a named input and b is referenced again, yet addedTableFieldNames holds each
    // name once.
    h.run(call({"HMap"}, {"d"}, {}, {}, {{ref("b")}}));
    EXPECT_EQ(h.handler.addedTableFieldNames, (std::vector<std::string>{"b", "d"}));
    EXPECT_EQ(h.fieldNames(), (std::vector<std::string>{"a", "b", "d"}));
    releaseRules(h.handler.getRules());
}

TEST(FieldRuleHandler, EmptyStatementMakesNoEntry) {
    Rules rules;
    FieldList f;
    f.add("a");
    Harness h(f.list);
    // A statement with no names leaves both the entries and the field list untouched.
    h.run(call({}));
    EXPECT_TRUE(h.handler.getRules().empty());
    EXPECT_EQ(h.fieldNames(), std::vector<std::string>{"a"});
}

TEST(FieldRuleHandler, RulesBelongToTheHandlerUntilHandedOver) {
    Rules rules;
    FieldList f;
    f.add("a");
    std::list<ParsedRule> taken;
    {
        // The handler is destroyed at the end of this block after handing its rule over, so the
        // count below stays 0.
        Harness h(f.list);
        h.run(call({"HAgg"}));
        taken = h.handler.getRules();
    }
    EXPECT_EQ(rules.counter.deaths, 0);
    releaseRules(taken);
    {
        Harness h(f.list);
        h.run(call({"HAgg"}));
        h.run(call({"HAgg"}));
    }
    // One death comes from releaseRules, and two come from the second handler deleting the rules
    // it still held when destroyed.
    EXPECT_EQ(rules.counter.deaths, 3);
}

TEST(FieldRuleHandler, FailureDeletesTheRulesAndEmptiesTheFields) {
    Rules rules;
    FieldList f;
    f.add("a");
    Harness h(f.list);
    h.run(call({"HAgg"}));
    // An unknown name throws NoSuchRule and also deletes the HAgg rule made earlier, giving the
    // single death below.
    EXPECT_THROW(h.run(call({"NoSuchHandlerRule"})), NoSuchRule);
    EXPECT_TRUE(h.fields.empty());
    EXPECT_TRUE(h.handler.getRules().empty());
    EXPECT_EQ(rules.counter.deaths, 1);
    // The flag queries on creators still answer after the failed statement.
    EXPECT_TRUE(h.handler.isRuleConditionalChainable("HAgg"));
    EXPECT_TRUE(h.handler.isRuleAggregating("HAgg"));
    EXPECT_FALSE(h.handler.isRuleAggregating("HMap"));
    EXPECT_FALSE(h.handler.isRuleNoInput("HAgg"));
}

TEST(FieldRuleHandler, OutputIndexAndNoInputOfEntries) {
    Rules rules;
    // A creator local to this test. It takes no input, may stand alone, and gives a Date.
    TestAggregatingCreator source{"HSource", Flags{.takesInput = false, .mayStandAlone = true}, ValueType::Date};
    FieldList f;
    f.add("a");
    f.add("b");
    Harness h(f.list);
    h.run(call({"HSource"}, {}, {"when"}));
    h.run(call({"HMap"}, {"b"}));
    auto entries = h.handler.getRules();
    ASSERT_EQ(entries.size(), 2u);
    auto const& named = entries.front();
    EXPECT_EQ(std::get<3>(named), "when");
    // In an entry, element 2 is the output index, element 3 the output name and element 4 the
    // no-input flag.
    EXPECT_EQ(std::get<2>(named), 2);
    EXPECT_TRUE(std::get<4>(named)) << "a rule without input that added a field reads nothing";
    // HMap's unnamed output sits at index 0 and, since HMap reads b, it is not a no-input entry.
    EXPECT_EQ(std::get<2>(entries.back()), 0);
    EXPECT_FALSE(std::get<4>(entries.back()));
    // The no-input rule narrowed to its output; the named output then brought the set-aside fields
    // back behind it.
    EXPECT_EQ(h.fieldNames(), (std::vector<std::string>{"when", "a", "b"}));
    EXPECT_EQ(h.handler.getPreservedVarNames(), std::vector<std::string>{"when"});
    releaseRules(entries);
}

// A statement finds its named output by name in the field list as it is after the rule was made,
// whatever the rules (here: the test) did to the list since the last statement asked.
TEST(FieldRuleHandler, NamedOutputIsFoundInTheListAsItIsNow) {
    struct Case {
        char const* what;
        // The count of fields the list starts with.
        std::size_t fields;  // named f0, f1, ...
        std::function<void(FieldList&, std::vector<AbstractField const*>&)> edit;
        std::string output;
        std::int32_t index;
    };
    // Converts a size_t position to the signed offset that iterator arithmetic takes.
    auto const at = [](std::size_t i) { return static_cast<std::ptrdiff_t>(i); };
    // Each expected index is the output's position in the edited list. Reversing f0, f1, f2 puts
    // f0 at 2, and an f2 inserted at the front is found at 0, ahead of the old f2.
    std::vector<Case> const cases = {
        {"unchanged", 3, [](FieldList&, auto&) {}, "f1", 1},
        {"an entry erased before it", 3, [&](FieldList&, auto& l) { l.erase(l.begin() + at(0)); }, "f2", 1},
        {"the same fields reversed", 3, [](FieldList&, auto& l) { std::reverse(l.begin(), l.end()); }, "f0", 2},
        {"a field of another name in its place", 3, [](FieldList& f, auto& l) { l[1] = f.make("x"); }, "x", 1},
        {"a second field of the name before it", 3,
         [](FieldList& f, auto& l) { l.insert(l.begin(), f.make("f2")); }, "f2", 0},
        {"narrowed to one field", 3, [](FieldList&, auto& l) { l = {l[2]}; }, "f2", 0},
        {"a long list changed far from both ends", 200,
         [&](FieldList& f, auto& l) {
             // Erasing at 70 shifts the later entries down one place before position 130 is
             // overwritten, so moved is found at 130.
             l.erase(l.begin() + at(70));
             l[130] = f.make("moved");
         },
         "moved", 130},
        {"a long list grown at its end", 200, [](FieldList& f, auto& l) { l.push_back(f.make("late")); }, "late",
         200},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        Rules rules;
        FieldList f;
        // The list starts as f0, f1, ... f(n-1).
        for (std::size_t i = 0; i < c.fields; ++i) f.add("f" + std::to_string(i));
        Harness h(f.list);
        // Asks for names in the list as it starts, so that the edit comes after the handler looked.
        h.run(call({"HAgg"}, {}, {"f" + std::to_string(c.fields - 1)}));
        // The edit changes h.fields directly, which is the very vector the handler reads.
        c.edit(f, h.fields);
        h.run(call({"HAgg2"}, {}, {c.output}));
        auto entries = h.handler.getRules();
        ASSERT_EQ(entries.size(), 2u);
        // The index recorded for the second statement must point at the named output in the edited
        // list.
        EXPECT_EQ(std::get<2>(entries.back()), c.index);
        ASSERT_LT(static_cast<std::size_t>(c.index), h.fields.size());
        EXPECT_EQ(h.fields[static_cast<std::size_t>(c.index)]->getName(), c.output);
        releaseRules(entries);
    }
}

TEST(FieldRuleHandlerBlocks, GroupCallsOutOfOrderAreRefused) {
    Rules rules;
    FieldList f;
    f.add("a");
    Harness h(f.list);
    // Both end calls outside a group report the same message, which names endBlockGroup.
    EXPECT_EQ(errorText([&] { h.handler.handleBlockNext(); }), "handleBlockNext called outside block group");
    EXPECT_EQ(errorText([&] { h.handler.handleFallbackEnd(); }), "endBlockGroup called outside block group");
    EXPECT_EQ(errorText([&] { h.handler.handleParallelEnd(); }), "endBlockGroup called outside block group");
    // Only one group can be open at a time, so opening a fallback inside this parallel group is
    // refused.
    h.handler.handleParallelBegin("");
    EXPECT_EQ(errorText([&] { h.handler.handleFallbackBegin("x"); }), "Nested block groups are not supported");
    h.run(call({"HAgg"}));
    // The group was opened as parallel but is closed as fallback, and it becomes a FallbackRule.
    h.handler.handleFallbackEnd();
    auto entries = h.handler.getRules();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_NE(dynamic_cast<FallbackRule const*>(std::get<0>(entries.front())), nullptr)
        << "the end call decides the kind";
    releaseRules(entries);
}

TEST(FieldRuleHandlerBlocks, GroupOutputComesFromTheFirstBlock) {
    Rules rules;
    FieldList f;
    f.add("a");
    f.add("b");
    Harness h(f.list);
    // pre is named before the group, so every block below starts with a, b and pre.
    h.run(call({"HAgg"}, {"a"}, {"pre"}));
    h.handler.handleFallbackBegin("");
    // The field list this block leaves becomes the group's output list.
    h.run(call({"HMap"}, {"a"}, {"x"}));
    auto const firstBlockFields = h.fieldNames();
    h.handler.handleBlockNext();
    EXPECT_EQ(h.fieldNames(), (std::vector<std::string>{"a", "b", "pre"})) << "each block starts afresh";
    h.run(call({"HAgg"}));
    h.handler.handleFallbackEnd();
    EXPECT_EQ(h.fieldNames(), firstBlockFields);

    auto entries = h.handler.getRules();
    ASSERT_EQ(entries.size(), 2u) << "the statement before the group is kept";
    auto const& [rule, array, index, name, noInput, names] = entries.back();
    auto const* group = dynamic_cast<FallbackRule const*>(rule);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(name, "x");
    EXPECT_EQ(group->getOutputName(), "x");
    // The output index points at x within the list the first block left.
    EXPECT_EQ(index, 3);
    EXPECT_FALSE(array);
    ASSERT_EQ(group->getSubChains().size(), 2u);
    // The first sub-chain is keyed by the name _block_internal.
    EXPECT_EQ(group->getSubChains()[0]->getField(), "_block_internal");
    // The block starts from the group's fields; the variable named before the group stays
    // readable there as a variable of its own, which no rule of the block drops.
    EXPECT_EQ(group->getSubChains()[1]->getFields().size(), 2u);
    ASSERT_EQ(group->getSubChains()[1]->getPreservedVarFields().size(), 1u);
    EXPECT_EQ(group->getSubChains()[1]->getPreservedVarFields()[0]->getName(), "pre");
    EXPECT_EQ(group->getSubChains()[1]->ruleCount(), 1u);
    releaseRules(entries);
}

TEST(FieldRuleHandlerBlocks, AmbiguousBlockOutputNeedsADeclaredName) {
    // The same block is tried without a declared output name and then with res.
    for (std::string declared : {"", "res"}) {
        Rules rules;
        FieldList f;
        f.add("a");
        f.add("b");
        Harness h(f.list);
        h.handler.handleFallbackBegin(declared);
        // HMap reads b and leaves more than one field, so the block's output is ambiguous without
        // a name.
        h.run(call({"HMap"}, {"b"}));
        if (declared.empty()) {
            EXPECT_EQ(errorText([&] { h.handler.handleBlockNext(); }),
                      "A `||'/`++' block ending in a bare mapping rule with multiple operands (e.g. `Selector(:type, "
                      "\"=\", \"text\", :value)') has no unambiguous output field: `b' is one of its inputs, so the "
                      "block's result would be silently discarded. Declare the block's output explicitly with the "
                      "`(:var)' suffix, e.g. `{ ... }(:my_output)', or give the block's last rule an explicit `=> "
                      ":out'.");
        } else {
            h.handler.handleBlockNext();
            h.run(call({"HMap"}, {"a"}));
            h.handler.handleFallbackEnd();
            auto entries = h.handler.getRules();
            // The declared name becomes the output name of the group's entry.
            EXPECT_EQ(std::get<3>(entries.back()), "res");
            releaseRules(entries);
        }
    }
    // A block that leaves a single field never needs one.
    Rules rules;
    FieldList f;
    f.add("a");
    Harness h(f.list);
    h.handler.handleFallbackBegin("");
    h.run(call({"HMap"}));
    h.handler.handleFallbackEnd();
    auto entries = h.handler.getRules();
    // With one field left, that field's name, a, is taken as the output.
    EXPECT_EQ(std::get<3>(entries.back()), "a");
    releaseRules(entries);
}

TEST(FieldRuleHandlerBlocks, ParallelGroupInNewModeMakesAnArrayField) {
    for (bool newMode : {true, false}) {
        Rules rules;
        FieldList f;
        f.add("a");
        Harness h(f.list, newMode);
        h.handler.handleParallelBegin("");
        // Both blocks write r, which is the group's output.
        h.run(call({"HAgg"}, {}, {"r"}));
        h.handler.handleBlockNext();
        h.run(call({"HAgg2"}, {}, {"r"}));
        h.handler.handleParallelEnd();
        auto entries = h.handler.getRules();
        EXPECT_TRUE(std::get<1>(entries.back())) << "a parallel group produces an array";
        auto const* r = h.fields.at(static_cast<std::size_t>(std::get<2>(entries.back())));
        EXPECT_EQ(r->getName(), "r");
        EXPECT_EQ(r->getType(), newMode ? ValueType::Array : ValueType::Integer);
        // The element type is reported only in new mode; old mode leaves it Unknown.
        EXPECT_EQ(h.handler.getElementType(), newMode ? ValueType::Integer : ValueType::Unknown);
        auto const* group = dynamic_cast<ParallelRule const*>(std::get<0>(entries.back()));
        ASSERT_NE(group, nullptr);
        // The first block's sub-chain does not itself collect as an array; the array flag sits on
        // the group's entry.
        EXPECT_FALSE(group->getSubChains()[0]->isCollectAsArray());
        releaseRules(entries);
    }
}

TEST(FieldRuleHandlerBlocks, ForEachStages) {
    Rules rules;
    FieldList f;
    f.add("a");
    Harness h(f.list, true);
    // At top level in new mode, the stage iterates over a field named _fe_input.
    h.handler.handleForEach({"HMap"}, {boost::json::array{}}, FieldOutputMapper(), {1});
    auto entries = h.handler.getRules();
    auto const* forEach = dynamic_cast<ForEachRule const*>(std::get<0>(entries.back()));
    ASSERT_NE(forEach, nullptr);
    EXPECT_EQ(forEach->getElementField()->getName(), "_fe_input");
    releaseRules(entries);

    FieldList g;
    g.add("a");
    g.add("list", ValueType::Array);
    Harness inGroup(g.list, true);
    // Inside a group, with the Array field list present, the stage takes list as its element field
    // and waits in the open block until the group closes.
    inGroup.handler.handleFallbackBegin("out");
    inGroup.handler.handleForEach({"HMap"}, {boost::json::array{}}, FieldOutputMapper(), {1});
    EXPECT_TRUE(inGroup.handler.getRules().empty()) << "the stage lands in the open block";
    inGroup.handler.handleFallbackEnd();
    entries = inGroup.handler.getRules();
    auto const* group = dynamic_cast<FallbackRule const*>(std::get<0>(entries.back()));
    ASSERT_NE(group, nullptr);
    auto const* inner = dynamic_cast<ForEachRule const*>(group->getSubChains()[0]->getRules().front().rule);
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->getElementField()->getName(), "list");
    releaseRules(entries);

    Harness legacy(f.list, false);
    // Old mode refuses the stage with BadInput and, as with any failure, empties the field list.
    EXPECT_THROW(legacy.handler.handleForEach({"HMap"}, {boost::json::array{}}, FieldOutputMapper(), {1}), BadInput);
    EXPECT_TRUE(legacy.fields.empty()) << "a refused stage fails the logic";
}

}  // namespace
