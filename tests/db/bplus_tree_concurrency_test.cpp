// The B+tree's phases under several threads: keys inserted (with lookups under the shared lock
// meanwhile), rows added to existing keys from every thread, then the tree frozen and read without
// locks. Meant to be clean under ThreadSanitizer.
#include "db/bplus_tree.h"

#include "db/model_doubles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

using morvane_test::TestModel;

namespace {

constexpr int threadCount = 4;
constexpr int keyCount = 5000;

template <typename Body>
void runThreads(Body body) {
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) threads.emplace_back(body, t);
    for (std::thread& thread : threads) thread.join();
}

TEST(BPlusTreeConcurrency, ThreadsFillTheTreeThenReadTheFrozenTreeWithoutLocks) {
    TestModel model;
    AbstractField* id = model.field("id", ValueType::Integer, model.table("t"));
    KeyIndex index;
    index.addKeyField(id);
    HeaderDefinition header;
    header.addHeader(id);
    BPlusTree tree(index);

    // One row per key and thread: row (k, t) has the value k.
    std::vector<std::unique_ptr<Row>> rows;
    for (int k = 0; k < keyCount; ++k)
        for (int t = 0; t < threadCount; ++t)
            rows.push_back(std::make_unique<Row>(header.getHeaders(), new Value*[1]{new Value(k)}, Value::valueMemoryPool));
    auto rowOf = [&](int k, int t) { return rows[static_cast<std::size_t>(k) * threadCount + t].get(); };
    // Phase 1: every thread inserts a stripe of keys and meanwhile looks up keys of the others
    // (under the shared lock, since the tree is not frozen yet).
    std::atomic<long> lookups{0};
    runThreads([&](int t) {
        for (int k = t; k < keyCount; k += threadCount) {
            Value v(k);
            tree.insertKey(Key(index, {&v}, true));
            Value other((k + 1) % keyCount), end((k + 20) % keyCount);
            Key otherKey(index, {&other}, true), endKey(index, {&end}, true);
            tree.get(otherKey);
            tree.getRange(&otherKey, true, &endKey, false);
            lookups.fetch_add(1);
        }
    });
    EXPECT_EQ(lookups.load(), keyCount);

    // Phase 2: every thread adds its row to every key, so each list is shared by all threads.
    std::atomic<int> refused{0};
    runThreads([&](int t) {
        for (int i = 0; i < keyCount; ++i) {
            int k = (i + t * 997) % keyCount;
            Value v(k);
            if (!tree.insertRow(Key(index, {&v}, true), rowOf(k, t))) refused.fetch_add(1);
        }
    });
    EXPECT_EQ(refused.load(), 0);
    tree.freeze();

    // Phase 3: lock-free reads from every thread.
    std::atomic<int> failures{0};
    runThreads([&](int t) {
        for (int i = 0; i < keyCount; ++i) {
            int k = (i * 7 + t) % keyCount;
            Value v(k);
            std::set<Row const*> got;
            for (RowIterator it = tree.get(Key(index, {&v}, true)); it != tree.end(); ++it) got.insert(*it);
            std::set<Row const*> expected;
            for (int owner = 0; owner < threadCount; ++owner) expected.insert(rowOf(k, owner));
            if (got != expected) failures.fetch_add(1);
        }
        Value lowValue(1000 + t), highValue(1100 + t);
        Key low(index, {&lowValue}, true), high(index, {&highValue}, true);
        std::size_t inRange = 0;
        for (RowIterator it = tree.getRange(&low, true, &high, false); it != tree.end(); ++it) ++inRange;
        if (inRange != 100u * threadCount) failures.fetch_add(1);
        std::size_t all = 0;
        for (RowIterator it = tree.begin(); it != tree.end(); ++it) ++all;
        if (all != rows.size()) failures.fetch_add(1);
        long long previous = -1;
        std::size_t keys = 0;
        BPlusSerializer serializer(&tree);
        for (Key const* key : serializer) {
            if (key->valueAt(0).as_int() <= previous) failures.fetch_add(1);
            previous = key->valueAt(0).as_int();
            ++keys;
        }
        if (keys != static_cast<std::size_t>(keyCount)) failures.fetch_add(1);
    });
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
