#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::policy::commands {

// The `lint` command: reads the policy at `path` (as typed), with `fix` lets the lint rules
// repair what they can, tidies the rule lists and saves the file when a rule changed something,
// then prints every finding on `err`, errors first. Returns 1 when an error finding remains.
// `link_prefixes` are the system directories linked into "/private" (see MacosSymlinkLint).
std::int32_t lint_policy(std::string_view path, bool fix, std::ostream& err,
                         const std::vector<std::string>& link_prefixes);

// The same on standard error, with the link prefixes of this machine.
std::int32_t lint_policy(std::string_view path, bool fix);

}  // namespace tarn::policy::commands
