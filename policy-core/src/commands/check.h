#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace tarn::policy::commands {

// The registry's latest entry for one asked-for version, as far as the yank warning reads it.
struct VersionYankState {
  std::string version;
  bool yanked = false;
  std::optional<std::string> yank_reason;
};

// Asks the registry at `registry` about `name` at `version`; the error is its message.
using VersionMetadataLookup = std::function<tl::expected<VersionYankState, std::string>(
    std::string_view registry, std::string_view name, std::string_view version)>;

// The registry's answer through the registry client.
VersionMetadataLookup registry_version_lookup();

// The `check` command: parses the policy at `path` (as typed), reports its validation warnings,
// loads its dependencies as a session would (only the local ones when `offline` and it has
// registry dependencies), and warns about yanked registry versions. Problems go to `err`, the
// verdict line to `out` when `verbose` or when there is a warning. Returns 0 or 1.
std::int32_t check_policy_with_config(std::string_view path, bool offline, bool verbose,
                                      std::string_view registry, std::ostream& out,
                                      std::ostream& err, const VersionMetadataLookup& lookup);

// The same on standard output and standard error, through the registry client.
std::int32_t check_policy_with_config(std::string_view path, bool offline, bool verbose,
                                      std::string_view registry);

}  // namespace tarn::policy::commands
