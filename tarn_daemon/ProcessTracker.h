#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "AuditToken.h"
#include "NEConnectionProtocol.h"
#include "SessionPolicyRef.h"
#include "log/Log.h"

namespace tarn::daemon {

using TrackerClock = std::chrono::steady_clock;

struct SessionInfo {
  std::string sessionId;
  SessionPolicyRef sessionPolicy;
  pid_t rootPid = 0;
  pid_t ownerPid = 0;
  std::optional<uid_t> ownerUid;  // the registering program's user, when known
  TrackerClock::time_point startTime;
  std::optional<std::string> policyPath;
  std::unordered_set<std::string> notifiedDenials;
};

struct ProcessInfo {
  AuditToken auditToken;
  pid_t pid = 0;
  pid_t ppid = 0;
  std::string path;
  std::string sessionId;
  TrackerClock::time_point startTime;
};

// The daemon's one registry of sessions and of the processes that belong to them. Every
// operation is safe from any thread; none holds the lock while calling the filter link or the
// hook.
class ProcessTracker {
 public:
  // Seconds within which the first fork or exec of a registered root activates its session.
  static constexpr std::chrono::duration<double> kActivationWindow{10.0};

  using Now = std::function<TrackerClock::time_point()>;

  ProcessTracker(platform::Logger log, NEConnectionProtocol* neConn, Now now = TrackerClock::now);

  // Run after the owner-exit clean-up (or the stale-fork removal) has removed the last session.
  void setOnAllSessionsRemoved(std::function<void()> hook);
  // Run for each session that ends without deregistration (owner exit, stale pending root).
  void setOnSessionRemoved(std::function<void(const std::string& sessionId)> hook);

  // Registration and the service's questions (plain lock).
  void registerSession(const std::string& sessionId, SessionPolicyRef sessionPolicy, pid_t rootPid,
                       pid_t ownerPid, std::optional<std::string> policyPath,
                       std::optional<uid_t> ownerUid = std::nullopt);
  bool deregisterSession(const std::string& sessionId, pid_t callerPid);
  std::size_t sessionCount() const;
  std::optional<std::size_t> processCount(const std::string& sessionId) const;
  std::optional<std::string> trackedProcessesJSON(const std::string& sessionId,
                                                  pid_t callerPid) const;
  std::vector<std::int32_t> monitoredPIDs() const;
  // The owner of a registered session.
  std::optional<pid_t> ownerPid(const std::string& sessionId) const;
  // The user of a registered session's owner: nullopt for an unknown session, a nullopt inside
  // when the user was not recorded.
  std::optional<std::optional<uid_t>> ownerUid(const std::string& sessionId) const;

  // Event-source notifications and the authorisation prelude (timed lock).
  void handleFork(const AuditToken& parentToken, const AuditToken& childToken);
  void handleExec(const AuditToken& token, pid_t ppid, const std::string& path);
  void handleExit(const AuditToken& token);
  bool isMonitored(const AuditToken& token) const;
  bool isMonitoredByPid(pid_t pid) const;
  // True only for a tracked process (a pending root is not one).
  bool isTrackedPid(pid_t pid) const;
  std::optional<std::string> getSessionByPid(pid_t pid) const;
  void registerChildFromAuthExec(const AuditToken& token, pid_t pid, pid_t ppid,
                                 const std::string& sessionId);

  // Questions of the authorisation handlers and of the notices.
  std::optional<std::string> getSession(const AuditToken& token) const;
  SessionPolicyRef getSessionPolicy(const AuditToken& token) const;
  bool shouldNotifyDenial(const std::string& sessionId, const std::string& denialKey);
  std::vector<std::int32_t> getPIDsForSession(const std::string& sessionId) const;

  // Questions of the override and test calls and of the filter callback (plain lock).
  SessionPolicyRef sessionPolicy(const std::string& sessionId) const;
  std::optional<std::string> policyPath(const std::string& sessionId) const;
  // The sessions on `policyPath`; with `ownedBy`, only those whose owner is that user.
  std::vector<SessionPolicyRef> siblingSessionPolicies(
      const std::string& policyPath, std::optional<uid_t> ownedBy = std::nullopt) const;
  std::optional<std::string> commandName(const std::string& sessionId) const;
  std::optional<std::string> processName(pid_t pid) const;

 private:
  struct PendingRoot {
    std::string sessionId;
    TrackerClock::time_point registrationTime;
  };

  std::unique_lock<std::timed_mutex> lockWithTiming(std::string_view operation) const;
  // Under the lock: the record of a tracked pid, or null.
  const ProcessInfo* recordOfPid(pid_t pid) const;
  void fileRecord(ProcessInfo record);
  // Under the lock: drops the session, its records, index entries and pending roots; returns
  // how many tracked records it had.
  std::size_t removeSessionState(const std::string& sessionId);
  void pushSessionPIDs(const AuditToken& token, std::string_view operation);
  bool withinWindow(const PendingRoot& pending, double* ageSeconds) const;

  platform::Logger log_;
  NEConnectionProtocol* neConn_;
  Now now_;

  mutable std::timed_mutex lock_;
  std::unordered_map<std::string, SessionInfo> sessions_;
  std::unordered_map<AuditToken, ProcessInfo, AuditTokenHash> monitoredProcesses_;
  std::unordered_map<pid_t, AuditToken> pidToToken_;
  std::unordered_map<pid_t, PendingRoot> pendingRootPids_;
  std::function<void()> onAllSessionsRemoved_;                // guarded by lock_
  std::function<void(const std::string&)> onSessionRemoved_;  // guarded by lock_
};

}  // namespace tarn::daemon
