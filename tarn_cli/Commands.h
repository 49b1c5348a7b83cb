#pragma once

// One function per sub-command, each defined in a file of its own: it adds the sub-command, its
// options and its action to the root command. The tree calls them in the order of the help
// listing (CommandTree.cpp).

#include <CLI/CLI.hpp>

namespace tarn::cli {

void addRunCommand(CLI::App& root);
void addObserveCommand(CLI::App& root);
void addTestCommand(CLI::App& root);
void addCheckCommand(CLI::App& root);
void addLintCommand(CLI::App& root);
void addInitCommand(CLI::App& root);
void addAddCommand(CLI::App& root);
void addRemoveCommand(CLI::App& root);
void addMergeCommand(CLI::App& root);
void addFormatCommand(CLI::App& root);
void addExpandCommand(CLI::App& root);
void addUpdateCommand(CLI::App& root);
void addOutdatedCommand(CLI::App& root);
void addPublishCommand(CLI::App& root);
void addYankCommand(CLI::App& root);
void addSearchCommand(CLI::App& root);
void addInfoCommand(CLI::App& root);
void addAuthCommand(CLI::App& root);
void addPingCommand(CLI::App& root);
void addStatusCommand(CLI::App& root);
void addQueryCommand(CLI::App& root);
void addLogsCommand(CLI::App& root);
void addTelemetryCommand(CLI::App& root);
void addRestartNECommand(CLI::App& root);
void addUninstallNECommand(CLI::App& root);

}  // namespace tarn::cli
