// Stand-in until the dependency resolver is built: published dependencies cannot be resolved.
#include "resolver/resolution.h"

namespace tarn::policy {

tl::expected<ResolutionResult, ResolverError> resolve_dependencies_from_map(
    const RequirementMap& requirements, IndexedRegistry&) {
  if (requirements.empty()) return ResolutionResult{};
  return tl::unexpected(ResolverError::registry_error(
      "published policies cannot be resolved: the dependency resolver is not available in this "
      "build"));
}

}  // namespace tarn::policy
