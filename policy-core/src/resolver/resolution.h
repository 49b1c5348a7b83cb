#pragma once

#include <map>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "resolver/policy_registry.h"
#include "resolver/pubgrub.h"
#include "resolver/resolver_error.h"
#include "types/policy.h"
#include "version/policy_version.h"

namespace tarn::policy {

// Dependency name to the requirement texts that the depending policies state for it.
using RequirementMap = std::map<std::string, std::vector<std::string>>;

struct ResolvedDependency {
  std::string name;
  PolicyVersion version;
  bool operator==(const ResolvedDependency&) const = default;
};

// One version of every policy of the dependency graph, sorted by name; never the root.
struct ResolutionResult {
  std::vector<ResolvedDependency> resolved;
  bool operator==(const ResolutionResult&) const = default;
};

// Chooses a version of every published policy that the requirements need, directly or through
// the dependencies of the chosen versions, asking the registry what exists.
tl::expected<ResolutionResult, ResolverError> resolve_dependencies_from_map(
    const RequirementMap& requirements, PolicyRegistry& registry);

// The same for the registry dependencies of one policy.
tl::expected<ResolutionResult, ResolverError> resolve_dependencies(const Policy& policy,
                                                                   PolicyRegistry& registry);

// One dependency whose version listing failed: the dependency and the version that needs it.
struct MissingDependency {
  std::string dependency;
  std::string required_by;
  PolicyVersion required_by_version;
};

// The solver's half: runs it over the provider and turns a failure into plain causes.
tl::expected<ResolutionResult, ResolverError> run_resolution(
    const std::vector<MissingDependency>& missing, const pubgrub::Provider& provider);

// The causes that a failure tree stands for, depth first.
void collect_causes(const pubgrub::DerivationTree& tree, std::vector<ResolutionCause>& causes);

}  // namespace tarn::policy
