// restart-ne and uninstall-ne: maintenance of the network filter through the service manager
// that runs it (systemd, or our supervisor), never by matching process names.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include "CommandSupport.h"
#include "Commands.h"
#include "Output.h"
#include "services/ServiceManager.h"

namespace tarn::cli {
namespace {

using platform::services::kNetworkFilterService;

// The installation this program belongs to: the parent of its bin/ directory.
std::string installRoot() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("/opt/tarn") : self.parent_path().parent_path().string();
}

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
    if (const auto restarted = manager->restart(kNetworkFilterService); !restarted) {
      printError("Failed to kill NE process: " + restarted.error());
      exitWithStatus(1);
    }
    printVerbose("Killed NE process, waiting for restart...");
    // The service manager starts it again by itself; give it the same time to come up.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    printVerbose("\n=== Network Extension Logs ===");
    const auto lines = manager->recentLog(kNetworkFilterService, std::chrono::seconds(30));
    if (!lines) {
      printError("Failed to show logs: " + lines.error());
      exitWithStatus(1);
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
      printError("Failed to unload NE process: " + removed.error());
      exitWithStatus(1);
    }
    exitWithStatus(0);
  });
}

}  // namespace tarn::cli
