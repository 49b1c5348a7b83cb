/*
 * Assembles the complete parser: one root app to which each add function attaches its sub-command,
 * options and action. The caller owns the result and must keep it alive while parsing, since the
 * actions run from it.
 */
#include "CommandTree.h"

#include "Commands.h"
#include "TarnShared/Identity.h"

namespace tarn::cli {

std::unique_ptr<CLI::App> makeCommandTree() {
  auto root = std::make_unique<CLI::App>("Sandbox for AI agents", "tarn");
  root->set_version_flag("--version", tarnVersion());

  // The sub-commands, one line each, in the order of the help listing.
  addRunCommand(*root);
  // CLI11 lists sub-commands in the order they were added, so moving a call here changes the help
  // output.
  addObserveCommand(*root);
  addTestCommand(*root);
  addCheckCommand(*root);
  addLintCommand(*root);
  addInitCommand(*root);
  addAddCommand(*root);
  addRemoveCommand(*root);
  addMergeCommand(*root);
  addFormatCommand(*root);
  addExpandCommand(*root);
  addUpdateCommand(*root);
  addOutdatedCommand(*root);
  addPublishCommand(*root);
  addYankCommand(*root);
  addSearchCommand(*root);
  addInfoCommand(*root);
  addAuthCommand(*root);
  addPingCommand(*root);
  addStatusCommand(*root);
  addQueryCommand(*root);
  addLogsCommand(*root);
  addTelemetryCommand(*root);
  addRestartNECommand(*root);
  addUninstallNECommand(*root);
  return root;
}

}  // namespace tarn::cli
