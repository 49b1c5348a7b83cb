/*
 * Rewrites one policy file in place: it reads the policy, sorts and normalises it, turns it into
 * text and writes that text back to the resolved path. A step that fails ends the command with 1.
 */
#include "commands/format_command.h"

#include <iostream>

#include "commands/common.h"
#include "commands/format.h"
#include "commands/policy_input.h"
#include "commands/working_dirs.h"

namespace tarn::policy::commands {

std::int32_t format_policy(std::string_view path, std::ostream& out, std::ostream& err) {
  const PolicyInput input = PolicyInput::of(path, true);
  std::optional<Policy> policy = input.read(err);
  if (!policy) return 1;
  const std::filesystem::path& resolved = input.resolved;
  const std::string& name = input.name;

  sort_and_normalize_for_writing(*policy);
  // The whole text exists before the write begins, so a policy that cannot be serialised leaves
  // the file as it was.
  auto text = serialize_policy(*policy);
  if (!text) {
    err << "error: Failed to serialize policy:\n  " << text.error() << "\n";
    return 1;
  }
  if (auto written = atomic_write_file(resolved, *text); !written) {
    err << "error: Failed to write " << name << ":\n  " << written.error() << "\n";
    return 1;
  }
  out << "Formatted " << name << "\n";
  return 0;
}

std::int32_t format_policy(std::string_view path) {
  return format_policy(path, std::cout, std::cerr);
}

}  // namespace tarn::policy::commands
