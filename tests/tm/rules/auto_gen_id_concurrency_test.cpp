/*
 * Checks that a rule drawing from a named global sequence hands out distinct ids while rows run on
 * several threads at once. Each worker runs rows of a two-result rule and keeps its ids in its own
 * vector; after the joins, the merged set must hold one entry per draw, topping out at the last
 * number.
 */
#include <set>
#include <thread>

#include "structural_rule_support.h"
#include "tm/rules/AutoGenId.h"

namespace {

using namespace structural_test;

TEST(AutoGenIdConcurrency, ConcurrentRowsNeverShareAnId) {
    FieldList f;
    f.add("a");
    // The trailing 2 is the result size, so each row draws two ids: the output and one additional
    // result.
    Built rule = build("AutoGenId", R"(["concurrent"])", f.list, 2);
    constexpr int threads = 4, rows = 500;
    // There is one vector per thread, so workers never write to a shared container; they are
    // merged only after every join.
    std::vector<std::vector<long long>> seen(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int r = 0; r < rows; ++r) {
                RuleRow row;
                row.run(*rule, {});
                long long const first = row.out.value->as_int();
                long long const second = row.additional.front().value->as_int();
                EXPECT_LT(first, second) << "the ids of one row rise";
                seen[t].push_back(first);
                seen[t].push_back(second);
            }
        });
    }
    for (auto& w : workers) w.join();
    std::set<long long> all;
    for (auto const& ids : seen) all.insert(ids.begin(), ids.end());
    EXPECT_EQ(all.size(), static_cast<std::size_t>(threads * rows * 2)) << "no id is handed out twice";
    // 4 threads × 500 rows × 2 ids = 4000 draws, so with the sequence starting at 0 the largest id
    // must be 3999.
    EXPECT_EQ(*all.rbegin(), threads * rows * 2 - 1);
    // The global sequence map outlives the test, so the entry is removed; otherwise a later use of
    // the name would continue at 4000.
    AutoGenId::globalSequence.erase("concurrent");
}

}  // namespace
