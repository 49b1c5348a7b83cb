#pragma once

// The setup page's state and work: the health of the command link, the daemon, the agent and
// the network filter; the checks (at appearance, on Refresh, and once a second while anything
// is not in order); the repairs of each row; Restart Services and Stop All Services; the filter
// activation and configuration. Every field lives on the main queue. Blocking steps (calls to
// the daemon and the agent, registrations, the fixed pauses) run through `background`, and their
// results are written back on the main queue, so the page stays responsive.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "MainQueue.h"
#include "NotificationHandler.h"
#include "ServiceStatus.h"
#include "TarnShared/DaemonConnection.h"
#include "registration/CommandLink.h"
#include "registration/ServiceRegistration.h"

namespace tarn::app {

class SetupModel : public std::enable_shared_from_this<SetupModel> {
 public:
  struct Dependencies {
    std::shared_ptr<MainQueue> mainQueue;
    std::function<void(std::function<void()>)> background;
    std::shared_ptr<DaemonConnection> daemon;  // the one connection of the health checks
    std::shared_ptr<NotificationHandler> agentLink;
    std::shared_ptr<platform::AppService> daemonService;
    std::shared_ptr<platform::AppService> agentService;
    std::shared_ptr<platform::FilterManager> filterManager;
    std::shared_ptr<platform::ExtensionActivation> extensionActivation;
    std::shared_ptr<platform::PrivilegedRunner> runner;
    platform::CommandLinkPaths commandLink = platform::CommandLinkPaths::standard();
    std::function<void(const std::string&)> openURL;
    std::chrono::milliseconds second = std::chrono::seconds(1);  // unit of the fixed pauses
  };

  static std::shared_ptr<SetupModel> create(Dependencies dependencies);

  // Main queue.
  CLISymlinkStatus cliStatus() const { return cliStatus_; }
  DaemonStatus daemonStatus() const { return daemonStatus_; }
  AgentStatus agentStatus() const { return agentStatus_; }
  NEStatus neStatus() const { return neStatus_; }
  bool isRestarting() const { return isRestarting_; }
  const std::optional<std::string>& restartError() const { return restartError_; }
  bool isStopping() const { return isStopping_; }
  const std::optional<std::string>& stopError() const { return stopError_; }
  bool isPollArmed() const { return pollArmed_; }
  bool allOK() const;
  bool anyOutdated() const;

  void setOnStatusChange(std::function<void(bool)> callback) {
    onStatusChange_ = std::move(callback);
  }
  // Called after every change of the page's state, for the view.
  void observe(std::function<void()> observer) { observers_.push_back(std::move(observer)); }

  void appeared();
  void disappeared();
  // At the end of the app: background work no longer waits for the main queue, whose loop is
  // about to stop, and what it hands over is dropped.
  void stop();
  void userRefresh();  // the Refresh button
  void refresh();
  void fixCLISymlink();
  void fixDaemon();
  void fixAgent();
  void fixNetworkExtension();
  void restartServices();
  void stopAllServices();

  // Blocking; never on the main queue.
  DaemonStatus checkDaemon();
  AgentStatus checkAgent();
  NEStatus checkNE(DaemonStatus daemonStatus);
  void enableFilterConfiguration();
  tl::expected<void, std::string> replaceNetworkExtension();

 private:
  explicit SetupModel(Dependencies dependencies) : deps_(std::move(dependencies)) {}
  void changed();
  void updatePolling();
  void pollTick();
  void activateNetworkExtension();
  void activationResult(const platform::ExtensionActivationResult& result);
  void reportStatus();
  tl::expected<void, std::string> performRestart();
  // From background work: runs `work` on the main queue and waits for it.
  void onMain(std::function<void()> work);
  void pause(double seconds) const;

  const Dependencies deps_;
  std::function<void(bool)> onStatusChange_;
  std::vector<std::function<void()>> observers_;
  CLISymlinkStatus cliStatus_ = CLISymlinkStatus::checking;
  DaemonStatus daemonStatus_ = DaemonStatus::checking;
  AgentStatus agentStatus_ = AgentStatus::checking;
  NEStatus neStatus_ = NEStatus::checking;
  std::uint64_t extensionRequest_ = 0;  // reports of an older request are dropped
  bool isRestarting_ = false;
  std::optional<std::string> restartError_;
  bool isStopping_ = false;
  std::optional<std::string> stopError_;
  std::atomic<bool> stopped_{false};
  bool pollArmed_ = false;
  std::uint64_t pollGeneration_ = 0;  // a timer runs only for the arming it was made for
};

}  // namespace tarn::app
