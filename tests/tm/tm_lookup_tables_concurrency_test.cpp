// Frozen lookup tables answer many rule threads at once; a source table answers lookups from
// other threads while it is still loading.
#include "tm/tm_lookup_tables.h"
#include "tm/tm_source_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pipeline_test_support.h"
#include "support/waiting.h"

using namespace pipeline_test;

namespace {

constexpr int kThreads = 4;
constexpr int kCodes = 200;

TEST(TMLookupTablesConcurrency, FrozenLookupsFromManyThreadsAgree) {
    ScriptedDriver driver;
    auto table = makeTable("units", {{"code", "varchar"}, {"unit", "varchar"}});
    TableScript script;
    script.columns = {"code", "unit"};
    for (int i = 0; i < kCodes; ++i) script.rows.push_back({"c" + std::to_string(i), "u" + std::to_string(i % 7)});
    driver.script("units", script);
    TMCSVMapTable lookup(table.get(), &driver, "code", "unit");
    ASSERT_TRUE(lookup.indicesFrozen());

    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) {
                for (int i = t; i < kCodes; i += 1) {
                    auto rows = collect(lookup.getFromCache(keyOf(lookup.getKeyIndex(), "c" + std::to_string(i))));
                    if (rows.size() != 1 ||
                        rows[0]->getValue(lookup.getDestinationField())->as_string() != "u" + std::to_string(i % 7))
                        ++wrong;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(TMLookupTablesConcurrency, LookupsRunWhileASourceTableLoads) {
    ScriptedDriver driver;
    auto table = makeTable("person", {{"person_id"}, {"city", "varchar"}});
    AbstractField const* id = fieldOf(*table, "person_id");
    TableScript script;
    script.columns = {"person_id", "city"};
    for (long long i = 0; i < 2000; ++i) script.rows.push_back({i % 100, "city"});
    // Half way through, the load waits for a lookup made while it runs, however the threads are
    // scheduled.
    std::atomic<long> lookupsWhileLoading{0};
    script.beforeRow = [&lookupsWhileLoading](std::size_t row) {
        if (row == 1000) {
            EXPECT_TRUE(morvane_test::eventually([&] { return lookupsWhileLoading.load() > 0; }));
        }
    };
    driver.script("person", script);
    TMSourceTable source(table.get(), &driver);
    KeyIndex byId;
    byId.addKeyField(id);
    source.addIndex(byId);
    source.tableConfigured();

    // Each reader looks up ten keys over and over while the table loads. Every answer must be a
    // part of the final one (at most 20 rows a key) that never shrinks from one look to the next.
    std::atomic<bool> loading{false};
    std::atomic<bool> done{false};
    std::atomic<int> ready{0};
    std::atomic<long> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < kThreads; ++t) {
        readers.emplace_back([&] {
            std::vector<std::size_t> last(10, 0);
            bool counted = false;
            while (!done.load()) {
                bool const during = loading.load();
                for (long long k = 0; k < 100; k += 10) {
                    std::size_t const n = collect(source.getFromCache(keyOf(byId, k))).size();
                    std::size_t& before = last[static_cast<std::size_t>(k / 10)];
                    if (n > 20 || n < before) ++wrong;
                    before = n;
                    if (during && loading.load()) ++lookupsWhileLoading;
                }
                if (!counted) {
                    counted = true;
                    ++ready;
                }
            }
        });
    }
    while (ready.load() < kThreads) std::this_thread::yield();
    loading = true;
    source.load();
    loading = false;
    done = true;
    for (auto& th : readers) th.join();
    EXPECT_TRUE(source.isLoaded());
    EXPECT_EQ(collect(source.getFromCache(keyOf(byId, 7LL))).size(), 20u);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(lookupsWhileLoading.load(), 0) << "no lookup overlapped the load";
}

}  // namespace
