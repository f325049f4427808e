// What a rule without input fields works on in a field's logic over two arrows, as the handler
// types it and the plan runs it: the arrows' results at the start of every body (Then, Else, Case,
// Default, a block), the value of the statement before it, never the condition an If or Switch
// tests, and after an If or Switch whose paths leave the values apart, the values the row's own
// path left.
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

namespace {

using namespace rule_core_test;

// The logic of a CDM field fed by the arrows from a and b (integers), built as the CDM table
// builds it: the handler over the arrows' results, the chain over the values they deliver.
struct FieldLogic {
    explicit FieldLogic(std::string const& logic)
        : table(pipeline_test::makeTable("rows", {{"a"}, {"b"}})), context(true), chain(&context, "v") {
        a = pipeline_test::fieldOf(*table, "a");
        b = pipeline_test::fieldOf(*table, "b");
        std::vector<AbstractField const*> fields{a, b};
        TMFieldRuleHandler handler(fields, noLookups(), &context, synthetic);
        handler.offerVariables({a, b});
        try {
            createRules(logic, handler, true, true);
        } catch (std::exception const& e) {
            refusal = e.what();
            return;
        }
        value = handler.valueField();
        for (auto const& [rule, array, index, name, noInput, names] : handler.getRules())
            chain.addRule(rule, true, array, index, name, noInput, names);
        chain.setPreservedVarNames(handler.getPreservedVarNames());
        if (!handler.getPreservedVarNames().empty()) chain.setPreservedVarFields(handler.getPreservedVars());
        chain.setPassThroughPreserved(false);
        chain.getFields() = {a, b};
        chain.setArrowResults({{a, 0}, {b, 1}});
        if (!chain.compilePlan()) refusal = chain.getPlanStatus();
    }

    // The field's value for the arrows' values (NULL where not given).
    std::string run(std::map<std::string, Value> row) {
        std::vector<MappedValue> slots{MappedValue(a, false, &row["a"], true), MappedValue(b, false, &row["b"], true)};
        ContextCache cache;
        TMRuleChain::SlotRows additional;
        std::ostringstream out;
        try {
            chain.mapValues(slots, additional, {}, {}, cache);
            if (cache.rejected) out << "rejected: " << cache.rejectReason;
            else if (slots.empty() || slots.front().value == nullptr) out << "<none>";
            else if (slots.front().value->isNull()) out << "NULL";
            else out << *slots.front().value;
        } catch (std::exception const& e) {
            out << e.what();
        }
        for (auto& slot : slots) TMRule::cleanMappedValue(slot);
        for (auto& extra : additional)
            for (auto& slot : extra) TMRule::cleanMappedValue(slot);
        return out.str();
    }

    std::unique_ptr<Table> table;
    TestTable context;
    std::list<TMFieldImpl> synthetic;
    TMRuleChain chain;
    AbstractField const* a = nullptr;
    AbstractField const* b = nullptr;
    AbstractField const* value = nullptr;
    std::string refusal;
};

TEST(FieldLogicValues, ARuleWithoutInputWorksOnTheValuesItsBodyStartsFrom) {
    struct Case {
        std::string logic;
        std::vector<std::string> values;  // for (a, b) = (5, 3), (-1, 5), (6, 6)
    };
    std::vector<Case> const cases = {
        // At the start of a Then, an Else, a Case or a Default body: the arrows' results.
        {"If (:a > 0) { Count() } Else { SetValue(-1) }", {"2", "-1", "2"}},
        {"If (:a < 0) { SetValue(-1) } Else { Count() }", {"2", "-1", "2"}},
        {"If (:a > 0) { If (:b > 0) { Count() } Else { SetValue(-2) } } Else { SetValue(-1) }", {"2", "-1", "2"}},
        {"If (:a > 0) { Max() } Else { Min() }", {"5", "-1", "6"}},
        {"Switch (:a) { Case 5: Sum() Default: Count() }", {"8", "2", "2"}},
        {"Switch (:a + 1) { Case 6: Sum() Case 0: Max() Default: Min() }", {"8", "5", "6"}},
        {"If (:a > 0) { { Max() } (:m) } Else { SetValue(0) }", {"5", "0", "6"}},
        // After a statement: its value; the condition after it is no statement.
        {"Sum() => :s\nIf (:s > 7) { :s + 100 } Else { Count() }", {"108", "1", "112"}},
        // After an If or Switch whose paths leave the values apart: the row's own.
        {"If (:a > 5) { :a + 100 => :t }\nMax()", {"5", "5", "106"}},
        {"Switch (:a) { Case 6: SetValue(100) => :t }\nMax()", {"5", "5", "100"}},
        {"If (:a > 5) { :a + 100 => :t }\nCount()", {"2", "2", "1"}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.logic);
        FieldLogic logic(c.logic);
        ASSERT_EQ(logic.refusal, "");
        EXPECT_EQ(logic.run({{"a", Value(5LL)}, {"b", Value(3LL)}}), c.values[0]);
        EXPECT_EQ(logic.run({{"a", Value(-1LL)}, {"b", Value(5LL)}}), c.values[1]);
        EXPECT_EQ(logic.run({{"a", Value(6LL)}, {"b", Value(6LL)}}), c.values[2]);
    }
}

// The handler types a rule reading the chain's values by those values, not by the condition: the
// logic's value is an integer, and no rule is refused for a boolean the text never gave it.
TEST(FieldLogicValues, AConditionIsNoValueARuleIsTypedBy) {
    for (std::string const logic : {"If (:a > 0) { Max() } Else { Min() }", "Switch (:a) { Case 5: Sum() Default: Count() }",
                                    "If (:a + 1 > 0) { Sum() } Else { Max() }"}) {
        SCOPED_TRACE(logic);
        FieldLogic built(logic);
        ASSERT_EQ(built.refusal, "");
        ASSERT_NE(built.value, nullptr);
        EXPECT_EQ(built.value->getType(), ValueType::Integer);
    }
}

// Where the paths that reach a rule leave the values in different slots, the plan says so, and
// nowhere else: the plan of a logic without such a meeting is as it was.
TEST(FieldLogicValues, OnlyARuleWherePathsMeetApartIsDecidedWhenTheRowRuns) {
    auto atRun = [](FieldLogic const& logic) {
        std::vector<bool> marked;
        for (ChainStep const& step : logic.chain.getPlan()->steps)
            if (step.kind == RuleStep) marked.push_back(step.valuesAtRun);
        return marked;
    };
    FieldLogic apart("If (:a > 5) { :a + 100 => :t }\nMax()");
    ASSERT_EQ(apart.refusal, "");
    // The condition, the branch, the Max.
    EXPECT_EQ(atRun(apart), (std::vector<bool>{false, false, true}));
    FieldLogic together("If (:a > 5) { :a + 100 } Else { :b + 1 }\nMax()");
    ASSERT_EQ(together.refusal, "");
    for (bool marked : atRun(together)) EXPECT_FALSE(marked);
    EXPECT_EQ(together.run({{"a", Value(6LL)}, {"b", Value(6LL)}}), "106");
    EXPECT_EQ(together.run({{"a", Value(5LL)}, {"b", Value(6LL)}}), "7");
}

}  // namespace
