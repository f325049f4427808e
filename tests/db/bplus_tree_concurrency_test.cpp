// The B+tree's phases under several threads: keys inserted (with lookups under the shared lock
// meanwhile), rows added to existing keys from every thread, then the tree frozen and read without
// locks; and a tree built from rows by several threads at once, also when an allocation fails in
// one of them. Meant to be clean under ThreadSanitizer (and to leak nothing under AddressSanitizer).
#include "db/bplus_tree.h"

#include "db/model_doubles.h"
#include "db/tree_shape_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <set>
#include <thread>
#include <vector>

using morvane_test::TestModel;

// Allocations of this test program, with a failure on demand: once armed, the countdown's last
// allocation made by a thread other than the arming one throws std::bad_alloc.
namespace {

std::atomic<long> failCountdown{0};
thread_local bool armingThread = false;

void* allocate(std::size_t size, std::size_t alignment) {
    if (!armingThread) {
        long left = failCountdown.load(std::memory_order_relaxed);
        while (left > 0 && !failCountdown.compare_exchange_weak(left, left - 1)) {
        }
        if (left == 1) throw std::bad_alloc();
    }
    if (size == 0) size = 1;
    void* memory = alignment > alignof(std::max_align_t)
                       ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
                       : std::malloc(size);
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size, 0); }
void* operator new[](std::size_t size) { return allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t alignment) { return allocate(size, std::size_t(alignment)); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocate(size, std::size_t(alignment)); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }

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

TEST(BPlusTreeConcurrency, ThreadsAddingToOneListLoseNoRowAndKeepEachThreadsOrder) {
    constexpr int perThread = 10000;
    LinkedList list;
    // Rows stand for themselves by address: thread t adds the addresses base[t] + 0, 1, 2, ...
    std::vector<std::vector<char>> base(threadCount, std::vector<char>(perThread));
    runThreads([&](int t) {
        for (int i = 0; i < perThread; ++i) list.addThreadSafe(reinterpret_cast<Row const*>(&base[t][i]));
    });
    ASSERT_EQ(list.size(), static_cast<std::size_t>(threadCount) * perThread);
    std::vector<int> next(threadCount, 0);
    for (DataChain const* node = list.getHead(); node != nullptr; node = node->next) {
        auto const* address = reinterpret_cast<char const*>(node->row);
        int t = 0;
        while (t < threadCount && !(address >= base[t].data() && address < base[t].data() + perThread)) ++t;
        ASSERT_LT(t, threadCount);
        ASSERT_EQ(address, &base[t][next[t]]);
        ++next[t];
    }
    EXPECT_EQ(next, std::vector<int>(threadCount, perThread));
}

// Rows with integer keys for a tree built at once: key k has 1 row, every 7th key 3, so that the
// threads' runs of leaves end at keys of one and of several rows.
struct RowsToBuild {
    explicit RowsToBuild(int keys) : id(model.field("id", ValueType::Integer, model.table("t"))) {
        index.addKeyField(id);
        header.addHeader(id);
        for (int k = 0; k < keys; ++k)
            for (int copy = 0; copy < (k % 7 == 0 ? 3 : 1); ++copy) {
                // In order but for a few neighbours swapped, as rows cached by several workers come.
                int const key = k % 100 == 1 ? k + 1 : k % 100 == 2 ? k - 1 : k;
                rows.push_back(std::make_unique<Row>(header.getHeaders(), new Value*[1]{new Value(key)},
                                                     Value::valueMemoryPool));
                pointers.push_back(rows.back().get());
                values.push_back(rows.back()->getValue(id));
            }
    }

    TestModel model;
    AbstractField* id;
    KeyIndex index;
    HeaderDefinition header;
    std::vector<std::unique_ptr<Row>> rows;
    std::vector<Row const*> pointers;
    std::vector<Value const*> values;
};

TEST(BPlusTreeConcurrency, ThreadsBuildingOneTreeFromRowsMakeTheOneThreadTree) {
    RowsToBuild const data(60000);
    ASSERT_GT(data.pointers.size(), TreeBuilders{}.fromRows);
    BPlusTree alone(data.index);
    alone.insertRows(data.pointers, data.values);
    for (unsigned threads : {2u, 4u, 7u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        BPlusTree built(data.index);
        built.insertRows(data.pointers, data.values, TreeBuilders{threads});
        ASSERT_NO_FATAL_FAILURE(morvane_test::expectSameTreeNodes(built, alone));
    }
}

TEST(BPlusTreeConcurrency, AnAllocationFailingInOneThreadsLeavesFreesEveryThreadsLeavesAndThrows) {
    RowsToBuild const data(20000);
    BPlusTree alone(data.index);
    alone.insertRows(data.pointers, data.values);
    armingThread = true;
    // How many allocations the other threads make in a build.
    long const plenty = 1L << 40;
    {
        BPlusTree counted(data.index);
        failCountdown.store(plenty);
        counted.insertRows(data.pointers, data.values, TreeBuilders{4, 0});
    }
    long const made = plenty - failCountdown.exchange(0);
    ASSERT_GT(made, 100);
    // The first allocation of another thread is a leaf, later ones leaves after others were
    // made; the last ones are inner nodes of the level above the leaves, made on several threads
    // after every leaf.
    for (long failing : {1L, 2L, 3L, 40L, made - 20, made}) {
        SCOPED_TRACE("allocation " + std::to_string(failing) + " fails");
        BPlusTree built(data.index);
        failCountdown.store(failing);
        EXPECT_THROW(built.insertRows(data.pointers, data.values, TreeBuilders{4, 0}), std::bad_alloc);
        EXPECT_EQ(failCountdown.exchange(0), 0);
        EXPECT_EQ(built.getRoot(), nullptr);
        EXPECT_EQ(built.getFirstLeaf(), nullptr);
        // The tree is still empty and takes the rows again.
        built.insertRows(data.pointers, data.values, TreeBuilders{4, 0});
        ASSERT_NO_FATAL_FAILURE(morvane_test::expectSameTreeNodes(built, alone));
    }
    armingThread = false;
}

}  // namespace
