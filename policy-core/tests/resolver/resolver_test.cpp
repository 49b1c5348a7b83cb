/*
 * Tests dependency resolution against a registry held in memory. A test fills a table of names,
 * versions and dependencies, calls the resolver, and compares the chosen versions or the exact
 * failure text. Fixed cases cover version choice, pre-releases, cycles, backtracking and error
 * wording. A randomized test then compares the resolver with a brute-force search over small
 * graphs.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>

#include "index/indexed_registry.h"
#include "parser/parser.h"
#include "resolver/resolution.h"
#include "resolver/version_requirement.h"

namespace tarn::policy {
namespace {

// Dereferences the parse result unchecked, so the text must be a valid version.
PolicyVersion v(std::string_view text) { return *PolicyVersion::parse(text); }

// A registry held in a table: name -> version -> dependencies. Names listed in `broken` fail
// their version listing.
class TableRegistry final : public PolicyRegistry {
 public:
  std::map<std::string, std::map<std::string, std::unordered_map<std::string, std::string>>> table;
  std::set<std::string> broken;
  int version_queries = 0;

  tl::expected<std::vector<PolicyVersion>, ResolverError> get_versions(
      std::string_view name) override {
    ++version_queries;
    // Comes before the table lookup, so a name in `broken` fails with a listing error even when
    // the table lacks it. A name that is merely absent gives policy_not_found, and one with an
    // empty version map gives an empty list; the failure texts below tell these three apart.
    if (broken.contains(std::string(name))) {
      return tl::unexpected(ResolverError::registry_error("listing failed"));
    }
    auto it = table.find(std::string(name));
    if (it == table.end())
      return tl::unexpected(ResolverError::policy_not_found(std::string(name)));
    std::vector<PolicyVersion> out;
    for (const auto& [text, deps] : it->second) out.push_back(v(text));
    // Sorting through reverse iterators puts the newest version first. The map's own order will
    // not do, because it compares text: "1.10.0" would come before "1.2.0".
    std::sort(out.rbegin(), out.rend());
    return out;
  }
  tl::expected<std::unordered_map<std::string, std::string>, ResolverError> get_dependencies(
      std::string_view name, const PolicyVersion& version) override {
    // `at` throws for an unknown name or version, so the resolver may ask only about versions that
    // were listed. It also needs to_string to give back the exact text used as the table key.
    return table.at(std::string(name)).at(version.to_string());
  }
  tl::expected<Policy, ResolverError> fetch(std::string_view, const PolicyVersion&) override {
    return tl::unexpected(ResolverError::registry_error("not here"));
  }
};

// Gives a printable text for either outcome, so error() is not called on a result that holds a
// value. An unexpected success shows up as "(resolved)" in the comparison.
std::string failure(const tl::expected<ResolutionResult, ResolverError>& result) {
  return result ? std::string("(resolved)") : result.error().to_string();
}

// Keeps the order of `resolved`, so comparing with these lists checks the order as well; the
// expected lists are sorted by name.
std::vector<std::string> chosen(const ResolutionResult& result) {
  std::vector<std::string> out;
  for (const auto& r : result.resolved) out.push_back(r.name + "@" + r.version.to_string());
  return out;
}

TEST(Resolver, NothingToResolve) {
  TableRegistry registry;
  EXPECT_EQ(*resolve_dependencies_from_map({}, registry), ResolutionResult{});
  auto no_section = *parse_policy("schema_version: 1\n");
  EXPECT_EQ(*resolve_dependencies(no_section, registry), ResolutionResult{});
  auto local_only = *parse_policy("schema_version: 1\ndependencies:\n  x: {path: x.yml}\n");
  EXPECT_EQ(*resolve_dependencies(local_only, registry), ResolutionResult{});
  // Local path dependencies must not reach the registry at all, not even to list versions.
  EXPECT_EQ(registry.version_queries, 0);
}

TEST(Resolver, ChoosesTheNewestAdmissibleVersions) {
  TableRegistry registry;
  registry.table["acme/base"] = {{"1.0.0", {}}, {"1.2.0", {}}, {"1.9.0", {}}, {"2.0.0", {}}};
  registry.table["acme/tools"] = {{"2.1.3", {{"acme/util", "^0.3"}, {"acme/base", "<1.9"}}},
                                  {"2.2.0", {{"acme/util", "^0.4"}}}};
  registry.table["acme/util"] = {{"0.3.1", {}}, {"0.3.9", {{"acme/tools", "~2.1"}}}, {"0.4.0", {}}};
  // The root admits acme/base 1.2.0 and 1.9.0, and `~2.1` leaves only acme/tools 2.1.3. That
  // version asks for acme/base `<1.9`, which drops 1.9.0. It also asks for acme/util `^0.3`, so
  // 0.3.9 wins over 0.3.1 and 0.4.0 is out. The dependency of 0.3.9 back on acme/tools is already
  // met.
  auto result = resolve_dependencies_from_map(
      {{"acme/base", {"^1.0", ">=1.2.0"}}, {"acme/tools", {"~2.1"}}}, registry);
  ASSERT_TRUE(result) << failure(result);
  EXPECT_EQ(chosen(*result),
            (std::vector<std::string>{"acme/base@1.2.0", "acme/tools@2.1.3", "acme/util@0.3.9"}));

  auto policy = *parse_policy("schema_version: 1\ndependencies:\n  acme/base: '>=1.2.0, <1.9.0'\n");
  EXPECT_EQ(chosen(*resolve_dependencies(policy, registry)),
            std::vector<std::string>{"acme/base@1.2.0"});
}

TEST(Resolver, PreReleasesAndYankedVersionsAreOrdinaryCandidates) {
  TableRegistry registry;
  registry.table["a/b"] = {{"1.0.0", {}}, {"1.5.0-rc.1", {}}, {"2.0.0-alpha", {}}};
  // Membership is by version order alone: 2.0.0-alpha lies below 2.0.0.
  EXPECT_EQ(chosen(*resolve_dependencies_from_map({{"a/b", {"^1.0"}}}, registry)),
            std::vector<std::string>{"a/b@2.0.0-alpha"});
  EXPECT_EQ(chosen(*resolve_dependencies_from_map({{"a/b", {"<1.9"}}}, registry)),
            std::vector<std::string>{"a/b@1.5.0-rc.1"});

  PolicyIndex index;
  index.upsert_version("a/b", "1.0.0", {});
  // Marked as yanked, and still preferred to 1.0.0 because it is newer. Resolution takes no
  // account of the flag.
  index.upsert_version("a/b", "1.1.0", VersionEntry{{}, true, {}, {}});
  auto offline = IndexedRegistry::offline(index);
  EXPECT_EQ(chosen(*resolve_dependencies_from_map({{"a/b", {"^1"}}}, *offline)),
            std::vector<std::string>{"a/b@1.1.0"});
}

TEST(Resolver, FailureTexts) {
  struct Case {
    std::string name;
    std::map<std::string, std::map<std::string, std::unordered_map<std::string, std::string>>>
        table;
    RequirementMap requirements;
    std::string error;
    std::set<std::string> broken = {};
  };
  // In the derived messages a range shows what is left after a version was ruled out: `^1` is
  // >=1.0.0, <2.0.0, and once 1.0.0 is rejected it reads >1.0.0, <2.0.0. A bare "1" gives the same
  // range as `^1`. The unparsable requirement belongs to 0.9.0, which `*` would pass over for
  // 1.0.0, yet it fails the whole resolution. An unknown root policy is reported as not found,
  // while an unlistable dependency becomes part of a resolution failure.
  const std::vector<Case> cases = {
      {"no published versions",
       {{"a/x", {}}},
       {{"a/x", {"^1"}}},
       "dependency resolution failed:\n  no version of a/x matches *"},
      {"requirement as written",
       {{"a/x", {{"1.0.0", {}}, {"1.1.0", {}}}}},
       {{"a/x", {"^2.0"}}},
       "dependency resolution failed:\n  no version of a/x matches ^2.0"},
      {"several requirements joined",
       {{"a/x", {{"1.0.0", {}}}}},
       {{"a/x", {"^1", ">=1.5"}}},
       "dependency resolution failed:\n  no version of a/x matches ^1, >=1.5"},
      {"dependency that does not exist",
       {{"a/a", {{"1.0.0", {{"a/b", "^1.0"}}}}}, {"a/b", {}}},
       {{"a/a", {"^1"}}},
       "dependency resolution failed:\n  no version of a/a matches >1.0.0, <2.0.0\n  a/a 1.0.0 "
       "requires a/b >=1.0.0, <2.0.0, which does not exist"},
      {"requirements that do not overlap",
       {{"a/a", {{"1.0.0", {{"a/c", "^1"}}}}},
        {"a/b", {{"1.0.0", {{"a/c", "^2"}}}}},
        {"a/c", {{"1.0.0", {}}, {"2.0.0", {}}}}},
       {{"a/a", {"1"}}, {"a/b", {"1"}}},
       "dependency resolution failed:\n  no version of a/a matches >1.0.0, <2.0.0\n  a/a 1.0.0 "
       "requires a/c >=1.0.0, <2.0.0\n  a/b 1.0.0 requires a/c >=2.0.0, <3.0.0\n  no version of "
       "a/b matches >1.0.0, <2.0.0\n  requirements do not overlap"},
      {"listing fails",
       {{"a/a", {{"1.0.0", {{"a/b", "^1.0"}}}}}},
       {{"a/a", {"^1"}}},
       "dependency resolution failed:\n  missing dependencies: 'a/b' (required by a/a@1.0.0)\n  "
       "no version of a/a matches >1.0.0, <2.0.0\n  a/a 1.0.0 requires a/b >=1.0.0, <2.0.0, "
       "which does not exist",
       {"a/b"}},
      {"invalid requirement of a version never chosen",
       {{"a/a", {{"1.0.0", {}}, {"0.9.0", {{"a/b", "not a requirement"}}}}}, {"a/b", {}}},
       {{"a/a", {"*"}}},
       "invalid version requirement: not a requirement: unexpected character 'n' while parsing "
       "major version number"},
      {"root policy not found", {}, {{"a/x", {"^1"}}}, "policy not found: a/x"},
      {"invalid root requirement", {}, {{"a/x", {"1.2.*"}}}, "invalid version requirement: 1.2.*"},
  };
  for (const Case& c : cases) {
    TableRegistry registry;
    registry.table = c.table;
    registry.broken = c.broken;
    auto result = resolve_dependencies_from_map(c.requirements, registry);
    EXPECT_EQ(failure(result), c.error) << c.name;
  }
}

TEST(Resolver, CyclesAndSharedDependencies) {
  TableRegistry registry;
  registry.table["a/a"] = {{"1.0.0", {{"a/b", "^1"}, {"a/c", "^1"}}}};
  registry.table["a/b"] = {{"1.0.0", {{"a/a", "^1"}, {"a/c", "^1"}}}};
  registry.table["a/c"] = {{"1.0.0", {}}, {"1.1.0", {{"a/a", "^1"}}}};
  // a/a and a/b require each other, and each must still appear just once. `~1.0.0` rules out a/c
  // 1.1.0, so the shared dependency settles on 1.0.0, which also satisfies both `^1` requirements.
  auto result = resolve_dependencies_from_map({{"a/a", {"^1"}}, {"a/c", {"~1.0.0"}}}, registry);
  ASSERT_TRUE(result) << failure(result);
  EXPECT_EQ(chosen(*result), (std::vector<std::string>{"a/a@1.0.0", "a/b@1.0.0", "a/c@1.0.0"}));
}

TEST(Resolver, BacktracksToAnOlderVersion) {
  TableRegistry registry;
  registry.table["a/a"] = {{"1.0.0", {{"a/c", "^1"}}}, {"2.0.0", {{"a/c", "^2"}}}};
  registry.table["a/b"] = {{"1.0.0", {{"a/c", "^1"}}}};
  registry.table["a/c"] = {{"1.0.0", {}}, {"2.0.0", {}}};
  // The newest a/a, 2.0.0, needs a/c `^2`, but the only a/b needs a/c `^1`. The resolver has to
  // give up 2.0.0 and take a/a 1.0.0, after which a/c 1.0.0 serves both.
  auto result = resolve_dependencies_from_map({{"a/a", {"*"}}, {"a/b", {"*"}}}, registry);
  ASSERT_TRUE(result) << failure(result);
  EXPECT_EQ(chosen(*result), (std::vector<std::string>{"a/a@1.0.0", "a/b@1.0.0", "a/c@1.0.0"}));
}

// Small random graphs, checked against an exhaustive search: the resolver finds a solution
// exactly when one exists, and what it finds satisfies every requirement.
TEST(Resolver, AgreesWithExhaustiveSearchOnRandomGraphs) {
  // The seed is fixed and the raw generator output is used with `%`, so every run builds the same
  // 300 graphs and a reported round number can be reproduced.
  std::mt19937 rng(20261214);
  const std::vector<std::string> names = {"p/a", "p/b", "p/c", "p/d"};
  const std::vector<std::string> versions = {"1.0.0", "1.1.0", "2.0.0"};
  // Each of these admits at least one of the three versions; `~1.1`, for example, admits just
  // 1.1.0. No single requirement is hopeless, so unsolvable rounds come from requirements that
  // conflict.
  const std::vector<std::string> requirements = {"^1", "^2", "*", "~1.1", "<1.1", ">=1.1"};
  int solvable = 0;
  for (int round = 0; round < 300; ++round) {
    TableRegistry registry;
    for (const auto& name : names) {
      for (const auto& version : versions) {
        std::unordered_map<std::string, std::string> deps;
        for (const auto& other : names) {
          if (other != name && rng() % 4 == 0)
            deps[other] = requirements[rng() % requirements.size()];
        }
        registry.table[name][version] = deps;
      }
    }
    RequirementMap root = {
        {names[rng() % names.size()], {requirements[rng() % requirements.size()]}}};

    // Exhaustive: each package absent or at one version; the root's packages present.
    std::map<std::string, std::optional<std::string>> pick;
    // Tries all 4 × 4 × 4 × 4 = 256 assignments at most, since each of the four packages is absent
    // or at one of three versions. The leaf at i == 4 checks a complete assignment, and the search
    // stops at the first one that holds. It is a std::function because a lambda cannot call itself
    // by name.
    std::function<bool(std::size_t)> search = [&](std::size_t i) -> bool {
      if (i == names.size()) {
        auto admits = [&](const std::string& name, const std::string& req) {
          // An absent package fails here before it is dereferenced, so a requirement on it counts
          // as unmet. All four names have been assigned by the time a leaf is reached, so this
          // lookup adds no entries to `pick`.
          return pick[name] && version_req_to_range(req)->contains(v(*pick[name]));
        };
        for (const auto& [name, reqs] : root) {
          if (!admits(name, reqs[0])) return false;
        }
        for (const auto& [name, version] : pick) {
          // An absent package imposes no requirements.
          if (!version) continue;
          for (const auto& [dep, req] : registry.table[name][*version]) {
            if (!admits(dep, req)) return false;
          }
        }
        return true;
      }
      pick[names[i]] = std::nullopt;
      if (search(i + 1)) return true;
      for (const auto& version : versions) {
        pick[names[i]] = version;
        if (search(i + 1)) return true;
      }
      return false;
    };
    const bool exists = search(0);

    auto result = resolve_dependencies_from_map(root, registry);
    // Only solvability is compared. The assignment the search stopped at may differ from the
    // resolver's, which prefers newer versions.
    ASSERT_EQ(result.has_value(), exists) << "round " << round << ": " << failure(result);
    if (!result) {
      // All names exist in the table and all requirements parse, so a conflict is the one
      // legitimate reason to fail.
      EXPECT_EQ(result.error().kind, ResolverError::Kind::ResolutionFailed);
      continue;
    }
    ++solvable;
    std::map<std::string, PolicyVersion> got;
    for (const auto& r : result->resolved) got.emplace(r.name, r.version);
    auto satisfied = [&](const std::string& name, const std::string& req) {
      return got.contains(name) && version_req_to_range(req)->contains(got.at(name));
    };
    for (const auto& [name, reqs] : root) EXPECT_TRUE(satisfied(name, reqs[0])) << round;
    for (const auto& [name, version] : got) {
      // Looks up the dependencies of the versions actually chosen; those of rejected versions do
      // not have to hold.
      for (const auto& [dep, req] : registry.table[name][version.to_string()]) {
        EXPECT_TRUE(satisfied(dep, req)) << round << ": " << name << " needs " << dep << req;
      }
    }
  }
  // Keeps the test from passing emptily: if nearly all graphs were unsolvable, the checks on found
  // solutions would hardly run.
  EXPECT_GT(solvable, 50);
}

}  // namespace
}  // namespace tarn::policy
