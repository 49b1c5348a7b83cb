// tarn-daemon: the root daemon that tracks sessions and answers their processes' operations.

#include <malloc.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <asio/thread_pool.hpp>

#include "AuthMetrics.h"
#include "AuthorizationHandlers.h"
#include "DenialNotifier.h"
#include "ESClient.h"
#include "NECallbackDependenciesImpl.h"
#include "NEConnection.h"
#include "ProcessTracker.h"
#include "SessionConnectionManager.h"
#include "SessionFlowRouter.h"
#include "SessionListenerHandOff.h"
#include "SessionOwnerWatch.h"
#include "SessionPolicyCompiler.h"
#include "TarnDaemonService.h"
#include "TarnShared/Identity.h"
#include "TarnShared/XPCProtocols.h"
#include "XPCService.h"
#include "audit_functions.h"
#include "es/SystemEventSource.h"
#include "log/Log.h"
#include "ne/FlowDelivery.h"
#include "services/ServiceManager.h"

namespace {

using namespace tarn::daemon;

constexpr const char* kSubsystem = "xyz.quorlin.tarn-daemon";

std::atomic<bool> exitRequested{false};

std::string auditDirectory() {
  const char* dir = std::getenv("TARN_AUDIT_DIR");
  return dir != nullptr && *dir != '\0' ? dir : "/var/log/tarn";
}

std::string ownHome() {
  if (const passwd* entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return entry->pw_dir;
  }
  return "/";
}

// The filter's configuration as the service manager keeps it, for the log only: defined by this
// installation (the daemon lies in its libexec/), and not switched off by uninstall-ne.
void logFilterConfiguration(const tarn::platform::Logger& log) {
  namespace services = tarn::platform::services;
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  const auto layout = services::ServiceLayout::forInstallation(
      ec ? std::string("/opt/tarn") : self.parent_path().parent_path().string());
  const bool defined =
      std::filesystem::exists(layout.definitionPath(services::kNetworkFilterService), ec);
  const bool enabled =
      defined && !std::filesystem::exists(layout.disabledPath(services::kNetworkFilterService), ec);
  log.info(fmt::format(
      "NEFilterManager status: enabled={}, hasProviderConfig={}, grade=0, description='<nil>'",
      enabled ? 1 : 0, defined ? 1 : 0));
  if (!enabled) {
    log.error(
        "NEFilterManager is NOT enabled - the NE filter will not start (startFilter will not be "
        "called)");
  }
}

}  // namespace

int main() {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "tarn-daemon: must run as root\n");
    return 1;
  }
  // Every thread inherits this mask; the main thread alone takes the signals below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // Large buffers (a user's frames, policies) are mapped apart and unmapped when freed, so the
  // daemon returns to its size once a burst is over; the allocator's own adaptive threshold
  // would keep them in its arenas for good.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);

  const tarn::platform::Logger log(kSubsystem, "daemon");
  const auto filter = NEConnection::create();
  ProcessTracker tracker(log, filter.get());
  AuthMetrics metrics(log);
  log.info("tarn-daemon starting");

  tarn::bridge::audit_init(auditDirectory(), ownHome());
  // A session's network calls reach the filter as flows; its verdicts answer them.
  SessionFlowRouter flowRouter(tracker, *filter,
                               tarn::platform::ne::flowServiceName(tarn::tarnBuildNumber()));
  // Of the installation's service sockets, session processes may reach the daemon's own only.
  const auto source = tarn::platform::es::makeSystemEventSource(
      [&flowRouter](const tarn::platform::SyscallEvent& event) { return flowRouter.judge(event); },
      tarn::platform::serviceSocketPath(tarn::kDaemonServiceName, tarn::kDaemonServiceScope)
          .value_or(""));
  ESClient esClient(*source, tracker, metrics, log);
  SessionListenerHandOff listenerHandOff(tracker, *source, log);

  SessionConnectionManager connections(log);
  // Notices leave the event threads at once: a utility queue of their own sends them.
  asio::thread_pool noticeQueue(2);
  DenialNotifier notifier(tracker, connections, noticeQueue, log);
  AuthorizationHandlers handlers(esClient, notifier, log);
  esClient.setAuthHandlers(&handlers);
  flowRouter.setDenialSender(
      [&connections](const std::string& sessionId, const tarn::Denial& denial) {
        connections.sendDenialNotification(sessionId, denial);
      });
  filter->setCallbackDependencies(std::make_shared<NECallbackDependenciesImpl>(
      tracker,
      [&connections](const std::string& sessionId, const tarn::Denial& denial) {
        connections.sendDenialNotification(sessionId, denial);
      },
      filter));
  tracker.setOnAllSessionsRemoved([&] {
    log.info("All sessions removed via orphan cleanup - unsubscribing from AUTH events");
    esClient.syncAuthSubscription();
  });
  // A session whose program is gone has nobody left to tell.
  tracker.setOnSessionRemoved([&](const std::string& id) { connections.removeConnection(id); });
  tracker.setOnSessionGone(
      [](const std::string& id) { tarn::bridge::audit_forget_session_owner(id); });
  // An ended session goes once no process of its tree is left.
  source->setTreeEmptyHandler(
      [&tracker](std::uint64_t listener) { tracker.handleTreeEmpty(listener); });
  SessionOwnerWatch ownerWatch(tracker, log);

  TarnDaemonService service(
      {tracker, esClient, *filter, connections, compileSessionAsCaller, TARN_VERSION,
       TARN_BUILD_NUMBER, [](const std::shared_ptr<ClientConnection>&) { exitRequested = true; },
       log, [&ownerWatch](pid_t owner, int pidfd) { return ownerWatch.watch(owner, pidfd); }});
  // Only this installation's own programs may call; the service checks callers' identities too.
  // A session process's connection comes from this process: the source names its caller.
  XPCService xpcService(service, &listenerHandOff, tarn::verifyXPCClient, log,
                        EmulatedConnects{::getpid(), source.get()});
  if (const auto listening = xpcService.resume(); !listening) {
    log.fault(listening.error());
    std::fprintf(stderr, "tarn-daemon: %s\n", listening.error().c_str());
    return 1;
  }
  log.info("tarn-daemon started, listening for XPC connections");
  log.info("Checking NEFilterManager configuration status...");
  logFilterConfiguration(log);

  log.info("Attempting to connect to Network Extension...");
  if (filter->ping()) {
    log.info("Successfully connected to Network Extension");
  } else {
    log.error("Could not connect to Network Extension (may not be running yet)");
  }

  // The run loop: a confirmed shutdown or SIGTERM ends the daemon, with the audit log written
  // out first (the core's own flush covers only a normal exit). Records wait for a full batch
  // half a second at most: a follower of the log sees each refusal within a second, and a
  // daemon that is killed loses no more than that.
  const timespec tick{0, 100'000'000};
  constexpr int kTicksPerAuditFlush = 5;
  for (int ticks = 1;; ++ticks) {
    const int signal = ::sigtimedwait(&signals, nullptr, &tick);
    if (signal == SIGTERM || signal == SIGINT) {
      log.info(fmt::format("Received signal {}, exiting", signal));
      break;
    }
    if (exitRequested) break;
    if (ticks % kTicksPerAuditFlush == 0) tarn::bridge::audit_flush();
  }
  tarn::bridge::audit_flush();
  std::fflush(nullptr);
  ::_exit(0);
}
