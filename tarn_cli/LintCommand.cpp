/*
 * Registers the `lint` subcommand, whose `run` gives `bridge::lint_policy` the policy and whether
 * --fix was set, and returns its result to the caller.
 */
#include "Commands.h"
#include "PolicyFileCommands.h"
#include "command_functions.h"

namespace tarn::cli {

void LintCommand::declare(CLI::App& command, LintCommand& values) {
  declarePolicyOption(command, values.policy);
  declareFlag(command, "--fix", values.fix, "Auto-fix fixable issues");
}

std::int32_t LintCommand::run() const { return bridge::lint_policy(policy, fix); }

void addLintCommand(CLI::App& root) {
  addPolicyFileCommand<LintCommand>(root, "lint", "Fix and fix common policy issues");
}

}  // namespace tarn::cli
