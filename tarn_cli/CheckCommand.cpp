/*
 * Declares the options of the check command and hands their parsed values to bridge::check_policy,
 * whose result is the command's status.
 */
#include "Commands.h"
#include "PolicyFileCommands.h"
#include "command_functions.h"

namespace tarn::cli {

void CheckCommand::declare(CLI::App& command, CheckCommand& values) {
  declarePolicyOption(command, values.policy);
  declareFlag(command, "--offline", values.offline, "Run without accessing the network");
  declareFlag(command, "-v,--verbose", values.verbose, "Print success message");
  // capture_default_str records the value the field holds at this moment for the help text, so
  // `registry` needs its default before declare runs.
  command.add_option("--registry", values.registry, "Base URL for the registry")
      ->type_name("<registry>")
      ->capture_default_str();
}

std::int32_t CheckCommand::run() const {
  return bridge::check_policy(policy, offline, verbose, registry);
}

void addCheckCommand(CLI::App& root) {
  addPolicyFileCommand<CheckCommand>(root, "check",
                                     "Validate policy correctness, including dependencies");
}

}  // namespace tarn::cli
