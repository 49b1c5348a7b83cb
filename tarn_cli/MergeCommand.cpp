/*
 * Registers the `merge` subcommand, whose `run` passes the policy and the -y/--yes flag, offered
 * for skipping the wildcard prompts, to `bridge::merge_policy` and returns its result.
 */
#include "Commands.h"
#include "PolicyFileCommands.h"
#include "command_functions.h"

namespace tarn::cli {

void MergeCommand::declare(CLI::App& command, MergeCommand& values) {
  declarePolicyOption(command, values.policy);
  declareFlag(command, "-y,--yes", values.yes, "Skip confirmation prompts for wildcard merges");
}

std::int32_t MergeCommand::run() const { return bridge::merge_policy(policy, yes); }

void addMergeCommand(CLI::App& root) {
  addPolicyFileCommand<MergeCommand>(root, "merge", "Merge similar rules in the policy file");
}

}  // namespace tarn::cli
