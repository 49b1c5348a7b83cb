// Cost of a session evaluation with the audit log on, as in the daemon: the override check, the
// engine and one audit record per decision, written to a real log in a temporary directory.
// File questions spread over the `mixed` policy of workloads.h; rows with threads:4 evaluate
// from four threads at once (p50_ns and p99_ns are the threads' averages).

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>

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

BENCHMARK(unaudited_engine_file)->Arg(1000);
BENCHMARK(audited_file)->Arg(1000)->Arg(10000);
// Four threads without the audit log show what the machine itself adds when four evaluate.
BENCHMARK(unaudited_engine_file)->Arg(1000)->Threads(4);
BENCHMARK(audited_file)->Arg(1000)->Threads(4);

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
