#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>

namespace tarn::policy::commands {

// The `expand` command: loads the policy at `path` (as typed) with all its dependencies and
// prints the merged policy in canonical order, as YAML ("yaml", "yml") or pretty JSON ("json"),
// any case. The publish block is left out; the merged environment is shown as the policy's
// environment section. Changes no file. Returns 0 or 1.
std::int32_t expand_policy(std::string_view path, std::string_view format, std::ostream& out,
                           std::ostream& err);

// The same on standard output and standard error.
std::int32_t expand_policy(std::string_view path, std::string_view format);

}  // namespace tarn::policy::commands
