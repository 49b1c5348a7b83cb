/*
 * Binds the publish options to one value and passes them to the library's publish function, whose
 * return value becomes the exit status.
 */
#include "Commands.h"
#include "RegistryCommands.h"
#include "registry_command_functions.h"

namespace tarn::cli {

void PublishCommand::declare(CLI::App& command, PublishCommand& values) {
  command.add_option("--policy", values.policy, "Policy file path (default: .tarn/policy.yml)");
  command.add_option("--readme", values.readme, "README file path (default: .tarn/README.md)");
  // The flag changes nothing here: run() makes the same call either way and passes it as an
  // argument.
  command.add_flag("--dry-run", values.dryRun, "Check and bundle without uploading");
  command.add_option("--registry", values.registry, "Base URL for the registry");
}

std::int32_t PublishCommand::run() const {
  return bridge::publish_policy(policy, readme, dryRun, registry);
}

void addPublishCommand(CLI::App& root) {
  addValueCommand<PublishCommand>(root, "publish", "Upload a policy to the registry");
}

}  // namespace tarn::cli
