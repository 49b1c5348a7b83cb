// The policy file commands on a generated policy of 10,000 rules: `merge` (exact stage plus
// every wildcard proposal accepted), the exact stage alone, and `lint` with and without --fix.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "commands/lint.h"
#include "commands/merge_exact.h"
#include "commands/merge_rules.h"
#include "parser/parser.h"

namespace tarn::policy::commands {
namespace {

// 10,000 rules as an observe session might leave them: many single files, some under a
// wildcard that already covers them, families of files in one directory, rules repeated with
// other operations or ports, deny rules between them, and catch-alls for the lint to flag. The
// hosts fall under `domains` domains: each domain is one wildcard proposal, and `merge` saves
// the file after each.
std::string generated_policy(int domains) {
  std::ostringstream out;
  out << "schema_version: 1\nfiles:\n  rules:\n";
  std::size_t count = 0;
  for (int d = 0; d < 100; ++d) {  // 100 + 2,000: covered by their directory's wildcard
    out << "    - path: /srv/w" << d << "/**\n";
    for (int i = 0; i < 20; ++i) out << "    - path: /srv/w" << d << "/f" << i << ".dat\n";
    count += 21;
  }
  for (int d = 0; d < 150; ++d) {  // 3,000: families for the wildcard stage
    for (int i = 0; i < 20; ++i) {
      out << "    - path: ~/proj/src" << d << "/mod" << i << ".c\n      operations: [read]\n";
    }
    count += 20;
  }
  for (int i = 0; i < 600; ++i) {  // 1,200: the same path with other operations
    out << "    - path: /var/lib/app/db" << i << "\n      operations: [read]\n";
    out << "    - path: /var/lib/app/db" << i << "\n      operations: [write]\n";
    count += 2;
  }
  for (int i = 0; i < 300; ++i) {  // 300 deny rules among them
    out << "    - path: /srv/w" << i % 100 << "/secret" << i << "\n      action: deny\n";
    count += 1;
  }
  out << "    - path: /\n      action: deny\n";
  out << "network:\n  rules:\n";
  for (int i = 0; i < 1500; ++i) {  // 1,500: hosts, half of them twice with other ports
    out << "    - host: h" << i << ".svc" << i % domains << ".example.com\n      ports: [443]\n";
    if (i % 2 == 0) {
      out << "    - host: h" << i << ".svc" << i % domains << ".example.com\n      ports: [80]\n";
    }
  }
  out << "exec:\n  rules:\n    - path: /usr/local/bin/*\n";
  for (int i = 0; i < 1000; ++i) {
    out << "    - path: /usr/local/bin/tool" << i << "\n      subcommand: run\n";
  }
  out << "io_devices:\n  rules:\n";
  for (int i = 0; i < 400; ++i) out << "    - class: IOClass" << i % 200 << "\n";
  return out.str();
}

class Fixture {
 public:
  explicit Fixture(int domains = 5) : text_(generated_policy(domains)) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tarn-tooling-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    reset();
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void reset() const { std::ofstream(file(), std::ios::trunc) << text_; }
  std::filesystem::path file() const { return dir_ / "policy.yml"; }

 private:
  std::string text_;
  std::filesystem::path dir_;
};

void BM_MergeYes(benchmark::State& state) {
  Fixture fixture(static_cast<int>(state.range(0)));
  std::ostringstream sink;
  std::istringstream no_input;
  for (auto _ : state) {
    state.PauseTiming();
    fixture.reset();
    sink.str("");
    state.ResumeTiming();
    if (merge_rules(fixture.file().string(), true, no_input, sink, sink) != 0) {
      state.SkipWithError(sink.str().c_str());
      break;
    }
  }
  state.SetLabel(sink.str());
}
BENCHMARK(BM_MergeYes)->Arg(5)->Arg(50)->Unit(benchmark::kMillisecond);

void BM_ExactStage(benchmark::State& state) {
  Fixture fixture;
  const auto policy = parse_policy_file(fixture.file());
  if (!policy) {
    state.SkipWithError(policy.error().to_string().c_str());
    return;
  }
  for (auto _ : state) {
    Policy copy = *policy;
    benchmark::DoNotOptimize(run_exact_stage(copy));
  }
}
BENCHMARK(BM_ExactStage)->Unit(benchmark::kMillisecond);

void BM_Save(benchmark::State& state) {
  Fixture fixture;
  const auto policy = parse_policy_file(fixture.file());
  for (auto _ : state) {
    Policy copy = *policy;
    benchmark::DoNotOptimize(merge::save_policy(copy, fixture.file(), "policy.yml"));
  }
}
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond);

void BM_Lint(benchmark::State& state) {
  Fixture fixture;
  const bool fix = state.range(0) != 0;
  std::ostringstream sink;
  for (auto _ : state) {
    state.PauseTiming();
    fixture.reset();
    sink.str("");
    state.ResumeTiming();
    benchmark::DoNotOptimize(
        lint_policy(fixture.file().string(), fix, sink, {"/tmp", "/var", "/etc"}));
  }
}
BENCHMARK(BM_Lint)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarn::policy::commands

BENCHMARK_MAIN();
