// Cost of the cell type on the hot paths: building values from cells, copying rows of them,
// ordering them in the de-duplication sets and printing them to CSV files.
#include "db/value.h"

#include <benchmark/benchmark.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

void BM_ConstructInteger(benchmark::State& state) {
    // Incrementing i gives each iteration a different integer, so no two constructions see the
    // same input.
    long long i = 0;
    for (auto _ : state) {
        Value v(i++);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_ConstructInteger);

void BM_ConstructString(benchmark::State& state) {
    // The string length comes from Arg (8, 14, 15 or 64), and the text is built once outside the
    // timed loop, so only building the Value is measured.
    std::string text(static_cast<std::size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        Value v{std::string_view(text)};
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_ConstructString)->Arg(8)->Arg(14)->Arg(15)->Arg(64);

void BM_CopyString(benchmark::State& state) {
    // The source is built once, and each iteration times only the copy of a Value holding 14 or 15
    // characters.
    Value source(std::string(static_cast<std::size_t>(state.range(0)), 'x'));
    for (auto _ : state) {
        Value copy(source);
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_CopyString)->Arg(14)->Arg(15);

void BM_CopyArray(benchmark::State& state) {
    auto n = static_cast<std::uint32_t>(state.range(0));
    ValueArray* block = ValueArray::create(n);
    // The array is filled with the integers 0..n-1 before timing, so the loop measures only
    // copying a Value that holds 4 or 64 elements.
    for (std::uint32_t i = 0; i < n; ++i) block->push(new Value(static_cast<long long>(i)));
    Value source(block);
    for (auto _ : state) {
        Value copy(source);
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_CopyArray)->Arg(4)->Arg(64);

void BM_CompareStrings(benchmark::State& state) {
    std::vector<Value> values;
    // i * 7919 % 10007 scatters the codes: i = 1 gives concept_code_7919 and i = 2 gives
    // concept_code_5831, so neighbours in the vector are not in order.
    for (int i = 0; i < 1024; ++i) values.emplace_back("concept_code_" + std::to_string(i * 7919 % 10007));
    Value_compare less;
    std::size_t i = 0;
    for (auto _ : state) {
        // Masking with 1023 keeps both indexes inside the vector; at i = 1 it compares elements 1
        // and 38.
        bool r = less(values[i & 1023], values[(i * 31 + 7) & 1023]);
        benchmark::DoNotOptimize(r);
        ++i;
    }
}
BENCHMARK(BM_CompareStrings);

void BM_DedupSetInsert(benchmark::State& state) {
    std::vector<Value> values;
    // 4096 integers over 512 distinct values means each value recurs 8 times, so 3584 inserts are
    // duplicates and the set ends with 512 elements.
    for (int i = 0; i < 4096; ++i) values.emplace_back(static_cast<long long>(i % 512));
    for (auto _ : state) {
        std::set<Value, Value_compare, MemoryPool<Value, 32768>> set(Value::valueMemoryPool);
        for (auto const& v : values) set.insert(v);
        benchmark::DoNotOptimize(set.size());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(values.size()));
}
BENCHMARK(BM_DedupSetInsert);

template <typename Make>
void textForm(benchmark::State& state, Make make) {
    std::vector<Value> values;
    for (int i = 0; i < 256; ++i) values.push_back(make(i));
    std::ostringstream os;
    for (auto _ : state) {
        // Emptying the stream on each pass keeps it from growing, so every pass writes the same
        // 256 values.
        os.str(std::string());
        for (auto const& v : values) os << v << ',';
        benchmark::DoNotOptimize(os);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(values.size()));
}

void BM_TextInteger(benchmark::State& state) { textForm(state, [](int i) { return Value(i * 1000003LL); }); }
void BM_TextFloat(benchmark::State& state) { textForm(state, [](int i) { return Value(i * 0.37); }); }
void BM_TextString(benchmark::State& state) { textForm(state, [](int i) { return Value("value " + std::to_string(i)); }); }
void BM_TextDate(benchmark::State& state) {
    textForm(state, [](int i) { return Value(Morvane::dateFromSeconds(1577836800LL + i * 86461LL)); });
}
BENCHMARK(BM_TextInteger);
BENCHMARK(BM_TextFloat);
BENCHMARK(BM_TextString);
BENCHMARK(BM_TextDate);

}  // namespace
