/*
 * Checks that one compiled rule chain can be shared by several threads, and that a ForEach rule
 * builds its inner rules only once when threads race to build them. The first test compiles a
 * chain around a counting sum rule. Four threads then map rows through it, each with its own
 * ContextCache, and every result must equal the sum of its two inputs. The second test has four
 * threads call ensureInnerRules on one ForEachRule. Across all of them, the creator must be asked
 * exactly twice, once per listed inner rule name.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "parser/rule_front_end.h"
#include "rule_core_support.h"
#include "tm/block_rules.h"
#include "tm/tm_field_rule_handler.h"
#include "tm/tm_rule_chain.h"

using namespace rule_core_test;

namespace {

// Adds its inputs; counts how often it was made.
class CountingSum : public TMAggregatingRule {
public:
    ValueType aggregateType() const override { return ValueType::Integer; }
    void execute(std::span<MappedValue const*> in, MappedValue& out, ContextCache&, std::list<MappedValue>&,
                 std::vector<MappedValue> const&, std::vector<std::vector<MappedValue>> const&) const override {
        long long total = 0;
        // Every input slot is read as an integer with no null check; both tests feed only non-null
        // integer values.
        for (auto const* slot : in) total += slot->value->as_int();
        TMRule::cleanMappedValue(out);
        out.value = new Value(total);
        out.owned = true;
        out.hasResult = true;
    }
};

class CountingSumCreator : public TMAggregatingRuleCreator {
public:
    // The six flags follow the order in which the other test file's Flags struct passes them: it
    // takes input and produces output, and all the remaining flags are off.
    CountingSumCreator() : TMAggregatingRuleCreator("CSum", true, true, false, false, false, false) {}
    TMAggregatingRule* instantiateAggregatingRule(boost::json::array const&, std::vector<AbstractField const*> const&,
                                                  TransformLookups const&, CdmTableContext const*, int) const override {
        ++made;
        return new CountingSum();
    }
    // The counter is mutable and atomic so that the const instantiate method can count calls, and
    // concurrent instantiation cannot lose an increment.
    mutable std::atomic<int> made{0};
};

TEST(ChainPlanConcurrency, OneCompiledChainServesManyThreads) {
    CountingSumCreator creator;
    FieldList f;
    auto const* a = f.add("a");
    auto const* b = f.add("b");
    TestTable table(true);
    std::list<TMFieldImpl> synthetic;
    TMRuleChain chain(&table, "target");
    chain.getFields() = f.list;
    std::vector<AbstractField const*> working = f.list;
    {
        TMFieldRuleHandler handler(working, noLookups(), &table, synthetic);
        createRules("CSum()", handler, true, true);
        for (auto const& [rule, array, index, name, noInput, names] : handler.getRules())
            chain.addRule(rule, true, array, index, name, noInput, names);
    }
    // The plan is compiled once, before any thread starts; the threads only read the compiled
    // chain.
    ASSERT_TRUE(chain.compilePlan()) << chain.getPlanStatus();

    constexpr int threads = 4;
    constexpr int rows = 2000;
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            // The chain is shared between the threads, but each thread keeps its own ContextCache.
            ContextCache cache;
            for (int r = 0; r < rows; ++r) {
                // Thread t on row r feeds a = t and b = r, so for example thread 2, row 5 must get
                // 7.
                Value va(static_cast<long long>(t)), vb(static_cast<long long>(r));
                std::vector<MappedValue> slots{{a, false, &va, true}, {b, false, &vb, true}};
                TMRuleChain::SlotRows additional;
                chain.mapValues(slots, additional, {}, {}, cache);
                // After mapping, the two input slots must have collapsed into the single result
                // slot.
                if (slots.size() != 1 || slots[0].value->as_int() != t + r) ++wrong;
                // Each row's result value is freed before the next row, so the loop does not
                // accumulate values.
                for (auto& slot : slots) TMRule::cleanMappedValue(slot);
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(ChainPlanConcurrency, InnerRulesOfAForEachAreMadeOnce) {
    CountingSumCreator creator;
    TestTable table(true);
    ForEachRule forEach({"CSum", "CSum"}, {boost::json::array{}, boost::json::array{}}, {1, 1}, noLookups(), &table,
                        "x", ValueType::Integer);
    std::vector<std::thread> workers;
    // All four threads race to build the inner rules; the checks below expect two rules, made by
    // two instantiations.
    for (int t = 0; t < 4; ++t) workers.emplace_back([&] { forEach.ensureInnerRules(); });
    for (auto& w : workers) w.join();
    EXPECT_EQ(forEach.getInnerRules().size(), 2u);
    EXPECT_EQ(creator.made.load(), 2);
    EXPECT_EQ(forEach.getElementField()->getType(), ValueType::Integer);
}

}  // namespace
