// Policy loading: reading a policy file with local dependencies, merging and compiling it, on
// generated trees of 100, 1,000 and 10,000 rules in all.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/policy_engine.h"
#include "loader/loader.h"

namespace tarn::policy {
namespace {

// A root policy with four local dependencies, `rules` file, network and exec rules in all.
std::filesystem::path make_tree(std::size_t rules) {
  // mkdtemp replaces the trailing X's in place, so the string has to be writable and holds the
  // real directory name afterwards.
  std::string pattern =
      (std::filesystem::temp_directory_path() / "tarn-load-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  const std::filesystem::path dir = pattern;
  constexpr int kFiles = 5;
  for (int f = 0; f < kFiles; ++f) {
    // The stream closes at the end of each round, so all five files are written out before the
    // path is returned.
    std::ofstream out(dir /
                      (f == 0 ? std::string("policy.yml") : "dep" + std::to_string(f) + ".yml"));
    out << "schema_version: 1\n";
    if (f == 0) {
      out << "dependencies:\n";
      for (int d = 1; d < kFiles; ++d) out << "  dep" << d << ": {path: dep" << d << ".yml}\n";
    }
    // Splits the total over 5 files and 3 kinds of rule, and the added 1 keeps small totals from
    // giving empty lists. For 100 that is 100 / 5 / 3 + 1 = 7 per list, or 105 rules; for 10,000
    // it is 667, or 10,005.
    const std::size_t per_file = rules / kFiles / 3 + 1;
    out << "files:\n  rules:\n";
    // The file and rule numbers in each path, host and tool name make every rule distinct, so none
    // repeats another when the files are merged.
    for (std::size_t i = 0; i < per_file; ++i) {
      out << "    - path: /srv/f" << f << "/dir" << i << "/**\n      operations: [read]\n";
    }
    out << "network:\n  rules:\n";
    for (std::size_t i = 0; i < per_file; ++i) {
      out << "    - host: \"*.h" << i << ".f" << f << ".example\"\n      ports: [443]\n";
    }
    out << "exec:\n  rules:\n";
    for (std::size_t i = 0; i < per_file; ++i) {
      out << "    - path: /opt/f" << f << "/bin/tool" << i << "\n      subcommand: run\n";
    }
  }
  return dir / "policy.yml";
}

// The tree is generated once, before timing starts; each iteration then reads, merges and compiles
// it anew. A load error leaves the loop by break, so the directory is still removed.
void BM_LoadMergeCompile(benchmark::State& state) {
  const auto root = make_tree(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto loaded = load_and_merge_all(root, nullptr);
    if (!loaded) {
      state.SkipWithError(loaded.error().to_string().c_str());
      break;
    }
    PolicyEngine engine(loaded->policy);
    benchmark::DoNotOptimize(engine);
  }
  std::filesystem::remove_all(root.parent_path());
}
BENCHMARK(BM_LoadMergeCompile)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarn::policy

BENCHMARK_MAIN();
