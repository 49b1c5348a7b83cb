// Evaluation cost of the compiled policy engine on generated policies of 100, 1,000 and 10,000
// rules per section. Each benchmark reports the mean per evaluation; the *_latency ones also
// time single evaluations and report their median (p50_ns) and 99th percentile (p99_ns), less
// the cost of reading the clock. Every benchmark reports allocs_per_eval, the heap allocations
// through operator new per evaluation, which should stay 0.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/policy_engine.h"
#include "types/policy.h"

namespace {
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

// Counting replacements of the global allocation functions; they pair with each other.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace tarn::policy {
namespace {

// Allocations made while `state` ran, per iteration.
class AllocationCounter {
 public:
  AllocationCounter() : start_(g_allocations.load()) {}
  void report(benchmark::State& state) const {
    const auto count = static_cast<double>(g_allocations.load() - start_);
    state.counters["allocs_per_eval"] = count / static_cast<double>(state.iterations());
  }

 private:
  std::uint64_t start_;
};

std::string str(std::size_t i) { return std::to_string(i); }

FilesystemRule file_rule(std::string path, Action action = Action::Allow,
                         FileOperations operations = FileOperations::all()) {
  FilesystemRule rule;
  rule.path = std::move(path);
  rule.action = action;
  rule.operations = operations;
  return rule;
}

NetworkRule network_rule(const std::string& host, Ports ports = Ports::all(),
                         std::optional<Direction> direction = std::nullopt,
                         Action action = Action::Allow) {
  NetworkRule rule;
  rule.host = *HostPattern::from_str(host);
  rule.ports = std::move(ports);
  rule.direction = direction;
  rule.action = action;
  return rule;
}

ExecRule exec_rule(std::string path, std::optional<std::string> subcommand,
                   std::optional<std::vector<ArgSelector>> args, Action action = Action::Allow) {
  ExecRule rule;
  rule.path = std::move(path);
  rule.subcommand = std::move(subcommand);
  rule.args = std::move(args);
  rule.action = action;
  return rule;
}

// n rules in each of the files, network and exec sections.
Policy generate_policy(std::size_t n) {
  Policy policy;
  auto& files = policy.files.emplace().rules;
  auto& network = policy.network.emplace().rules;
  auto& exec = policy.exec.emplace().rules;

  // A few patterns that every lookup scans, as real policies have.
  files.push_back(file_rule("**/*.tmp", Action::Deny));
  files.push_back(file_rule("src/*.rs"));
  for (std::size_t i = 0; files.size() < n; ++i) {
    const std::string project = "/home/user/project" + str(i);
    switch (i % 8) {
      case 0:
        files.push_back(file_rule(project + "/**"));
        break;
      case 1:
        files.push_back(file_rule(project + "/src/main" + str(i) + ".rs"));
        break;
      case 2:
        files.push_back(
            file_rule("*.ext" + str(i), Action::Allow, FileOperations(FileOperations::READ)));
        break;
      case 3:
        files.push_back(file_rule(project + "/**/*.log", Action::Deny));
        break;
      case 4:
        files.push_back(file_rule("cache" + str(i) + "/**", Action::Deny));
        break;
      case 5:
        files.push_back(file_rule("/opt/pkg" + str(i) + "/**/bin/*"));
        break;
      case 6:
        files.push_back(file_rule("*.tar.gz" + str(i)));
        break;
      case 7:
        files.push_back(file_rule("/etc/conf" + str(i) + ".d/*.conf", Action::Allow,
                                  FileOperations(FileOperations::READ)));
        break;
    }
  }

  network.push_back(network_rule("*", Ports::from_vec({443})));
  for (std::size_t i = 0; network.size() < n; ++i) {
    switch (i % 6) {
      case 0:
        network.push_back(network_rule("api" + str(i) + ".corp" + str(i % 50) + ".example.com"));
        break;
      case 1:
        network.push_back(
            network_rule("*.svc" + str(i) + ".internal", Ports::from_vec({443, 8443})));
        break;
      case 2:
        network.push_back(
            network_rule("**.zone" + str(i) + ".lan", Ports::all(), Direction::Outbound));
        break;
      case 3:
        network.push_back(network_rule("10." + str(i / 256 % 256) + "." + str(i % 256) + ".0/24",
                                       Ports::all(), std::nullopt, Action::Deny));
        break;
      case 4:
        network.push_back(network_rule("192.168." + str(i / 256 % 256) + "." + str(i % 256)));
        break;
      case 5:
        network.push_back(network_rule("mirror-*.cdn" + str(i) + ".net"));
        break;
    }
  }

  for (std::size_t i = 0; exec.size() < n; ++i) {
    const std::string tool = "/usr/local/bin/tool" + str(i);
    switch (i % 5) {
      case 0:
        exec.push_back(exec_rule(tool, std::nullopt, std::nullopt));
        break;
      case 1:
        exec.push_back(
            exec_rule(tool, "deploy", std::vector<ArgSelector>{ArgFlag{"--force"}}, Action::Deny));
        break;
      case 2:
        exec.push_back(exec_rule(
            tool, "run build",
            std::vector<ArgSelector>{ArgOption{"--env", "prod*"}, ArgPositional{"*.yaml", 0}}));
        break;
      case 3:
        exec.push_back(exec_rule("/opt/app" + str(i) + "/bin/*", std::nullopt, std::nullopt));
        break;
      case 4:
        exec.push_back(exec_rule("helper" + str(i), "sync", std::nullopt));
        break;
    }
  }
  return policy;
}

struct Workload {
  std::unique_ptr<PolicyEngine> engine;
  std::vector<std::string> paths;
  std::vector<std::string> hosts;
  std::vector<std::string> executables;
  std::vector<std::vector<std::string>> argvs;
};

// Questions spread over the generated rules, hits and misses mixed.
const Workload& workload(std::size_t n) {
  static std::map<std::size_t, std::unique_ptr<Workload>> cache;
  auto& slot = cache[n];
  if (slot) return *slot;
  slot = std::make_unique<Workload>();
  Workload& w = *slot;
  w.engine = std::make_unique<PolicyEngine>(generate_policy(n));
  const std::size_t stride = std::max<std::size_t>(1, n / 16);
  for (std::size_t i = 0; i < n; i += stride) {
    const std::string project = "/home/user/project" + str(i);
    w.paths.push_back(project + "/src/lib/module/file.rs");
    w.paths.push_back(project + "/src/main" + str(i + 1) + ".rs");
    w.paths.push_back(project + "/build/output/trace.log");
    w.paths.push_back("/home/user/Documents/archive" + str(i) + ".ext" + str(i + 2));
    w.paths.push_back("/opt/pkg" + str(i + 5) + "/lib/x/bin/run");
    w.paths.push_back("/usr/lib/x86_64-linux-gnu/libc.so.6");
    w.paths.push_back("/etc/conf" + str(i + 7) + ".d/Site.conf");
    w.paths.push_back("/tmp/build/cache" + str(i + 4) + "/objects/ab/cdef");

    w.hosts.push_back("api" + str(i) + ".corp" + str(i % 50) + ".example.com");
    w.hosts.push_back("node.svc" + str(i + 1) + ".internal");
    w.hosts.push_back("a.b.zone" + str(i + 2) + ".lan");
    w.hosts.push_back("10." + str((i + 3) / 256 % 256) + "." + str((i + 3) % 256) + ".17");
    w.hosts.push_back("192.168." + str((i + 4) / 256 % 256) + "." + str((i + 4) % 256));
    w.hosts.push_back("2001:db8::" + str(i % 9999));
    w.hosts.push_back("www.unlisted-site.org");

    const std::string tool = "/usr/local/bin/tool";
    w.executables.push_back(tool + str(i));
    w.argvs.push_back({"tool", "status", "-v"});
    w.executables.push_back(tool + str(i + 1));
    w.argvs.push_back({"tool", "deploy", "--force", "target"});
    w.executables.push_back(tool + str(i + 2));
    w.argvs.push_back({"tool", "run", "build", "--env", "production", "stack.yaml"});
    w.executables.push_back("/opt/app" + str(i + 3) + "/bin/server");
    w.argvs.push_back({"server", "--port=8080"});
    w.executables.push_back("/home/user/.local/bin/helper" + str(i + 4));
    w.argvs.push_back({"helper", "sync", "--all"});
    w.executables.push_back("/usr/bin/env");
    w.argvs.push_back({"env", "python3", "script.py"});
  }
  return w;
}

constexpr FileOperation kOperations[] = {FileOperation::Read, FileOperation::Write,
                                         FileOperation::Create};

template <typename Evaluate>
void run(benchmark::State& state, std::size_t questions, Evaluate evaluate) {
  std::size_t k = 0;
  const AllocationCounter allocations;
  for (auto _ : state) {
    benchmark::DoNotOptimize(evaluate(k));
    if (++k == questions) k = 0;
  }
  allocations.report(state);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// Times single evaluations and reports their percentiles as counters.
template <typename Evaluate>
void run_latency(benchmark::State& state, std::size_t questions, Evaluate evaluate) {
  using Clock = std::chrono::steady_clock;
  std::vector<std::int64_t> overhead;
  for (int i = 0; i < 1000; ++i) {
    const auto a = Clock::now();
    const auto b = Clock::now();
    overhead.push_back((b - a).count());
  }
  std::nth_element(overhead.begin(), overhead.begin() + 500, overhead.end());
  const std::int64_t clock_cost = overhead[500];

  std::vector<std::int64_t> samples;
  samples.reserve(1 << 20);
  std::size_t k = 0;
  for (auto _ : state) {
    const auto a = Clock::now();
    benchmark::DoNotOptimize(evaluate(k));
    const auto b = Clock::now();
    if (samples.size() < samples.capacity()) samples.push_back((b - a).count() - clock_cost);
    if (++k == questions) k = 0;
  }
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) {
    return static_cast<double>(samples[static_cast<std::size_t>(q * (samples.size() - 1))]);
  };
  state.counters["p50_ns"] = at(0.50);
  state.counters["p99_ns"] = at(0.99);
}

auto file_question(const Workload& w) {
  return
      [&w](std::size_t k) { return w.engine->evaluate_filesystem(w.paths[k], kOperations[k % 3]); };
}
auto network_question(const Workload& w) {
  return [&w](std::size_t k) {
    return w.engine->evaluate_network(w.hosts[k], k % 2 ? 443 : 80, Direction::Outbound);
  };
}
auto exec_question(const Workload& w) {
  return [&w](std::size_t k) {
    return w.engine->evaluate_exec(w.executables[k], std::span<const std::string>(w.argvs[k]));
  };
}

void BM_File(benchmark::State& state) {
  const auto& w = workload(static_cast<std::size_t>(state.range(0)));
  run(state, w.paths.size(), file_question(w));
}
void BM_Network(benchmark::State& state) {
  const auto& w = workload(static_cast<std::size_t>(state.range(0)));
  run(state, w.hosts.size(), network_question(w));
}
void BM_Exec(benchmark::State& state) {
  const auto& w = workload(static_cast<std::size_t>(state.range(0)));
  run(state, w.executables.size(), exec_question(w));
}
void BM_File_latency(benchmark::State& state) {
  const auto& w = workload(static_cast<std::size_t>(state.range(0)));
  run_latency(state, w.paths.size(), file_question(w));
}
void BM_Network_latency(benchmark::State& state) {
  const auto& w = workload(static_cast<std::size_t>(state.range(0)));
  run_latency(state, w.hosts.size(), network_question(w));
}
void BM_Exec_latency(benchmark::State& state) {
  const auto& w = workload(static_cast<std::size_t>(state.range(0)));
  run_latency(state, w.executables.size(), exec_question(w));
}

void BM_Compile(benchmark::State& state) {
  const Policy policy = generate_policy(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    PolicyEngine engine(policy);
    benchmark::DoNotOptimize(&engine);
  }
}

#define TARN_SIZES ->Arg(100)->Arg(1000)->Arg(10000)
BENCHMARK(BM_File) TARN_SIZES;
BENCHMARK(BM_Network) TARN_SIZES;
BENCHMARK(BM_Exec) TARN_SIZES;
BENCHMARK(BM_File_latency) TARN_SIZES;
BENCHMARK(BM_Network_latency) TARN_SIZES;
BENCHMARK(BM_Exec_latency) TARN_SIZES;
BENCHMARK(BM_Compile) TARN_SIZES->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarn::policy

BENCHMARK_MAIN();
