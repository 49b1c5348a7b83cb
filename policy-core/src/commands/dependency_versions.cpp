/*
 * Answers version questions about a policy's dependencies, from the registry and from disk. The
 * name and requirement from the dependency map, together with the registry's version list, are
 * what the compatibility search takes. The search for an installed version stands apart: it reads
 * directory names only and needs neither registry nor index. No state is kept between calls.
 */
#include "commands/dependency_versions.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "text/utf8_lossy.h"
#include "version/semver.h"
#include "version/semver_match.h"

namespace tarn::policy::commands {

std::map<std::string, std::string> registry_dependencies(const Policy& policy) {
  std::map<std::string, std::string> out;
  if (!policy.dependencies) return out;
  for (auto& [name, requirement] : policy.dependencies->registry_deps()) {
    out.emplace(name, requirement);
  }
  return out;
}

tl::expected<std::vector<PolicyVersion>, std::string> registry_versions(PolicyRegistry& registry,
                                                                        std::string_view name) {
  auto versions = registry.get_versions(name);
  if (!versions) {
    return tl::unexpected(
        fmt::format("Failed to fetch versions for {}: {}", name, versions.error().to_string()));
  }
  return std::move(*versions);
}

tl::expected<PolicyVersion, std::string> compatible_version(
    const std::vector<PolicyVersion>& versions, std::string_view name,
    std::string_view requirement) {
  auto req = semver::parse_version_req(requirement);
  if (!req) {
    return tl::unexpected(
        fmt::format("Invalid version requirement '{}': {}", requirement, req.error()));
  }
  // The first match is returned, so the answer is the newest one only while the list is newest
  // first. With 2.0.0, 1.4.1, 1.4.0 and "^1.4", 2.0.0 is passed over and 1.4.1 returned.
  for (const PolicyVersion& version : versions) {
    const semver::Version release{version.major, version.minor, version.patch, {}, {}};
    if (semver::matches(*req, release)) return version;
  }
  return tl::unexpected(
      fmt::format("No version of '{}' matches requirement '{}'", name, requirement));
}

std::optional<PolicyVersion> installed_version(const std::filesystem::path& src_dir,
                                               std::string_view name) {
  // For "acme/base" the prefix is "acme-base-", so "acme-base-1.2.0" leaves "1.2.0" to parse.
  // "acme-base-extra-1.0.0" passes the prefix test too, and it is then up to the parser to turn
  // down "extra-1.0.0".
  std::string prefix(name);
  std::replace(prefix.begin(), prefix.end(), '/', '-');
  prefix += '-';

  std::optional<PolicyVersion> highest;
  std::error_code ec;
  std::filesystem::directory_iterator it(src_dir, ec);
  // A source directory that is missing or unreadable counts as nothing installed; an error later
  // in the scan keeps the highest version found so far.
  if (ec) return std::nullopt;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string file_name = unicode::utf8_lossy(it->path().filename().native());
    if (!file_name.starts_with(prefix)) continue;
    auto version = PolicyVersion::parse(std::string_view(file_name).substr(prefix.size()));
    if (!version) continue;
    if (!std::filesystem::is_regular_file(it->path() / "policy.yml", ec)) continue;
    // Directory entries come in no set order, so each candidate is compared.
    if (!highest || *version > *highest) highest = std::move(*version);
  }
  return highest;
}

}  // namespace tarn::policy::commands
