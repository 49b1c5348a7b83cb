// Cost of a session evaluation with the audit log on, as in the daemon: the override check, the
// engine and one audit record per decision, written to a real log in a temporary directory.
// File questions spread over the `mixed` policy of workloads.h; rows with threads:4 evaluate
// from four threads at once (p50_ns and p99_ns are the threads' averages); rows under paired_
// compare one thread with four in one process.

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "audit/audit_writer.h"
#include "measure.h"
#include "session/session_policy.h"
#include "workloads.h"

namespace tarn::bench {
namespace {

std::filesystem::path log_dir() {
  static const std::filesystem::path dir = [] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tarn-session-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return std::filesystem::path(pattern);
  }();
  return dir;
}

struct Session {
  Workload workload;
  std::unique_ptr<SessionPolicy> policy;
  std::unique_ptr<PolicyEngine> engine;  // the same rules, without the session around them
};

const Session& session(std::size_t n) {
  static std::map<std::size_t, std::unique_ptr<Session>> sessions;
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  auto& slot = sessions[n];
  if (!slot) {
    slot = std::make_unique<Session>();
    slot->workload = mixed(n, true);
    std::mt19937 random(42);
    std::shuffle(slot->workload.files.begin(), slot->workload.files.end(), random);
    slot->policy = SessionPolicy::create("AB12CD", slot->workload.policy);
    slot->engine = std::make_unique<PolicyEngine>(slot->workload.policy);
  }
  return *slot;
}

void audited_file(benchmark::State& state) {
  const Session& s = session(static_cast<std::size_t>(state.range(0)));
  const auto& q = s.workload.files;
  const AuditContext context{4242, "/home/bench/.local/bin/agent"};
  // Each thread starts at its own place in the questions.
  std::size_t offset = static_cast<std::size_t>(state.thread_index()) * q.size() / 4;
  std::string path;
  run_latency(
      state, q.size(), [&](std::size_t k) { path.assign(q[(k + offset) % q.size()].path); },
      [&](std::size_t k) {
        const auto operation = q[(k + offset) % q.size()].operation;
        return s.policy->evaluate_filesystem(path, operation, context).decision;
      });
}

void unaudited_engine_file(benchmark::State& state) {
  const Session& s = session(static_cast<std::size_t>(state.range(0)));
  const auto& q = s.workload.files;
  std::size_t offset = static_cast<std::size_t>(state.thread_index()) * q.size() / 4;
  std::string path;
  run_latency(
      state, q.size(), [&](std::size_t k) { path.assign(q[(k + offset) % q.size()].path); },
      [&](std::size_t k) {
        return s.engine->evaluate_filesystem(path, q[(k + offset) % q.size()].operation);
      });
}

// One thread alone, then four at once, phase after phase in one process, so that the load of a
// shared machine weighs on both alike: in each phase every thread warms its caches with one pass
// over its questions and times the next. Reports p50_ns_1_thread, p50_ns_4_threads and
// ratio_4_1 (the quotient of the two phases' p50s: the median over rounds, with its min and max).
template <typename Evaluate>
void one_then_four(benchmark::State& state, const Evaluate& evaluate) {
  constexpr int kThreads = 4;
  const Session& s = session(static_cast<std::size_t>(state.range(0)));
  const auto& q = s.workload.files;
  // Each thread starts at its own place in the questions.
  auto pass = [&](int thread, std::vector<std::int64_t>* out) {
    const std::size_t offset = static_cast<std::size_t>(thread) * q.size() / kThreads;
    std::string path;
    time_each(
        q.size(), out, [&](std::size_t k) { path.assign(q[(k + offset) % q.size()].path); },
        [&](std::size_t k) { return evaluate(s, path, q[(k + offset) % q.size()].operation); });
  };
  std::barrier phase(kThreads);
  std::atomic<bool> done{false};
  std::vector<std::vector<std::int64_t>> four(kThreads);
  auto four_at_once = [&](int thread) {
    four[static_cast<std::size_t>(thread)].clear();
    pass(thread, nullptr);
    pass(thread, &four[static_cast<std::size_t>(thread)]);
  };
  std::vector<std::jthread> helpers;
  for (int t = 1; t < kThreads; ++t) {
    helpers.emplace_back([&, t] {
      while (true) {
        phase.arrive_and_wait();  // the four-thread phase begins
        if (done.load()) return;
        four_at_once(t);
        phase.arrive_and_wait();
      }
    });
  }
  std::vector<std::int64_t> all_one, all_four;
  std::vector<double> ratios;
  for (auto _ : state) {
    std::vector<std::int64_t> one;
    pass(0, nullptr);
    pass(0, &one);
    phase.arrive_and_wait();
    four_at_once(0);
    phase.arrive_and_wait();
    std::vector<std::int64_t> pooled;
    for (const auto& samples : four) pooled.insert(pooled.end(), samples.begin(), samples.end());
    all_one.insert(all_one.end(), one.begin(), one.end());
    all_four.insert(all_four.end(), pooled.begin(), pooled.end());
    ratios.push_back(quantile(pooled, 0.5) / quantile(one, 0.5));
  }
  done.store(true);
  phase.arrive_and_wait();
  helpers.clear();
  state.counters["p50_ns_1_thread"] = quantile(all_one, 0.5);
  state.counters["p50_ns_4_threads"] = quantile(all_four, 0.5);
  state.counters["p99_ns_1_thread"] = quantile(all_one, 0.99);
  state.counters["p99_ns_4_threads"] = quantile(all_four, 0.99);
  report_ratios(state, "ratio_4_1", std::move(ratios));
}

void paired_audited_file(benchmark::State& state) {
  const AuditContext context{4242, "/home/bench/.local/bin/agent"};
  one_then_four(state, [&](const Session& s, std::string_view path, FileOperation operation) {
    return s.policy->evaluate_filesystem(path, operation, context).decision;
  });
}

void paired_unaudited_engine_file(benchmark::State& state) {
  one_then_four(state, [](const Session& s, std::string_view path, FileOperation operation) {
    return s.engine->evaluate_filesystem(path, operation);
  });
}

BENCHMARK(unaudited_engine_file)->Arg(1000);
BENCHMARK(audited_file)->Arg(1000)->Arg(10000);
// Four threads without the audit log show what the machine itself adds when four evaluate.
BENCHMARK(unaudited_engine_file)->Arg(1000)->Threads(4);
BENCHMARK(audited_file)->Arg(1000)->Threads(4);
BENCHMARK(paired_unaudited_engine_file)->Arg(1000)->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(paired_audited_file)->Arg(1000)->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarn::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tarn::policy::audit::init(tarn::bench::log_dir(), "/home/bench");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  tarn::policy::audit::flush();
  std::error_code ec;
  std::filesystem::remove_all(tarn::bench::log_dir(), ec);
  return 0;
}
