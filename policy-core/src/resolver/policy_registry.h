#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

#include "resolver/resolver_error.h"
#include "types/policy.h"
#include "version/policy_version.h"

namespace tarn::policy {

// How the resolver sees a registry: which versions of a policy exist and what each depends on.
class PolicyRegistry {
 public:
  virtual ~PolicyRegistry() = default;

  virtual tl::expected<std::vector<PolicyVersion>, ResolverError> get_versions(
      std::string_view name) = 0;
  // Dependency name to requirement text.
  virtual tl::expected<std::unordered_map<std::string, std::string>, ResolverError>
  get_dependencies(std::string_view name, const PolicyVersion& version) = 0;
  virtual tl::expected<Policy, ResolverError> fetch(std::string_view name,
                                                    const PolicyVersion& version) = 0;
};

}  // namespace tarn::policy
