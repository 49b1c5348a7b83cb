#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <tl/expected.hpp>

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
  // Activated, or its listener claimed by the hand-off: the start window no longer applies.
  bool started = false;
  // Its owner is gone or deregistered it. The processes it leaves are judged by its policy
  // until none is left; then the session is removed.
  bool ended = false;
  // The event source's listener of the session's process tree (Linux), and whether a process
  // still uses it.
  std::optional<std::uint64_t> listener;
  bool listenerOpen = false;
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
// hooks.
//
// A session's processes are judged by its policy for as long as any of them runs: when the
// session ends (its owner exits or deregisters it), it stays, ended, until its process tree is
// empty (its listener reports so, or without a listener its last tracked process exits), and
// only then is it removed. A session that has not started within the activation window is
// removed.
class ProcessTracker {
 public:
  // Seconds within which the first fork or exec of a registered root (or the hand-off of its
  // listener) activates its session.
  static constexpr std::chrono::duration<double> kActivationWindow{10.0};
  // Sessions one user other than root may hold at once, ended ones with processes left
  // included.
  static constexpr std::size_t kSessionsPerUser = 32;
  // Removed sessions whose owner is still known, per user: an answer to one of their notices
  // may come after they are gone, and only their owner may give it.
  static constexpr std::size_t kEndedSessionsKeptPerUser = 64;

  using Now = std::function<TrackerClock::time_point()>;

  ProcessTracker(platform::Logger log, NEConnectionProtocol* neConn, Now now = TrackerClock::now);

  // Run after a removal made by the tracker itself (owner exit, stale pending root, start
  // deadline, empty tree) has removed the last session.
  void setOnAllSessionsRemoved(std::function<void()> hook);
  // Run for each session that ends without deregistration (owner exit, stale pending root,
  // start deadline): nobody is left to tell of its denials.
  void setOnSessionRemoved(std::function<void(const std::string& sessionId)> hook);
  // Run for each session that the tracker itself removes (not one that a deregistration
  // removes at once): nothing of it is judged any more.
  void setOnSessionGone(std::function<void(const std::string& sessionId)> hook);

  // Registration and the service's questions (plain lock). Refused, with the reply's text, for
  // an id whose session has started or ended, and past a user's session limit.
  tl::expected<void, std::string> registerSession(const std::string& sessionId,
                                                  SessionPolicyRef sessionPolicy, pid_t rootPid,
                                                  pid_t ownerPid,
                                                  std::optional<std::string> policyPath,
                                                  std::optional<uid_t> ownerUid = std::nullopt);
  // Ends the session. True when it was the caller's. `leftovers` tells whether processes of it
  // still run: the session then stays, ended, and the tracker removes it (and deregisters it at
  // the filter) once they are gone; otherwise the session is removed now.
  bool deregisterSession(const std::string& sessionId, pid_t callerPid, bool* leftovers = nullptr);
  // The hand-off of a session's listener: only by its owner, once, within the activation window
  // (a session past it is removed). Its listener's number is given once the source took it.
  tl::expected<void, std::string> claimStart(const std::string& sessionId, pid_t callerPid);
  void attachListener(const std::string& sessionId, std::uint64_t listener);
  // No process uses the listener any more: an ended session is removed.
  void handleTreeEmpty(std::uint64_t listener);
  // Waits, at most `bound`, until no process uses the session's listener; true when none does
  // (or the session has no listener, or is gone). The source reports an empty tree only after
  // every call of it has been answered and its handler has returned.
  bool awaitTreeEmpty(const std::string& sessionId, std::chrono::milliseconds bound) const;
  // The owner's process has exited (seen through its pidfd): the sessions it owns end.
  void handleOwnerExit(pid_t ownerPid);
  // Removes the sessions that have not started within the activation window.
  void expireUnstarted();
  bool hasEnded(const std::string& sessionId) const;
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
  // The user who owned a session that has been removed (one of that user's last
  // `kEndedSessionsKeptPerUser`); nullopt for any other id.
  std::optional<uid_t> endedSessionOwner(const std::string& sessionId) const;

  // Event-source notifications and the authorisation prelude (timed lock). `listener`: the
  // source's listener whose tree the process belongs to (0: none), which names its session
  // when nothing else does.
  void handleFork(const AuditToken& parentToken, const AuditToken& childToken,
                  std::uint64_t listener = 0);
  void handleExec(const AuditToken& token, pid_t ppid, const std::string& path,
                  std::uint64_t listener = 0);
  void handleExit(const AuditToken& token);
  bool isMonitored(const AuditToken& token) const;
  bool isMonitoredByPid(pid_t pid) const;
  // True only for a tracked process (a pending root is not one).
  bool isTrackedPid(pid_t pid) const;
  std::optional<std::string> getSessionByPid(pid_t pid) const;
  void registerChildFromAuthExec(const AuditToken& token, pid_t pid, pid_t ppid,
                                 const std::string& sessionId);
  // The prelude's question: the session of a calling process, which joins it when it is not
  // tracked yet. A call with a listener belongs to the listener's session, whatever else is
  // known (nothing when the listener is unknown: the caller refuses the call); without one, to
  // the session of the process or of its parent, else to none.
  std::optional<std::string> sessionForCall(const AuditToken& token, pid_t ppid,
                                            std::uint64_t listener);
  // The session of a target process: its own, else its parent's (a child whose fork has not
  // been seen yet, or a child that has exited and not been waited for).
  std::optional<std::string> sessionOfTarget(const AuditToken& token, pid_t ppid) const;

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
  // What a change under the lock leaves to do once it is released.
  struct Aftermath {
    std::vector<std::string> ended;    // without deregistration: onSessionRemoved
    std::vector<std::string> removed;  // by the tracker: deregistered at the filter
    bool lastRemoved = false;
  };

  std::unique_lock<std::timed_mutex> lockWithTiming(std::string_view operation) const;
  // Under the lock: the record of a tracked pid, or null.
  const ProcessInfo* recordOfPid(pid_t pid) const;
  void fileRecord(ProcessInfo record);
  // Under the lock: drops a record and its index entry.
  void eraseRecordOfPid(pid_t pid);
  // Under the lock: drops the session, its records, index entries, pending roots and listener;
  // returns how many tracked records it had.
  std::size_t removeSessionState(const std::string& sessionId);
  // Under the lock: keeps the owner of a removed session among its user's last ones.
  void rememberEndedOwner(const std::string& sessionId, uid_t uid);
  // Under the lock: whether processes of the session may still run.
  bool hasLeftovers(const SessionInfo& session) const;
  // Under the lock: ends a session (its owner's own record goes); removes it when nothing of it
  // runs. Returns how many tracked records it had when removed, nullopt when kept.
  std::optional<std::size_t> endSession(SessionInfo& session);
  // Under the lock: ends the sessions owned by `ownerPid` that have not ended yet.
  void endSessionsOwnedBy(pid_t ownerPid, Aftermath& after);
  // Under the lock: removes an ended session whose processes are all gone.
  void removeIfDone(const std::string& sessionId, Aftermath& after);
  // Releases the lock and tells the filter and the hooks.
  void finish(std::unique_lock<std::timed_mutex>& lock, Aftermath& after);
  void pushSessionPIDs(const AuditToken& token, std::string_view operation);
  bool withinWindow(const PendingRoot& pending, double* ageSeconds) const;

  platform::Logger log_;
  NEConnectionProtocol* neConn_;
  Now now_;

  mutable std::timed_mutex lock_;
  mutable std::condition_variable_any treeEmptied_;  // with lock_
  std::unordered_map<std::string, SessionInfo> sessions_;
  std::unordered_map<AuditToken, ProcessInfo, AuditTokenHash> monitoredProcesses_;
  std::unordered_map<pid_t, AuditToken> pidToToken_;
  std::unordered_map<pid_t, PendingRoot> pendingRootPids_;
  std::unordered_map<std::uint64_t, std::string> listenerSessions_;
  // Listeners whose tree was empty before their session learned of them.
  std::unordered_set<std::uint64_t> emptiedListeners_;
  // The last sessions removed for not starting in time (id, owner), so that a late hand-off
  // hears why.
  std::deque<std::pair<std::string, pid_t>> expired_;
  // Owners of removed sessions, and each user's removed sessions oldest first.
  std::unordered_map<std::string, uid_t> endedOwners_;
  std::unordered_map<uid_t, std::deque<std::string>> endedByUser_;
  std::function<void()> onAllSessionsRemoved_;                // guarded by lock_
  std::function<void(const std::string&)> onSessionRemoved_;  // guarded by lock_
  std::function<void(const std::string&)> onSessionGone_;     // guarded by lock_
};

}  // namespace tarn::daemon
