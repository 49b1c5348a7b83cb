/*
 * Checks the daemon, the agent, the network extension and the command link, and carries out the
 * repairs the setup page offers. Status fields are changed on the main queue, while slow checks
 * and repairs run in the background and hand their results over through onMain or async. A refresh
 * checks the steps in order, daemon before extension, because the extension is asked through the
 * daemon. While a step is not ok, updatePolling and pollTick keep checking the unhealthy ones.
 * Generation and request numbers make timers and activation reports that have been overtaken do
 * nothing.
 */
#include "SetupModel.h"

#include <future>
#include <thread>

#include <fmt/format.h>

#include "AppLog.h"
#include "CommandLinkCheck.h"
#include "TarnShared/Identity.h"

namespace tarn::app {
namespace {

using platform::AppServiceStatus;
using platform::ExtensionActivationResult;
using Result = ExtensionActivationResult::Kind;

// Runs `fn` once: the first report ends a wait, later ones only log.
class OnceFlag {
 public:
  // Returns true to one caller and false to the later ones; the mutex settles which one when calls
  // come from different threads. A promise throws when its value is set twice, so its setter asks
  // here first.
  bool first() {
    std::lock_guard guard(mutex_);
    if (done_) return false;
    done_ = true;
    return true;
  }

 private:
  std::mutex mutex_;
  bool done_ = false;
};

// What the activation request itself reports of its outcome, before the setup page acts on it.
void logRequestResult(const ExtensionActivationResult& result) {
  switch (result.kind) {
    case Result::success:
      setupLog().info("Network extension activation completed");
      break;
    case Result::needsReboot:
      setupLog().info("Network extension will complete after reboot");
      break;
    case Result::requiresApproval:
      setupLog().info("Network extension requires user approval in System Settings");
      break;
    case Result::failure:
      setupLog().error("Network extension request failed: " + result.error);
      break;
  }
}

}  // namespace

// The model has to be owned by a shared_ptr from the start: its tasks call shared_from_this, which
// throws on an object without such an owner.
std::shared_ptr<SetupModel> SetupModel::create(Dependencies dependencies) {
  return std::shared_ptr<SetupModel>(new SetupModel(std::move(dependencies)));
}

// A step still being checked counts as not ok, so this turns true after the last of the four has
// reported ok.
bool SetupModel::allOK() const {
  return daemonStatus_ == DaemonStatus::ok && agentStatus_ == AgentStatus::ok &&
         neStatus_ == NEStatus::ok && cliStatus_ == CLISymlinkStatus::ok;
}

// The command link is left out because it has no outdated state.
bool SetupModel::anyOutdated() const {
  return daemonStatus_ == DaemonStatus::staleVersion || agentStatus_ == AgentStatus::staleVersion ||
         neStatus_ == NEStatus::staleVersion;
}

void SetupModel::changed() {
  for (const auto& observer : observers_) observer();
}

void SetupModel::reportStatus() {
  if (onStatusChange_) onStatusChange_(allOK());
}

// Runs work on the main queue and waits for it, which is why callers may capture locals by
// reference and read them afterwards. Calling it on the main queue would wait for work that cannot
// start until the call returns. When the model has been stopped, work may be skipped, and the
// caller's variables then keep their earlier values.
void SetupModel::onMain(std::function<void()> work) {
  // Shared with the queued lambda, which may still run after the waiting side has left because of
  // stop.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  deps_.mainQueue->async([self = shared_from_this(), work = std::move(work), done] {
    // Once stopped, work handed over by a background task that no longer waits is dropped.
    if (!self->stopped_) work();
    done->set_value();
  });
  // The wait is cut into slices of 50 ms so that a stopped model releases its background thread
  // soon, even when the main queue no longer runs anything.
  while (future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (stopped_) return;
  }
}

void SetupModel::stop() {
  stopped_ = true;
  disappeared();
}

// Sleeps on the calling thread, so it belongs in background tasks. The unit comes from the
// dependencies: with a second of 1000 ms, pause(0.5) sleeps 500 ms; with one of 10 ms it sleeps 5
// ms.
void SetupModel::pause(double seconds) const {
  std::this_thread::sleep_for(
      std::chrono::duration_cast<std::chrono::milliseconds>(deps_.second * seconds));
}

void SetupModel::appeared() { refresh(); }

void SetupModel::disappeared() {
  pollArmed_ = false;
  // A timer that is already queued is not withdrawn. It finds a different generation when it fires
  // and does nothing.
  ++pollGeneration_;
}

void SetupModel::userRefresh() {
  setupLog().info("User clicked Refresh button");
  refresh();
}

// Call on the main queue, as it touches the link and the status fields directly. The pending poll
// is cancelled first, so that it does not check the same steps alongside this run; updatePolling
// arms a new one at the end.
void SetupModel::refresh() {
  pollArmed_ = false;
  ++pollGeneration_;
  // A link that gave up, or waits to reconnect, tries again now.
  if (deps_.agentLink) deps_.agentLink->reconnectIfDisconnected();
  cliStatus_ = checkCLISymlink(deps_.commandLink);
  changed();
  deps_.background([self = shared_from_this()] {
    // The three service steps go back to checking together, before the first slow call, so no old
    // result stays on show while the others are awaited.
    self->onMain([&] {
      self->daemonStatus_ = DaemonStatus::checking;
      self->agentStatus_ = AgentStatus::checking;
      self->neStatus_ = NEStatus::checking;
      self->changed();
    });
    const DaemonStatus daemon = self->checkDaemon();
    self->onMain([&] {
      self->daemonStatus_ = daemon;
      self->changed();
    });
    const AgentStatus agent = self->checkAgent();
    // Read again on the main queue, because a daemon repair may have changed the status while the
    // agent was being asked. If that work is dropped, the result from above is used.
    DaemonStatus current = daemon;
    self->onMain([&] {
      self->agentStatus_ = agent;
      current = self->daemonStatus_;
      self->changed();
    });
    const NEStatus ne = self->checkNE(current);
    self->onMain([&] {
      self->neStatus_ = ne;
      self->changed();
      // Reported once, after the last check, so the callback does not see the passing checking
      // states of this run.
      self->reportStatus();
      self->updatePolling();
    });
  });
}

// Keeps at most one timer waiting. Arming takes a new generation, say 5; if a refresh then moves
// it to 6, the timer compares 5 with 6 and leaves. When every step is ok, polling ends until
// something calls this again.
void SetupModel::updatePolling() {
  if (allOK()) {
    pollArmed_ = false;
    ++pollGeneration_;
    return;
  }
  if (pollArmed_) return;
  pollArmed_ = true;
  const std::uint64_t generation = ++pollGeneration_;
  // The weak pointer keeps a waiting timer from prolonging the model's life.
  deps_.mainQueue->after(deps_.second, [weakSelf = weak_from_this(), generation] {
    auto self = weakSelf.lock();
    if (self && self->pollArmed_ && self->pollGeneration_ == generation) self->pollTick();
  });
}

// Disarms first, since updatePolling would otherwise take the timer that just fired for one still
// waiting and arm no other. The next timer starts after these checks finish, so ticks do not
// overlap however long a check takes.
void SetupModel::pollTick() {
  pollArmed_ = false;
  ++pollGeneration_;
  // The choice of steps is fixed here, on the main queue, before the background task starts. Steps
  // that are ok are not asked again, and the others keep their old status on show until the new
  // one arrives, with no return to checking.
  const bool cli = cliStatus_ != CLISymlinkStatus::ok;
  const bool daemon = daemonStatus_ != DaemonStatus::ok;
  const bool agent = agentStatus_ != AgentStatus::ok;
  const bool ne = neStatus_ != NEStatus::ok;
  deps_.background([self = shared_from_this(), cli, daemon, agent, ne] {
    if (cli) {
      self->onMain([&] {
        self->cliStatus_ = checkCLISymlink(self->deps_.commandLink);
        self->changed();
      });
    }
    if (daemon) {
      const DaemonStatus d = self->checkDaemon();
      self->onMain([&] {
        self->daemonStatus_ = d;
        self->changed();
      });
    }
    if (agent) {
      const AgentStatus a = self->checkAgent();
      self->onMain([&] {
        self->agentStatus_ = a;
        self->changed();
      });
    }
    if (ne) {
      // The extension check depends on the daemon's status, which may have been renewed just above
      // or left alone because it was ok, so it is fetched from the main queue.
      DaemonStatus current = DaemonStatus::checking;
      self->onMain([&] { current = self->daemonStatus_; });
      const NEStatus n = self->checkNE(current);
      self->onMain([&] {
        self->neStatus_ = n;
        self->changed();
      });
    }
    self->onMain([&] {
      self->reportStatus();
      self->updatePolling();
    });
  });
}

// Asks the running daemon first; the service registration is consulted just when no answer comes,
// to tell a missing approval from a daemon that is down. Both calls may take time, so this runs in
// the background.
DaemonStatus SetupModel::checkDaemon() {
  const auto status = deps_.daemon->getStatus();
  if (!status) {
    return deps_.daemonService->status() == AppServiceStatus::requiresApproval
               ? DaemonStatus::needAuthForDaemonService
               : DaemonStatus::cannotConnect;
  }
  const auto unexpected = [](const char* name) {
    setupLog().error(std::string("unexpected ES client result: ") + name);
  };
  switch (status->esClientResult) {
    // The build numbers are compared only when the event source works. An older daemon whose event
    // source failed therefore shows the failure and not "Outdated".
    case 0:
      return status->buildNumber == tarnBuildNumber() ? DaemonStatus::ok
                                                      : DaemonStatus::staleVersion;
    case 1:
      unexpected("ES_NEW_CLIENT_RESULT_ERR_INVALID_ARGUMENT");
      return DaemonStatus::esInvalidArgument;
    case 2:
      unexpected("ES_NEW_CLIENT_RESULT_ERR_INTERNAL");
      return DaemonStatus::esInternalError;
    case 3:
      unexpected("ES_NEW_CLIENT_RESULT_ERR_NOT_ENTITLED");
      return DaemonStatus::esNotEntitled;
    // Logged without the "unexpected" wording of its neighbours, since the user can meet this
    // state without a broken build.
    case 4:
      setupLog().error(
          "Tarn does not yet have full disk access (ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED)");
      return DaemonStatus::needAuthForFullDiskAccess;
    case 5:
      unexpected("ES_NEW_CLIENT_RESULT_ERR_NOT_PRIVILEGED");
      return DaemonStatus::esNotPrivileged;
    case 6:
      unexpected("ES_NEW_CLIENT_RESULT_ERR_TOO_MANY_CLIENTS");
      return DaemonStatus::esTooManyClients;
    // A result this table does not know is shown as a daemon that cannot be reached, which also
    // keeps checkNE from asking through it. The number survives in the log.
    default:
      setupLog().error(fmt::format("unexpected ES client result: {}", status->esClientResult));
      return DaemonStatus::cannotConnect;
  }
}

// Needs the background, because the link's call waits for the agent's answer. Having no link and
// getting no answer give the same status.
AgentStatus SetupModel::checkAgent() {
  const auto build = deps_.agentLink ? deps_.agentLink->getAgentBuildNumber() : std::nullopt;
  if (!build) return AgentStatus::cannotConnect;
  return *build == tarnBuildNumber() ? AgentStatus::ok : AgentStatus::staleVersion;
}

// The order matters: the saved configuration is read first, as that needs no daemon, so a filter
// that is off is reported even while the daemon is down. The daemon's status is a parameter
// because this runs away from the main queue. The check can also repair: a silent extension gets
// its filter enabled again and a second ping after four seconds.
NEStatus SetupModel::checkNE(DaemonStatus daemonStatus) {
  const auto configuration = deps_.filterManager->loadFromPreferences();
  if (!configuration) return NEStatus::cannotLoadPreferences;
  if (!configuration->enabled) return NEStatus::needAuthForNetworkFilter;
  if (daemonStatus == DaemonStatus::cannotConnect ||
      daemonStatus == DaemonStatus::needAuthForDaemonService ||
      daemonStatus == DaemonStatus::needAuthForFullDiskAccess) {
    return NEStatus::cannotConnectToDaemon;
  }
  if (!deps_.daemon->pingNetworkExtension()) {
    setupLog().info("NE not responding, re-enabling filter configuration");
    enableFilterConfiguration();
    pause(4);
    if (!deps_.daemon->pingNetworkExtension()) return NEStatus::cannotConnect;
  }
  const auto build = deps_.daemon->getNetworkExtensionBuildNumber();
  // The ping has been answered by now, so a missing build number counts as ok; only a number that
  // differs means an outdated extension.
  return build && *build != tarnBuildNumber() ? NEStatus::staleVersion : NEStatus::ok;
}

// Returns nothing: failures are logged, and callers learn the outcome from the check that follows.
// It is used both for a filter that is off and for one that is on but does not answer.
void SetupModel::enableFilterConfiguration() {
  auto configuration = deps_.filterManager->loadFromPreferences();
  if (!configuration) {
    setupLog().error("Failed to load filter preferences: " + configuration.error());
    return;
  }
  platform::ensureProviderConfiguration(*configuration);
  if (configuration->enabled) {
    setupLog().info("Filter already enabled, cycling to force startFilter()");
    // Saving an already enabled configuration would change nothing, so it is saved disabled and
    // then enabled. If the second save fails, the disabled one is what was last saved, and the
    // next check reports the filter as disabled.
    configuration->enabled = false;
    if (auto saved = deps_.filterManager->saveToPreferences(*configuration); !saved) {
      setupLog().error("Failed to disable filter for cycle: " + saved.error());
      return;
    }
    configuration->enabled = true;
    if (auto saved = deps_.filterManager->saveToPreferences(*configuration); !saved) {
      setupLog().error("Failed to enable filter: " + saved.error());
      return;
    }
    setupLog().info("Network filter re-enabled successfully");
    return;
  }
  configuration->enabled = true;
  if (auto saved = deps_.filterManager->saveToPreferences(*configuration); !saved) {
    setupLog().error("Failed to enable filter: " + saved.error());
    return;
  }
  setupLog().info("Network filter enabled successfully");
}

void SetupModel::fixCLISymlink() {
  setupLog().info(
      fmt::format("User clicked Fix CLI Symlink button (status: {})", description(cliStatus_)));
  // Set after the log line, which prints the status the user clicked on.
  cliStatus_ = CLISymlinkStatus::checking;
  changed();
  deps_.background([self = shared_from_this()] {
    const auto linked = self->deps_.runner->run({"link-command"});
    self->deps_.mainQueue->async([self, linked] {
      if (!linked) setupLog().error("Failed to create CLI symlink: " + linked.error());
      // The status is read from the link itself, whether or not the command succeeded, so the page
      // shows what is really there.
      self->cliStatus_ = checkCLISymlink(self->deps_.commandLink);
      self->changed();
    });
  });
}

void SetupModel::fixDaemon() {
  setupLog().info(fmt::format("User clicked Fix Sandbox Daemon button (status: {})",
                              description(daemonStatus_)));
  // An outdated daemon is handled by a restart of the services together, which also replaces the
  // extension, rather than by registering the daemon alone.
  if (daemonStatus_ == DaemonStatus::staleVersion) {
    restartServices();
    return;
  }
  // An event source that is not permitted means a daemon not running as root: no settings
  // view grants that here, registering the services again does.
  deps_.background([self = shared_from_this()] {
    self->onMain([&] {
      self->daemonStatus_ = DaemonStatus::checking;
      self->changed();
    });
    auto& service = *self->deps_.daemonService;
    // An existing registration is removed first, so that registering starts afresh. The result of
    // the removal is ignored, because the registration that follows and the final check show
    // whether the repair worked.
    if (service.status() != AppServiceStatus::notRegistered) {
      setupLog().info("Unregistering existing daemon before re-registration");
      (void)service.unregister();
      self->pause(0.5);
    }
    if (auto registered = service.registerService()) {
      setupLog().info("Daemon registered successfully");
    } else {
      setupLog().error("Failed to register daemon: " + registered.error());
    }
    // Gives the new daemon time to start; a failed registration comes this way too, and
    // checkDaemon then supplies the status to show.
    self->pause(2);
    const DaemonStatus status = self->checkDaemon();
    self->onMain([&] {
      self->daemonStatus_ = status;
      self->changed();
      self->reportStatus();
    });
  });
}

void SetupModel::fixAgent() {
  setupLog().info(fmt::format("User clicked Fix Notification Agent button (status: {})",
                              description(agentStatus_)));
  if (agentStatus_ == AgentStatus::staleVersion) {
    restartServices();
    return;
  }
  deps_.background([self = shared_from_this()] {
    self->onMain([&] {
      self->agentStatus_ = AgentStatus::checking;
      self->changed();
    });
    auto& service = *self->deps_.agentService;
    if (service.status() != AppServiceStatus::notRegistered) {
      setupLog().info("Unregistering existing agent before re-registration");
      (void)service.unregister();
      self->pause(0.5);
    }
    if (auto registered = service.registerService()) {
      setupLog().info("TarnAgent registered successfully");
    } else {
      // One more attempt follows a failed registration, after clearing what the first may have
      // left behind. If that fails as well, the steps below still run and the check decides the
      // status.
      setupLog().error("Initial agent registration failed, retrying: " + registered.error());
      (void)service.unregister();
      self->pause(1);
      if (auto retried = service.registerService()) {
        setupLog().info("TarnAgent registered successfully");
      } else {
        setupLog().error("Failed to register TarnAgent: " + retried.error());
      }
    }
    self->pause(2);
    // The agent may be a new process: the link connects to it again.
    self->onMain([&] {
      if (self->deps_.agentLink) self->deps_.agentLink->reconnectIfDisconnected();
    });
    // Has to follow the reconnect, because the build number is asked over the link.
    const AgentStatus status = self->checkAgent();
    self->onMain([&] {
      self->agentStatus_ = status;
      self->changed();
      self->reportStatus();
    });
  });
}

// Call on the main queue. Any earlier error is cleared at once, so the page does not show it
// beside the new attempt.
void SetupModel::restartServices() {
  setupLog().info("User clicked Restart Services button");
  isRestarting_ = true;
  restartError_.reset();
  changed();
  deps_.background([self = shared_from_this()] {
    const auto restarted = self->performRestart();
    self->deps_.mainQueue->async([self, restarted] {
      if (!restarted) {
        self->restartError_ = restarted.error();
        setupLog().error("Restart failed: " + restarted.error());
      }
      self->isRestarting_ = false;
      self->changed();
      // Runs after success and failure alike: a restart that broke off may have left services
      // unregistered, and the refresh shows their real state.
      self->refresh();
    });
  });
}

// Takes the daemon and the agent down, replaces the extension, then registers both again. The
// first failure ends it and nothing is rolled back: if replacing the extension fails, both
// services stay unregistered. It has to run in the background, as it sleeps and waits for the main
// queue.
tl::expected<void, std::string> SetupModel::performRestart() {
  auto& daemon = *deps_.daemonService;
  auto& agent = *deps_.agentService;
  setupLog().info("Restart: deregistering daemon");
  if (auto r = daemon.unregister(); !r) return r;
  setupLog().info("Restart: deregistering agent");
  if (auto r = agent.unregister(); !r) return r;
  setupLog().info("Restart: replacing network extension");
  if (auto r = replaceNetworkExtension(); !r) return r;
  pause(1);
  setupLog().info("Restart: registering daemon");
  if (auto r = daemon.registerService(); !r) return r;
  setupLog().info("Restart: registering agent");
  if (auto r = agent.registerService(); !r) return r;
  pause(2);
  setupLog().info("Restart: complete");
  return {};
}

void SetupModel::stopAllServices() {
  setupLog().info("User clicked Stop All Services button");
  isStopping_ = true;
  stopError_.reset();
  changed();
  deps_.background([self = shared_from_this()] {
    // Starts out as success. The agent is deregistered only if the daemon was, so an error names
    // the first step that failed. The network extension is not touched.
    tl::expected<void, std::string> stopped;
    setupLog().info("Stop all: deregistering daemon");
    stopped = self->deps_.daemonService->unregister();
    if (stopped) {
      setupLog().info("Stop all: deregistering agent");
      stopped = self->deps_.agentService->unregister();
    }
    if (stopped) self->pause(1);
    self->deps_.mainQueue->async([self, stopped] {
      if (!stopped) {
        self->stopError_ = stopped.error();
        setupLog().error("Stop all failed: " + stopped.error());
      }
      self->isStopping_ = false;
      self->changed();
      self->refresh();
    });
  });
}

void SetupModel::fixNetworkExtension() {
  setupLog().info(fmt::format("User clicked Fix Network Extension button (status: {})",
                              description(neStatus_)));
  neStatus_ = NEStatus::checking;
  changed();
  activateNetworkExtension();
}

// Returns once the request is submitted; the outcome arrives later in activationResult. Each
// request takes a number. If this one is 3 and a restart moves the counter to 4, a late report for
// 3 is still logged but no longer changes the status.
void SetupModel::activateNetworkExtension() {
  neStatus_ = NEStatus::checking;
  changed();
  const std::uint64_t request = ++extensionRequest_;
  auto main = deps_.mainQueue;
  deps_.extensionActivation->submit(
      [main](std::function<void()> work) { main->async(std::move(work)); },
      [weakSelf = weak_from_this(), request, main](ExtensionActivationResult result) {
        logRequestResult(result);
        // Handed on through the main queue, as the request's delegate does.
        main->async([weakSelf, request, result] {
          auto self = weakSelf.lock();
          if (self && self->extensionRequest_ == request) self->activationResult(result);
        });
      });
  setupLog().info("Submitted network extension activation request");
}

// Runs on the main queue. One request may report more than once: after a missing approval, a later
// success still carries the current number and is accepted.
void SetupModel::activationResult(const ExtensionActivationResult& result) {
  switch (result.kind) {
    case Result::success:
      setupLog().info("Network extension activated successfully");
      // An activated extension does nothing for the page until its filter is enabled, so that is
      // done first and the status is then measured, not assumed.
      deps_.background([self = shared_from_this()] {
        self->enableFilterConfiguration();
        self->pause(2);
        DaemonStatus current = DaemonStatus::checking;
        self->onMain([&] { current = self->daemonStatus_; });
        const NEStatus status = self->checkNE(current);
        self->onMain([&] {
          self->neStatus_ = status;
          self->changed();
          self->reportStatus();
        });
      });
      // Skips the changed call at the end, as the status is still checking until the background
      // task delivers its result.
      return;
    case Result::needsReboot:
      neStatus_ = NEStatus::needSystemReboot;
      setupLog().info("Network extension requires reboot to complete replacement");
      break;
    case Result::requiresApproval:
      neStatus_ = NEStatus::needAuthForNetworkExtension;
      setupLog().info("Network extension requires user approval");
      break;
    case Result::failure:
      neStatus_ = NEStatus::cannotConnect;
      setupLog().error("Network extension activation failed: " + result.error);
      break;
  }
  changed();
}

// Turns the activation callback into a blocking call for performRestart: the first report fulfils
// the promise and ends the wait. The promise and the flag are shared with the callback, which may
// be called again after this method has returned. The callback does not use the model, so it needs
// no pointer to it.
tl::expected<void, std::string> SetupModel::replaceNetworkExtension() {
  auto answer = std::make_shared<std::promise<tl::expected<void, std::string>>>();
  auto once = std::make_shared<OnceFlag>();
  auto future = answer->get_future();
  // This request replaces any earlier one, whose reports are then dropped.
  onMain([this] { ++extensionRequest_; });
  auto main = deps_.mainQueue;
  deps_.extensionActivation->submit(
      [main](std::function<void()> work) { main->async(std::move(work)); },
      [answer, once](ExtensionActivationResult result) {
        logRequestResult(result);
        // Holds success unless the request failed outright. A pending reboot or approval thus lets
        // the restart go on to register the services, and the refresh afterwards checks the
        // extension.
        tl::expected<void, std::string> outcome;
        switch (result.kind) {
          case Result::success:
            setupLog().info("Restart: network extension replaced successfully");
            break;
          case Result::needsReboot:
            setupLog().error("Restart: network extension replacement needs reboot");
            break;
          case Result::requiresApproval:
            setupLog().error("Restart: network extension replacement requires approval");
            break;
          case Result::failure:
            setupLog().error("Restart: network extension replacement failed: " + result.error);
            outcome = tl::unexpected(result.error);
            break;
        }
        // A request that needed approval reports again later: the wait has ended by then.
        if (once->first()) answer->set_value(outcome);
      });
  return future.get();
}

}  // namespace tarn::app
