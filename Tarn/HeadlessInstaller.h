#pragma once

// `Tarn --register-services`: installs everything without a window, one step after the other
// (daemon, agent, command link, network filter and its configuration), printing one line per
// outcome. The exit status tells whether the daemon and the agent were registered.

#include <chrono>
#include <memory>
#include <ostream>

#include "registration/CommandLink.h"
#include "registration/ServiceRegistration.h"

namespace tarn::app {

struct HeadlessDependencies {
  std::shared_ptr<platform::AppService> daemonService;
  std::shared_ptr<platform::AppService> agentService;
  std::shared_ptr<platform::ExtensionActivation> extensionActivation;
  std::shared_ptr<platform::FilterManager> filterManager;
  platform::CommandLinkPaths commandLink = platform::CommandLinkPaths::standard();
  std::chrono::milliseconds second = std::chrono::seconds(1);  // unit of the pauses
};

// Runs the installation and returns the exit status (0 or 1).
int runHeadlessInstall(const HeadlessDependencies& deps, std::ostream& out);

}  // namespace tarn::app
