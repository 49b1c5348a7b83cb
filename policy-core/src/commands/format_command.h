#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>

namespace tarn::policy::commands {

// The `format` command: rewrites the policy file at `path` (as typed) in canonical form. Reads
// it as the parser does, without loading dependencies or validating beyond the reader. Prints
// "Formatted {name}" or the failure; returns 0 or 1.
std::int32_t format_policy(std::string_view path, std::ostream& out, std::ostream& err);

// The same on standard output and standard error.
std::int32_t format_policy(std::string_view path);

}  // namespace tarn::policy::commands
