/*
 * Declares the options of `update` and passes them to the registry bridge, which does the actual
 * work.
 */
#include "Commands.h"
#include "RegistryCommands.h"
#include "registry_command_functions.h"

namespace tarn::cli {

// The parser writes into `values` by reference, so that object must outlive the parsing.
void UpdateCommand::declare(CLI::App& command, UpdateCommand& values) {
  command.add_option("--policy", values.policy, "Policy file path (default: .tarn/policy.yml)");
  command.add_option("--registry", values.registry, "Base URL for the registry");
  command.add_flag("--dry-run", values.dryRun, "Check for updates without applying");
  command.add_option("deps", values.deps, "Specific dependencies to update (default: all)");
}

// The bridge's result is returned unchanged as the command's own.
std::int32_t UpdateCommand::run() const {
  return bridge::update_dependencies(policy, deps, registry, dryRun);
}

void addUpdateCommand(CLI::App& root) {
  addValueCommand<UpdateCommand>(root, "update",
                                 "Update dependencies to the latest compatible versions");
}

}  // namespace tarn::cli
