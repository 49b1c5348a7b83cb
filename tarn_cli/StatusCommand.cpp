/*
 * Registers `status`, which fetches the health of the services, reports it with advice and exits
 * with 0 only when all is healthy.
 */
#include "CommandSupport.h"
#include "Commands.h"
#include "DaemonClient.h"
#include "Output.h"
#include "StatusCheck.h"

namespace tarn::cli {

void addStatusCommand(CLI::App& root) {
  auto* command = root.add_subcommand("status", "Get daemon status and health info");
  auto quiet = std::make_shared<bool>(false);
  command->add_flag("--quiet", *quiet, "Quiet output");
  command->callback([quiet] {
    // Must precede printStatus, whose success lines appear only in verbose mode; --quiet leaves
    // the problem lines.
    setVerbose(!*quiet);
    auto client = DaemonClient::create();
    client->connectToDaemon();
    const TarnStatus status = StatusCheck::fetchStatus(*client, true);
    client->disconnect();
    status.printStatus();
    status.printFixInstructions();
    exitWithStatus(status.isHealthy() ? 0 : 1);
  });
}

}  // namespace tarn::cli
