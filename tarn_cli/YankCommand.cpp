/*
 * Binds the command line of `yank` to a YankCommand and passes the parsed values to the registry
 * bridge, whose result is the return value of run().
 */
#include "Commands.h"
#include "RegistryCommands.h"
#include "registry_command_functions.h"

namespace tarn::cli {

void YankCommand::declare(CLI::App& command, YankCommand& values) {
  command.add_option("--version", values.version, "Policy version (default: latest)");
  command.add_option("--reason", values.reason, "Reason for yanking (shown as a warning to users)");
  command.add_flag("--undo", values.undo, "Undo a yank, putting the version back in the index");
  command.add_option("--registry", values.registry, "Base URL for the registry");
  command.add_option("policy", values.policy, "Policy name")->required();
}

std::int32_t YankCommand::run() const {
  // Undoing a yank takes the same call as yanking; only the `undo` argument tells the two apart.
  return bridge::yank_policy(policy, version, undo, reason, registry);
}

void addYankCommand(CLI::App& root) {
  addValueCommand<YankCommand>(root, "yank", "Remove a published policy from the registry index");
}

}  // namespace tarn::cli
