// Cost of a session evaluation with the audit log on, as in the daemon: the override check, the
// engine and one audit record per decision, written to a real log in a temporary directory.
// File questions spread over the `mixed` policy of workloads.h; rows with threads:4 evaluate
// from four threads at once (p50_ns and p99_ns are the threads' averages); audit_contention
// compares one audited thread with four in one process.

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

// Four threads evaluate throughout, so that what the machine adds when four run (shared caches,
// sibling hardware threads, other tenants) weighs on both phases alike; phase after phase, the
// first thread evaluates with the audit log while the other three evaluate without it, then all
// four evaluate with it. What differs is only the audit log's shared state: the slowdown its
// writer brings when four threads write at once. In each phase a timing thread warms its caches
// with one pass over its questions and times the next. Reports p50_ns_1_audited (the first
// thread, the others unaudited), p50_ns_4_audited (all four threads' samples) and ratio_4_1 (the
// quotient of the two for each round: the median over rounds, with its min and max).
void audit_contention(benchmark::State& state) {
  constexpr int kThreads = 4;
  const Session& s = session(static_cast<std::size_t>(state.range(0)));
  const auto& q = s.workload.files;
  const AuditContext context{4242, "/home/bench/.local/bin/agent"};
  struct Asker {
    const Session& s;
    const AuditContext& context;
    std::size_t offset;
    std::string path;
    std::size_t at(std::size_t k) const { return (k + offset) % s.workload.files.size(); }
    void load(std::size_t k) { path.assign(s.workload.files[at(k)].path); }
    Decision audited(std::size_t k) const {
      return s.policy->evaluate_filesystem(path, s.workload.files[at(k)].operation, context)
          .decision;
    }
    Decision bare(std::size_t k) const {
      return s.engine->evaluate_filesystem(path, s.workload.files[at(k)].operation);
    }
    void audited_pass(std::vector<std::int64_t>* out) {
      time_each(
          s.workload.files.size(), out, [&](std::size_t k) { load(k); },
          [&](std::size_t k) { return audited(k); });
    }
  };
  std::barrier phase(kThreads);
  std::atomic<bool> done{false}, all_audited{false}, first_finished{false};
  std::vector<std::vector<std::int64_t>> samples(kThreads);
  std::vector<std::jthread> helpers;
  for (int t = 1; t < kThreads; ++t) {
    helpers.emplace_back([&, t] {
      // Each thread starts at its own place in the questions.
      Asker asker{s, context, static_cast<std::size_t>(t) * q.size() / kThreads, {}};
      auto& mine = samples[static_cast<std::size_t>(t)];
      while (true) {
        phase.arrive_and_wait();  // a phase begins
        if (done.load()) return;
        if (all_audited.load()) {
          asker.audited_pass(nullptr);
          asker.audited_pass(&mine);
        } else {
          for (std::size_t k = 0; !first_finished.load(std::memory_order_relaxed); ++k) {
            asker.load(k % q.size());
            benchmark::DoNotOptimize(asker.bare(k % q.size()));
          }
        }
        phase.arrive_and_wait();
      }
    });
  }
  Asker first{s, context, 0, {}};
  std::vector<std::int64_t> all_one, all_four;
  std::vector<double> ratios;
  for (auto _ : state) {
    for (auto& v : samples) v.clear();
    all_audited.store(false);
    first_finished.store(false);
    phase.arrive_and_wait();
    first.audited_pass(nullptr);
    first.audited_pass(&samples[0]);
    first_finished.store(true);
    phase.arrive_and_wait();
    std::vector<std::int64_t> one = samples[0];

    samples[0].clear();
    all_audited.store(true);
    phase.arrive_and_wait();
    first.audited_pass(nullptr);
    first.audited_pass(&samples[0]);
    phase.arrive_and_wait();
    std::vector<std::int64_t> four;
    for (const auto& v : samples) four.insert(four.end(), v.begin(), v.end());

    all_one.insert(all_one.end(), one.begin(), one.end());
    all_four.insert(all_four.end(), four.begin(), four.end());
    ratios.push_back(quantile(four, 0.5) / quantile(one, 0.5));
  }
  done.store(true);
  phase.arrive_and_wait();
  helpers.clear();
  state.counters["p50_ns_1_audited"] = quantile(all_one, 0.5);
  state.counters["p50_ns_4_audited"] = quantile(all_four, 0.5);
  state.counters["p99_ns_1_audited"] = quantile(all_one, 0.99);
  state.counters["p99_ns_4_audited"] = quantile(all_four, 0.99);
  report_ratios(state, "ratio_4_1", std::move(ratios));
}

BENCHMARK(unaudited_engine_file)->Arg(1000);
BENCHMARK(audited_file)->Arg(1000)->Arg(10000);
// Four threads without the audit log show what the machine itself adds when four evaluate.
BENCHMARK(unaudited_engine_file)->Arg(1000)->Threads(4);
BENCHMARK(audited_file)->Arg(1000)->Threads(4);
BENCHMARK(audit_contention)->Arg(1000)->Iterations(100)->Unit(benchmark::kMillisecond);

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
