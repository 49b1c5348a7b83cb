/*
 * Runs the agent's two services and turns their calls into work on the notification handler.
 * Starting them prepares a private socket directory, then a listener for the command-line program
 * and one for the management app; each verifies a peer before exporting an object to it. Denials
 * and session ends from the command line are passed to the main queue, while the app's calls work
 * on the prompt store directly and send its decisions to the daemon as overrides. Listeners,
 * service objects and queued work hold the handler weakly, so each must cope with its being gone.
 */
#include "AgentXPCServices.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "AgentLog.h"
#include "AgentNotificationHandler.h"
#include "OverrideRules.h"
#include "telemetry_functions.h"

namespace tarn::agent {

// Gives the directory's path only if it is a real directory, belongs to this user and is closed to
// everyone else.
tl::expected<std::string, std::string> prepareAgentSocketDirectory() {
  auto dir = platform::serviceSocketDirectory(kAgentServiceScope);
  if (!dir) return tl::unexpected(dir.error());
  std::error_code ec;
  // The error code is not looked at: a directory that could not be made shows up in the lstat that
  // follows.
  std::filesystem::create_directories(*dir, ec);
  struct stat st {};
  // lstat does not follow a symbolic link, so a link at this path fails the directory test even
  // when it points to a directory.
  if (::lstat(dir->c_str(), &st) != 0) {
    return tl::unexpected(fmt::format("cannot use {}: {}", *dir, std::strerror(errno)));
  }
  if (!S_ISDIR(st.st_mode)) return tl::unexpected(fmt::format("{} is not a directory", *dir));
  // Tightening the mode would not be enough in another user's directory, since its owner can
  // change the mode back.
  if (st.st_uid != ::geteuid()) {
    return tl::unexpected(fmt::format("{} belongs to another user", *dir));
  }
  // Mode 0755 & 077 leaves 055, so the directory is set to 0700; 0700 leaves 0 and is not touched.
  if ((st.st_mode & 077) != 0 && ::chmod(dir->c_str(), 0700) != 0) {
    return tl::unexpected(fmt::format("cannot make {} private: {}", *dir, std::strerror(errno)));
  }
  return *dir;
}

// The match is exact and case-sensitive. Other text, the empty string included, gives nothing,
// which handlePromptWithPromptId reports as an invalid lifetime.
std::optional<RuleLifetime> ruleLifetimeFromText(const std::string& text) {
  if (text == "once") return RuleLifetime::once;
  if (text == "session") return RuleLifetime::session;
  if (text == "permanent") return RuleLifetime::permanent;
  return std::nullopt;
}

// The command-line program's service.

void CLIXPCHandler::pingWithReply(ReplyBlock<bool> reply) {
  xpcLog().debug("Received ping request");
  reply(true);
}

// A reply of true means that the denial could be decoded, not that a notification was shown; it is
// also sent when the handler has gone. False stands for undecodable data.
void CLIXPCHandler::sendDenialNotificationWithSessionId(std::string sessionId,
                                                        std::string policyPath, Bytes denialData,
                                                        ReplyBlock<bool> reply) {
  auto denial = decodeDenial(textOf(denialData));
  if (!denial) {
    xpcLog().error("Failed to decode denial notification data");
    reply(false);
    return;
  }
  xpcLog().info(fmt::format("Received denial notification: type={} session={}",
                            denial->typeString(), sessionId));
  // Queued before the reply, so that a caller that saw the reply finds the denial queued.
  if (auto handler = notificationHandler_.lock()) {
    std::weak_ptr<AgentNotificationHandler> weak = handler;
    // handleDenial must run on the main queue. The values are moved into the block, so the log
    // line that reads them has to come before. The block locks the handler anew when it runs and
    // does nothing if it has been destroyed by then.
    handler->mainQueue().async([weak, sessionId = std::move(sessionId),
                                policyPath = std::move(policyPath), denial = std::move(*denial)] {
      if (auto h = weak.lock()) h->handleDenial(sessionId, policyPath, denial);
    });
  }
  reply(true);
}

// The reply goes out before the telemetry call, so the caller does not wait for it. The session id
// is logged but not passed to telemetry.
void CLIXPCHandler::sessionStartedWithSessionId(std::string sessionId, std::string agentName,
                                                std::string policyType, std::string sandboxMode,
                                                ReplyBlock<bool> reply) {
  xpcLog().info(fmt::format("Session started: id={} agent={}", sessionId, agentName));
  reply(true);
  bridge::telemetry_track_session_started(agentName, policyType, sandboxMode);
}

void CLIXPCHandler::sessionEndedWithSessionId(std::string sessionId, std::uint64_t durationSeconds,
                                              std::string exitReason, std::uint32_t processCount,
                                              ReplyBlock<bool> reply) {
  xpcLog().info(fmt::format("Session ended notification: {}", sessionId));
  reply(true);
  bridge::telemetry_track_session_ended(durationSeconds, exitReason, processCount);
  auto handler = notificationHandler_.lock();
  if (!handler) return;
  std::weak_ptr<AgentNotificationHandler> weak = handler;
  // Marking takes the same queue as the denials. Done directly here, it could overtake a denial
  // still waiting there, whose prompt would then be added with sessionEnded false and stay that
  // way.
  handler->mainQueue().async([weak, sessionId] {
    if (auto h = weak.lock()) {
      notificationsLog().info(fmt::format("Marking prompts as ended for session {}", sessionId));
      h->promptStore().markSessionEnded(sessionId);
    }
  });
}

void CLIXPCHandler::setTelemetryEnabledWithEnabled(bool enabled, ReplyBlock<bool> reply) {
  xpcLog().info(fmt::format("Telemetry {} via XPC", enabled ? "enabled" : "disabled"));
  bridge::telemetry_set_enabled_cached(enabled);
  reply(true);
}

// The management app's service.

void AppXPCHandler::getPromptsWithReply(ReplyBlock<Bytes> reply) {
  xpcLog().debug("Tarn.app requested all prompts");
  auto handler = notificationHandler_.lock();
  // Empty bytes mean that the handler has gone or that encoding failed. A store without prompts
  // still gives a JSON array, so the app can tell the cases apart.
  reply(handler ? bytesOf(handler->promptStore().allPromptsJSON()) : Bytes{});
}

// Every argument is parsed and the prompt looked up before anything changes, so a refused call
// leaves the prompt and its notifications in place. The policy path sent by the app is ignored:
// session and path come from the stored prompt.
void AppXPCHandler::handlePromptWithPromptId(std::string promptId, std::string action,
                                             std::string lifetime, std::string /*policyPath*/,
                                             ReplyBlock<bool, std::optional<std::string>> reply) {
  auto id = PromptId::parse(promptId);
  if (!id) return reply(false, "Invalid prompt ID");
  auto policyAction = policyActionFromRawValue(action);
  if (!policyAction) return reply(false, "Invalid action: " + action);
  auto ruleLifetime = ruleLifetimeFromText(lifetime);
  if (!ruleLifetime) return reply(false, "Invalid lifetime: " + lifetime);
  auto handler = notificationHandler_.lock();
  if (!handler) return reply(false, "Handler not available");
  // A copy, so it stays usable after the store drops the prompt.
  auto prompt = handler->promptStore().get(*id);
  if (!prompt) return reply(false, "Prompt not found");

  xpcLog().info(fmt::format("Handling prompt {}: {} {}", promptId, action, lifetime));
  // Withdrawn before the daemon is asked, so that the user is not left with a notification for a
  // prompt already answered in the app.
  handler->removeDeliveredNotifications(*prompt);
  // A denial that yields no rule has nothing to send to the daemon: the prompt is dropped and the
  // call counts as a success.
  auto rule = ruleForDenial(prompt->denial, *policyAction);
  if (!rule) {
    handler->promptStore().remove(*id);
    return reply(true, std::nullopt);
  }
  PolicyOverride override_{*policyAction, *ruleLifetime, *rule, Date::now(),
                           *policyAction == PolicyAction::allow ? "User allowed via prompts tab"
                                                                : "User denied via prompts tab"};
  std::weak_ptr<AgentNotificationHandler> weak = handler;
  // The app's reply waits for the daemon's answer. The prompt is removed whether or not the
  // override was added, and before the reply, so a failure reaches the app only through the
  // reply's message. Id, type and target are copied into the callback because the local prompt may
  // be gone when it runs.
  handler->daemonClient().addOverride(
      override_, prompt->sessionId, prompt->policyPath,
      [weak, id = *id, type = prompt->denial.typeString(), target = prompt->denial.target(), reply](
          bool success, std::optional<std::string> message) {
        if (success) {
          xpcLog().info(fmt::format("Override added for {}: {}", type, target));
        } else {
          xpcLog().error(fmt::format("Failed to add override: {}", message.value_or("unknown")));
        }
        if (auto h = weak.lock()) h->promptStore().remove(id);
        reply(success, message);
      });
}

// Drops the prompt without a decision: no override is made and the daemon is not told.
void AppXPCHandler::dismissPromptWithPromptId(std::string promptId,
                                              ReplyBlock<bool, std::optional<std::string>> reply) {
  auto id = PromptId::parse(promptId);
  if (!id) return reply(false, "Invalid prompt ID");
  auto handler = notificationHandler_.lock();
  if (!handler) return reply(false, "Handler not available");
  auto prompt = handler->promptStore().get(*id);
  if (!prompt) return reply(false, "Prompt not found");
  xpcLog().info(fmt::format("Dismissing prompt {}", promptId));
  handler->removeDeliveredNotifications(*prompt);
  handler->promptStore().remove(*id);
  reply(true, std::nullopt);
}

void AppXPCHandler::getBuildNumberWithReply(ReplyBlock<std::string> reply) {
  reply(tarnBuildNumber());
}

// Listeners.

AgentXPCServices::AgentXPCServices(std::weak_ptr<AgentNotificationHandler> handler,
                                   AgentPeerChecks peerChecks)
    : handler_(std::move(handler)), peerChecks_(std::move(peerChecks)) {}

// Either listener may be null: if the first one fails to start, the second is never created.
AgentXPCServices::~AgentXPCServices() {
  if (cliListener_) cliListener_->invalidate();
  if (appListener_) appListener_->invalidate();
}

namespace {

// Returning false refuses the connection. The peer is verified before the handler is even looked
// up, and interface, object and handlers are all set before resume, because calls may arrive from
// then on.
bool acceptConnection(const std::shared_ptr<platform::XPCConnection>& connection, bool forApp,
                      const std::weak_ptr<AgentNotificationHandler>& weakHandler,
                      const PeerCheck& peerCheck) {
  if (!peerCheck) return false;  // no check, no peer
  const auto result = peerCheck(*connection, xpcLog());
  if (result.kind() != XPCVerificationResult::Kind::success) {
    xpcLog().error(fmt::format("XPC connection verification: {} (pid: {})", result.text(),
                               connection->processIdentifier()));
    return false;
  }
  auto handler = weakHandler.lock();
  if (!handler) return false;
  const pid_t pid = connection->processIdentifier();
  if (!forApp) {
    xpcLog().info(fmt::format("Accepting CLI XPC connection (pid: {})", pid));
    connection->setExportedInterface(tarnNotificationProtocol().interface());
    // Each connection gets a service object of its own; what they share is the handler.
    connection->setExportedObject(
        tarnNotificationProtocol().exporting(std::make_shared<CLIXPCHandler>(handler)));
    connection->setInvalidationHandler([] { xpcLog().info("CLI XPC connection invalidated"); });
    connection->setInterruptionHandler([] { xpcLog().error("CLI XPC connection interrupted"); });
    connection->resume();
    return true;
  }
  xpcLog().info(fmt::format("Accepting Tarn.app XPC connection (pid: {})", pid));
  connection->setExportedInterface(tarnAgentProtocol().interface());
  connection->setExportedObject(
      tarnAgentProtocol().exporting(std::make_shared<AppXPCHandler>(handler)));
  connection->setRemoteObjectInterface(tarnAppCallbackProtocol().interface());
  // The very proxy registered here is the one removed when the connection ends.
  std::shared_ptr<TarnAppCallbackProtocol> callback;
  auto proxy = connection->remoteObjectProxy();
  // An app whose proxy does not present the callback protocol is still served, but gets no pushes,
  // as callback stays empty.
  if (tarnAppCallbackProtocol().presentedBy(proxy)) {
    callback = std::make_shared<TarnAppCallbackProxy>(std::move(proxy));
  }
  std::weak_ptr<AgentNotificationHandler> weak = handler;
  // The handler is captured weakly because it owns the services and so the listeners. The callback
  // is captured strongly, which keeps the object alive whose address removeAppCallback compares.
  connection->setInvalidationHandler([weak, callback] {
    xpcLog().info("Tarn.app XPC connection invalidated");
    if (auto h = weak.lock(); h && callback) h->promptStore().removeAppCallback(callback);
  });
  connection->setInterruptionHandler([] { xpcLog().error("Tarn.app XPC connection interrupted"); });
  connection->resume();
  if (callback) handler->promptStore().addAppCallback(callback);
  return true;
}

}  // namespace

// The directory must be ready before a listener is started in it. If only the app's listener
// fails, the command-line one keeps running until this object is destroyed.
tl::expected<void, std::string> AgentXPCServices::startXPCListeners() {
  if (auto dir = prepareAgentSocketDirectory(); !dir) {
    return tl::unexpected(dir.error());
  }
  cliListener_ = platform::XPCListener::forService(kAgentServiceName, kAgentServiceScope);
  // The delegate has its own copies of the weak handler and the check and does not refer to this
  // object, so it does not depend on its lifetime.
  cliListener_->setDelegate([weak = handler_, check = peerChecks_.commandLine](const auto& c) {
    return acceptConnection(c, false, weak, check);
  });
  if (auto r = cliListener_->resume(); !r) return tl::unexpected(r.error());
  xpcLog().info(fmt::format("CLI XPC listener started on {}", kAgentServiceName));

  appListener_ = platform::XPCListener::forService(kAgentAppServiceName, kAgentServiceScope);
  // The same function serves both listeners; the flag and the check must be changed together, or a
  // peer verified as one program would be given the other's interface.
  appListener_->setDelegate([weak = handler_, check = peerChecks_.managementApp](const auto& c) {
    return acceptConnection(c, true, weak, check);
  });
  if (auto r = appListener_->resume(); !r) return tl::unexpected(r.error());
  xpcLog().info(fmt::format("Tarn.app XPC listener started on {}", kAgentAppServiceName));
  return {};
}

}  // namespace tarn::agent
