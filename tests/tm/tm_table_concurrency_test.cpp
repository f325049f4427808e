// Several threads cache rows of one table at once (with interning), then frozen lookups run
// without locks from several threads; the parallel bulk reload does the same into loaded keys.
#include "tm/tm_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pipeline_test_support.h"

using namespace pipeline_test;

namespace {

constexpr int kThreads = 4;
constexpr int kRowsPerThread = 500;
constexpr int kKeys = 50;

class TMTableConcurrency : public ::testing::Test {
protected:
    void SetUp() override {
        table = makeTable("measurement", {{"person_id"}, {"unit", "varchar"}, {"seq"}});
        for (Field* f : table->getFields())
            if (f->getName() == "unit") f->enableDedup();
        id = fieldOf(*table, "person_id");
        unit = fieldOf(*table, "unit");
        seq = fieldOf(*table, "seq");
        byId.addKeyField(id);
        rows = std::make_unique<RowFactory>(std::vector<AbstractField const*>{id, unit, seq});
        saved = TMTable::useDedupCache;
        TMTable::useDedupCache = true;
    }
    void TearDown() override { TMTable::useDedupCache = saved; }

    // Each thread adds its rows; row i of thread t has key i % kKeys and one of three units.
    template <class Add>
    void addFromThreads(Add add) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kRowsPerThread; ++i) {
                    std::unique_ptr<Row> row(rows->make({static_cast<long long>(i % kKeys),
                                                         std::string("unit-of-concurrency-") + std::to_string(i % 3),
                                                         static_cast<long long>(t * kRowsPerThread + i)}));
                    add(row.get());
                }
            });
        }
        for (auto& th : threads) th.join();
    }

    // Lookups from several threads over the frozen trees; every key holds every thread's rows.
    void checkFrozenLookups(PlainTable const& cache) {
        std::atomic<int> failures{0};
        std::vector<std::thread> readers;
        for (int t = 0; t < kThreads; ++t) {
            readers.emplace_back([&] {
                for (int k = 0; k < kKeys; ++k) {
                    auto found = collect(cache.getFromCache(keyOf(byId, static_cast<long long>(k))));
                    if (found.size() != static_cast<std::size_t>(kThreads * kRowsPerThread / kKeys)) ++failures;
                    for (Row* r : found)
                        if (r->getValue(id)->as_int() != k) ++failures;
                }
            });
        }
        for (auto& th : readers) th.join();
        EXPECT_EQ(failures.load(), 0);
    }

    std::unique_ptr<Table> table;
    AbstractField const* id = nullptr;
    AbstractField const* unit = nullptr;
    AbstractField const* seq = nullptr;
    KeyIndex byId;
    std::unique_ptr<RowFactory> rows;
    bool saved = true;
};

TEST_F(TMTableConcurrency, ParallelCachingKeepsEveryRowAndSharesInternedValues) {
    PlainTable cache(table.get(), nullptr);
    cache.addIndex(byId);
    cache.cacheField(unit);
    cache.cacheField(seq);
    addFromThreads([&](Row* row) { cache.addRowToCache(row); });
    cache.freezeIndices();

    ASSERT_EQ(cache.getCache().size(), static_cast<std::size_t>(kThreads * kRowsPerThread));
    // Every sequence number once; three distinct unit objects in all.
    std::map<long long, int> seen;
    std::map<Value const*, int> units;
    for (Row* r : collect(cache.getCache().begin())) {
        ++seen[r->getValue(seq)->as_int()];
        ++units[r->getValue(unit)];
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kRowsPerThread));
    EXPECT_EQ(units.size(), 3u);
    checkFrozenLookups(cache);
}

// As the workers of a table with a Normalize key do: each looks its key up in the table that is
// still filling, then caches its row. A row cached before a lookup is always found by it.
TEST_F(TMTableConcurrency, LookupsWhileTheTableFillsFindEveryRowCachedBefore) {
    PlainTable cache(table.get(), nullptr);
    cache.addIndex(byId);
    cache.cacheField(seq);
    std::atomic<int> failures{0};
    addFromThreads([&](Row* row) {
        long long const key = row->getValue(id)->as_int();
        long long const mine = row->getValue(seq)->as_int();
        cache.addRowToCache(row);
        bool found = false;
        for (Row* r : collect(cache.getFromCache(keyOf(byId, key)))) found = found || r->getValue(seq)->as_int() == mine;
        if (!found) ++failures;
    });
    EXPECT_EQ(failures.load(), 0);
    cache.freezeIndices();
    checkFrozenLookups(cache);
}

// Lookups from a thread that caches nothing while the others keep caching: each finds every row
// whose caching had ended before it began, and once the table is frozen every row is under its
// key exactly once, in the order of the row list.
TEST_F(TMTableConcurrency, LookupsWhileOthersCacheFindEveryEndedRowAndIndexNoRowTwice) {
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        PlainTable cache(table.get(), nullptr);
        cache.addIndex(byId);
        cache.cacheField(seq);
        std::vector<std::atomic<int>> done(kThreads);
        std::atomic<bool> finished{false};
        std::atomic<int> misses{0};
        std::atomic<int> lookups{0};
        std::thread looker([&] {
            while (!finished.load()) {
                // Rows whose caching ended before this lookup: row i of thread t has key i % kKeys.
                std::vector<int> before(kThreads);
                for (int t = 0; t < kThreads; ++t) before[t] = done[t].load();
                long long const key = lookups.fetch_add(1) % kKeys;
                std::set<long long> found;
                for (Row* r : collect(cache.getFromCache(keyOf(byId, key)))) found.insert(r->getValue(seq)->as_int());
                for (int t = 0; t < kThreads; ++t)
                    for (int i = static_cast<int>(key); i < before[t]; i += kKeys)
                        if (found.count(static_cast<long long>(t * kRowsPerThread + i)) == 0) ++misses;
            }
        });
        // The rows start coming before the first lookup in some rounds and after it in others.
        if (round % 2 == 1)
            while (lookups.load() == 0) std::this_thread::yield();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kRowsPerThread; ++i) {
                    std::unique_ptr<Row> row(rows->make({static_cast<long long>(i % kKeys), std::string("u"),
                                                         static_cast<long long>(t * kRowsPerThread + i)}));
                    cache.addRowToCache(row.get());
                    done[t].store(i + 1);
                }
            });
        }
        for (auto& th : threads) th.join();
        finished.store(true);
        looker.join();
        EXPECT_EQ(misses.load(), 0);
        EXPECT_GT(lookups.load(), 0);

        cache.freezeIndices();
        std::vector<Row*> const all = collect(cache.getCache().begin());
        ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kRowsPerThread));
        // Each key's rows: every row of that key once, in row-list order.
        for (long long key = 0; key < kKeys; ++key) {
            std::vector<Row*> expected;
            for (Row* r : all)
                if (r->getValue(id)->as_int() == key) expected.push_back(r);
            EXPECT_EQ(collect(cache.getFromCache(keyOf(byId, key))), expected) << key;
        }
    }
}

// Threads interning the same values in different orders (a few hot ones among many) are all
// given one element per value.
TEST(InternedValuesConcurrency, EveryThreadGetsTheOneElementOfAValue) {
    constexpr int kValues = 3001;  // prime: every stride below visits each value once
    TMTable::ValueSet set;
    std::vector<std::vector<Value const*>> got(kThreads, std::vector<Value const*>(kValues));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int n = 0; n < kValues; ++n) {
                int const v = (n * (2 * t + 1) + t * 101) % kValues;
                got[t][v] = &set.intern(Value(std::string("interned-in-parallel-") + std::to_string(v)));
                set.intern(Value(std::string("hot-") + std::to_string(n % 3)));
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(set.size(), static_cast<std::size_t>(kValues + 3));
    int differing = 0;
    for (int t = 1; t < kThreads; ++t)
        for (int v = 0; v < kValues; ++v)
            if (got[t][v] != got[0][v]) ++differing;
    EXPECT_EQ(differing, 0);
}

TEST_F(TMTableConcurrency, ParallelBulkReloadFillsTheLoadedKeys) {
    PlainTable cache(table.get(), nullptr);
    cache.addIndex(byId);
    cache.cacheField(unit);
    std::vector<Key> keys;
    for (int k = 0; k < kKeys; ++k) keys.push_back(keyOf(byId, static_cast<long long>(k)));
    ASSERT_EQ(cache.bulkLoadIndex(byId, keys), static_cast<std::size_t>(kKeys));
    addFromThreads([&](Row* row) { cache.addRowToCacheBulk(row); });
    cache.freezeIndices();
    EXPECT_EQ(cache.getCache().size(), static_cast<std::size_t>(kThreads * kRowsPerThread));
    checkFrozenLookups(cache);
}

}  // namespace
