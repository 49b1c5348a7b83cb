#pragma once

// Timing of single evaluations for the benchmarks: each evaluation is timed on its own, and the
// percentiles and heap allocations are reported as counters (averaged over threads).

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

namespace tarn::bench {

// Calls of operator new made by this thread so far.
std::uint64_t thread_allocations() noexcept;

// The median cost of reading the clock twice, taken off every sample.
std::int64_t clock_cost();

// Times `evaluate(k)` for k cycling over [0, questions) and reports p50_ns, p99_ns and
// allocs_per_eval. `before(k)` runs first, untimed: it copies the question into a buffer of the
// caller's, as the daemon reads each question into fresh memory, so that the question's own
// text is not a cache miss that the evaluation is charged for.
template <typename Before, typename Evaluate>
void run_latency(benchmark::State& state, std::size_t questions, const Before& before,
                 const Evaluate& evaluate) {
  using Clock = std::chrono::steady_clock;
  static const std::int64_t kClockCost = clock_cost();
  std::vector<std::int64_t> samples;
  samples.reserve(1 << 20);
  std::size_t k = 0;
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    before(k);  // in the benchmark's own time, not in the samples
    const std::uint64_t allocations_before = thread_allocations();
    const auto a = Clock::now();
    benchmark::DoNotOptimize(evaluate(k));
    const auto b = Clock::now();
    allocations += thread_allocations() - allocations_before;
    if (samples.size() < samples.capacity()) samples.push_back((b - a).count() - kClockCost);
    if (++k == questions) k = 0;
  }
  const auto iterations = static_cast<double>(state.iterations());
  const auto per_thread = benchmark::Counter::kAvgThreads;
  state.counters["allocs_per_eval"] =
      benchmark::Counter(static_cast<double>(allocations) / iterations, per_thread);
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) {
    return static_cast<double>(samples[static_cast<std::size_t>(q * (samples.size() - 1))]);
  };
  state.counters["p50_ns"] = benchmark::Counter(at(0.50), per_thread);
  state.counters["p99_ns"] = benchmark::Counter(at(0.99), per_thread);
}

template <typename Evaluate>
void run_latency(benchmark::State& state, std::size_t questions, const Evaluate& evaluate) {
  run_latency(
      state, questions, [](std::size_t) {}, evaluate);
}

}  // namespace tarn::bench
