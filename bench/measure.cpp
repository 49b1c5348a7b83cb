/*
 * Counts heap allocations per thread and does the arithmetic on timing samples for the benchmarks.
 * The replaced operator new bumps a counter that callers read before and after an evaluation,
 * taking the difference. The clock's own cost is measured here so that it can be subtracted from
 * samples, and the rest reduces samples or ratios to summary figures.
 */
#include "measure.h"

#include <cstdlib>
#include <new>

namespace {
thread_local std::uint64_t t_allocations = 0;
}  // namespace

// Counting replacements of the global allocation functions; they pair with each other.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  ++t_allocations;
  // malloc(0) may return null, which would be mistaken for running out of memory.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace tarn::bench {

std::uint64_t thread_allocations() noexcept { return t_allocations; }

std::int64_t clock_cost() {
  using Clock = std::chrono::steady_clock;
  std::vector<std::int64_t> overhead;
  for (int i = 0; i < 1000; ++i) {
    const auto a = Clock::now();
    const auto b = Clock::now();
    overhead.push_back((b - a).count());
  }
  std::nth_element(overhead.begin(), overhead.begin() + 500, overhead.end());
  return overhead[500];
}

double quantile(std::vector<std::int64_t>& samples, double q) {
  if (samples.empty()) return 0;
  // Rounds down to an index: 101 samples at q = 0.99 give index 99. Only that element needs to be
  // in its sorted place, so a full sort is avoided.
  const auto at = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1));
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(at),
                   samples.end());
  return static_cast<double>(samples[at]);
}

void report_ratios(benchmark::State& state, const std::string& name, std::vector<double> ratios) {
  if (ratios.empty()) return;
  std::sort(ratios.begin(), ratios.end());
  // With an even count this is the upper of the two middle values: index 2 of 4.
  state.counters[name] = ratios[ratios.size() / 2];
  state.counters[name + "_min"] = ratios.front();
  state.counters[name + "_max"] = ratios.back();
}

}  // namespace tarn::bench
