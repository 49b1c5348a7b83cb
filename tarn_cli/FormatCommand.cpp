/*
 * Registers the `format` subcommand, whose `run` passes the parsed policy option to
 * `bridge::format_policy` and returns what that yields.
 */
#include "Commands.h"
#include "PolicyFileCommands.h"
#include "command_functions.h"

namespace tarn::cli {

void FormatCommand::declare(CLI::App& command, FormatCommand& values) {
  declarePolicyOption(command, values.policy);
}

std::int32_t FormatCommand::run() const { return bridge::format_policy(policy); }

void addFormatCommand(CLI::App& root) {
  addPolicyFileCommand<FormatCommand>(root, "format", "Format the policy file");
}

}  // namespace tarn::cli
