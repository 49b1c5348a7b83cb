/*
 * Keeps the book of sessions and their processes, fed by fork, exec and exit notices and
 * questioned by the rest of the daemon. A registered session waits under its root pid in
 * pendingRootPids_ until a fork or exec notice, or claimStart, starts it; after that, children are
 * filed under their parent's session or their listener's. It ends when its owner deregisters it or
 * exits, and its state goes once none of its processes is left. One non-recursive lock guards the
 * maps, and the filter and the hooks are called after it is released.
 */
#include "ProcessTracker.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "EventPaths.h"

namespace tarn::daemon {

namespace {

using Seconds = std::chrono::duration<double>;
using Millis = std::chrono::duration<double, std::milli>;

// A wait this long is reported as a probable deadlock. It is no time-out: the caller goes on
// waiting.
constexpr Seconds kDeadlockWait{1.0};
// Bounds expired_: a 65th entry pushes out the oldest, and a late claimStart for that one is
// answered with "Session not found".
constexpr std::size_t kExpiredRemembered = 64;
// Ten milliseconds: a wait of 25 ms is logged, one of 5 ms is not.
constexpr Seconds kContentionThreshold{0.01};

// A JSON string as the platform serialiser writes it: forward slashes escaped too.
std::string jsonString(const std::string& text) {
  // Bytes that are not valid UTF-8 are replaced. With the library's default handler dump would
  // throw on them, and a path may hold such bytes.
  const std::string dumped =
      nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(dumped.size() + 8);
  for (char c : dumped) {
    // The dump leaves slashes bare, so each one still needs its backslash here: /bin/ls comes out
    // as "\/bin\/ls", quotes included.
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

// neConn may be null, and then no filter is told anything; it is not owned and must outlive the
// tracker. Session ages are read from now, lock waits from TrackerClock itself.
ProcessTracker::ProcessTracker(platform::Logger log, NEConnectionProtocol* neConn, Now now)
    : log_(std::move(log)), neConn_(neConn), now_(std::move(now)) {}

// Run by finish, without the lock, when a removal has left no session. finish copies the hook
// under the lock, so a replacement counts from the next finish on.
void ProcessTracker::setOnAllSessionsRemoved(std::function<void()> hook) {
  std::lock_guard lock(lock_);
  onAllSessionsRemoved_ = std::move(hook);
}

std::unique_lock<std::timed_mutex> ProcessTracker::lockWithTiming(
    std::string_view operation) const {
  // Free most of the time: then no wait to time.
  std::unique_lock lock(lock_, std::try_to_lock);
  if (lock.owns_lock()) return lock;
  const auto start = TrackerClock::now();
  // The limit serves the report alone. When it passes, the plain lock() below blocks for as long
  // as it takes, so the caller holds the lock on return either way.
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

// Goes from pid to token to record, and gives null if either step fails. The lock must be held.
// The pointer is good until that record is erased, so callers copy what they need before they
// change the map.
const ProcessInfo* ProcessTracker::recordOfPid(pid_t pid) const {
  const auto index = pidToToken_.find(pid);
  if (index == pidToToken_.end()) return nullptr;
  const auto record = monitoredProcesses_.find(index->second);
  return record == monitoredProcesses_.end() ? nullptr : &record->second;
}

void ProcessTracker::fileRecord(ProcessInfo record) {
  // The token is both the key and a part of the record, so it is copied out before the record is
  // moved away.
  const AuditToken token = record.auditToken;
  pidToToken_[record.pid] = token;
  monitoredProcesses_[token] = std::move(record);
}

// An age of exactly kActivationWindow still counts as in time. ageSeconds must not be null: it is
// written in both cases, for the caller's log line.
bool ProcessTracker::withinWindow(const PendingRoot& pending, double* ageSeconds) const {
  const Seconds age = now_() - pending.registrationTime;
  *ageSeconds = age.count();
  if (age <= kActivationWindow) return true;
  // A session whose listener was handed over in time starts with the source's fork notice.
  const auto session = sessions_.find(pending.sessionId);
  return session != sessions_.end() && session->second.started;
}

void ProcessTracker::eraseRecordOfPid(pid_t pid) {
  const auto index = pidToToken_.find(pid);
  if (index == pidToToken_.end()) return;
  // The record goes first, because its key is read from the index entry that the next line erases.
  monitoredProcesses_.erase(index->second);
  pidToToken_.erase(index);
}

// Registration and the service's questions.

void ProcessTracker::setOnSessionRemoved(std::function<void(const std::string&)> hook) {
  // This hook hears of sessions that have ended, even while some of their processes run on. The
  // one set by setOnSessionGone waits until the session's state is removed.
  std::lock_guard lock(lock_);
  onSessionRemoved_ = std::move(hook);
}

void ProcessTracker::setOnSessionGone(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(lock_);
  onSessionGone_ = std::move(hook);
}

tl::expected<void, std::string> ProcessTracker::registerSession(
    const std::string& sessionId, SessionPolicyRef sessionPolicy, pid_t rootPid, pid_t ownerPid,
    std::optional<std::string> policyPath, std::optional<uid_t> ownerUid) {
  std::lock_guard lock(lock_);
  // An id whose session has neither started nor ended may be registered again; the new entry then
  // replaces the old one below.
  if (const auto existing = sessions_.find(sessionId);
      existing != sessions_.end() && (existing->second.started || existing->second.ended)) {
    // Its processes are judged by its own policy until they are gone.
    log_.error(fmt::format("Register session refused: session {} has started", sessionId));
    return tl::unexpected(std::string("Registration refused: the session id is in use"));
  }
  if (ownerUid && *ownerUid != 0) {
    // Ended sessions that still have processes count too. The id being registered is left out,
    // since its old entry would be replaced, not added to. Root, and sessions with no known uid,
    // have no limit.
    const auto held = std::count_if(sessions_.begin(), sessions_.end(), [&](const auto& entry) {
      return entry.second.ownerUid == ownerUid && entry.first != sessionId;
    });
    if (static_cast<std::size_t>(held) >= kSessionsPerUser) {
      log_.error(
          fmt::format("Register session refused: uid {} holds {} sessions", *ownerUid, held));
      return tl::unexpected(std::string("Registration refused: too many sessions for this user"));
    }
  }
  // One reading for both entries: claimStart goes by startTime and withinWindow by
  // registrationTime, and the two must measure the same age.
  const auto now = now_();
  SessionInfo info;
  info.sessionId = sessionId;
  info.sessionPolicy = std::move(sessionPolicy);
  info.rootPid = rootPid;
  info.ownerPid = ownerPid;
  info.ownerUid = ownerUid;
  info.startTime = now;
  info.policyPath = std::move(policyPath);
  sessions_[sessionId] = std::move(info);
  // Keyed by root pid: a second session registered for the same pid takes the entry over, and
  // claimStart then refuses the first.
  pendingRootPids_[rootPid] = PendingRoot{sessionId, now};
  log_.info(fmt::format("Session {} registered with root PID {}", sessionId, rootPid));
  return {};
}

// Wipes the session with its process records, waiting root and listener entry, and returns how
// many process records went. The lock must be held. Neither the filter nor a hook is told here:
// that is finish's part, for callers that fill an Aftermath.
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
  if (const auto session = sessions_.find(sessionId); session != sessions_.end()) {
    // Must go together with the session: handleTreeEmpty looks up the session of a listener with
    // at(), which throws if the session is gone.
    if (session->second.listener) listenerSessions_.erase(*session->second.listener);
    // Lets a later override call for this session still be matched to its owner, through
    // endedSessionOwner.
    if (session->second.ownerUid) rememberEndedOwner(sessionId, *session->second.ownerUid);
    sessions_.erase(session);
  }
  return removed;
}

// Keeps each user's ended ids in a list, oldest first. Once it is one longer than
// kEndedSessionsKeptPerUser, the front goes. As the limit is per user, a user who ends many
// sessions does not push out the ids of others.
void ProcessTracker::rememberEndedOwner(const std::string& sessionId, uid_t uid) {
  endedOwners_[sessionId] = uid;
  auto& ids = endedByUser_[uid];
  ids.push_back(sessionId);
  if (ids.size() <= kEndedSessionsKeptPerUser) return;
  // An id used again by another user since belongs to that user's list now.
  if (const auto oldest = endedOwners_.find(ids.front());
      oldest != endedOwners_.end() && oldest->second == uid) {
    endedOwners_.erase(oldest);
  }
  ids.pop_front();
}

std::optional<uid_t> ProcessTracker::endedSessionOwner(const std::string& sessionId) const {
  std::lock_guard lock(lock_);
  const auto owner = endedOwners_.find(sessionId);
  if (owner == endedOwners_.end()) return std::nullopt;
  return owner->second;
}

bool ProcessTracker::hasLeftovers(const SessionInfo& session) const {
  // The listener knows of every process of the tree, the tracker only of those it was told of.
  if (session.listener) return session.listenerOpen;
  return std::any_of(
      monitoredProcesses_.begin(), monitoredProcesses_.end(),
      [&](const auto& entry) { return entry.second.sessionId == session.sessionId; });
}

// Marks the session ended and removes it if nothing of it is left. Returns the number of process
// records removed, or nothing if the session stays until removeIfDone finds it empty. After a
// returned number the reference passed in is dangling, which is why the id is copied below.
std::optional<std::size_t> ProcessTracker::endSession(SessionInfo& session) {
  session.ended = true;
  const std::string sessionId = session.sessionId;
  // A later fork by the root pid must not start a session that has ended.
  std::erase_if(pendingRootPids_,
                [&](const auto& entry) { return entry.second.sessionId == sessionId; });
  // The owner is no process of the session once it has ended it.
  if (const ProcessInfo* owner = recordOfPid(session.ownerPid);
      owner != nullptr && owner->sessionId == sessionId) {
    // handleFork files the root as "<cli>". Where the root is also the owner, that record would
    // count as a leftover in a session without a listener and keep it from being removed.
    eraseRecordOfPid(session.ownerPid);
  }
  if (hasLeftovers(session)) return std::nullopt;
  return removeSessionState(sessionId);
}

void ProcessTracker::endSessionsOwnedBy(pid_t ownerPid, Aftermath& after) {
  // The ids are collected first, because endSession may erase from sessions_ and so invalidate a
  // loop over it.
  std::vector<std::string> owned;
  for (const auto& [id, session] : sessions_) {
    if (session.ownerPid == ownerPid && !session.ended) owned.push_back(id);
  }
  for (const std::string& id : owned) {
    const auto removed = endSession(sessions_.at(id));
    // Goes in whether or not processes are left; the removed list takes the id once the state is
    // gone, here or later through removeIfDone.
    after.ended.push_back(id);
    if (removed) {
      log_.error(fmt::format(
          "Cleaned up orphaned session {} (owner PID {} exited, removed {} tracked processes)", id,
          ownerPid, *removed));
      after.removed.push_back(id);
    } else {
      log_.error(fmt::format(
          "Session {} ended (owner PID {} exited) - its processes stay judged by its policy "
          "until they are gone",
          id, ownerPid));
    }
  }
}

// Completes an end that endSession had to put off. A session that has not ended is left alone even
// with no process on record, so a running one is not lost between two processes.
void ProcessTracker::removeIfDone(const std::string& sessionId, Aftermath& after) {
  const auto session = sessions_.find(sessionId);
  if (session == sessions_.end() || !session->second.ended || hasLeftovers(session->second)) {
    return;
  }
  removeSessionState(sessionId);
  log_.info(fmt::format("Session {} removed: its last process is gone", sessionId));
  after.removed.push_back(sessionId);
}

// The last step of a handler, since it gives up the lock. Hooks and filter can then call back into
// the tracker without blocking on a mutex their own thread holds. The hooks, and whether the last
// session is gone, are therefore read before the unlock.
void ProcessTracker::finish(std::unique_lock<std::timed_mutex>& lock, Aftermath& after) {
  after.lastRemoved = !after.removed.empty() && sessions_.empty();
  auto hook = onAllSessionsRemoved_;
  auto removedHook = onSessionRemoved_;
  auto goneHook = after.removed.empty() ? nullptr : onSessionGone_;
  lock.unlock();
  for (const std::string& id : after.removed) {
    if (neConn_ != nullptr) neConn_->deregisterSession(id);
    if (goneHook) goneHook(id);
  }
  if (removedHook) {
    for (const std::string& id : after.ended) removedHook(id);
  }
  if (after.lastRemoved && hook) hook();
}

// Ends the session on its owner's word. True means ended, not necessarily removed: leftovers,
// which may be null, tells whether processes remain. finish is not called, so neither the filter
// nor a hook hears of the end from here.
bool ProcessTracker::deregisterSession(const std::string& sessionId, pid_t callerPid,
                                       bool* leftovers) {
  if (leftovers != nullptr) *leftovers = false;
  std::unique_lock lock(lock_);
  const auto session = sessions_.find(sessionId);
  if (session == sessions_.end() || session->second.ended) {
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
  // This may erase the entry, so the iterator must not be used after it.
  const bool kept = !endSession(session->second).has_value();
  lock.unlock();
  log_.info(fmt::format("Session deregistered: {}", sessionId));
  if (kept) {
    log_.info(fmt::format(
        "Session {} has processes left - judged by its policy until they are gone", sessionId));
  }
  if (leftovers != nullptr) *leftovers = kept;
  return true;
}

// Marks the session started before its fork notice has arrived. withinWindow then accepts that
// notice however late it comes, and expireUnstarted leaves the session alone. The call succeeds
// once per session.
tl::expected<void, std::string> ProcessTracker::claimStart(const std::string& sessionId,
                                                           pid_t callerPid) {
  const std::string tooLate = fmt::format(
      "The session was not started within {:.0f} s of its registration", kActivationWindow.count());
  std::unique_lock lock(lock_);
  const auto session = sessions_.find(sessionId);
  if (session == sessions_.end() || session->second.ended) {
    // expireUnstarted may have removed the session already. The pair of id and owner pid lets the
    // owner hear that it was too late, while another caller gets the plain "Session not found".
    const bool expired = std::find(expired_.begin(), expired_.end(),
                                   std::pair{sessionId, callerPid}) != expired_.end();
    return tl::unexpected(expired ? tooLate : std::string("Session not found"));
  }
  SessionInfo& info = session->second;
  if (info.ownerPid != callerPid) {
    return tl::unexpected(std::string("Only the session's owner may hand over its listener"));
  }
  if (info.started) return tl::unexpected(std::string("The session has already started"));
  const Seconds age = now_() - info.startTime;
  if (age > kActivationWindow) {
    // Too late: the session is removed, so its command cannot run unsupervised.
    removeSessionState(sessionId);
    log_.error(fmt::format(
        "Session {} not handed over within {:.0f} s of its registration (age: {:f}s) - removed",
        sessionId, kActivationWindow.count(), age.count()));
    Aftermath after;
    after.ended.push_back(sessionId);
    after.removed.push_back(sessionId);
    finish(lock, after);
    return tl::unexpected(tooLate);
  }
  // A session registered since for the same root pid has taken this entry over. The root's fork
  // would be counted to that session, so this one must not be marked started.
  const auto pending = pendingRootPids_.find(info.rootPid);
  if (pending == pendingRootPids_.end() || pending->second.sessionId != sessionId) {
    return tl::unexpected(std::string("The session can no longer be started"));
  }
  info.started = true;
  return {};
}

void ProcessTracker::attachListener(const std::string& sessionId, std::uint64_t listener) {
  std::lock_guard lock(lock_);
  const auto session = sessions_.find(sessionId);
  if (session == sessions_.end()) return;
  session->second.listener = listener;
  // The notice that the tree is empty can come before the listener is attached, and
  // handleTreeEmpty then leaves the number in emptiedListeners_. If it is there, erase gives 1 and
  // the session begins with its listener closed; otherwise it gives 0 and the listener counts as
  // open.
  session->second.listenerOpen = emptiedListeners_.erase(listener) == 0;
  listenerSessions_[listener] = sessionId;
}

void ProcessTracker::handleTreeEmpty(std::uint64_t listener) {
  std::unique_lock lock = lockWithTiming("handleTreeEmpty(listener:)");
  const auto found = listenerSessions_.find(listener);
  if (found == listenerSessions_.end()) {
    // No session has this listener yet. The number is kept for attachListener; without it the
    // session would wait for a notice that has already passed.
    emptiedListeners_.insert(listener);
    return;
  }
  // A copy, because removeSessionState erases the listener's entry and goes on using the id.
  const std::string sessionId = found->second;
  sessions_.at(sessionId).listenerOpen = false;
  treeEmptied_.notify_all();
  log_.info(fmt::format("Session {}: no process left", sessionId));
  Aftermath after;
  removeIfDone(sessionId, after);
  finish(lock, after);
}

// The lock is given up during the wait, so handleTreeEmpty can get in. True also for an unknown
// session or one without a listener, where there is no notice to wait for; false if the bound
// passes with the listener still open.
bool ProcessTracker::awaitTreeEmpty(const std::string& sessionId,
                                    std::chrono::milliseconds bound) const {
  std::unique_lock lock(lock_);
  return treeEmptied_.wait_for(lock, bound, [&] {
    const auto session = sessions_.find(sessionId);
    return session == sessions_.end() || !session->second.listener || !session->second.listenerOpen;
  });
}

// For an owner's exit reported by pid alone. handleExit does the same clean-up for exits that
// arrive with a token.
void ProcessTracker::handleOwnerExit(pid_t ownerPid) {
  std::unique_lock lock = lockWithTiming("handleOwnerExit(ownerPid:)");
  Aftermath after;
  endSessionsOwnedBy(ownerPid, after);
  finish(lock, after);
}

void ProcessTracker::expireUnstarted() {
  std::unique_lock lock = lockWithTiming("expireUnstarted()");
  const auto now = now_();
  Aftermath after;
  std::vector<std::string> expired;
  for (const auto& [id, session] : sessions_) {
    // The same limit as in claimStart: an age equal to the window is still in time. Sessions are
    // removed in a second loop, as erasing here would break this one.
    if (!session.started && !session.ended && now - session.startTime > kActivationWindow) {
      expired.push_back(id);
    }
  }
  for (const std::string& id : expired) {
    // Filed with the owner's pid so that claimStart can give the reason, and done before
    // removeSessionState erases the session it is read from.
    expired_.emplace_back(id, sessions_.at(id).ownerPid);
    if (expired_.size() > kExpiredRemembered) expired_.pop_front();
    removeSessionState(id);
    log_.error(fmt::format("Session {} not started within {:.0f} s of its registration - removed",
                           id, kActivationWindow.count()));
    after.ended.push_back(id);
    after.removed.push_back(id);
  }
  finish(lock, after);
}

bool ProcessTracker::hasEnded(const std::string& sessionId) const {
  std::lock_guard lock(lock_);
  const auto session = sessions_.find(sessionId);
  return session != sessions_.end() && session->second.ended;
}

std::size_t ProcessTracker::sessionCount() const {
  std::lock_guard lock(lock_);
  return sessions_.size();
}

// Tells an unknown session, which gives no value, from a known one without process records, which
// gives 0.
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
  // The records are copied under the lock and turned into text after it, so a long list does not
  // hold up the notices.
  std::vector<ProcessInfo> records;
  {
    std::unique_lock lock(lock_);
    const auto session = sessions_.find(sessionId);
    if (session == sessions_.end() || session->second.ended) {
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
  // A session without records gives no value, not an empty list.
  if (records.empty()) return std::nullopt;
  // Keys in sorted order, no white space.
  std::string out = "[";
  for (const ProcessInfo& record : records) {
    // Once a record is in, the text is longer than its opening bracket, so commas fall between
    // records and not before the first. One record reads
    // {"path":"\/bin\/ls","pid":42,"ppid":7,"session_id":"s1"}.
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

// The outer optional is empty for an unknown session, the inner one for a session registered
// without a uid. addPolicyOverride folds both into "no owner", which leaves such a session to
// root.
std::optional<std::optional<uid_t>> ProcessTracker::ownerUid(const std::string& sessionId) const {
  std::lock_guard lock(lock_);
  const auto session = sessions_.find(sessionId);
  if (session == sessions_.end()) return std::nullopt;
  return session->second.ownerUid;
}

// Notifications.

void ProcessTracker::handleFork(const AuditToken& parentToken, const AuditToken& childToken,
                                std::uint64_t listener) {
  static constexpr std::string_view kName = "handleFork(parentToken:childToken:)";
  std::unique_lock lock = lockWithTiming(kName);
  const pid_t parentPid = parentToken.pid();
  const pid_t childPid = childToken.pid();

  // The child's session is sought in three steps: the parent is a waiting root, or it has a
  // record, or the listener is known. extract uses the entry up, so a root starts its session
  // once.
  if (auto pending = pendingRootPids_.extract(parentPid)) {
    const PendingRoot root = std::move(pending.mapped());
    double age = 0;
    if (withinWindow(root, &age)) {
      const auto now = now_();
      // The root gets a record of its own, with parent 0. Its pending entry is gone, so its later
      // forks are found through this record.
      fileRecord({parentToken, parentPid, 0, "<cli>", root.sessionId, now});
      fileRecord({childToken, childPid, parentPid, "<fork>", root.sessionId, now});
      sessions_.at(root.sessionId).started = true;
      log_.info(fmt::format("Session {} activated: CLI PID {}, child PID {}", root.sessionId,
                            parentPid, childPid));
    } else {
      // The session never started its command in time. Removing it is the same end as an
      // owner exit, so the filter and the subscription hook hear of it too.
      removeSessionState(root.sessionId);
      log_.error(fmt::format(
          "Ignoring stale pending root PID {} (age: {:f}s) - removed orphaned session {}",
          parentPid, age, root.sessionId));
      Aftermath after;
      after.ended.push_back(root.sessionId);
      after.removed.push_back(root.sessionId);
      finish(lock, after);
      return;
    }
  } else if (const ProcessInfo* parent = recordOfPid(parentPid)) {
    // Built whole before it is filed, since the parent pointer leads into the map that filing
    // changes. The child carries its parent's path until an exec notice brings its own.
    ProcessInfo child{childToken, childPid, parentPid, parent->path, parent->sessionId, now_()};
    log_.debug("Tracking child PID {} from session {}", childPid, child.sessionId);
    fileRecord(std::move(child));
  } else if (const auto session = listenerSessions_.find(listener);
             listener != 0 && session != listenerSessions_.end()) {
    // A parent the tracker lost sight of: its tree still says whose the child is.
    log_.debug("Tracking child PID {} from session {}", childPid, session->second);
    fileRecord({childToken, childPid, parentPid, "<fork>", session->second, now_()});
  } else {
    return;
  }
  // pushSessionPIDs takes the lock itself; called with the lock held, it would block for good.
  lock.unlock();
  pushSessionPIDs(childToken, kName);
}

void ProcessTracker::handleExec(const AuditToken& token, pid_t ppid, const std::string& path,
                                std::uint64_t listener) {
  static constexpr std::string_view kName = "handleExec(token:ppid:path:)";
  std::unique_lock lock = lockWithTiming(kName);
  const pid_t pid = token.pid();

  if (const auto index = pidToToken_.find(pid); index != pidToToken_.end()) {
    if (const auto old = monitoredProcesses_.find(index->second);
        old != monitoredProcesses_.end()) {
      // A known process runs a new program. Exec also changes the audit token, so the record is
      // copied, updated and filed again under the new one. The pid, and with it the list the
      // filter holds, stays the same, so this path returns without a push.
      ProcessInfo updated = old->second;
      updated.auditToken = token;
      updated.path = path;
      if (!(index->second == token)) {
        monitoredProcesses_.erase(old);
        index->second = token;
      }
      monitoredProcesses_[token] = std::move(updated);
      log_.debug("EXEC: Updated monitored process {} path={}", pid, path);
      return;
    }
  }

  // No fork by the root has been seen yet, and its child shows up by its exec instead. The entry
  // is therefore sought under the parent's pid. Unlike handleFork, this files the child but not
  // the root.
  if (auto pending = pendingRootPids_.extract(ppid)) {
    const PendingRoot root = std::move(pending.mapped());
    double age = 0;
    if (!withinWindow(root, &age)) return;  // the session stays registered, inert
    fileRecord({token, pid, ppid, path, root.sessionId, now_()});
    sessions_.at(root.sessionId).started = true;
    log_.info(
        fmt::format("Session {} activated via EXEC: PID {} path={}", root.sessionId, pid, path));
  } else if (const ProcessInfo* parent = recordOfPid(ppid)) {
    // Copied before fileRecord changes the map that parent points into.
    const std::string sessionId = parent->sessionId;
    fileRecord({token, pid, ppid, path, sessionId, now_()});
    log_.debug("Tracking spawned process PID {} from session {}", pid, sessionId);
  } else if (const auto session = listenerSessions_.find(listener);
             listener != 0 && session != listenerSessions_.end()) {
    const std::string sessionId = session->second;
    fileRecord({token, pid, ppid, path, sessionId, now_()});
    log_.debug("Tracking spawned process PID {} from session {}", pid, sessionId);
  } else {
    return;
  }
  lock.unlock();
  pushSessionPIDs(token, kName);
}

// Sends the filter the session's whole pid list, not the change. The lock was free since the
// process was filed, so it is looked up again: if it has exited meanwhile, nothing is sent. Must
// be called without the lock, as must getPIDsForSession below.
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

  std::optional<std::string> sessionOfGone;
  if (const auto record = monitoredProcesses_.find(token); record != monitoredProcesses_.end()) {
    // Moved out before the erase, because the pid and the session id are still needed.
    const ProcessInfo gone = std::move(record->second);
    monitoredProcesses_.erase(record);
    pidToToken_.erase(gone.pid);
    log_.debug("Process {} exited (session {})", gone.pid, gone.sessionId);
    sessionOfGone = gone.sessionId;
  } else if (const auto index = pidToToken_.find(pid); index != pidToToken_.end()) {
    // The pid is on record under another token, as after an exec whose notice has not been
    // handled. The record is reached through the token it was filed under, and it goes all the
    // same.
    const AuditToken filed = index->second;
    pidToToken_.erase(index);
    if (const auto old = monitoredProcesses_.find(filed); old != monitoredProcesses_.end()) {
      log_.debug("Process {} exited with changed token (session {})", old->second.pid,
                 old->second.sessionId);
      sessionOfGone = old->second.sessionId;
      monitoredProcesses_.erase(old);
    }
  }

  Aftermath after;
  // Has to follow the erasing above: in a session without a listener, hasLeftovers would still
  // count the process that has just gone.
  if (sessionOfGone) removeIfDone(*sessionOfGone, after);
  // Owner clean-up, for every exit: the sessions whose registering program is gone end here.
  endSessionsOwnedBy(pid, after);
  finish(lock, after);
}

bool ProcessTracker::isMonitored(const AuditToken& token) const {
  auto lock = lockWithTiming("isMonitored(_:)");
  // Goes by pid, so a process whose token an exec has changed still counts as monitored.
  return pidToToken_.contains(token.pid());
}

bool ProcessTracker::isMonitoredByPid(pid_t pid) const {
  auto lock = lockWithTiming("isMonitoredByPid(_:)");
  // Includes a root whose session has not started yet; isTrackedPid leaves it out.
  return pidToToken_.contains(pid) || pendingRootPids_.contains(pid);
}

bool ProcessTracker::isTrackedPid(pid_t pid) const {
  std::lock_guard lock(lock_);
  return pidToToken_.contains(pid);
}

std::optional<std::string> ProcessTracker::getSessionByPid(pid_t pid) const {
  auto lock = lockWithTiming("getSessionByPid(_:)");
  if (const ProcessInfo* record = recordOfPid(pid)) return record->sessionId;
  // A waiting root belongs to its session before its first fork. addPolicyOverride relies on this
  // to refuse a call that comes from one.
  if (const auto pending = pendingRootPids_.find(pid); pending != pendingRootPids_.end()) {
    return pending->second.sessionId;
  }
  return std::nullopt;
}

void ProcessTracker::registerChildFromAuthExec(const AuditToken& token, pid_t pid, pid_t ppid,
                                               const std::string& sessionId) {
  auto lock = lockWithTiming("registerChildFromAuthExec(token:pid:ppid:sessionId:)");
  // An existing record is kept, whatever session it names. The placeholder path of a new one lasts
  // until handleExec brings the real path.
  if (pidToToken_.contains(pid)) return;
  fileRecord({token, pid, ppid, "<auth-exec>", sessionId, now_()});
  log_.debug("Registered child from AUTH_EXEC: pid={} session={}", pid, sessionId);
}

// Finds the caller's session and files the caller if it has no record yet. With a listener number
// the listener alone decides and the parent is not asked. With 0, the caller's own record comes
// first, then its parent's, then a waiting root that has the parent's pid.
std::optional<std::string> ProcessTracker::sessionForCall(const AuditToken& token, pid_t ppid,
                                                          std::uint64_t listener) {
  auto lock = lockWithTiming("sessionForCall(token:ppid:listener:)");
  const pid_t pid = token.pid();
  if (listener != 0) {
    const auto session = listenerSessions_.find(listener);
    // A listener that is not attached gives no session; there is no falling back to the pids.
    if (session == listenerSessions_.end()) return std::nullopt;
    const std::string& sessionId = session->second;
    if (const ProcessInfo* record = recordOfPid(pid)) {
      if (record->sessionId == sessionId) return sessionId;
      // A record left by an earlier process of that pid: this one is the listener's.
      eraseRecordOfPid(pid);
    }
    fileRecord({token, pid, ppid, "<auth-exec>", sessionId, now_()});
    log_.debug("Registered child from AUTH_EXEC: pid={} session={}", pid, sessionId);
    return sessionId;
  }
  if (const ProcessInfo* record = recordOfPid(pid)) return record->sessionId;
  std::optional<std::string> parentSession;
  if (const ProcessInfo* parent = recordOfPid(ppid)) {
    parentSession = parent->sessionId;
  } else if (const auto pending = pendingRootPids_.find(ppid); pending != pendingRootPids_.end()) {
    // Looked up, not extracted: this call does not start the session, and the fork or exec notice
    // must still find the entry.
    parentSession = pending->second.sessionId;
  }
  if (!parentSession) return std::nullopt;
  fileRecord({token, pid, ppid, "<auth-exec>", *parentSession, now_()});
  log_.debug(
      fmt::format("Registered child from AUTH_EXEC: pid={} session={}", pid, *parentSession));
  return parentSession;
}

// Answers from the process's own record or its parent's, but files nothing and does not look at
// waiting roots. A parent pid of 0 or less means there is no parent to ask.
std::optional<std::string> ProcessTracker::sessionOfTarget(const AuditToken& token,
                                                           pid_t ppid) const {
  auto lock = lockWithTiming("sessionOfTarget(token:ppid:)");
  if (const ProcessInfo* record = recordOfPid(token.pid())) return record->sessionId;
  if (ppid <= 0) return std::nullopt;
  if (const ProcessInfo* parent = recordOfPid(ppid)) return parent->sessionId;
  return std::nullopt;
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
  // An ended session is found here as long as processes of it remain, so they stay under its
  // policy. Null means an untracked process, a missing session or one registered without a policy.
  const auto session = sessions_.find(record->sessionId);
  return session == sessions_.end() ? nullptr : session->second.sessionPolicy;
}

bool ProcessTracker::shouldNotifyDenial(const std::string& sessionId,
                                        const std::string& denialKey) {
  auto lock = lockWithTiming("shouldNotifyDenial(sessionId:denialKey:)");
  const auto session = sessions_.find(sessionId);
  if (session == sessions_.end()) return false;
  // The insert succeeds the first time a key is seen in this session, so the first call gives true
  // and a repeat false. The keys go with the session.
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

// Without ownedBy, sessions of all users are taken. Paths are compared as text, so two spellings
// of one file do not match. The result can hold the asking session's own policy and null ones,
// which propagateToSiblings skips.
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
    // The command is a process whose parent is the root. The root's own record does not match, as
    // handleFork files it with parent 0.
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
  // Placeholders such as "<fork>" or "<auth-exec>" are no program names, so there is no answer
  // until an exec notice has brought a path.
  if (name.starts_with('<')) return std::nullopt;
  return std::string(name);
}

}  // namespace tarn::daemon
