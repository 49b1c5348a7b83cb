/*
 * Asks a policy registry over HTTP for versions, dependencies and metadata. Each lookup builds a
 * URL with policy_url, sends a GET, checks the status and only then reads the JSON body, stopping
 * at the first step that fails. The class methods report failures as ResolverError and log them,
 * while the free functions at the end return plain error text and log nothing. No answer is
 * cached, so repeated calls go to the registry again.
 */
#include "registry_client/http_registry.h"

#include <algorithm>

#include <fmt/format.h>

#include "logging/logging.h"
#include "registry_client/defaults.h"
#include "registry_client/http_client.h"
#include "registry_client/registry_url.h"

namespace tarn::policy {
namespace {

// Removes every slash at the end, not just one: "base//" becomes "base", and a text made only of
// slashes becomes empty.
std::string trim_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

// Builds a new client for each call, so each request gets the full time limit of http_client() for
// itself.
tl::expected<HttpResponse, std::string> get(const std::string& url) {
  auto client = http_client();
  if (!client) return tl::unexpected(client.error());
  return client->get(url);
}

// Takes the URL as a result that may already be an error, so both callers can pass policy_url's
// answer straight in. That error is returned as it is, while a failed transfer gets the caller's
// send_failure text in front.
tl::expected<PolicyMetadataResponse, std::string> fetch_metadata(
    const tl::expected<std::string, std::string>& url, std::string_view send_failure) {
  if (!url) return tl::unexpected(url.error());
  auto response = get(*url);
  if (!response) return tl::unexpected(fmt::format("{}: {}", send_failure, response.error()));
  if (!is_success(response->status)) {
    // The body of a failed request is expected to hold an error record: {"error":"no such policy"}
    // gives "Registry error: no such policy". A body that cannot be read as one, such as an HTML
    // page, gives "Unknown error".
    auto error = read_error_response(response->body);
    return tl::unexpected(
        fmt::format("Registry error: {}", error ? error->error : std::string("Unknown error")));
  }
  auto metadata = read_policy_metadata(response->body);
  if (!metadata) {
    return tl::unexpected(fmt::format("Failed to parse metadata response: {}", metadata.error()));
  }
  return metadata;
}

}  // namespace

HttpRegistry::HttpRegistry(std::optional<std::string_view> base_url)
    : base_url_(trim_trailing_slashes(base_url.value_or(kDefaultRegistryUrl))) {}

// Fails only when the URL, the transfer, the status or the whole record is bad. A registry that
// lists no versions, or none that parse, gives an empty list and not an error.
tl::expected<std::vector<PolicyVersion>, ResolverError> HttpRegistry::get_versions(
    std::string_view name) {
  auto url = policy_url(base_url_, name);
  if (!url) return tl::unexpected(ResolverError::registry_error(url.error()));
  TARN_LOG(Debug, "Fetching versions from HTTP registry",
           {{"policy", std::string(name)}, {"url", *url}});
  auto response = get(*url);
  if (!response) {
    TARN_LOG(Warn, "HTTP request failed",
             {{"policy", std::string(name)}, {"url", *url}, {"error", response.error()}});
    return tl::unexpected(
        ResolverError::registry_error("Failed to fetch metadata: " + response.error()));
  }
  if (!is_success(response->status)) {
    TARN_LOG(Warn, "HTTP registry returned error status",
             {{"policy", std::string(name)}, {"status", std::to_string(response->status)}});
    // Every status outside 200 to 299 ends here, and the error carries only the policy name; the
    // number itself is kept in the log entry above.
    return tl::unexpected(ResolverError::policy_not_found(std::string(name)));
  }
  auto metadata = read_policy_metadata(response->body);
  if (!metadata) {
    TARN_LOG(Warn, "Failed to parse HTTP registry response",
             {{"policy", std::string(name)}, {"error", metadata.error()}});
    return tl::unexpected(
        ResolverError::registry_error("Failed to parse metadata: " + metadata.error()));
  }
  std::vector<PolicyVersion> versions;
  for (const std::string& text : metadata->versions) {
    // An entry that does not parse is dropped without a log line, so the count logged below can be
    // smaller than the number of entries received.
    if (auto v = PolicyVersion::parse(text)) versions.push_back(std::move(*v));
  }
  // Sorting up and then reversing puts the highest version first using only the ascending order of
  // PolicyVersion. Entries that compare equal end up in the opposite of the order in which the
  // registry sent them.
  std::stable_sort(versions.begin(), versions.end());
  std::reverse(versions.begin(), versions.end());
  TARN_LOG(Debug, "Got versions from HTTP registry",
           {{"policy", std::string(name)}, {"versions", std::to_string(versions.size())}});
  return versions;
}

tl::expected<std::unordered_map<std::string, std::string>, ResolverError>
HttpRegistry::get_dependencies(std::string_view name, const PolicyVersion& version) {
  // The text form is made once and used for the URL, the logs and the error, so they all show the
  // same spelling.
  const std::string version_text = version.to_string();
  auto url = policy_url(base_url_, name, version_text);
  if (!url) return tl::unexpected(ResolverError::registry_error(url.error()));
  TARN_LOG(Debug, "Fetching dependencies from HTTP registry",
           {{"policy", std::string(name)}, {"version", version_text}, {"url", *url}});
  auto response = get(*url);
  if (!response) {
    TARN_LOG(Warn, "HTTP request failed",
             {{"policy", std::string(name)},
              {"version", version_text},
              {"url", *url},
              {"error", response.error()}});
    return tl::unexpected(
        ResolverError::registry_error("Failed to fetch version: " + response.error()));
  }
  if (!is_success(response->status)) {
    TARN_LOG(Warn, "HTTP registry returned error status",
             {{"policy", std::string(name)},
              {"version", version_text},
              {"status", std::to_string(response->status)}});
    return tl::unexpected(
        ResolverError::policy_not_found(fmt::format("{}@{}", name, version_text)));
  }
  auto metadata = read_version_metadata(response->body);
  if (!metadata) {
    TARN_LOG(
        Warn, "Failed to parse HTTP registry response",
        {{"policy", std::string(name)}, {"version", version_text}, {"error", metadata.error()}});
    return tl::unexpected(
        ResolverError::registry_error("Failed to parse version: " + metadata.error()));
  }
  // A version without dependencies, whether the key is absent or null, gives an empty map, so the
  // resolver sees a policy that needs nothing.
  auto deps = metadata->latest.dependencies.value_or(DependencyMap{});
  TARN_LOG(Debug, "Got dependencies from HTTP registry",
           {{"policy", std::string(name)},
            {"version", version_text},
            {"dependencies", std::to_string(deps.size())}});
  return deps;
}

// Overrides the registry interface but sends no request; the error text points callers to
// download_bundle().
tl::expected<Policy, ResolverError> HttpRegistry::fetch(std::string_view name,
                                                        const PolicyVersion& version) {
  return tl::unexpected(ResolverError::registry_error(fmt::format(
      "HttpRegistry::fetch not implemented (requested {}@{}). Use download_bundle() to fetch "
      "policy bundles.",
      name, version.to_string())));
}

tl::expected<PolicyMetadataResponse, std::string> fetch_policy_metadata(std::string_view base_url,
                                                                        std::string_view name) {
  return fetch_metadata(policy_url(base_url, name), "Failed to fetch policy metadata");
}

tl::expected<PolicyMetadataResponse, std::string> fetch_version_metadata(std::string_view base_url,
                                                                         std::string_view name,
                                                                         std::string_view version) {
  return fetch_metadata(policy_url(base_url, name, version), "Failed to fetch version metadata");
}

}  // namespace tarn::policy
