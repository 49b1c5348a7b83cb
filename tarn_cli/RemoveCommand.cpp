/*
 * Wires the `remove` subcommand: declare binds the options to a RemoveCommand's fields, and run
 * passes those to the bridge and returns its result unchanged.
 */
#include "Commands.h"
#include "RegistryCommands.h"
#include "registry_command_functions.h"

namespace tarn::cli {

void RemoveCommand::declare(CLI::App& command, RemoveCommand& values) {
  command.add_option("--policy", values.policy, "Policy file path (default: .tarn/policy.yml)");
  command.add_option("--local", values.local, "Local dependency path to remove");
  // Positional and not marked required, so parsing also accepts a line without names.
  command.add_option("policies", values.policies, "Policy names to remove (e.g., git, python-dev)");
}

std::int32_t RemoveCommand::run() const {
  return bridge::remove_dependencies(policy, policies, local);
}

void addRemoveCommand(CLI::App& root) {
  addValueCommand<RemoveCommand>(root, "remove", "Remove dependencies from a policy");
}

}  // namespace tarn::cli
