#pragma once

#include <map>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "resolver/resolver_error.h"
#include "version/policy_version.h"

namespace tarn::policy {

class IndexedRegistry;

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
// the dependencies of the chosen versions, asking the registry view what exists.
tl::expected<ResolutionResult, ResolverError> resolve_dependencies_from_map(
    const RequirementMap& requirements, IndexedRegistry& registry);

}  // namespace tarn::policy
