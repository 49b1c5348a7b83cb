// restart-ne and uninstall-ne: maintenance of the network filter through the service manager
// that runs it (systemd, or our supervisor), never by matching process names.

#include <unistd.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "CommandSupport.h"
#include "Commands.h"
#include "InstallLayout.h"
#include "Output.h"
#include "services/ServiceManager.h"

namespace tarn::cli {
namespace {

using platform::services::kNetworkFilterService;

std::unique_ptr<platform::services::ServiceManager> serviceManager() {
  return platform::services::systemServiceManager(
      platform::services::ServiceLayout::forInstallation(installRoot()));
}

void requireRoot(const char* name) {
  if (::getuid() == 0) return;
  printError(std::string(name) + " requires root privileges");
  printVerbose(std::string("Run: sudo tarn ") + name);
  exitWithStatus(1);
}

}  // namespace

void addRestartNECommand(CLI::App& root) {
  auto* command = root.add_subcommand("restart-ne", "Restart the Network Extension and show logs");
  command->callback([] {
    requireRoot("restart-ne");
    printVerbose("Restarting Network Extension...");
    const auto manager = serviceManager();
    // A filter that was not running is no failure: the logs show what became of it.
    if (const auto restarted = manager->restart(kNetworkFilterService); !restarted) {
      printVerbose("Failed to kill NE process: " + restarted.error());
    }
    printVerbose("Killed NE process, waiting for restart...");
    // The service manager starts it again by itself; give it the same time to come up.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    printVerbose("\n=== Network Extension Logs ===");
    const auto lines = manager->recentLog(kNetworkFilterService, std::chrono::seconds(30));
    if (!lines) {
      printError("Failed to show logs: " + lines.error());
      exitWithStatus(0);
    }
    for (const auto& line : *lines) std::cout << sanitizeForTerminal(line) << "\n";
    std::cout.flush();
    exitWithStatus(0);
  });
}

void addUninstallNECommand(CLI::App& root) {
  auto* command = root.add_subcommand("uninstall-ne", "Unload the Network Extension");
  command->callback([] {
    requireRoot("uninstall-ne");
    printVerbose("Uninstalling TarnNetworkExtension...");
    if (const auto removed = serviceManager()->remove(kNetworkFilterService); !removed) {
      printVerbose("Failed to unload NE process: " + removed.error());
    }
    exitWithStatus(0);
  });
}

}  // namespace tarn::cli
