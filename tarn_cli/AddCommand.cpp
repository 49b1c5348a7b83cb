/*
 * Defines the `add` subcommand: declare() binds the command line to an AddCommand's fields, and
 * run() passes them to the bridge and returns its result.
 */
#include "Commands.h"
#include "RegistryCommands.h"
#include "registry_command_functions.h"

namespace tarn::cli {

void AddCommand::declare(CLI::App& command, AddCommand& values) {
  // CLI11 keeps references to these fields and fills them while parsing, so `values` must outlive
  // the parse.
  command.add_option("--policy", values.policy, "Policy file path (default: .tarn/policy.yml)");
  command.add_option("--local", values.local, "Local dependency path");
  command.add_option("--registry", values.registry, "Base URL for the registry");
  command.add_option("policies", values.policies,
                     "Policy names to add (e.g., git, python-dev@1.2.0)");
}

std::int32_t AddCommand::run() const {
  return bridge::add_dependencies(policy, policies, local, registry);
}

void addAddCommand(CLI::App& root) {
  addValueCommand<AddCommand>(root, "add", "Add dependencies to a policy");
}

}  // namespace tarn::cli
