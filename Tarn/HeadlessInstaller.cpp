/*
 * Registers the daemon and the agent, links the command and activates the network extension in one
 * blocking pass, printing the outcomes to the given stream. Each step runs even if an earlier one
 * failed, but only the two registrations feed the exit status. The extension's callback is turned
 * into a blocking wait through a promise, and its outcome decides whether the filter is switched
 * on too.
 */
#include "HeadlessInstaller.h"

#include <future>
#include <mutex>
#include <thread>

#include "AppLog.h"

namespace tarn::app {
namespace {

using platform::AppServiceStatus;
using Result = platform::ExtensionActivationResult::Kind;

// With the default unit of one second, 0.5 becomes 500 ms; a smaller unit shortens the pauses in
// proportion, and fractions of a millisecond are cut off.
void pause(const HeadlessDependencies& deps, double seconds) {
  std::this_thread::sleep_for(
      std::chrono::duration_cast<std::chrono::milliseconds>(deps.second * seconds));
}

void unregisterIfRegistered(const HeadlessDependencies& deps, platform::AppService& service) {
  // Nothing registered means no unregister call and no pause. Otherwise the old registration is
  // removed first and the result dropped; the registration that follows reports its own.
  if (service.status() == AppServiceStatus::notRegistered) return;
  (void)service.unregister();
  pause(deps, 0.5);
}

bool registerDaemon(const HeadlessDependencies& deps, std::ostream& out) {
  auto& service = *deps.daemonService;
  unregisterIfRegistered(deps, service);
  if (auto registered = service.registerService(); !registered) {
    appLog().error("Failed to register daemon: " + registered.error());
    out << "Daemon: failed - " << registered.error() << std::endl;
    return false;
  }
  appLog().info("Daemon registered successfully");
  out << "Daemon: registered" << std::endl;
  return true;
}

bool registerAgent(const HeadlessDependencies& deps, std::ostream& out) {
  auto& service = *deps.agentService;
  unregisterIfRegistered(deps, service);
  // One retry: after a failure the service is unregistered, given a pause of one unit and
  // registered again, and then only the second result decides.
  auto registered = service.registerService();
  if (!registered) {
    appLog().error("Initial agent registration failed, retrying: " + registered.error());
    out << "TarnAgent: retrying registration..." << std::endl;
    (void)service.unregister();
    pause(deps, 1.0);
    registered = service.registerService();
  }
  if (!registered) {
    appLog().error("Failed to register TarnAgent: " + registered.error());
    out << "TarnAgent: failed - " << registered.error() << std::endl;
    return false;
  }
  appLog().info("TarnAgent registered successfully");
  out << "TarnAgent: registered" << std::endl;
  return true;
}

// Returns nothing, so a failed link is printed but leaves the exit status alone.
void linkCommand(const HeadlessDependencies& deps, std::ostream& out) {
  if (auto linked = platform::privileged::linkCommand(deps.commandLink); !linked) {
    appLog().error("Failed to create CLI symlink: " + linked.error());
    out << "CLI symlink: failed - " << linked.error() << " (may need sudo)" << std::endl;
    return;
  }
  appLog().info("CLI symlink created at " + deps.commandLink.linkPath);
  out << "CLI symlink: created" << std::endl;
}

bool enableHeadlessFilter(const HeadlessDependencies& deps) {
  auto configuration = deps.filterManager->loadFromPreferences();
  if (!configuration) {
    appLog().error("Failed to load filter preferences: " + configuration.error());
    return false;
  }
  // The loaded configuration is changed in place and saved as a whole; the filter is reported as
  // enabled only once the save has succeeded.
  platform::ensureProviderConfiguration(*configuration);
  configuration->enabled = true;
  if (auto saved = deps.filterManager->saveToPreferences(*configuration); !saved) {
    appLog().error("Failed to enable filter: " + saved.error());
    return false;
  }
  appLog().info("Network filter enabled successfully");
  return true;
}

}  // namespace

int runHeadlessInstall(const HeadlessDependencies& deps, std::ostream& out) {
  bool overallSuccess = registerDaemon(deps, out);
  if (!registerAgent(deps, out)) overallSuccess = false;
  linkCommand(deps, out);

  out << "Network Extension: requesting activation..." << std::endl;
  // The first report ends the installer; a later one (after an approval) finds it over.
  auto first = std::make_shared<std::promise<platform::ExtensionActivationResult>>();
  // Shared, since the callback may be called after this function has returned. A second set_value
  // on the same promise would throw, which the flag prevents.
  auto once = std::make_shared<std::once_flag>();
  auto reported = first->get_future();
  deps.extensionActivation->submit([](std::function<void()> work) { work(); },
                                   [first, once](platform::ExtensionActivationResult result) {
                                     std::call_once(*once, [&] { first->set_value(result); });
                                   });
  // Waits without a limit, so the installer ends only after the activation has reported.
  const auto result = reported.get();
  switch (result.kind) {
    // The filter is enabled only here: the other outcomes leave its preferences untouched.
    case Result::success:
      out << "Network Extension: activated/updated" << std::endl;
      out << (enableHeadlessFilter(deps) ? "Network Filter: enabled"
                                         : "Network Filter: failed to enable")
          << std::endl;
      break;
    case Result::needsReboot:
      out << "Network Extension: replaced \u2014 reboot required to complete the update"
          << std::endl;
      break;
    case Result::requiresApproval:
      out << "Network Extension: requires approval; register the services as root (sudo "
             "scripts/install)"
          << std::endl;
      break;
    case Result::failure:
      out << "Network Extension: failed - " << result.error << std::endl;
      break;
  }
  return overallSuccess ? 0 : 1;
}

}  // namespace tarn::app
