#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

#include "registry_client/records.h"
#include "resolver/policy_registry.h"

namespace tarn::policy {

// The policy registry over HTTP, as the resolver sees it. Holds only its base URL.
class HttpRegistry final : public PolicyRegistry {
 public:
  // The given URL, or the default registry's when none, without trailing '/' characters.
  explicit HttpRegistry(std::optional<std::string_view> base_url = std::nullopt);

  const std::string& base_url() const noexcept { return base_url_; }

  // The published versions, newest first; entries that are not policy versions are skipped.
  tl::expected<std::vector<PolicyVersion>, ResolverError> get_versions(
      std::string_view name) override;
  tl::expected<std::unordered_map<std::string, std::string>, ResolverError> get_dependencies(
      std::string_view name, const PolicyVersion& version) override;
  // Never succeeds: policies come through the bundle download.
  tl::expected<Policy, ResolverError> fetch(std::string_view name,
                                            const PolicyVersion& version) override;

 private:
  std::string base_url_;
};

// GET {base}/api/v1/policies/{name}[/{version}], the base used as given.
tl::expected<PolicyMetadataResponse, std::string> fetch_policy_metadata(std::string_view base_url,
                                                                        std::string_view name);
tl::expected<PolicyMetadataResponse, std::string> fetch_version_metadata(std::string_view base_url,
                                                                         std::string_view name,
                                                                         std::string_view version);

}  // namespace tarn::policy
