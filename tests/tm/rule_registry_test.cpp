/*
 * Tests the global rule registry kept by TMRuleCreator and the createRule factory that builds
 * rules from it. Creators add themselves to the registry by name when constructed and remove that
 * name when destroyed, so every test creator here is a stack object whose name disappears at the
 * end of its scope, and later tests see only the rules linked into the program. The registry is
 * checked against a fixed set of names and against the rule-language guide. createRule is tested
 * through the aggregating and mapping test creators: which calls it refuses, and how it rewrites
 * the caller's chain field list for each kind of rule.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tm/tm_rule_creator.h"
#include "parser/syntax_error.h"
#include "rule_core_support.h"

using namespace rule_core_test;

namespace {

// A creator of the plain kind, for the registry alone.
class PlainCreator : public TMRuleCreator {
public:
    using TMRuleCreator::TMRuleCreator;
    // Ignores every argument and returns a new ScriptedRule that the caller must delete; the tests
    // below use this creator only to check registry bookkeeping and never build a rule through it.
    TMRule* instantiateRule(boost::json::array const&, std::vector<AbstractField const*>&, FieldInputMapper const&,
                            FieldOutputMapper const&, TransformLookups const&, CdmTableContext const*,
                            int) const override {
        return new ScriptedRule();
    }
};

// Every rule name of the rule language: value, structural and lookup rules.
const std::set<std::string> kAllRuleNames = {
    // value rules
    "Add", "And", "AsDate", "AsDays", "AsFloat", "AsHours", "AsInt", "AsMinutes", "AsMonths", "AsSeconds", "AsString",
    "AsYears", "Avg", "Concat", "Count", "DayFromDate", "Days", "Divide", "Equal", "GreaterThan", "GreaterThanOrEqual",
    "HighInt", "HourFromDate", "Hours", "InsertStringAt", "LessThan", "LessThanOrEqual", "Max", "MergeDate", "Min",
    "MinuteFromDate", "Minutes", "MonthFromDate", "Months", "Multiply", "Not", "NotEqual", "Or", "PostPad", "PrePad",
    "Regex", "SecondFromDate", "Seconds", "Split", "SubString", "Subtract", "Sum", "Trim", "Truncate", "YearFromDate",
    "Years",
    // structural rules
    "Append", "Assert", "AssertNot", "At", "AutoGenId", "Break", "CartesianOf", "Fill", "IgnoreValue", "InsertAt",
    "JumpIf", "JumpIfNot", "JumpTo", "Mark", "NumberOfResults", "Remove", "RemoveAt", "ReplaceAt", "SaveToVirtualField",
    "Selector", "SetValue", "Size", "Spawn", "Tuple", "TupleGet", "Unique", "Use", "Without",
    // lookup rules
    "AssertVocabDomain", "CSVMap", "GetCDMFieldValue", "GetCDMTableId", "GetCDMValue", "GetCDMVisitId",
    "GetEnvironmentValue", "Map", "UsagiMap", "ValueMap", "VocabMap", "VocabSourceId"};

// Fixes the size of the name set, so adding or removing a name in kAllRuleNames also means
// changing this count.
TEST(RuleRegistry, TheRuleLibraryHasNinetyOneNames) { EXPECT_EQ(kAllRuleNames.size(), 91u); }

TEST(RuleRegistry, OnlyRuleLanguageNamesAreRegisteredAtStart) {
    // The rule files register themselves from static initialisers as they are linked in; none may
    // register a name outside the language.
    for (auto const& [name, creator] : TMRuleCreator::ruleCreators()) {
        // Together with the next test, this makes the registry at start equal to kAllRuleNames:
        // each key must be a language name, each creator non-null, and each creator's own name
        // must equal its key.
        EXPECT_TRUE(kAllRuleNames.count(name)) << "unexpected rule name " << name;
        EXPECT_NE(creator, nullptr);
        EXPECT_EQ(creator->name, name);
    }
}

// Test creators from other tests are already destroyed by the time this runs, so the registry
// holds only linked-in rules whatever order the tests run in.
TEST(RuleRegistry, EveryRuleNameIsRegisteredAtStart) {
    for (const std::string& name : kAllRuleNames)
        EXPECT_EQ(TMRuleCreator::ruleCreators().count(name), 1u) << name << " is not registered";
}

// The user's guide to the rule language has a catalogue row for every rule a logic text can call:
// "| `Name` | what it does | example |", the example calling the rule.
TEST(RuleRegistry, TheRuleLanguageGuideDescribesEveryRegisteredRule) {
    // Reads the guide from the source tree, so the test checks the guide itself and not a copy in
    // the build directory.
    std::ifstream file(std::string(MORVANE_SOURCE_DIR) + "/docs/rule-language.md");
    ASSERT_TRUE(file) << "docs/rule-language.md cannot be read";
    std::map<std::string, std::string> examples;  // rule name -> example cell
    for (std::string line; std::getline(file, line);) {
        // Keeps only catalogue rows, meaning lines that start with "| `"; prose, headings and
        // table headers are skipped.
        if (line.rfind("| `", 0) != 0) continue;
        std::vector<std::string> cells;
        // Drops the leading '|' so that cells[0] is the name cell, cells[1] the description and
        // cells[2] the example; for example, "| `Add` | sums | `Add(1, 2)` |" gives " `Add` ", "
        // sums " and " `Add(1, 2)` ".
        std::stringstream row(line.substr(1));
        for (std::string cell; std::getline(row, cell, '|');) cells.push_back(cell);
        // Rows with fewer than three cells have no example column and are ignored.
        if (cells.size() < 3) continue;
        const std::string& first = cells[0];
        // Takes the text between the first two backticks: in " `Add` " open is 1 and close is 5,
        // so the name is "Add". A later row with the same name overwrites the earlier one.
        const std::size_t open = first.find('`'), close = first.find('`', open + 1);
        examples[first.substr(open + 1, close - open - 1)] = cells[2];
    }
    // Stops the loop below from passing with nothing to check when the registry is empty.
    ASSERT_FALSE(TMRuleCreator::ruleCreators().empty());
    for (const auto& [name, creator] : TMRuleCreator::ruleCreators()) {
        const auto entry = examples.find(name);
        if (entry == examples.end()) {
            ADD_FAILURE() << name << " is registered but has no row in docs/rule-language.md";
            continue;
        }
        // The example must contain the name followed by '(', so a row for Add whose example only
        // mentions AddDays still fails. Rows for names that are not registered are not flagged.
        EXPECT_NE(entry->second.find(name + "("), std::string::npos) << name << "'s example does not call it";
    }
}

TEST(RuleRegistry, CreatorsRegisterReplaceAndDeregister) {
    const std::string name = "TestOnlyRule";
    {
        // Constructing the creator registers it, so the lookup returns this object's address at
        // once.
        PlainCreator first(name, true, true, false, true, false);
        EXPECT_EQ(TMRuleCreator::ruleCreators().at(name), &first);
        EXPECT_TRUE(TMRuleCreator::isConditionalChainable(name));
        EXPECT_FALSE(TMRuleCreator::isNoInput(name));
        EXPECT_FALSE(TMRuleCreator::isAggregating(name));
        {
            PlainCreator second(name, false, true, true, false, true);
            // Registering a name that already exists replaces the entry, and the flags read back
            // are the newer creator's.
            EXPECT_EQ(TMRuleCreator::ruleCreators().at(name), &second) << "a later creator replaces the earlier";
            EXPECT_TRUE(TMRuleCreator::isNoInput(name));
            EXPECT_FALSE(TMRuleCreator::isConditionalChainable(name));
        }
        // The destructor removes the name, whichever creator it points to.
        EXPECT_EQ(TMRuleCreator::ruleCreators().count(name), 0u);
    }
    // Lookups are case-sensitive ("add" is not "Add"), and an unknown or empty name gives false
    // for every flag rather than throwing.
    for (const char* unknown : {"TestOnlyRule", "add", ""}) {
        EXPECT_FALSE(TMRuleCreator::isConditionalChainable(unknown));
        EXPECT_FALSE(TMRuleCreator::isAggregating(unknown));
        EXPECT_FALSE(TMRuleCreator::isNoInput(unknown));
    }
}

using Flags = TestAggregatingCreator::Flags;

// Puts createRule's arguments into a shorter order with defaults: no input or output filter,
// result size 1, an empty parameter array, no lookups and a null table context. The fields vector
// is passed by reference because createRule rewrites it.
TMRule* create(std::string const& name, std::vector<AbstractField const*>& fields,
               FieldInputMapper const& in = FieldInputMapper(), FieldOutputMapper const& out = FieldOutputMapper(),
               int resultSize = 1, boost::json::value const& params = boost::json::array{}) {
    return TMRuleCreator::createRule(name, params, resultSize, fields, noLookups(), nullptr, in, out);
}

TEST(CreateRule, RefusesCallsTheRuleCannotTake) {
    // Flags{} is the default aggregating rule; the others change one or two flags so that each
    // case below hits exactly one refusal.
    TestAggregatingCreator agg("TestAgg", Flags{});
    TestAggregatingCreator noInput("TestNoInput", Flags{.takesInput = false, .mayStandAlone = true});
    TestAggregatingCreator noOutput("TestNoOutput", Flags{.producesOutput = false});
    TestAggregatingCreator multi("TestMulti", Flags{.takesInput = false, .mayStandAlone = true,
                                                    .multiSizedOutput = true});
    FieldList f;
    f.add("a");
    f.add("b");
    std::vector<AbstractField const*> none;
    struct Case {
        std::string label;
        std::function<void()> call;
        std::string expected;
    };
    // The first case passes object parameters to an unknown rule and expects the undefined-rule
    // message, which shows that the name is looked up before the parameters are checked.
    std::vector<Case> const cases = {
        {"unregistered before parameters",
         [&] { create("NoSuchTestRule", f.list, {}, {}, 1, boost::json::object{}); },
         "The declared rule `NoSuchTestRule' is undefined."},
        {"parameters not an array", [&] { create("TestAgg", f.list, {}, {}, 1, boost::json::object{}); },
         "TestAgg expects a parameter array as input"},
        {"input filter on a rule without input", [&] { create("TestNoInput", f.list, inputs({"a"})); },
         "TestNoInput takes no input, so an input filter (`:field => TestNoInput(...)`) has no effect and would "
         "overwrite unrelated fields in the chain. Remove the filter, or to write the value into one field name "
         "the output: `TestNoInput(...) => :field'."},
        {"no chain fields", [&] { create("TestAgg", none); }, "TestAgg must be part of one or multiple rulechains"},
        {"named output of a rule without output", [&] { create("TestNoOutput", f.list, {}, outputs({"x"})); },
         "TestNoOutput does not provide any output, but a named output was specified"},
        {"result size 3", [&] { create("TestAgg", f.list, {}, {}, 3); },
         "TestAgg does not allow multi-sized output, but the result size was expected to be 3"},
        {"unlimited result size", [&] { create("TestAgg", f.list, {}, {}, -1); },
         "TestAgg does not allow multi-sized output, but the result size was expected to be unlimited"},
        {"two named aggregate outputs", [&] { create("TestAgg", f.list, {}, outputs({"x", "y"})); },
         "TestAgg: Only one output can be specified for an aggregating rule"},
    };
    // The list is copied before each call so the test can show that a refused call leaves the
    // caller's chain unchanged.
    for (auto const& c : cases) {
        auto before = f.list;
        EXPECT_EQ(errorText(c.call), c.expected) << c.label;
        EXPECT_EQ(f.list, before) << c.label << ": a refused call leaves the field list alone";
    }
    // The refusals differ in exception type: an unknown name throws NoSuchRule, while an input
    // filter naming a missing field throws SyntaxError.
    EXPECT_THROW(create("NoSuchTestRule", f.list), NoSuchRule);
    EXPECT_THROW(create("TestAgg", f.list, inputs({"zz"})), SyntaxError);
    EXPECT_EQ(errorText([&] { create("TestAgg", f.list, inputs({"zz"})); }), ":zz doesn't exist in input set");

    // A no-input statement with a named output adds its field; without one, on a chain that
    // holds values, its result replaces them (as SetValue's does); a multi-sized one passes too.
    auto list = f.list;
    // With a named output, the no-input rule appends the new field x to the end of the chain.
    std::unique_ptr<TMRule> named(create("TestNoInput", list, {}, outputs({"x"})));
    EXPECT_EQ(list.back()->getName(), "x");
    list = f.list;
    // Without a named output, the rule's result replaces the whole chain: the two fields a and b
    // become one field named after the rule.
    std::unique_ptr<TMRule> replacing(create("TestNoInput", list));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->getName(), "TestNoInput");
    list = f.list;
    // Result size -1 (unlimited) is accepted here because this creator sets multiSizedOutput; the
    // same call on TestAgg is refused above.
    std::unique_ptr<TMRule> many(create("TestMulti", list, {}, {}, -1));
    EXPECT_NE(many, nullptr);
}

TEST(CreateRule, AggregatingRuleWithoutNamedOutputConsumesItsInputs) {
    DeathCounter counter;
    // The counter tracks destruction of this creator's rules; it must reach exactly 1 once the
    // unique_ptr in the first block goes out of scope.
    TestAggregatingCreator agg("TestAgg", Flags{}, ValueType::Float, "", &counter);
    TestAggregatingCreator named("TestSum", Flags{}, ValueType::Integer, "total");
    FieldList f;
    auto const* a = f.add("a");
    auto const* b = f.add("b");
    auto const* c = f.add("c");
    {
        auto list = f.list;
        // The parameter array is handed to the rule unchanged, as seenParams shows.
        std::unique_ptr<TMRule> rule(create("TestAgg", list, {}, {}, 1, boost::json::array{1, "x"}));
        auto const* agg = dynamic_cast<TestAggregatingRule const*>(rule.get());
        ASSERT_NE(agg, nullptr);
        // With no filter, every chain field is an input, in chain order.
        EXPECT_EQ(agg->seenInputs, (std::vector<AbstractField const*>{a, b, c}));
        EXPECT_EQ(agg->seenParams, (boost::json::array{1, "x"}));
        // An aggregating rule with no named output consumes all its inputs, so a, b and c are
        // replaced by one anonymous output named after the rule and typed by the creator (Float
        // here).
        ASSERT_EQ(list.size(), 1u) << "only the rule's own output is left";
        EXPECT_EQ(list[0], rule->getOutputFields().at(0));
        EXPECT_EQ(list[0]->getName(), "TestAgg");
        EXPECT_TRUE(list[0]->isAnonymous());
        EXPECT_EQ(list[0]->getType(), ValueType::Float);
        EXPECT_TRUE(rule->hasEmptyOutputSemantics());
        EXPECT_FALSE(rule->isNoInput());
    }
    EXPECT_EQ(counter.deaths, 1);
    {
        auto list = f.list;
        // TestSum's creator supplies the output name "total", so its output is named without an
        // output filter.
        std::unique_ptr<TMRule> rule(create("TestSum", list, inputs({"c", "a"})));
        auto const* agg = dynamic_cast<TestAggregatingRule const*>(rule.get());
        // The filter [c, a] consumes those two fields, leaves b in place and appends "total",
        // giving the list [b, total].
        EXPECT_EQ(agg->seenInputs, (std::vector<AbstractField const*>{c, a})) << "in the filter's order";
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list[0], b);
        EXPECT_EQ(list[1]->getName(), "total");
        EXPECT_FALSE(list[1]->isAnonymous());
        ASSERT_NE(rule->getInputMapper(), nullptr);
        EXPECT_EQ(rule->getInputMapper()->getFields().size(), 2u);
    }
}

TEST(CreateRule, AggregatingRuleWithNamedOutput) {
    TestAggregatingCreator keep("TestKeep", Flags{}, ValueType::String);
    TestAggregatingCreator force("TestForce", Flags{.forcesDelete = true}, ValueType::String);
    TestAggregatingCreator check("TestCheck", Flags{.producesOutput = false});
    NamedTable table("t");
    FieldList f;
    auto const* a = f.add("a");
    auto const* b = f.add("b", ValueType::Integer, &table);
    auto const* c = f.add("c");

    auto list = f.list;
    // The output name "B" matches the existing field b without regard to case. Field b is replaced
    // in place by the rule's copy, which keeps b's table but takes the rule's String type, while
    // input a stays in the list.
    std::unique_ptr<TMRule> kept(create("TestKeep", list, inputs({"a"}), outputs({"B"})));
    ASSERT_EQ(list.size(), 3u) << "inputs stay with a named output";
    EXPECT_EQ(list[0], a);
    EXPECT_NE(list[1], b) << "the named output is replaced by the rule's copy";
    EXPECT_EQ(list[1]->getName(), "b");
    EXPECT_EQ(list[1]->getAbstractTable(), &table);
    EXPECT_EQ(list[1]->getType(), ValueType::String);
    EXPECT_FALSE(kept->hasEmptyOutputSemantics());

    list = f.list;
    // With forcesDelete, the inputs a and c are removed even though an output is named; z is a new
    // field with no table, so the list becomes [b, z].
    std::unique_ptr<TMRule> forced(create("TestForce", list, inputs({"a", "c"}), outputs({"z"})));
    ASSERT_EQ(list.size(), 2u) << "a forced delete removes the inputs but not the new output";
    EXPECT_EQ(list[0], b);
    EXPECT_EQ(list[1]->getName(), "z");
    EXPECT_EQ(list[1]->getAbstractTable(), nullptr);
    EXPECT_TRUE(forced->forcesDelete());

    list = f.list;
    // Naming an input as the output still removes the input, but a fresh field c is appended, so
    // the list is [b, c'] with c' not equal to c.
    std::unique_ptr<TMRule> forcedInPlace(create("TestForce", list, inputs({"a", "c"}), outputs({"c"})));
    ASSERT_EQ(list.size(), 2u) << "the named output survives although it was an input";
    EXPECT_EQ(list[0], b);
    EXPECT_EQ(list[1]->getName(), "c");
    EXPECT_NE(list[1], c);

    list = f.list;
    // A rule that produces no output consumes the whole chain, and nothing is added back.
    std::unique_ptr<TMRule> checked(create("TestCheck", list));
    EXPECT_TRUE(list.empty()) << "a rule without output consumes every field and leaves nothing";
    EXPECT_TRUE(checked->getOutputFields().empty());
}

TEST(CreateRule, MappingRuleReplacesEachInputInPlace) {
    TestMappingCreator map("TestMap");
    FieldList f;
    auto const* a = f.add("a");
    auto const* b = f.add("b");
    auto const* c = f.add("c");

    auto list = f.list;
    // With no filter, each field is replaced at its own index by an output of the same name and
    // String type, and the chain entries are the rule's output fields.
    std::unique_ptr<TMRule> all(create("TestMap", list));
    ASSERT_EQ(list.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(list[i]->getName(), f.list[i]->getName());
        EXPECT_EQ(list[i]->getType(), ValueType::String);
        EXPECT_EQ(list[i], all->getOutputFields().at(i)) << "outputs stay where the chain points";
    }

    list = f.list;
    // Only the filtered field b is replaced; a and c keep their original pointers.
    std::unique_ptr<TMRule> one(create("TestMap", list, inputs({"b"})));
    EXPECT_EQ(list[0], a);
    EXPECT_EQ(list[2], c);
    EXPECT_NE(list[1], b);
    EXPECT_EQ(list[1]->getType(), ValueType::String);

    list = f.list;
    // A new output name appends the result and leaves the input a in place, giving four fields.
    std::unique_ptr<TMRule> fresh(create("TestMap", list, inputs({"a"}), outputs({"out"})));
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0], a) << "a dedicated output leaves the input";
    EXPECT_EQ(list[3]->getName(), "out");
    EXPECT_EQ(list[3]->getType(), ValueType::String);
    EXPECT_TRUE(dynamic_cast<TestMappingRule const*>(fresh.get())->hasDedicatedOutput());

    list = f.list;
    // The name "C" matches the existing field c, so c is retyped in place at index 2 and the list
    // stays at three fields.
    std::unique_ptr<TMRule> existing(create("TestMap", list, inputs({"a"}), outputs({"C"})));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[2]->getName(), "c");
    EXPECT_EQ(list[2]->getType(), ValueType::String);
}

TEST(CreateRule, MappingRuleOutputCountMustMatch) {
    DeathCounter counter;
    TestMappingCreator map("TestMap", &counter);
    FieldList f;
    f.add("a");
    f.add("b");
    f.add("c");
    auto list = f.list;
    // The input count here is the whole chain: three fields against one output name. The message
    // says "value" for one and "values" for more than one.
    EXPECT_EQ(errorText([&] { create("TestMap", list, {}, outputs({"x"})); }),
              "TestMap: When saving mapping output into variables, all input variables must be specifically mapped. "
              "- This is not currently the case - got 3 input values and 1 output value");
    // When there are two inputs and two outputs, the counts match but the call is still refused,
    // because a mapping rule may name only one output.
    EXPECT_EQ(errorText([&] { create("TestMap", list, inputs({"a", "b"}), outputs({"x", "y"})); }),
              "TestMap: Only one output name can be specified for a mapping rule - got 2 (:x and :y). Naming one "
              "output per input isn't supported; use a separate rule per output name.");
    EXPECT_EQ(errorText([&] { create("TestMap", list, inputs({"a"}), outputs({"x", "y"})); }),
              "TestMap: When saving mapping output into variables, all input variables must be specifically mapped. "
              "- This is not currently the case - got 1 input value and 2 output values");
    // All three calls were refused before a rule was built, so no rule was destroyed.
    EXPECT_EQ(counter.deaths, 0) << "refused before a rule was made";

    FieldList g;
    g.add("ok");
    g.add("bad");
    auto glist = g.list;
    // The test mapping rule refuses the field named bad, and this failure happens after the rule
    // was built, so the rule is deleted and the counter rises to one.
    EXPECT_EQ(errorText([&] { create("TestMap", glist); }), "TestMap: cannot map `bad'");
    EXPECT_EQ(counter.deaths, 1) << "the rule is deleted when a type cannot be mapped";
}

}  // namespace
