// One rule object of Add, Max, AsString, LessThan or Hours serves every worker thread of its table
// without locks.
#include <gtest/gtest.h>

#include <thread>

#include "value_rule_harness_support.h"

using namespace value_rules_test;

namespace {

// Every column of every rule below is declared with this type, so the rules are all built against
// integer inputs.
constexpr ValueType I = ValueType::Integer;

// The five rules are built once on the main thread and captured by reference. All four workers
// then call run on the same objects at once, so any state a rule kept between rows would show up
// as a wrong result.
TEST(SharedValueRules, OneRuleObjectServesManyThreads) {
    RuleUnderTest add("Add", {ref("a"), 1.5}, {{"a", I}, {"b", I}});
    RuleUnderTest max("Max", {3}, {{"a", I}, {"b", I}});
    RuleUnderTest asString("AsString", {}, {{"a", I}});
    RuleUnderTest less("LessThan", {ref("a"), ref("b")}, {{"a", I}, {"b", I}});
    RuleUnderTest hours("Hours", {2}, {{"a", I}});
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                // n keeps the inputs of each thread apart: thread 2 at step 5 gives 2005, and with
                // i below 300 the ranges never overlap.
                int const n = t * 1000 + i;
                EXPECT_TRUE(add.run({Value(n), Value(0)}).is(Value(n + 1.5)));
                // With the second input NULL, Max(3) is expected to give the larger of n and 3,
                // e.g. 3 for n = 0.
                EXPECT_TRUE(max.run({Value(n), null()}).is(Value(n > 3 ? n : 3)));
                EXPECT_TRUE(asString.run({Value(n)}).is(Value(std::to_string(n))));
                EXPECT_TRUE(less.run({Value(n), Value(n + 1)}).is(Value(true)));
                // Hours(2) is expected to give 7200 for every n.
                EXPECT_TRUE(hours.run({Value(n)}).is(Value(7200)));
            }
        });
    }
    for (auto& thread : threads) thread.join();
}

}  // namespace
