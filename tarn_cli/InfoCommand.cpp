/*
 * Registers the `info` subcommand, which hands a policy name and the registry option to
 * `bridge::info_policy` and returns its result.
 */
#include "Commands.h"
#include "RegistryCommands.h"
#include "registry_command_functions.h"

namespace tarn::cli {

void InfoCommand::declare(CLI::App& command, InfoCommand& values) {
  command.add_option("--registry", values.registry, "Base URL for the registry");
  // Required, so parsing already fails when no name is given.
  command
      .add_option("name", values.name, "Policy name (e.g., python-dev or huggingface/ml-python)")
      ->required();
}

std::int32_t InfoCommand::run() const { return bridge::info_policy(name, registry); }

void addInfoCommand(CLI::App& root) {
  addValueCommand<InfoCommand>(root, "info", "Display information about a registry policy");
}

}  // namespace tarn::cli
