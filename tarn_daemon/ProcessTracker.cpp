#include "ProcessTracker.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "EventPaths.h"

namespace tarn::daemon {

namespace {

using Seconds = std::chrono::duration<double>;
using Millis = std::chrono::duration<double, std::milli>;

constexpr Seconds kDeadlockWait{1.0};
constexpr Seconds kContentionThreshold{0.01};

// A JSON string as the platform serialiser writes it: forward slashes escaped too.
std::string jsonString(const std::string& text) {
  const std::string dumped =
      nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(dumped.size() + 8);
  for (char c : dumped) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

ProcessTracker::ProcessTracker(platform::Logger log, NEConnectionProtocol* neConn, Now now)
    : log_(std::move(log)), neConn_(neConn), now_(std::move(now)) {}

void ProcessTracker::setOnAllSessionsRemoved(std::function<void()> hook) {
  std::lock_guard lock(lock_);
  onAllSessionsRemoved_ = std::move(hook);
}

std::unique_lock<std::timed_mutex> ProcessTracker::lockWithTiming(
    std::string_view operation) const {
  const auto start = TrackerClock::now();
  std::unique_lock lock(lock_, std::defer_lock);
  if (!lock.try_lock_for(kDeadlockWait)) {
    log_.error(fmt::format("ProcessTracker probable deadlock: lock not acquired after {:f}ms in {}",
                           Millis(TrackerClock::now() - start).count(), operation));
    lock.lock();
    return lock;
  }
  const Seconds waited = TrackerClock::now() - start;
  if (waited > kContentionThreshold) {
    log_.error(fmt::format("ProcessTracker lock contention: {:f}ms in {}", Millis(waited).count(),
                           operation));
  }
  return lock;
}

const ProcessInfo* ProcessTracker::recordOfPid(pid_t pid) const {
  const auto index = pidToToken_.find(pid);
  if (index == pidToToken_.end()) return nullptr;
  const auto record = monitoredProcesses_.find(index->second);
  return record == monitoredProcesses_.end() ? nullptr : &record->second;
}

void ProcessTracker::fileRecord(ProcessInfo record) {
  const AuditToken token = record.auditToken;
  pidToToken_[record.pid] = token;
  monitoredProcesses_[token] = std::move(record);
}

bool ProcessTracker::withinWindow(const PendingRoot& pending, double* ageSeconds) const {
  const Seconds age = now_() - pending.registrationTime;
  *ageSeconds = age.count();
  return age <= kActivationWindow;
}

// Registration and the service's questions.

void ProcessTracker::setOnSessionRemoved(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(lock_);
  onSessionRemoved_ = std::move(hook);
}

void ProcessTracker::registerSession(const std::string& sessionId, SessionPolicyRef sessionPolicy,
                                     pid_t rootPid, pid_t ownerPid,
                                     std::optional<std::string> policyPath,
                                     std::optional<uid_t> ownerUid) {
  std::lock_guard lock(lock_);
  const auto now = now_();
  sessions_[sessionId] =
      SessionInfo{sessionId, std::move(sessionPolicy), rootPid, ownerPid, ownerUid,
                  now,       std::move(policyPath),    {}};
  pendingRootPids_[rootPid] = PendingRoot{sessionId, now};
  log_.info(fmt::format("Session {} registered with root PID {}", sessionId, rootPid));
}

std::size_t ProcessTracker::removeSessionState(const std::string& sessionId) {
  std::size_t removed = 0;
  for (auto it = monitoredProcesses_.begin(); it != monitoredProcesses_.end();) {
    if (it->second.sessionId == sessionId) {
      pidToToken_.erase(it->second.pid);
      it = monitoredProcesses_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  std::erase_if(pendingRootPids_,
                [&](const auto& entry) { return entry.second.sessionId == sessionId; });
  sessions_.erase(sessionId);
  return removed;
}

bool ProcessTracker::deregisterSession(const std::string& sessionId, pid_t callerPid) {
  std::unique_lock lock(lock_);
  const auto session = sessions_.find(sessionId);
  if (session == sessions_.end()) {
    lock.unlock();
    log_.error(fmt::format("Deregister failed: session {} not found", sessionId));
    return false;
  }
  if (session->second.ownerPid != callerPid) {
    const pid_t owner = session->second.ownerPid;
    lock.unlock();
    log_.error(fmt::format("Deregister denied: session {} owned by PID {}, not {}", sessionId,
                           owner, callerPid));
    return false;
  }
  removeSessionState(sessionId);
  lock.unlock();
  log_.info(fmt::format("Session deregistered: {}", sessionId));
  return true;
}

std::size_t ProcessTracker::sessionCount() const {
  std::lock_guard lock(lock_);
  return sessions_.size();
}

std::optional<std::size_t> ProcessTracker::processCount(const std::string& sessionId) const {
  std::lock_guard lock(lock_);
  if (!sessions_.contains(sessionId)) return std::nullopt;
  std::size_t count = 0;
  for (const auto& [token, record] : monitoredProcesses_) {
    if (record.sessionId == sessionId) ++count;
  }
  return count;
}

std::optional<std::string> ProcessTracker::trackedProcessesJSON(const std::string& sessionId,
                                                                pid_t callerPid) const {
  std::vector<ProcessInfo> records;
  {
    std::unique_lock lock(lock_);
    const auto session = sessions_.find(sessionId);
    if (session == sessions_.end()) {
      lock.unlock();
      log_.error(fmt::format("Query failed: session {} not found", sessionId));
      return std::nullopt;
    }
    if (session->second.ownerPid != callerPid) {
      const pid_t owner = session->second.ownerPid;
      lock.unlock();
      log_.error(fmt::format("Query denied: session {} owned by PID {}, not {}", sessionId, owner,
                             callerPid));
      return std::nullopt;
    }
    for (const auto& [token, record] : monitoredProcesses_) {
      if (record.sessionId == sessionId) records.push_back(record);
    }
  }
  if (records.empty()) return std::nullopt;
  // Keys in sorted order, no white space.
  std::string out = "[";
  for (const ProcessInfo& record : records) {
    if (out.size() > 1) out += ',';
    out +=
        fmt::format(R"({{"path":{},"pid":{},"ppid":{},"session_id":{}}})", jsonString(record.path),
                    record.pid, record.ppid, jsonString(record.sessionId));
  }
  out += ']';
  return out;
}

std::vector<std::int32_t> ProcessTracker::monitoredPIDs() const {
  std::lock_guard lock(lock_);
  std::vector<std::int32_t> pids;
  pids.reserve(monitoredProcesses_.size());
  for (const auto& [token, record] : monitoredProcesses_) pids.push_back(record.pid);
  return pids;
}

std::optional<pid_t> ProcessTracker::ownerPid(const std::string& sessionId) const {
  std::lock_guard lock(lock_);
  const auto session = sessions_.find(sessionId);
  if (session == sessions_.end()) return std::nullopt;
  return session->second.ownerPid;
}

std::optional<std::optional<uid_t>> ProcessTracker::ownerUid(const std::string& sessionId) const {
  std::lock_guard lock(lock_);
  const auto session = sessions_.find(sessionId);
  if (session == sessions_.end()) return std::nullopt;
  return session->second.ownerUid;
}

// Notifications.

void ProcessTracker::handleFork(const AuditToken& parentToken, const AuditToken& childToken) {
  static constexpr std::string_view kName = "handleFork(parentToken:childToken:)";
  std::unique_lock lock = lockWithTiming(kName);
  const pid_t parentPid = parentToken.pid();
  const pid_t childPid = childToken.pid();

  if (auto pending = pendingRootPids_.extract(parentPid)) {
    const PendingRoot root = std::move(pending.mapped());
    double age = 0;
    if (withinWindow(root, &age)) {
      const auto now = now_();
      fileRecord({parentToken, parentPid, 0, "<cli>", root.sessionId, now});
      fileRecord({childToken, childPid, parentPid, "<fork>", root.sessionId, now});
      log_.info(fmt::format("Session {} activated: CLI PID {}, child PID {}", root.sessionId,
                            parentPid, childPid));
    } else {
      // The session never started its command in time. Removing it is the same end as an
      // owner exit, so the filter and the subscription hook hear of it too.
      removeSessionState(root.sessionId);
      log_.error(fmt::format(
          "Ignoring stale pending root PID {} (age: {:f}s) - removed orphaned session {}",
          parentPid, age, root.sessionId));
      const bool lastRemoved = sessions_.empty();
      auto hook = onAllSessionsRemoved_;
      auto removedHook = onSessionRemoved_;
      lock.unlock();
      if (neConn_ != nullptr) neConn_->deregisterSession(root.sessionId);
      if (removedHook) removedHook(root.sessionId);
      if (lastRemoved && hook) hook();
      return;
    }
  } else if (const ProcessInfo* parent = recordOfPid(parentPid)) {
    ProcessInfo child{childToken, childPid, parentPid, parent->path, parent->sessionId, now_()};
    log_.debug(fmt::format("Tracking child PID {} from session {}", childPid, child.sessionId));
    fileRecord(std::move(child));
  } else {
    return;
  }
  lock.unlock();
  pushSessionPIDs(childToken, kName);
}

void ProcessTracker::handleExec(const AuditToken& token, pid_t ppid, const std::string& path) {
  static constexpr std::string_view kName = "handleExec(token:ppid:path:)";
  std::unique_lock lock = lockWithTiming(kName);
  const pid_t pid = token.pid();

  if (const auto index = pidToToken_.find(pid); index != pidToToken_.end()) {
    if (const auto old = monitoredProcesses_.find(index->second);
        old != monitoredProcesses_.end()) {
      ProcessInfo updated = old->second;
      updated.auditToken = token;
      updated.path = path;
      if (!(index->second == token)) {
        monitoredProcesses_.erase(old);
        index->second = token;
      }
      monitoredProcesses_[token] = std::move(updated);
      log_.debug(fmt::format("EXEC: Updated monitored process {} path={}", pid, path));
      return;
    }
  }

  if (auto pending = pendingRootPids_.extract(ppid)) {
    const PendingRoot root = std::move(pending.mapped());
    double age = 0;
    if (!withinWindow(root, &age)) return;  // the session stays registered, inert
    fileRecord({token, pid, ppid, path, root.sessionId, now_()});
    log_.info(
        fmt::format("Session {} activated via EXEC: PID {} path={}", root.sessionId, pid, path));
  } else if (const ProcessInfo* parent = recordOfPid(ppid)) {
    const std::string sessionId = parent->sessionId;
    fileRecord({token, pid, ppid, path, sessionId, now_()});
    log_.debug(fmt::format("Tracking spawned process PID {} from session {}", pid, sessionId));
  } else {
    return;
  }
  lock.unlock();
  pushSessionPIDs(token, kName);
}

void ProcessTracker::pushSessionPIDs(const AuditToken& token, std::string_view operation) {
  std::string sessionId;
  {
    std::unique_lock lock = lockWithTiming(operation);
    const auto record = monitoredProcesses_.find(token);
    if (record == monitoredProcesses_.end()) return;
    sessionId = record->second.sessionId;
  }
  const std::vector<std::int32_t> pids = getPIDsForSession(sessionId);
  if (neConn_ != nullptr) neConn_->updateSessionPIDs(sessionId, pids);
}

void ProcessTracker::handleExit(const AuditToken& token) {
  std::unique_lock lock = lockWithTiming("handleExit(token:)");
  const pid_t pid = token.pid();

  if (const auto record = monitoredProcesses_.find(token); record != monitoredProcesses_.end()) {
    const ProcessInfo gone = std::move(record->second);
    monitoredProcesses_.erase(record);
    pidToToken_.erase(gone.pid);
    log_.debug(fmt::format("Process {} exited (session {})", gone.pid, gone.sessionId));
  } else if (const auto index = pidToToken_.find(pid); index != pidToToken_.end()) {
    const AuditToken filed = index->second;
    pidToToken_.erase(index);
    if (const auto old = monitoredProcesses_.find(filed); old != monitoredProcesses_.end()) {
      log_.debug(fmt::format("Process {} exited with changed token (session {})", old->second.pid,
                             old->second.sessionId));
      monitoredProcesses_.erase(old);
    }
  }

  // Owner clean-up, for every exit: the sessions whose registering program is gone end here.
  std::vector<std::string> owned;
  for (const auto& [id, session] : sessions_) {
    if (session.ownerPid == pid) owned.push_back(id);
  }
  for (const std::string& id : owned) {
    const std::size_t removed = removeSessionState(id);
    log_.error(fmt::format(
        "Cleaned up orphaned session {} (owner PID {} exited, removed {} tracked processes)", id,
        pid, removed));
  }
  const bool lastRemoved = !owned.empty() && sessions_.empty();
  auto hook = onAllSessionsRemoved_;
  auto removedHook = onSessionRemoved_;
  lock.unlock();

  for (const std::string& id : owned) {
    if (neConn_ != nullptr) neConn_->deregisterSession(id);
    if (removedHook) removedHook(id);
  }
  if (lastRemoved && hook) hook();
}

bool ProcessTracker::isMonitored(const AuditToken& token) const {
  auto lock = lockWithTiming("isMonitored(_:)");
  return pidToToken_.contains(token.pid());
}

bool ProcessTracker::isMonitoredByPid(pid_t pid) const {
  auto lock = lockWithTiming("isMonitoredByPid(_:)");
  return pidToToken_.contains(pid) || pendingRootPids_.contains(pid);
}

bool ProcessTracker::isTrackedPid(pid_t pid) const {
  std::lock_guard lock(lock_);
  return pidToToken_.contains(pid);
}

std::optional<std::string> ProcessTracker::getSessionByPid(pid_t pid) const {
  auto lock = lockWithTiming("getSessionByPid(_:)");
  if (const ProcessInfo* record = recordOfPid(pid)) return record->sessionId;
  if (const auto pending = pendingRootPids_.find(pid); pending != pendingRootPids_.end()) {
    return pending->second.sessionId;
  }
  return std::nullopt;
}

void ProcessTracker::registerChildFromAuthExec(const AuditToken& token, pid_t pid, pid_t ppid,
                                               const std::string& sessionId) {
  auto lock = lockWithTiming("registerChildFromAuthExec(token:pid:ppid:sessionId:)");
  if (pidToToken_.contains(pid)) return;
  fileRecord({token, pid, ppid, "<auth-exec>", sessionId, now_()});
  log_.debug(fmt::format("Registered child from AUTH_EXEC: pid={} session={}", pid, sessionId));
}

// Questions of the handlers.

std::optional<std::string> ProcessTracker::getSession(const AuditToken& token) const {
  auto lock = lockWithTiming("getSession(for:)");
  if (const ProcessInfo* record = recordOfPid(token.pid())) return record->sessionId;
  return std::nullopt;
}

SessionPolicyRef ProcessTracker::getSessionPolicy(const AuditToken& token) const {
  auto lock = lockWithTiming("getSessionPolicy(for:)");
  const ProcessInfo* record = recordOfPid(token.pid());
  if (record == nullptr) return nullptr;
  const auto session = sessions_.find(record->sessionId);
  return session == sessions_.end() ? nullptr : session->second.sessionPolicy;
}

bool ProcessTracker::shouldNotifyDenial(const std::string& sessionId,
                                        const std::string& denialKey) {
  auto lock = lockWithTiming("shouldNotifyDenial(sessionId:denialKey:)");
  const auto session = sessions_.find(sessionId);
  if (session == sessions_.end()) return false;
  return session->second.notifiedDenials.insert(denialKey).second;
}

std::vector<std::int32_t> ProcessTracker::getPIDsForSession(const std::string& sessionId) const {
  auto lock = lockWithTiming("getPIDsForSession(_:)");
  std::vector<std::int32_t> pids;
  for (const auto& [token, record] : monitoredProcesses_) {
    if (record.sessionId == sessionId) pids.push_back(record.pid);
  }
  return pids;
}

// Questions of the override, test and filter calls.

SessionPolicyRef ProcessTracker::sessionPolicy(const std::string& sessionId) const {
  std::lock_guard lock(lock_);
  const auto session = sessions_.find(sessionId);
  return session == sessions_.end() ? nullptr : session->second.sessionPolicy;
}

std::optional<std::string> ProcessTracker::policyPath(const std::string& sessionId) const {
  std::lock_guard lock(lock_);
  const auto session = sessions_.find(sessionId);
  if (session == sessions_.end()) return std::nullopt;
  return session->second.policyPath;
}

std::vector<SessionPolicyRef> ProcessTracker::siblingSessionPolicies(
    const std::string& policyPath, std::optional<uid_t> ownedBy) const {
  std::lock_guard lock(lock_);
  std::vector<SessionPolicyRef> out;
  for (const auto& [id, session] : sessions_) {
    if (ownedBy && session.ownerUid != ownedBy) continue;
    if (session.policyPath && *session.policyPath == policyPath) {
      out.push_back(session.sessionPolicy);
    }
  }
  return out;
}

std::optional<std::string> ProcessTracker::commandName(const std::string& sessionId) const {
  std::lock_guard lock(lock_);
  const auto session = sessions_.find(sessionId);
  if (session == sessions_.end()) return std::nullopt;
  for (const auto& [token, record] : monitoredProcesses_) {
    if (record.sessionId == sessionId && record.ppid == session->second.rootPid) {
      return std::string(lastPathComponent(record.path));
    }
  }
  return std::nullopt;
}

std::optional<std::string> ProcessTracker::processName(pid_t pid) const {
  std::lock_guard lock(lock_);
  const ProcessInfo* record = recordOfPid(pid);
  if (record == nullptr) return std::nullopt;
  const std::string_view name = lastPathComponent(record->path);
  if (name.starts_with('<')) return std::nullopt;
  return std::string(name);
}

}  // namespace tarn::daemon
