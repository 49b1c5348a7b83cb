/*
 * Pings the daemon once and reports the result through the exit status, 0 when the ping succeeds
 * and 1 when it fails, with the success message shown only in verbose mode.
 */
#include "CommandSupport.h"
#include "Commands.h"
#include "DaemonClient.h"
#include "Output.h"

namespace tarn::cli {

void addPingCommand(CLI::App& root) {
  auto* command = root.add_subcommand("ping", "Test connection to the daemon");
  // Shared with the callback, which runs after this function has returned.
  auto verbose = std::make_shared<bool>(false);
  command->add_flag("--verbose", *verbose, "Enable verbose output (session info, warnings)");
  command->callback([verbose] {
    setVerbose(*verbose);
    printVerbose("Connecting to tarn daemon...");
    auto client = DaemonClient::create();
    client->connectToDaemon();
    const bool answered = client->ping();
    client->disconnect();
    if (!answered) {
      printError("Failed to ping daemon (is it registered and running?)");
      exitWithStatus(1);
    }
    printVerbose("Daemon is running!");
    exitWithStatus(0);
  });
}

}  // namespace tarn::cli
