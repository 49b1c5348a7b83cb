#include "Commands.h"
#include "PolicyFileCommands.h"
#include "command_functions.h"

namespace tarn::cli {

void ExpandCommand::declare(CLI::App& command, ExpandCommand& values) {
  declarePolicyOption(command, values.policy);
  // Passed on unchecked: refusing a format other than yaml or json is the expand command's.
  command.add_option("--format", values.format, "Output format (yaml or json)")
      ->type_name("<format>")
      ->capture_default_str();
}

std::int32_t ExpandCommand::run() const { return bridge::expand_policy(policy, format); }

void addExpandCommand(CLI::App& root) {
  addPolicyFileCommand<ExpandCommand>(root, "expand", "Generate an expanded version of the policy");
}

}  // namespace tarn::cli
