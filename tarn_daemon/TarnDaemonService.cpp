#include "TarnDaemonService.h"

#include <fmt/format.h>

#include "SessionId.h"
#include "audit_functions.h"

namespace tarn::daemon {

namespace {

const char* modeText(std::int64_t mode) {
  switch (mode) {
    case 0:
      return "sandbox";
    case 1:
      return "observe";
    default:
      return "observe+overwrite";
  }
}

}  // namespace

void TarnDaemonService::ping(const std::function<void(bool)>& reply) {
  d_.log.info("Received ping request");
  reply(true);
}

void TarnDaemonService::registerSession(
    const std::shared_ptr<ClientConnection>& caller, const std::string& sessionId,
    const std::optional<std::string>& policyPath, const std::string& cwd, const std::string& home,
    const std::string& user, const std::string& registry, std::int32_t /*rootPid*/,
    std::int64_t sandboxMode, const std::function<void(bool, std::optional<std::string>)>& reply) {
  d_.esClient.retryIfNeeded();
  const std::int32_t result = d_.esClient.esClientResult();
  if (result != 0) {
    d_.log.error(
        fmt::format("Cannot register session: ES client not available (result: {})", result));
    reply(false, fmt::format("ES client not available (result: {})", result));
    return;
  }
  if (!caller) {
    d_.log.error("Register session failed: no current XPC connection");
    reply(false, "Internal error: no XPC connection");
    return;
  }
  const pid_t callerPid = caller->processIdentifier();
  // The session's owner is the caller's pid: only while the caller runs does it name the caller.
  if (!caller->peerRunning()) {
    d_.log.error(fmt::format("Register session refused: PID {} has exited", callerPid));
    reply(false, "Registration refused: the caller has exited");
    return;
  }
  if (const auto valid = validateSessionId(sessionId); !valid) {
    d_.log.error(
        fmt::format("Register session refused from PID {}: invalid session id", callerPid));
    reply(false, valid.error());
    return;
  }
  if (sandboxMode < 0 || sandboxMode > 2) {
    d_.log.error(fmt::format("Register session refused: invalid sandbox mode {}", sandboxMode));
    reply(false, fmt::format("Invalid sandbox mode: {}", sandboxMode));
    return;
  }
  // A sandboxed process must not start sessions of its own (and so escape its policy).
  if (caller->inUnknownSession() || d_.tracker.isTrackedPid(callerPid)) {
    d_.log.error(fmt::format("Register session refused: PID {} belongs to a session", callerPid));
    reply(false, "Registration refused: the caller runs inside a session");
    return;
  }
  // The session's files are read and written as the caller's own account, named by the kernel,
  // not by the caller's strings.
  auto account = lookupCallerAccount(caller->effectiveUserIdentifier());
  if (!account) {
    d_.log.error(fmt::format("Register session refused: {}", account.error()));
    reply(false, "Registration refused: the caller's account is unknown");
    return;
  }
  if (account->user != user || !sameHome(home, account->home)) {
    d_.log.error(fmt::format("Register session refused: PID {} (uid {}) gave another user or home",
                             callerPid, account->uid));
    reply(false, "Registration refused: home and user must be the caller's own");
    return;
  }
  if (const auto owner = d_.tracker.ownerPid(sessionId); owner && *owner != callerPid) {
    d_.log.error(fmt::format("Register session refused: session {} is owned by PID {}, not {}",
                             sessionId, *owner, callerPid));
    reply(false, "Registration refused: the session id is in use");
    return;
  }

  d_.log.info(fmt::format("Register session: {} from owner PID {} mode={}", sessionId, callerPid,
                          modeText(sandboxMode)));
  auto compiled = d_.compile(SessionRequest{sessionId, policyPath, cwd, account->home,
                                            account->user, registry, sandboxMode, *account});
  if (!compiled) {
    d_.log.error(
        fmt::format("Failed to parse policy for session {}: {}", sessionId, compiled.error()));
    reply(false, "Policy parse error: " + compiled.error());
    return;
  }
  for (const std::string& warning : compiled->warnings) {
    d_.log.error(fmt::format("Policy warning: {}", warning));
  }
  if (const auto registered = d_.tracker.registerSession(sessionId, compiled->session, callerPid,
                                                         callerPid, policyPath, account->uid);
      !registered) {
    reply(false, registered.error());
    return;
  }
  // Stored only once every check has passed, so a refused call never displaces a connection.
  d_.connections.storeConnection(caller, sessionId);
  // Its sessions end with it, also before it has handed a listener over.
  if (d_.watchOwner) d_.watchOwner(callerPid, caller->peerPidfd());
  d_.esClient.syncAuthSubscription();
  d_.filter.registerSession(sessionId, compiled->networkPolicyJSON.value_or(""), sandboxMode);
  // Its owner reads its records in a copy of their own; the log itself is root's.
  bridge::audit_set_session_owner(sessionId, account->uid);
  bridge::audit_log_session_start(sessionId, cwd, callerPid, "", 0, "", policyPath.value_or(""));
  reply(true, std::nullopt);
}

std::optional<TarnDaemonService::RegistrationUnderWay> TarnDaemonService::admitRegistration(
    uid_t uid) {
  std::lock_guard lock(inFlightMutex_);
  std::size_t& underWay = inFlight_[uid];
  if (uid != 0 && underWay >= kRegistrationsInFlightPerUser) {
    d_.log.error(fmt::format("Register session refused: uid {} has {} registrations under way", uid,
                             underWay));
    return std::nullopt;
  }
  ++underWay;
  return std::optional<RegistrationUnderWay>(std::in_place, *this, uid);
}

TarnDaemonService::RegistrationUnderWay::~RegistrationUnderWay() {
  if (service_ == nullptr) return;
  std::lock_guard lock(service_->inFlightMutex_);
  if (--service_->inFlight_[uid_] == 0) service_->inFlight_.erase(uid_);
}

bool TarnDaemonService::callerInSession(const ClientConnection& caller) const {
  if (caller.inUnknownSession()) return true;
  const pid_t pid = caller.processIdentifier();
  if (!d_.tracker.isTrackedPid(pid)) return false;
  // The program that registered a session is its first process, and is not filtered: it asks
  // for its session's processes and ends it. Its pid names no other process while it runs.
  const auto session = d_.tracker.getSessionByPid(pid);
  return !session || d_.tracker.ownerPid(*session) != pid || !caller.peerRunning();
}

bool TarnDaemonService::refusesSessionCaller(const std::shared_ptr<ClientConnection>& caller,
                                             std::string_view call) const {
  if (!caller || !callerInSession(*caller)) return false;
  d_.log.error(
      fmt::format("{} refused: PID {} belongs to a session", call, caller->processIdentifier()));
  return true;
}

void TarnDaemonService::deregisterSession(const std::shared_ptr<ClientConnection>& caller,
                                          const std::string& sessionId,
                                          const std::function<void(bool)>& reply) {
  if (!caller) {
    d_.log.error("Deregister session failed: no current XPC connection");
    reply(false);
    return;
  }
  if (!validateSessionId(sessionId)) {
    d_.log.error("Deregister failed: invalid session id");
    reply(false);
    return;
  }
  const pid_t callerPid = caller->processIdentifier();
  if (d_.tracker.ownerPid(sessionId) == callerPid) {
    // This reply is the last message the program reads: what the session's processes did before
    // they ended is told ahead of it. An empty tree is reported only once every handler of the
    // session has returned, so each notice it made is then on its way.
    d_.tracker.awaitTreeEmpty(sessionId, kEndingSessionWait);
    // The filter's reports of the session's last flows may still be on their way: their records
    // and the rules an observe mode learned from them belong to the session.
    d_.filter.awaitReports(std::chrono::steady_clock::now() + kEndingReportsWait);
    d_.connections.awaitNotices(sessionId, kEndingSessionWait);
  }
  const std::size_t processCount = d_.tracker.processCount(sessionId).value_or(0);
  const SessionPolicyRef policy = d_.tracker.sessionPolicy(sessionId);
  bool leftovers = false;
  const bool removed = d_.tracker.deregisterSession(sessionId, callerPid, &leftovers);
  if (removed) {
    // The rules an observe mode learned are the session's result: one the policy file did not
    // take is told to the owner ahead of this reply, so that the program has it when it ends.
    if (const auto failure = policy ? policy->writeBackFailure() : std::nullopt) {
      d_.log.error(
          fmt::format("Session {}: a learned rule was not written: {}", sessionId, *failure));
      caller->sendWriteBackFailure(sessionId, *failure);
    }
    // Only the owner's own deregistration drops its callback connection.
    d_.connections.removeConnection(sessionId);
    d_.esClient.syncAuthSubscription();
    // Processes left keep their flows judged too; the tracker tells the filter once they are
    // gone.
    if (!leftovers) d_.filter.deregisterSession(sessionId);
    bridge::audit_log_session_end(sessionId, static_cast<std::int32_t>(processCount));
    bridge::audit_flush();
    // With processes left, the tracker says when the session is gone.
    if (!leftovers) bridge::audit_forget_session_owner(sessionId);
  }
  reply(removed);
}

void TarnDaemonService::getTrackedProcesses(
    const std::shared_ptr<ClientConnection>& caller, const std::string& sessionId,
    const std::function<void(std::optional<std::string>)>& reply) {
  if (!caller) {
    d_.log.error("Query session failed: no current XPC connection");
    reply(std::nullopt);
    return;
  }
  if (!validateSessionId(sessionId)) {
    reply(std::nullopt);
    return;
  }
  reply(d_.tracker.trackedProcessesJSON(sessionId, caller->processIdentifier()));
}

void TarnDaemonService::getStatus(
    const std::function<void(std::int32_t, std::string, std::string)>& reply) {
  d_.log.debug("Status request received");
  d_.esClient.retryIfNeeded();
  reply(d_.esClient.esClientResult(), d_.version, d_.buildNumber);
}

void TarnDaemonService::getNetworkExtensionBuildNumber(
    const std::function<void(std::optional<std::string>)>& reply) {
  d_.log.debug("NE build number request received");
  reply(d_.filter.getNEBuildNumber());
}

void TarnDaemonService::pingNetworkExtension(const std::function<void(bool)>& reply) {
  d_.log.debug("Ping NE request received");
  const bool ok = d_.filter.ping();
  d_.log.debug(fmt::format("NE ping result: {}", ok ? 1 : 0));
  reply(ok);
}

void TarnDaemonService::getMonitoredPIDs(
    const std::function<void(std::vector<std::int32_t>)>& reply) {
  d_.log.debug("getMonitoredPIDs request received");
  reply(d_.tracker.monitoredPIDs());
}

void TarnDaemonService::shutdown(const std::shared_ptr<ClientConnection>& caller,
                                 const std::function<void(bool)>& reply) {
  d_.log.info("Received shutdown request via XPC — tearing down all sessions");
  if (!caller || caller->effectiveUserIdentifier() != 0) {
    d_.log.error(fmt::format("Shutdown refused: caller uid {} is not root",
                             caller ? static_cast<long>(caller->effectiveUserIdentifier()) : -1L));
    reply(false);
    return;
  }
  if (!caller->peerRunning() || caller->inUnknownSession() ||
      d_.tracker.isTrackedPid(caller->processIdentifier())) {
    d_.log.error(
        fmt::format("Shutdown refused: PID {} belongs to a session", caller->processIdentifier()));
    reply(false);
    return;
  }

  // The caller's own connection is ended only after it has its reply.
  std::shared_ptr<ClientConnection> callersOwn;
  for (auto& [sessionId, connection] : d_.connections.takeAllConnections()) {
    d_.log.info(fmt::format("Invalidating connection for session {}", sessionId));
    if (connection == caller) {
      callersOwn = connection;
    } else {
      connection->invalidate();
    }
    d_.filter.deregisterSession(sessionId);
  }

  if (d_.filter.shutdownNE()) {
    d_.log.info("NE shut down successfully, daemon exiting");
    reply(true);
    if (d_.requestExit) d_.requestExit(caller);
  } else {
    d_.log.error("NE shutdown failed — daemon will NOT exit");
    reply(false);
    if (callersOwn) callersOwn->invalidate();
  }
}

}  // namespace tarn::daemon
