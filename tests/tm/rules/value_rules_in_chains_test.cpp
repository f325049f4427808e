// The value rules inside real rule chains: logic texts (operators included) parsed by the rule
// language, compiled into a chain plan and run over one row, so that the inputs each rule reads
// are the ones the plan hands it.
#include <gtest/gtest.h>

#include "db/row.h"
#include "parser/rule_front_end.h"
#include "tm/rule_core_support.h"
#include "tm/tm_field_rule_handler.h"
#include "tm/tm_rule_chain.h"
#include "value_rule_harness_support.h"

using namespace rule_core_test;
using value_rules_test::date;

namespace {

// A field-logic chain over a (2), b (5), f (2.5), s ("41"), t (true) and d (2024-01-01).
struct Chain {
    // The chain is built over the table's address with the target name. Its field list is then
    // replaced by the six fields, which are already initialised because they are declared before
    // the chain.
    Chain() : chain(&table, "target") { chain.getFields() = {a, b, fl, s, t, d}; }
    // Frees every slot the run left behind, including the extra rows the chain produced, since
    // each slot may own its value.
    ~Chain() {
        for (auto& row : additional)
            for (auto& slot : row) TMRule::cleanMappedValue(slot);
        for (auto& slot : slots) TMRule::cleanMappedValue(slot);
    }

    // The value of the slot named `output` after the chain ran over the row.
    Value run(std::string const& text, std::string const& output) {
        // The handler works on a copy of the chain's fields. Anything it keeps in synthetic lives
        // in a member, so it outlives this call.
        std::vector<AbstractField const*> working = chain.getFields();
        TMFieldRuleHandler handler(working, noLookups(), &table, synthetic);
        // The front end parses the text and hands each rule it finds to the handler.
        createRules(text, handler, true, true);
        // Rules are added to the chain in the order the handler collected them, each with its
        // array flag, index, name and input details.
        for (auto const& [rule, array, index, name, noInput, names] : handler.getRules())
            chain.addRule(rule, true, array, index, name, noInput, names);
        // The plan must compile before mapValues can run; on failure, the plan status is printed.
        EXPECT_TRUE(chain.compilePlan()) << chain.getPlanStatus();
        // The row is filled after compiling, one owned slot per field in chain order: a 2, b 5, f
        // 2.5, s "41", t true, d 2024-01-01.
        slots = {{a, true, new Value(2), true},   {b, true, new Value(5), true},
                 {fl, true, new Value(2.5), true}, {s, true, new Value("41"), true},
                 {t, true, new Value(true), true}, {d, true, new Value(date(2024, 1, 1)), true}};
        // Outputs such as :out land in slots of their own, which is why the loop below finds the
        // result by field name.
        chain.mapValues(slots, additional, {}, {}, cache);
        // The first slot whose field has the asked name wins. "<no value>" and "<no slot>" tell
        // apart a slot left empty from an output that was never made.
        for (MappedValue const& slot : slots)
            if (slot.field != nullptr && slot.field->getName() == output)
                return slot.value != nullptr ? *slot.value : Value("<no value>");
        return Value("<no slot>");
    }

    // The declaration order matters: the fields and the table are initialised before the chain
    // that uses them.
    FieldList fields;
    AbstractField const* a = fields.make("a", ValueType::Integer);
    AbstractField const* b = fields.make("b", ValueType::Integer);
    AbstractField const* fl = fields.make("f", ValueType::Float);
    AbstractField const* s = fields.make("s", ValueType::String);
    AbstractField const* t = fields.make("t", ValueType::Boolean);
    AbstractField const* d = fields.make("d", ValueType::Date);
    TestTable table{true};
    std::list<TMFieldImpl> synthetic;
    TMRuleChain chain;
    ContextCache cache;
    TMRuleChain::SlotRows additional;
    std::vector<MappedValue> slots;
};

TEST(ValueRulesInChains, LogicTextsGiveTheirValues) {
    struct Case {
        std::string text;
        Value expected;
    };
    // Worked cases: ":a + :b * 2" gives 2 + 5×2 = 12, so * binds tighter than +. ":d + 86400"
    // moves the date on one day. Avg of 2 and 2.5 is 2.25. Divide(:b, :a) is 5/2 = 2.5. HighInt of
    // 2.5 is 3. AsDate of 2 is two seconds past 1970-01-01. AsYears of 2024-01-01 is 54. Hours(2)
    // is 7200, and Minutes of a = 2 is 120.
    for (auto const& c : std::vector<Case>{
             {":a + :b => :out", Value(7)},
             {":a + :b * 2 => :out", Value(12)},
             {":a + :f => :out", Value(4.5)},
             {":d + 86400 => :out", date(2024, 1, 2)},
             {"Add(:a, 1, 2) => :out", Value(5)},
             {"Divide(:b, :a) => :out", Value(2.5)},
             {":a, :b => Divide(:b) => :out", Value(2.5)},
             {":a * :f => :out", Value(5.0)},
             {":a, :f => Avg() => :out", Value(2.25)},
             {":a, :s, :f => Count() => :out", Value(3)},
             {":a < :b => :out", Value(true)},
             {":a > :b => :out", Value(false)},
             {":a = 2 => :out", Value(true)},
             {":a, :b => Equal() => :out", Value(false)},
             {":a > 1 && :t => :out", Value(true)},
             {":s ++ \"!\" => :out", Value("41!")},
             {"Concat(\"<\", :s, \">\") => :out", Value("<41>")},
             {":s => AsInt() => :out", Value(41)},
             {":a => AsString() => :out", Value("2")},
             {":a => AsFloat() => :out", Value(2.0)},
             {":f => HighInt() => :out", Value(3)},
             {":a => AsDate() => :out", date(1970, 1, 1, 0, 0, 2)},
             {":s => InsertStringAt(1, \"-\") => :out", Value("4-1")},
             {":a, :b => Max() => :out", Value(5)},
             {":a, :b => Min(9) => :out", Value(2)},
             {":d => AsYears() => :out", Value(54)},
             {":a => Minutes() => :out", Value(120)},
             {"Hours(2) => :out", Value(7200)},
         }) {
        // A fresh Chain per case, so rules from earlier cases never pile up and every case starts
        // from the same row.
        Chain chain;
        Value const got = chain.run(c.text, "out");
        // The message shows the logic text and both values, so a failing case can be read on its
        // own.
        EXPECT_TRUE(got == c.expected) << c.text << " gave " << got << ", expected " << c.expected;
    }
}

}  // namespace
