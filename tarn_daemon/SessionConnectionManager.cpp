/*
 * Holds two tables keyed by session id, each under its own mutex: the connections, and counts of
 * notices still on their way. No method holds both locks at once. A send copies the shared pointer
 * out of the first table, encodes the denial and calls the connection with no lock held, so a slow
 * send does not block registration or removal. NoticeOnItsWay objects raise and lower the counts
 * that awaitNotices waits on.
 */
#include "SessionConnectionManager.h"

#include <fmt/format.h>

namespace tarn::daemon {

// Keeps a plain pointer to the manager, which must therefore outlive each notice.
SessionConnectionManager::NoticeOnItsWay::NoticeOnItsWay(const SessionConnectionManager& manager,
                                                         std::string sessionId)
    : manager_(&manager), sessionId_(std::move(sessionId)) {
  std::lock_guard lock(manager_->noticesLock_);
  ++manager_->noticesOnTheirWay_[sessionId_];
}

SessionConnectionManager::NoticeOnItsWay::~NoticeOnItsWay() {
  // A moved-from notice has a null manager: the count went with the move, so one notice is counted
  // once however often it changes hands.
  if (manager_ == nullptr) return;
  std::lock_guard lock(manager_->noticesLock_);
  const auto found = manager_->noticesOnTheirWay_.find(sessionId_);
  // With two notices out, the first to end takes the count from 2 to 1 and returns; the second
  // takes it to 0 and goes on to erase the entry. The erase is needed because awaitNotices tests
  // for the entry, not for its count.
  if (found == manager_->noticesOnTheirWay_.end() || --found->second > 0) return;
  manager_->noticesOnTheirWay_.erase(found);
  // Waiters for different sessions share this condition variable, so all are woken and each checks
  // its own session again.
  manager_->noticesSent_.notify_all();
}

bool SessionConnectionManager::awaitNotices(const std::string& sessionId,
                                            std::chrono::milliseconds bound) const {
  std::unique_lock lock(noticesLock_);
  // A session without an entry passes at once. The wait releases the mutex, which lets the
  // destructors lower the count meanwhile.
  return noticesSent_.wait_for(lock, bound,
                               [&] { return !noticesOnTheirWay_.contains(sessionId); });
}

void SessionConnectionManager::storeConnection(std::shared_ptr<ClientConnection> connection,
                                               const std::string& sessionId) {
  std::lock_guard lock(lock_);
  // A second store for the same session replaces the first connection.
  connections_[sessionId] = std::move(connection);
  log_.debug(fmt::format("Stored connection for session {}", sessionId));
}

void SessionConnectionManager::removeConnection(const std::string& sessionId) {
  std::lock_guard lock(lock_);
  connections_.erase(sessionId);
  log_.debug(fmt::format("Removed connection for session {}", sessionId));
}

std::shared_ptr<ClientConnection> SessionConnectionManager::callbackConnection(
    const std::string& sessionId) const {
  std::shared_ptr<ClientConnection> connection;
  {
    std::lock_guard lock(lock_);
    if (const auto found = connections_.find(sessionId); found != connections_.end()) {
      // The copy keeps the connection alive for the caller even if the session is removed right
      // after the lock is released.
      connection = found->second;
    }
  }
  if (!connection) log_.debug(fmt::format("No connection found for session {}", sessionId));
  return connection;
}

std::vector<std::pair<std::string, std::shared_ptr<ClientConnection>>>
SessionConnectionManager::takeAllConnections() {
  std::unordered_map<std::string, std::shared_ptr<ClientConnection>> taken;
  {
    std::lock_guard lock(lock_);
    // The swap leaves the store empty in one step, so a connection is handed out by one call only,
    // and the vector is built after the lock is released.
    taken.swap(connections_);
  }
  return {taken.begin(), taken.end()};
}

std::optional<std::string> SessionConnectionManager::encodedDenial(const std::string& sessionId,
                                                                   const Denial& denial) const {
  try {
    return encodeDenial(denial);
  } catch (const std::exception&) {
    log_.error(fmt::format("Failed to encode denial for session {}", sessionId));
    // A failed encoding costs this one notice; the exception does not reach the sender's caller.
    return std::nullopt;
  }
}

void SessionConnectionManager::sendDenialNotification(const std::string& sessionId,
                                                      const Denial& denial) const {
  const auto connection = callbackConnection(sessionId);
  if (!connection) {
    log_.error(
        fmt::format("Cannot send denial notification: no callback for session {}", sessionId));
    return;
  }
  const auto denialJSON = encodedDenial(sessionId, denial);
  if (!denialJSON) return;
  log_.info(fmt::format("Sending denial notification to CLI: type={} session={}",
                        denial.typeString(), sessionId));
  if (!connection->sendDenialNotification(sessionId, *denialJSON)) {
    log_.error(fmt::format("XPC callback proxy error for session {}: the connection has ended",
                           sessionId));
    return;
  }
  log_.debug(fmt::format("Sent denial notification to CLI for session {}", sessionId));
}

void SessionConnectionManager::sendRuleRefusal(const std::string& sessionId,
                                               const Denial& denial) const {
  const auto connection = callbackConnection(sessionId);
  // Unlike a denial notice, a missing connection is no error here; callbackConnection has left a
  // debug line.
  if (!connection) return;
  const auto denialJSON = encodedDenial(sessionId, denial);
  if (!denialJSON) return;
  if (!connection->sendRuleRefusal(sessionId, *denialJSON)) {
    log_.error(fmt::format("XPC callback proxy error for session {}: the connection has ended",
                           sessionId));
  }
}

}  // namespace tarn::daemon
