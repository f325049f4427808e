// The B+tree row index on 10^6 integer keys, each run against std::multimap<Key, Row const*> (the
// same keys, the same Key order) as the baseline: building by single inserts in random order,
// building from sorted keys (bulk load; the multimap with end hints), building from rows at once, point lookups and lookups of
// 100-key ranges on the frozen tree.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "db/bplus_tree.h"
#include "db/database.h"

namespace {

constexpr long long keyCount = 1'000'000;

class BenchTable : public AbstractTable {
public:
    BenchTable() : AbstractTable("bench") {}
};

class BenchField : public AbstractField {
public:
    explicit BenchField(AbstractTable* table, char const* name = "id", ValueType type = ValueType::Integer)
        : AbstractField(name, type, table) {}
};

// Everything the benchmarks share: the index, owning keys 0..n-1 in random and sorted order, one
// row per key, and a frozen tree and a multimap over them.
struct Data {
    Data() : field(&table) {
        index.addKeyField(&field);
        header.addHeader(&field);
        std::vector<long long> order(keyCount);
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), std::mt19937_64(42));
        for (long long n : order) shuffled.emplace_back(index, std::vector<Value const*>{new Value(n)}, false);
        for (long long n = 0; n < keyCount; ++n) sorted.emplace_back(index, std::vector<Value const*>{new Value(n)}, false);
        for (long long n = 0; n < keyCount; ++n)
            rows.push_back(std::make_unique<Row>(header.getHeaders(), new Value*[1]{new Value(n)}, Value::valueMemoryPool));
        tree = std::make_unique<BPlusTree>(index);
        for (long long n = 0; n < keyCount; ++n) tree->insert(sorted[n], rows[n].get());
        tree->freeze();
        for (long long n = 0; n < keyCount; ++n) multimap.emplace_hint(multimap.end(), sorted[n], rows[n].get());
        std::mt19937_64 random(7);
        for (int i = 0; i < 1 << 16; ++i) probes.push_back(static_cast<long long>(random() % keyCount));
    }

    BenchTable table;
    BenchField field;
    KeyIndex index;
    HeaderDefinition header;
    std::vector<Key> shuffled;
    std::vector<Key> sorted;
    std::vector<std::unique_ptr<Row>> rows;
    std::unique_ptr<BPlusTree> tree;
    std::multimap<Key, Row const*> multimap;
    std::vector<long long> probes;
};

Data& data() {
    static Data shared;
    return shared;
}

void BM_TreeInsertRandomOrder(benchmark::State& state) {
    Data& d = data();
    for (auto _ : state) {
        BPlusTree tree(d.index);
        for (std::size_t i = 0; i < d.shuffled.size(); ++i) tree.insert(d.shuffled[i], d.rows[i].get());
        benchmark::DoNotOptimize(tree.getRoot());
    }
    state.SetItemsProcessed(state.iterations() * keyCount);
}

// The same rows entered at once, as a table's trees are built when it completes (keys sorted,
// then full leaves built bottom-up): keys in random order (0) and already in order (1).
void BM_TreeFromRows(benchmark::State& state) {
    Data& d = data();
    std::vector<Key> const& keys = state.range(0) != 0 ? d.sorted : d.shuffled;
    std::vector<Row const*> rows;
    std::vector<Value const*> values;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        rows.push_back(d.rows[i].get());
        values.push_back(&keys[i].valueAt(0));
    }
    for (auto _ : state) {
        BPlusTree tree(d.index);
        tree.insertRows(rows, values);
        benchmark::DoNotOptimize(tree.getRoot());
    }
    state.SetItemsProcessed(state.iterations() * keyCount);
}

// A table's text ids (visit numbers "E000000001" ...: 10 bytes sharing their first 7) entered at
// once, one row each: in order (0) and shuffled (1), the tree built by 1 or more threads. Only
// the build is timed.
struct TextData {
    TextData() : field(&table, "source_value", ValueType::String) {
        index.addKeyField(&field);
        char text[16];
        for (long long n = 0; n < keyCount; ++n) {
            std::snprintf(text, sizeof text, "E%09lld", n + 1);
            values.emplace_back(text);
        }
        shuffled.resize(keyCount);
        std::iota(shuffled.begin(), shuffled.end(), 0);
        std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937_64(42));
    }

    BenchTable table;
    BenchField field;
    KeyIndex index;
    std::vector<Value> values;
    std::vector<std::size_t> shuffled;
};

void BM_TreeFromTextRows(benchmark::State& state) {
    Data& d = data();
    static TextData text;
    std::vector<Row const*> rows;
    std::vector<Value const*> values;
    for (std::size_t i = 0; i < text.values.size(); ++i) {
        std::size_t const n = state.range(0) != 0 ? text.shuffled[i] : i;
        rows.push_back(d.rows[n].get());
        values.push_back(&text.values[n]);
    }
    for (auto _ : state) {
        auto tree = std::make_unique<BPlusTree>(text.index);
        tree->insertRows(rows, values, TreeBuilders{static_cast<unsigned>(state.range(1))});
        benchmark::DoNotOptimize(tree->getRoot());
        // A table's trees are built once, on memory the process has not touched yet: the pages of
        // this tree go back to the system before the next build.
        state.PauseTiming();
        tree.reset();
        malloc_trim(0);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * keyCount);
}

void BM_MultimapInsertRandomOrder(benchmark::State& state) {
    Data& d = data();
    for (auto _ : state) {
        std::multimap<Key, Row const*> map;
        for (std::size_t i = 0; i < d.shuffled.size(); ++i) map.emplace(d.shuffled[i], d.rows[i].get());
        benchmark::DoNotOptimize(map.size());
    }
    state.SetItemsProcessed(state.iterations() * keyCount);
}

void BM_TreeBulkLoad(benchmark::State& state) {
    Data& d = data();
    for (auto _ : state) {
        BPlusTree tree(d.index);
        benchmark::DoNotOptimize(tree.bulkLoad(d.sorted));
    }
    state.SetItemsProcessed(state.iterations() * keyCount);
}

void BM_MultimapFromSortedKeys(benchmark::State& state) {
    Data& d = data();
    for (auto _ : state) {
        std::multimap<Key, Row const*> map;
        for (Key const& key : d.sorted) map.emplace_hint(map.end(), key, nullptr);
        benchmark::DoNotOptimize(map.size());
    }
    state.SetItemsProcessed(state.iterations() * keyCount);
}

void BM_TreePointLookup(benchmark::State& state) {
    Data& d = data();
    std::size_t i = 0;
    for (auto _ : state) {
        Value v(d.probes[i++ & 0xffff]);
        Key key(d.index, {&v}, true);
        RowIterator it = d.tree->get(key);
        benchmark::DoNotOptimize(*it);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_MultimapPointLookup(benchmark::State& state) {
    Data& d = data();
    std::size_t i = 0;
    for (auto _ : state) {
        Value v(d.probes[i++ & 0xffff]);
        Key key(d.index, {&v}, true);
        auto [it, end] = d.multimap.equal_range(key);
        benchmark::DoNotOptimize(it->second);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_TreeRangeLookup100(benchmark::State& state) {
    Data& d = data();
    std::size_t i = 0;
    for (auto _ : state) {
        long long start = d.probes[i++ & 0xffff];
        Value low(start), high(start + 100);
        Key from(d.index, {&low}, true), to(d.index, {&high}, true);
        std::size_t n = 0;
        for (RowIterator it = d.tree->getRange(&from, true, &to, false); it != RowIterator(); ++it) ++n;
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_MultimapRangeLookup100(benchmark::State& state) {
    Data& d = data();
    std::size_t i = 0;
    for (auto _ : state) {
        long long start = d.probes[i++ & 0xffff];
        Value low(start), high(start + 100);
        Key from(d.index, {&low}, true), to(d.index, {&high}, true);
        // Collected like the tree's range, so both hand out the same thing.
        std::vector<Row const*> rows;
        for (auto it = d.multimap.lower_bound(from), end = d.multimap.lower_bound(to); it != end; ++it)
            rows.push_back(it->second);
        benchmark::DoNotOptimize(rows.data());
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_TreeInsertRandomOrder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeFromRows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeFromTextRows)->ArgsProduct({{0, 1}, {1, 8}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MultimapInsertRandomOrder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeBulkLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MultimapFromSortedKeys)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreePointLookup);
BENCHMARK(BM_MultimapPointLookup);
BENCHMARK(BM_TreeRangeLookup100);
BENCHMARK(BM_MultimapRangeLookup100);
