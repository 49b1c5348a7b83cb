#pragma once

// Timing of single evaluations for the benchmarks: each evaluation is timed on its own, and the
// percentiles and heap allocations are reported as counters (averaged over threads).

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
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

// The q-quantile (0..1) of `samples`, which it reorders.
double quantile(std::vector<std::int64_t>& samples, double q);

// Times `evaluate(k)` for k in [0, count) after an untimed `before(k)`, appending each time to
// `out` when it is given; a pass without `out` only warms the caches as a timed one would.
template <typename Before, typename Evaluate>
void time_each(std::size_t count, std::vector<std::int64_t>* out, const Before& before,
               const Evaluate& evaluate) {
  using Clock = std::chrono::steady_clock;
  static const std::int64_t kClockCost = clock_cost();
  for (std::size_t k = 0; k < count; ++k) {
    before(k);
    const auto a = Clock::now();
    benchmark::DoNotOptimize(evaluate(k));
    const auto b = Clock::now();
    if (out != nullptr) out->push_back((b - a).count() - kClockCost);
  }
}

// Summary of a row that compares setups in one process, round by round, so that the load of a
// shared machine weighs on each alike: `ratios` holds one quotient of p50s per round.
void report_ratios(benchmark::State& state, const std::string& name, std::vector<double> ratios);

template <typename Evaluate>
void run_latency(benchmark::State& state, std::size_t questions, const Evaluate& evaluate) {
  run_latency(
      state, questions, [](std::size_t) {}, evaluate);
}

}  // namespace tarn::bench
