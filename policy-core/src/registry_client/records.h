#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

namespace tarn::policy {

// The registry's JSON answers. Each reader takes a whole body: keys a record does not list are
// skipped, a listed key twice is an error, required keys must be present, optional ones may be
// null; the error text ends with the position (" at line L column C").

using DependencyMap = std::unordered_map<std::string, std::string>;  // name -> requirement

struct PolicyVersionMetadata {
  std::string name;
  std::string version;
  std::optional<std::string> description;
  std::string download_url;
  std::optional<std::string> license;
  bool yanked = false;
  std::optional<std::string> yank_reason;
};

struct PolicyMetadataResponse {
  std::string name;
  std::optional<std::string> description;
  std::vector<std::string> versions;
  PolicyVersionMetadata latest;
};

struct VersionDetails {
  std::string version;
  std::string download_url;
  std::optional<DependencyMap> dependencies;  // the `registry` map of `dependencies`
};

struct VersionMetadataResponse {
  std::string name;
  VersionDetails latest;
};

struct PolicyVersionInfo {
  std::string name;
  std::string version;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> authors;
  std::optional<std::string> license;
  std::optional<std::string> homepage;
  std::optional<std::string> repository;
  std::string download_url;
  std::optional<DependencyMap> dependencies;
};

struct PolicyInfoResponse {
  std::string name;
  std::optional<std::string> description;
  std::vector<std::string> versions;
  PolicyVersionInfo latest;
};

struct SearchResultItem {
  std::string name;
  std::optional<std::string> description;
  std::string version;
  std::optional<std::string> namespace_;
};

struct SearchResponse {
  std::vector<SearchResultItem> results;
  std::uint64_t total = 0;
};

struct ErrorResponse {
  std::string error;
};

tl::expected<PolicyMetadataResponse, std::string> read_policy_metadata(std::string_view body);
tl::expected<VersionMetadataResponse, std::string> read_version_metadata(std::string_view body);
tl::expected<PolicyInfoResponse, std::string> read_policy_info(std::string_view body);
tl::expected<SearchResponse, std::string> read_search_response(std::string_view body);
tl::expected<ErrorResponse, std::string> read_error_response(std::string_view body);

}  // namespace tarn::policy
