#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "resolver/policy_registry.h"
#include "types/policy.h"
#include "version/policy_version.h"

namespace tarn::policy::commands {

// The registry dependencies of a policy (name to requirement text), in name order; empty when
// it has none.
std::map<std::string, std::string> registry_dependencies(const Policy& policy);

// The versions that the registry lists for `name`, newest first; "Failed to fetch versions for
// {name}: {error}" when it cannot tell.
tl::expected<std::vector<PolicyVersion>, std::string> registry_versions(PolicyRegistry& registry,
                                                                        std::string_view name);

// The first of `versions` (newest first) that `requirement` admits, matched by its major, minor
// and patch numbers alone. "Invalid version requirement '{}': {}" or "No version of '{}' matches
// requirement '{}'" otherwise.
tl::expected<PolicyVersion, std::string> compatible_version(
    const std::vector<PolicyVersion>& versions, std::string_view name,
    std::string_view requirement);

// The highest version of `name` unpacked in the store's source directory (a directory
// "{name with '/' as '-'}-{version}" holding a policy.yml); nothing when there is none.
std::optional<PolicyVersion> installed_version(const std::filesystem::path& src_dir,
                                               std::string_view name);

}  // namespace tarn::policy::commands
