// An arrow's chain whose logic reads several source columns: blocks that read a second column, and
// an arrow whose result is its only value unless field logic takes its live slots.
#include <gtest/gtest.h>

#include <list>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "parser/rule_front_end.h"
#include "tm/pipeline_test_support.h"
#include "tm/rule_core_support.h"
#include "tm/tm_field_rule_handler.h"
#include "tm/tm_rule_chain.h"
#include "tm/tm_source_table.h"
#include "util/date.h"

namespace {

using namespace rule_core_test;

// "name=value" for each delivered slot, "<none>" for a slot without a value.
std::string delivered(std::vector<MappedValue> const& slots) {
    std::ostringstream out;
    for (MappedValue const& slot : slots) {
        if (out.tellp() > 0) out << ' ';
        out << (slot.field != nullptr ? slot.field->getName() : std::string("?")) << '=';
        if (slot.value == nullptr) out << "<none>";
        else if (slot.value->isNull()) out << "NULL";
        else out << *slot.value;
    }
    return out.str();
}

std::string dateText(char const* text) {
    std::ostringstream out;
    out << Value(Morvane::Date::dateFromFormat("%Y-%m-%d", text));
    return out.str();
}

// The chain of an arrow from drugs.STOP, built as the CDM table builds it: the logic parsed over
// the chain's input fields, the columns it names added as source fields, its variables resolved.
struct ArrowChain {
    ArrowChain(std::string const& logic, bool resultOnly)
        : table(pipeline_test::makeTable(
              "drugs", {{"id"}, {"START", "varchar"}, {"STOP", "varchar"}, {"QTY"}, {"REF"}})),
          source(table.get(), &driver),
          context(true),
          chain(&source, field("STOP"), &context, "target") {
        TMFieldRuleHandler handler(chain.getInputFields(), noLookups(), &context, synthetic);
        createRules(logic, handler, true, false);
        for (std::string const& name : handler.addedTableFieldNames) chain.addSourceField(field(name));
        for (auto const& [rule, array, index, name, noInput, names] : handler.getRules())
            chain.addRule(rule, true, array, index, name, noInput, names);
        chain.setPreservedVarNames(handler.getPreservedVarNames());
        if (!handler.getPreservedVarNames().empty()) chain.setPreservedVarFields(handler.getPreservedVars());
        chain.setDeliversResultOnly(resultOnly);
        compiled = chain.compilePlan();
    }
    Field const* field(std::string const& name) const {
        for (Field const* f : table->getFields())
            if (f->getName() == name) return f;
        return nullptr;
    }
    std::vector<std::string> sourceFieldNames() const {
        std::vector<std::string> names;
        for (Field const* f : chain.getSourceFields()) names.push_back(f->getName());
        return names;
    }
    // Runs one row (column -> value; a column not given is NULL) and returns what the chain delivers.
    std::string run(std::map<std::string, Value> row) {
        std::vector<MappedValue> slots;
        for (Field const* f : chain.getSourceFields()) slots.emplace_back(f, false, &row[f->getName()], true);
        ContextCache cache;
        cache.currentSourceTable = &source;
        TMRuleChain::SlotRows additional;
        std::string outcome;
        try {
            chain.mapValues(slots, additional, {}, {}, cache);
            outcome = cache.rejected ? "rejected: " + cache.rejectReason : delivered(slots);
        } catch (std::exception const& e) {
            outcome = e.what();
        }
        for (auto& slot : slots) TMRule::cleanMappedValue(slot);
        for (auto& extra : additional)
            for (auto& slot : extra) TMRule::cleanMappedValue(slot);
        return outcome;
    }

    std::unique_ptr<Table> table;
    pipeline_test::ScriptedDriver driver;
    TMSourceTable source;
    TestTable context;
    std::list<TMFieldImpl> synthetic;
    TMRuleChain chain;
    bool compiled = false;
};

TEST(ArrowChain, ABlockReadsASecondSourceField) {
    // START is named only in the second block: the block's chain must see it like the arrow's does.
    ArrowChain arrow(R"({ :STOP => AssertNot([NULL, ""]) => AsDate("%Y-%m-%d") => :d } (:d) || )"
                     R"({ :START => AsDate("%Y-%m-%d") => :d } (:d))",
                     true);
    ASSERT_TRUE(arrow.compiled) << arrow.chain.getPlanStatus();
    EXPECT_EQ(arrow.sourceFieldNames(), (std::vector<std::string>{"STOP", "START"}));
    EXPECT_EQ(arrow.run({{"STOP", Value("2020-01-31")}, {"START", Value("2020-01-01")}}),
              "d=" + dateText("2020-01-31"));
    EXPECT_EQ(arrow.run({{"START", Value("2020-01-01")}}), "d=" + dateText("2020-01-01"));
    EXPECT_EQ(arrow.run({{"STOP", Value("")}, {"START", Value("2020-01-01")}}), "d=" + dateText("2020-01-01"));
}

TEST(ArrowChain, TheResultIsTheOnlyValueWithoutFieldLogic) {
    struct Case {
        std::string logic;
        std::map<std::string, Value> row;
        std::string resultOnly;  // no field logic reads the arrow
        std::string live;        // field logic takes every live slot, the result first
    };
    std::vector<Case> const cases = {
        {R"(:STOP => AsDate("%Y-%m-%d") => :d)", {{"STOP", Value("2020-01-31")}},
         "d=" + dateText("2020-01-31"), "d=" + dateText("2020-01-31") + " STOP=\"2020-01-31\""},
        // AsDate writes nothing for a NULL, nor for text off its layout: no result, and d reads as
        // NULL further on, for the arrow and for field logic that takes the live slots.
        {R"(:STOP => AsDate("%Y-%m-%d") => :d)", {}, "d=NULL", "d=NULL STOP=NULL"},
        {R"(:STOP => AsDate("%Y-%m-%d") => :d)", {{"STOP", Value("2023-13-01")}}, "d=NULL",
         "d=NULL STOP=\"2023-13-01\""},
        // The fields an operator reads stay readable beside its result.
        {":QTY + :REF * 2", {{"QTY", Value(3LL)}, {"REF", Value(5LL)}}, "Add=13",
         "Add=13 REF=5 STOP=NULL QTY=3"},
        {":QTY + :REF * 2", {{"QTY", Value(3LL)}}, "Add=NULL", "Add=NULL REF=NULL STOP=NULL QTY=3"},
        {"{ SetValue(42) => :d } (:d) || { SetValue(7) => :d } (:d)", {{"QTY", Value(3LL)}}, "d=42",
         "d=42 STOP=NULL"},
    };
    for (Case const& c : cases) {
        for (bool resultOnly : {true, false}) {
            SCOPED_TRACE(c.logic + (resultOnly ? " (result only)" : " (live slots)"));
            ArrowChain arrow(c.logic, resultOnly);
            ASSERT_TRUE(arrow.compiled) << arrow.chain.getPlanStatus();
            EXPECT_EQ(arrow.run(c.row), resultOnly ? c.resultOnly : c.live);
        }
    }
}

// Each operand reads its field, however often the text names it; the field's slot takes the
// result rather than being cleared as a second input.
TEST(ArrowChain, AFieldNamedTwiceIsReadForEachOperand) {
    struct Case {
        std::string logic;
        std::string three;  // QTY = 3, REF = 5
        std::string none;   // QTY NULL
    };
    std::vector<Case> const cases = {
        {":QTY * :QTY", "Multiply=9", "Multiply=NULL"},
        {":QTY + :QTY", "Add=6", "Add=NULL"},
        {":QTY - :QTY", "Subtract=0", "Subtract=NULL"},
        {"Multiply(:QTY, :QTY)", "Multiply=9", "Multiply=NULL"},
        {"Add(:QTY, :QTY, 1)", "Add=7", "Add=NULL"},
        // The minuend's field is passed over once only: a later mention is a subtrahend.
        {"Subtract(:QTY, :REF, :QTY)", "Subtract=-5", "Subtract=NULL"},
        {"Subtract(:QTY, :REF)", "Subtract=-2", "Subtract=NULL"},
        {":QTY * :QTY => :q", "q=9", "q=NULL"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.logic);
        ArrowChain arrow(c.logic, true);
        ASSERT_TRUE(arrow.compiled) << arrow.chain.getPlanStatus();
        EXPECT_EQ(arrow.run({{"QTY", Value(3LL)}, {"REF", Value(5LL)}}), c.three);
        EXPECT_EQ(arrow.run({{"REF", Value(5LL)}}), c.none);
    }
}

// A branch that did not run writes nothing: a variable only it writes holds no value, and an If
// without Else (or Switch without Default) whose branch did not run keeps the value before it.
// Never does the condition's field, or another field the chain holds, stand in for the result.
TEST(ArrowChain, ABranchThatDidNotRunWritesNothing) {
    struct Case {
        std::string logic;
        std::string taken;     // START NULL, QTY 1
        std::string notTaken;  // START "a", QTY 3
    };
    std::vector<Case> const cases = {
        {R"(If (:START = NULL) { SetValue("99") })", "Use=\"99\"", "Use=\"s\""},
        {"If (:START = NULL) { :REF => AsString() }", "Use=\"7\"", "Use=\"s\""},
        {R"(Switch (:QTY) { Case 1: SetValue("one") })", "Use=\"one\"", "Use=\"s\""},
        // The condition may read the arrow's own field.
        {R"(If (:STOP = "s") { SetValue("x") })", "Use=\"x\"", "Use=\"x\""},
        {R"(Switch (:STOP) { Case "t": SetValue("x") })", "Use=\"s\"", "Use=\"s\""},
        {"If (:QTY = 1) { SetValue(100) => :x } Else { SetValue(200) => :y }\nUse(:x)", "Use=100", "Use=NULL"},
        {"If (:QTY = 1) { SetValue(100) => :x } Else { SetValue(200) => :y }\nUse(:y)", "Use=NULL", "Use=200"},
        {"Switch (:QTY) { Case 1: SetValue(100) => :x Default: SetValue(0) => :y }\nUse(:x)", "Use=100", "Use=NULL"},
        {"Switch (:QTY) { Case 1: SetValue(100) => :x Default: SetValue(0) => :y }\nUse(:y)", "Use=NULL", "Use=0"},
        // After another statement its value is kept where the branch did not run.
        {":REF * 2 => :r\nIf (:QTY = 1) { SetValue(\"one\") }", "Use=\"one\"", "Use=14"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.logic);
        ArrowChain arrow(c.logic, true);
        ASSERT_TRUE(arrow.compiled) << arrow.chain.getPlanStatus();
        EXPECT_EQ(arrow.run({{"STOP", Value("s")}, {"QTY", Value(1LL)}, {"REF", Value(7LL)}}), c.taken);
        EXPECT_EQ(arrow.run({{"STOP", Value("s")}, {"START", Value("a")}, {"QTY", Value(3LL)}, {"REF", Value(7LL)}}),
                  c.notTaken);
    }
}

}  // namespace
