#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace tarn::policy::commands {

// The text of a new policy. `no_deps`: the self-contained template with its environment
// allow list. Otherwise a template that depends on the registry's base policy and on one
// published policy per kind of project marker found directly in `dir` (none without `dir`).
// A directory that cannot be read simply yields no marker.
std::string generate_policy_yaml(bool no_deps, const std::optional<std::string>& dir);

// The `init` command: writes a new policy file at `path` (as typed; relative to the working
// directory, "~" against the home directory) and, with `write_skill`, a SKILL.md beside it.
// An existing policy is replaced only with `force`; with `write_skill` and without `force` an
// existing policy is left alone and only the skill file is written. Returns 0 or 1.
std::int32_t init_policy(std::string_view path, bool no_deps, bool force, bool write_skill,
                         const std::optional<std::string>& dir, std::ostream& out,
                         std::ostream& err);

// The same on standard output and standard error.
std::int32_t init_policy(std::string_view path, bool no_deps, bool force, bool write_skill,
                         const std::optional<std::string>& dir);

}  // namespace tarn::policy::commands
