// Tearing down the dependencies of a long rule chain (every rule holds one) while a join rule is
// registered and held elsewhere, as in a table that joins two sources: the time should grow with
// the number of dependencies, not its square. Without a join rule for comparison.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "tm/dependencies/dependency.h"
#include "tm/dependencies/join_rule.h"

namespace {

void BM_DependencyTeardown(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const bool join = state.range(1) != 0;
    SourceTableDependency left(nullptr), right(nullptr);
    for (auto _ : state) {
        state.PauseTiming();
        auto holder = std::make_unique<Dependency>();
        if (join) holder->setJoinRule(new JoinRule("joined", &left, false, &right, KeyComparator()));
        std::vector<std::unique_ptr<Dependency>> chain(count);
        for (auto& d : chain) d = std::make_unique<Dependency>();
        // A death registers the rule with the last sweep, as parsing the table would.
        std::make_unique<Dependency>().reset();
        state.ResumeTiming();
        chain.clear();
        state.PauseTiming();
        holder.reset();
        state.ResumeTiming();
    }
    state.counters["dependencies/s"] =
        benchmark::Counter(static_cast<double>(count) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DependencyTeardown)
    ->Args({10000, 0})->Args({20000, 0})->Args({40000, 0})
    ->Args({10000, 1})->Args({20000, 1})->Args({40000, 1})
    ->ArgNames({"dependencies", "join"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
