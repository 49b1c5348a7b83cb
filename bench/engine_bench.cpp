// Evaluation cost of the compiled policy engine.
//
// Rows are named <kind>/<shape>/<questions>/<rules>, over the generated policies of
// workloads.h at 100, 1,000 and 10,000 rules per section: `spread` questions hit every rule of
// the policy once (plus misses), in shuffled order, so the working set is the whole policy;
// `hot` questions are 128 or so asked over and over. Rows under worst/ ask single crafted
// questions a sandboxed process could choose (deepest paths, longest host names, arguments at
// the system limit) at 10,000 rules.
//
// Rows under paired/ ask the spread questions of one shape at every size, round by round in one
// process, and give the quotient of the p50s of the two largest sizes.
//
// Rows under bytes/ build the rules of one kind and shape alone and report the heap they take
// per rule (malloc's own headers included) and the allocations made per rule while building.
//
// Every other row reports p50_ns and p99_ns (single evaluations timed, less the cost of reading the
// clock) and allocs_per_eval (heap allocations through operator new per evaluation).

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <malloc.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "engine/policy_engine.h"
#include "measure.h"
#include "workloads.h"

namespace tarn::bench {
namespace {

template <typename T>
void shuffle(std::vector<T>& v) {
  std::mt19937 random(42);
  std::shuffle(v.begin(), v.end(), random);
}

struct Compiled {
  std::shared_ptr<const Workload> workload;
  std::shared_ptr<const PolicyEngine> engine;
};

enum Kinds : unsigned { kFile = 1, kNetwork = 2, kExec = 4, kAll = 7 };

using Make = std::function<Workload(std::size_t)>;

// The workload of `shape` at `n` rules with its questions shuffled, compiled when a row first
// needs it (so that a filtered run compiles only what it asks), then shared by every row.
const Compiled& compiled(const std::string& shape, std::size_t n, const Make& make) {
  static std::map<std::pair<std::string, std::size_t>, Compiled> cache;
  Compiled& c = cache[{shape, n}];
  if (!c.engine) {
    auto w = std::make_shared<Workload>(make(n));
    shuffle(w->files);
    shuffle(w->hosts);
    shuffle(w->execs);
    c.engine = std::make_shared<PolicyEngine>(w->policy);
    c.workload = std::move(w);
  }
  return c;
}

std::string kind_name(Kinds kind) {
  return kind == kFile ? "file" : kind == kNetwork ? "network" : "exec";
}

// Asks every question of one kind once, in order; each is read into a buffer of the caller's
// first (untimed), as the daemon reads each question into fresh memory. With `out`, the time of
// each evaluation is appended there.
class Asker {
 public:
  Asker(const Compiled& c, Kinds kind) : c_(c), kind_(kind) {}

  std::size_t questions() const {
    const Workload& w = *c_.workload;
    return kind_ == kFile ? w.files.size() : kind_ == kNetwork ? w.hosts.size() : w.execs.size();
  }

  void load(std::size_t k) {
    const Workload& w = *c_.workload;
    if (kind_ == kFile) {
      text_.assign(w.files[k].path);
    } else if (kind_ == kNetwork) {
      text_.assign(w.hosts[k].host);
    } else {
      text_.assign(w.execs[k].path);
      argv_.resize(w.execs[k].argv.size());
      for (std::size_t a = 0; a < argv_.size(); ++a) argv_[a].assign(w.execs[k].argv[a]);
    }
  }

  Decision evaluate(std::size_t k) const {
    const Workload& w = *c_.workload;
    if (kind_ == kFile) return c_.engine->evaluate_filesystem(text_, w.files[k].operation);
    if (kind_ == kNetwork) {
      return c_.engine->evaluate_network(text_, w.hosts[k].port, Direction::Outbound);
    }
    return c_.engine->evaluate_exec(text_, std::span<const std::string>(argv_));
  }

  void pass(std::vector<std::int64_t>* out) {
    time_each(
        questions(), out, [&](std::size_t k) { load(k); },
        [&](std::size_t k) { return evaluate(k); });
  }

 private:
  const Compiled& c_;
  Kinds kind_;
  std::string text_;
  std::vector<std::string> argv_;
};

void register_rows(const std::string& shape, const std::string& questions, std::size_t n,
                   unsigned kinds, const Make& make) {
  const std::string suffix = "/" + shape + "/" + questions + "/" + str(n);
  const std::string key = shape + "/" + questions;
  for (Kinds kind : {kFile, kNetwork, kExec}) {
    if (!(kinds & kind)) continue;
    benchmark::RegisterBenchmark(
        (kind_name(kind) + suffix).c_str(), [key, n, make, kind](benchmark::State& state) {
          Asker asker(compiled(key, n, make), kind);
          run_latency(
              state, asker.questions(), [&](std::size_t k) { asker.load(k); },
              [&](std::size_t k) { return asker.evaluate(k); });
        });
  }
}

// One shape at several sizes, timed round by round in one process so that the load of a shared
// machine weighs on every size alike: a round warms the caches with one pass over a size's
// questions and times the next, size after size. Reports p50_ns_<n> for each size and
// ratio_<largest>_<next> (the quotient of their p50s: the median over rounds, with its min and
// max).
void register_paired(Kinds kind, const std::string& shape, const std::vector<std::size_t>& sizes,
                     const Make& make) {
  std::string name = "paired/" + kind_name(kind) + "/" + shape + "/spread/";
  for (std::size_t n : sizes) name += (n == sizes.front() ? "" : ",") + str(n);
  benchmark::RegisterBenchmark(
      name.c_str(),
      [kind, shape, sizes, make](benchmark::State& state) {
        const std::string key = shape + "/spread";
        std::vector<std::vector<std::int64_t>> all(sizes.size());
        std::vector<double> ratios;
        for (auto _ : state) {
          std::vector<double> p50(sizes.size());
          for (std::size_t i = 0; i < sizes.size(); ++i) {
            Asker asker(compiled(key, sizes[i], make), kind);
            std::vector<std::int64_t> round;
            asker.pass(nullptr);
            asker.pass(&round);
            all[i].insert(all[i].end(), round.begin(), round.end());
            p50[i] = quantile(round, 0.5);
          }
          if (sizes.size() >= 2) ratios.push_back(p50.back() / p50[p50.size() - 2]);
        }
        for (std::size_t i = 0; i < sizes.size(); ++i) {
          state.counters["p50_ns_" + str(sizes[i])] = quantile(all[i], 0.5);
        }
        if (sizes.size() >= 2) {
          report_ratios(state, "ratio_" + str(sizes.back()) + "_" + str(sizes[sizes.size() - 2]),
                        ratios);
        }
      })
      ->Iterations(25)
      ->Unit(benchmark::kMillisecond);
}

// The heap one kind's compiled rules of `shape` take at `n` rules: what decides whether a large
// policy's index stays in the caches.
void register_bytes(Kinds kind, const std::string& shape, std::size_t n, const Make& make) {
  benchmark::RegisterBenchmark(
      ("bytes/" + kind_name(kind) + "/" + shape + "/" + str(n)).c_str(),
      [kind, n, make](benchmark::State& state) {
        Policy policy = make(n).policy;
        if (kind != kFile) policy.files.reset();
        if (kind != kNetwork) policy.network.reset();
        if (kind != kExec) policy.exec.reset();
        const std::size_t rules = kind == kFile      ? policy.files->rules.size()
                                  : kind == kNetwork ? policy.network->rules.size()
                                                     : policy.exec->rules.size();
        double bytes = 0, chunks = 0;
        for (auto _ : state) {
          const std::size_t before = mallinfo2().uordblks;
          const std::uint64_t allocations_before = thread_allocations();
          auto engine = std::make_unique<PolicyEngine>(policy);
          bytes = static_cast<double>(mallinfo2().uordblks - before);
          chunks = static_cast<double>(thread_allocations() - allocations_before);
          benchmark::DoNotOptimize(engine.get());
        }
        state.counters["bytes_per_rule"] = bytes / static_cast<double>(rules);
        state.counters["build_allocs_per_rule"] = chunks / static_cast<double>(rules);
      })
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
}

// ---- worst cases -----------------------------------------------------------------------------

constexpr std::size_t kWorstRules = 10000;
constexpr std::size_t kPathMax = 4096;      // PATH_MAX, terminating byte included
constexpr std::size_t kHostMax = 253;       // the longest DNS name in text form
constexpr std::size_t kArgMax = 2'000'000;  // about the whole argument space of an exec
constexpr std::size_t kArgStrMax = 131072;  // MAX_ARG_STRLEN, terminating byte included

// The deepest path of `piece` repeats under `head` that still ends in `tail` within PATH_MAX.
std::string deep_path(const std::string& head, const std::string& piece, const std::string& tail) {
  std::string path = head;
  while (path.size() + piece.size() + tail.size() < kPathMax) path += piece;
  return path + tail;
}

void register_worst(const std::string& name, const std::function<Workload()>& make) {
  auto compiled = std::make_shared<Compiled>();
  benchmark::RegisterBenchmark(("worst/" + name).c_str(), [compiled,
                                                           make](benchmark::State& state) {
    if (!compiled->engine) {
      auto w = std::make_shared<Workload>(make());
      compiled->engine = std::make_shared<PolicyEngine>(w->policy);
      compiled->workload = std::move(w);
    }
    const Compiled& c = *compiled;
    const Workload& w = *c.workload;
    if (!w.files.empty()) {
      run_latency(state, w.files.size(), [&](std::size_t k) {
        return c.engine->evaluate_filesystem(w.files[k].path, w.files[k].operation);
      });
    } else if (!w.hosts.empty()) {
      run_latency(state, w.hosts.size(), [&](std::size_t k) {
        return c.engine->evaluate_network(w.hosts[k].host, w.hosts[k].port, Direction::Outbound);
      });
    } else {
      run_latency(state, w.execs.size(), [&](std::size_t k) {
        return c.engine->evaluate_exec(w.execs[k].path,
                                       std::span<const std::string>(w.execs[k].argv));
      });
    }
  })->Unit(benchmark::kMicrosecond);
}

// `count` rules on one program, each with a positional pattern of its own.
Workload positional_patterns(std::size_t count) {
  Workload w;
  auto& exec = w.policy.exec.emplace().rules;
  for (std::size_t i = 0; i < count; ++i) {
    exec.push_back(exec_rule(
        "/usr/bin/tool", std::nullopt,
        std::vector<ArgSelector>{ArgPositional{"src/*a*b" + str(i) + "*.rs", std::nullopt}}));
  }
  return w;
}

void register_worst_cases() {
  // 10,000 suffix patterns under one '**', and the deepest path below it.
  register_worst("file_globstar_suffixes_deep_path", [] {
    Workload w;
    auto& files = w.policy.files.emplace().rules;
    for (std::size_t i = 0; i < kWorstRules; ++i)
      files.push_back(file_rule("/home/**/*.x" + str(i)));
    w.files.push_back({deep_path("/home", "/a", "/f.x7"), FileOperation::Read});
    w.files.push_back({deep_path("/home", "/a.x", "/f"), FileOperation::Read});
    return w;
  });
  // Patterns with several '**' each, and a deep path that meets their literals everywhere.
  register_worst("file_nested_globstars_deep_path", [] {
    Workload w;
    auto& files = w.policy.files.emplace().rules;
    for (std::size_t i = 0; i < kWorstRules; ++i) {
      files.push_back(file_rule("/**/a" + str(i % 100) + "/**/b/**/c" + str(i)));
      files.push_back(file_rule("**/a" + str(i % 100) + "/**/b/**/d" + str(i)));
    }
    std::string piece;
    for (int k = 0; k < 50; ++k) piece += "/a" + str(k) + "/b";
    w.files.push_back({deep_path("", piece, "/z"), FileOperation::Write});
    return w;
  });
  // 10,000 wildcard siblings at the deepest place of a path.
  register_worst("file_wildcard_siblings_deep_path", [] {
    Workload w;
    auto& files = w.policy.files.emplace().rules;
    for (std::size_t i = 0; i < kWorstRules; ++i) {
      files.push_back(file_rule("/**/f" + str(i) + "*"));
      files.push_back(file_rule("/**/*g" + str(i) + "*"));
    }
    w.files.push_back({deep_path("", "/fg", "/f1g2"), FileOperation::Read});
    return w;
  });
  // The longest host name under '**.x.**' patterns.
  register_worst("host_globstar_labels_longest_name", [] {
    Workload w;
    auto& network = w.policy.network.emplace().rules;
    for (std::size_t i = 0; i < kWorstRules; ++i) {
      network.push_back(network_rule("**.x" + str(i % 10) + ".**.y" + str(i)));
      network.push_back(network_rule("**.*" + str(i) + ".**"));
    }
    std::string host = "x1";
    while (host.size() + 3 <= kHostMax) host += ".x" + str(host.size() % 10);
    w.hosts.push_back({host});
    return w;
  });
  // 10,000 address blocks of every length, and an address inside many of them.
  register_worst("cidr_every_length", [] {
    Workload w;
    auto& network = w.policy.network.emplace().rules;
    for (std::size_t i = 0; i < kWorstRules; ++i) {
      const std::size_t length = i % 129;
      network.push_back(network_rule(fmt::format("2001:db8::{:x}/{}", i / 129, length)));
      network.push_back(network_rule(fmt::format("10.0.{}.{}/{}", i / 256 % 256, i % 256, i % 33)));
    }
    w.hosts.push_back({"2001:db8::1"});
    w.hosts.push_back({"::ffff:10.0.0.1"});
    w.hosts.push_back({"10.0.0.1"});
    return w;
  });
  // Arguments at the system limit against positional patterns that must scan them.
  for (std::size_t patterns : {10, 100}) {
    register_worst("exec_arg_limit_" + str(patterns) + "_positional_patterns", [patterns] {
      Workload w = positional_patterns(patterns);
      std::vector<std::string> argv = {"tool"};
      std::size_t total = 0;
      while (total + kArgStrMax < kArgMax) {
        std::string arg;
        // Each ends as the patterns do, so that their heads and middles are searched in full.
        while (arg.size() + 9 < kArgStrMax) arg += argv.size() % 2 ? "src/a" : "aaa/a";
        arg += "x.rs";
        total += arg.size() + 1;
        argv.push_back(std::move(arg));
      }
      w.execs.push_back({"/usr/bin/tool", std::move(argv)});
      return w;
    });
    // As many short arguments as the limit holds (each costs its bytes, its terminating byte
    // and its pointer), each passing every cheap test of the patterns before it fails.
    register_worst("exec_many_args_" + str(patterns) + "_positional_patterns", [patterns] {
      Workload w = positional_patterns(patterns);
      std::vector<std::string> argv = {"tool"};
      const std::string arg = "src/ab.rs";
      for (std::size_t total = 0; total + arg.size() + 1 + sizeof(char*) < kArgMax;) {
        total += arg.size() + 1 + sizeof(char*);
        argv.push_back(arg);
      }
      w.execs.push_back({"/usr/bin/tool", std::move(argv)});
      return w;
    });
  }
}

// One positional and one option value at the longest an argument may be, against patterns that
// each test one value.
void register_worst_single_values() {
  register_worst("exec_longest_values_100_indexed_and_option_patterns", [] {
    Workload w;
    auto& exec = w.policy.exec.emplace().rules;
    for (std::size_t i = 0; i < 50; ++i) {
      exec.push_back(
          exec_rule("/usr/bin/tool", std::nullopt,
                    std::vector<ArgSelector>{ArgPositional{"src/*a*b" + str(i) + "*.rs", 0}}));
      exec.push_back(
          exec_rule("/usr/bin/tool", std::nullopt,
                    std::vector<ArgSelector>{ArgOption{"--out", "src/*a*c" + str(i) + "*.rs"}}));
    }
    std::string value;
    while (value.size() + 9 < kArgStrMax) value += "src/a";
    value += "x.rs";
    w.execs.push_back({"/usr/bin/tool", {"tool", "--out", value, value}});
    return w;
  });
}

void register_all() {
  for (std::size_t n : {100, 1000, 10000}) {
    register_rows("mixed", "hot", n, kAll, [](std::size_t n) { return mixed(n, false); });
    register_rows("mixed", "spread", n, kAll, [](std::size_t n) { return mixed(n, true); });
    register_rows("shared_prefix", "spread", n, kAll, shared_prefix);
    register_rows("wildcard_siblings", "spread", n, kAll, wildcard_siblings);
    register_rows("globstar_suffix", "spread", n, kAll, globstar_suffix);
    register_rows("cidr", "spread", n, kNetwork, cidr);
    register_rows("per_program", "spread", n, kExec, per_program);
  }
  const std::vector<std::size_t> sizes = {100, 1000, 10000};
  const Make mixed_spread = [](std::size_t n) { return mixed(n, true); };
  for (Kinds kind : {kFile, kNetwork, kExec}) register_paired(kind, "mixed", sizes, mixed_spread);
  for (Kinds kind : {kFile, kNetwork, kExec}) {
    register_paired(kind, "shared_prefix", sizes, shared_prefix);
    register_paired(kind, "wildcard_siblings", sizes, wildcard_siblings);
    register_paired(kind, "globstar_suffix", sizes, globstar_suffix);
  }
  register_paired(kNetwork, "cidr", sizes, cidr);
  register_paired(kExec, "per_program", sizes, per_program);
  for (std::size_t n : {1000, 10000}) {
    for (Kinds kind : {kFile, kNetwork, kExec}) {
      register_bytes(kind, "mixed", n, mixed_spread);
      register_bytes(kind, "shared_prefix", n, shared_prefix);
      register_bytes(kind, "wildcard_siblings", n, wildcard_siblings);
      register_bytes(kind, "globstar_suffix", n, globstar_suffix);
    }
  }
  register_worst_cases();
  register_worst_single_values();
  for (std::size_t n : {100, 1000, 10000}) {
    benchmark::RegisterBenchmark(("compile/mixed/" + str(n)).c_str(), [n](benchmark::State& state) {
      const Policy policy = mixed(n, false).policy;
      for (auto _ : state) {
        PolicyEngine engine(policy);
        benchmark::DoNotOptimize(&engine);
      }
    })->Unit(benchmark::kMillisecond);
  }
}

}  // namespace
}  // namespace tarn::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tarn::bench::register_all();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
