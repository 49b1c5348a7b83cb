#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::bridge {

// The policy file commands. Each prints its own output and messages and returns the exit
// status, 0 or 1; nothing is thrown.

// `init`: a new policy at `path` (as typed) and, with `write_skill`, a SKILL.md beside it;
// `dir` is searched for project markers; `base` is the installed base policy that the new
// policy depends on (the registry's base when absent).
std::int32_t init_policy(std::string_view path, bool no_deps, bool force, bool write_skill,
                         const std::optional<std::string>& dir,
                         const std::optional<std::string>& base = std::nullopt) noexcept;
// `check`: the policy with its dependencies, through the registry at `registry`.
std::int32_t check_policy(std::string_view path, bool offline, bool verbose,
                          std::string_view registry) noexcept;
// `format`: rewrites the file canonically.
std::int32_t format_policy(std::string_view path) noexcept;
// `expand`: prints the merged policy as "yaml" or "json".
std::int32_t expand_policy(std::string_view path, std::string_view format) noexcept;
// `lint`: prints findings; status 1 when an error finding remains.
std::int32_t lint_policy(std::string_view path, bool fix) noexcept;
// `merge`: merges rules into wildcard rules, asking on standard input unless `yes`.
std::int32_t merge_policy(std::string_view path, bool yes) noexcept;

// The newer release recorded by the last update refresh, when there is one; no network access.
std::optional<std::string> check_for_update(std::string_view current_version) noexcept;
// Refreshes the update cache from the release manifest (blocking, up to ten seconds).
void refresh_update_cache() noexcept;

}  // namespace tarn::bridge
