/*
 * Binds two options to the value's members and passes them to the outdated check, whose return
 * value becomes the exit status; an option left out keeps the member's default.
 */
#include "Commands.h"
#include "RegistryCommands.h"
#include "registry_command_functions.h"

namespace tarn::cli {

void OutdatedCommand::declare(CLI::App& command, OutdatedCommand& values) {
  command.add_option("--policy", values.policy, "Policy file path (default: .tarn/policy.yml)");
  command.add_option("--registry", values.registry, "Base URL for the registry");
}

std::int32_t OutdatedCommand::run() const { return bridge::check_outdated(policy, registry); }

void addOutdatedCommand(CLI::App& root) {
  addValueCommand<OutdatedCommand>(root, "outdated", "Check for outdated dependencies");
}

}  // namespace tarn::cli
