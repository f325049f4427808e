/*
 * Four threads push 500 rows each through one shared Not, Regex and NotEqual rule and one Days
 * time rule. The rules are built once, before any thread starts. Each thread builds its own RowRun
 * objects, so the rule objects are the only state the threads share. Every mismatch raises an
 * atomic counter, which must still be zero once all threads have joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "rule_harness_support.h"
#include "util/time_map_base.h"

using namespace rule_harness;

namespace {

// One rule object serves every worker thread of its table: rows run through it at the same time,
// and outputs that borrow the rule's own values (Not's constants, Regex's empty string, a time
// rule's constant) are shared without a lock.
TEST(ValueRulesConcurrency, SharedRuleObjectsServeRowsOnManyThreads) {
    FieldList flags;
    flags.add("flag", ValueType::Boolean);
    auto notRule = makeRule("Not", {}, flags.list);
    FieldList texts;
    texts.add("text", ValueType::String);
    auto regexRule = makeRule("Regex", {regexParam("[0-9]+")}, texts.list);
    FieldList pair;
    pair.add("a", ValueType::Integer);
    pair.add("b", ValueType::Integer);
    std::vector<AbstractField const*> pairFields = pair.list;
    auto notEqualRule = makeRule("NotEqual", {ref("a"), ref("b")}, pairFields);
    std::vector<AbstractField const*> none;
    // A Days rule with the parameter 2 and a unit of 86400 yields 2 × 86400 = 172800 on every row,
    // which is the value checked below.
    TimeMapBase days({2}, none, noLookups(), nullptr, 1, 86400, "Days");

    // Atomic, because all four threads add to it at the same time.
    std::atomic<int> wrong{0};
    auto const work = [&](int seed) {
        for (int i = 0; i < 500; ++i) {
            // The flag alternates by the parity of i + seed; for example, seed 1 and i 0 give
            // false.
            bool const flag = (i + seed) % 2 == 0;
            RowRun row;
            row.add(flags.list[0], Value(flag));
            row.execute(*notRule, {0}, 0);
            // Not writes its result back into slot 0. A value equal to the input flag means the
            // row was not negated and counts as wrong.
            if (row.slots[0].value->as_bool() == flag) ++wrong;

            RowRun text;
            // Every third row holds no digits, so Regex must give the empty string. Any other row
            // gives its number: "id 7" yields "7".
            text.add(texts.list[0], Value(i % 3 == 0 ? std::string("none here") : "id " + std::to_string(i)));
            text.execute(*regexRule, {0}, 0);
            if (text.slots[0].value->as_view() != (i % 3 == 0 ? std::string() : std::to_string(i))) ++wrong;

            RowRun values;
            values.add(pair.list[0], Value(static_cast<long long>(i))).add(pair.list[1], Value(static_cast<long long>(seed)));
            // NotEqual reads a and b through its references, with no input indexes. It is false
            // only where i equals the seed, for example seed 2 and i 2.
            values.execute(*notEqualRule, {});
            if (values.out.value->as_bool() != (i != seed)) ++wrong;

            RowRun constant;
            constant.execute(days, {});
            if (constant.out.value->as_int() != 172800) ++wrong;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back(work, t);
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
