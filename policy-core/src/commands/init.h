#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace tarn::policy::commands {

// The text of a new policy. `no_deps`: the self-contained template with its environment
// allow list. Otherwise, with `base` (the path of the base policy installed with tarn), a
// template that depends on that file as a local dependency and names, in comments, the
// published policy for each kind of project marker found directly in `dir`; without `base`,
// one that depends on the registry's base policy and on those published policies. A
// directory that cannot be read simply yields no marker.
std::string generate_policy_yaml(bool no_deps, const std::optional<std::string>& dir,
                                 const std::optional<std::string>& base = std::nullopt);

// The `init` command: writes a new policy file at `path` (as typed; relative to the working
// directory, "~" against the home directory) and, with `write_skill`, a SKILL.md beside it.
// An existing policy is replaced only with `force`; with `write_skill` and without `force` an
// existing policy is left alone and only the skill file is written. An empty path or a
// directory is refused. Returns 0 or 1.
std::int32_t init_policy(std::string_view path, bool no_deps, bool force, bool write_skill,
                         const std::optional<std::string>& dir,
                         const std::optional<std::string>& base, std::ostream& out,
                         std::ostream& err);

// The same on standard output and standard error.
std::int32_t init_policy(std::string_view path, bool no_deps, bool force, bool write_skill,
                         const std::optional<std::string>& dir,
                         const std::optional<std::string>& base);

}  // namespace tarn::policy::commands
