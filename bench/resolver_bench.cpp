// Dependency resolution over a generated registry: 200 policies with 20 versions each, every
// version depending on a few policies further down the list, with requirements that rule out
// some combinations, so the solver has to backtrack.
#include <benchmark/benchmark.h>

#include <map>
#include <random>

#include <fmt/format.h>

#include "resolver/resolution.h"

namespace {

using namespace tarn::policy;

class GeneratedRegistry final : public PolicyRegistry {
 public:
  GeneratedRegistry(int packages, int versions, unsigned seed, unsigned pin_percent) {
    std::mt19937 rng(seed);
    for (int p = 0; p < packages; ++p) {
      const std::string name = fmt::format("gen/p{:03}", p);
      for (int v = 0; v < versions; ++v) {
        const PolicyVersion version{
            static_cast<std::uint16_t>(1 + v / 5), static_cast<std::uint16_t>(v % 5), 0, {}};
        std::unordered_map<std::string, std::string> deps;
        for (int d = 0; d < 3 && p + 1 < packages; ++d) {
          const int target = p + 1 + static_cast<int>(rng() % std::min(20, packages - p - 1));
          const int major = 1 + static_cast<int>(rng() % 4);
          // Mostly open requirements, some on one major version, a few on one minor: the
          // narrow ones conflict and force older versions of their dependants.
          const unsigned kind = rng() % 100;
          deps[fmt::format("gen/p{:03}", target)] =
              kind < pin_percent       ? fmt::format("~{}.{}", major, rng() % 5)
              : kind < 3 * pin_percent ? fmt::format("^{}", major)
                                       : std::string(">=1");
        }
        table_[name].emplace(version, std::move(deps));
      }
    }
  }

  tl::expected<std::vector<PolicyVersion>, ResolverError> get_versions(
      std::string_view name) override {
    auto it = table_.find(std::string(name));
    if (it == table_.end())
      return tl::unexpected(ResolverError::policy_not_found(std::string(name)));
    std::vector<PolicyVersion> out;
    for (auto v = it->second.rbegin(); v != it->second.rend(); ++v) out.push_back(v->first);
    return out;
  }
  tl::expected<std::unordered_map<std::string, std::string>, ResolverError> get_dependencies(
      std::string_view name, const PolicyVersion& version) override {
    return table_.at(std::string(name)).at(version);
  }
  tl::expected<Policy, ResolverError> fetch(std::string_view, const PolicyVersion&) override {
    return tl::unexpected(ResolverError::registry_error("not available"));
  }

 private:
  std::map<std::string, std::map<PolicyVersion, std::unordered_map<std::string, std::string>>>
      table_;
};

// Arguments: policies, and the percentage of requirements that pin one minor version.
void BM_ResolveGeneratedGraph(benchmark::State& state) {
  GeneratedRegistry registry(static_cast<int>(state.range(0)), 20, 7,
                             static_cast<unsigned>(state.range(1)));
  const RequirementMap root = {{"gen/p000", {"*"}}, {"gen/p001", {"*"}}, {"gen/p002", {"^2"}}};
  std::size_t resolved = 0;
  bool ok = false;
  for (auto _ : state) {
    auto result = resolve_dependencies_from_map(root, registry);
    ok = result.has_value();
    resolved = ok ? result->resolved.size() : result.error().causes.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["resolved"] = static_cast<double>(resolved);
  state.counters["solved"] = ok ? 1 : 0;
}
BENCHMARK(BM_ResolveGeneratedGraph)
    ->Args({200, 2})
    ->Args({200, 5})
    ->Args({200, 20})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
