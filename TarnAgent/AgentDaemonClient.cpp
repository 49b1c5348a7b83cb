/*
 * Sends policy overrides to the daemon over one DaemonConnection, with two separate loops on the
 * main queue behind it. connect() adopts or makes a link and watch() arms it; an invalidation
 * raises reconnectAttempt_ and schedules the next connect(). addOverride() sends on the caller's
 * thread and, on failure, parks the entry in pendingOverrides_, where the periodic sweep picks it
 * up. An accepted send resets the reconnect count. Queued work holds only weak pointers, so
 * dropping the last owner ends both loops.
 */
#include "AgentDaemonClient.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "AgentLog.h"

namespace tarn::agent {
namespace {

double seconds(AgentDaemonClient::Duration d) { return std::chrono::duration<double>(d).count(); }

std::string orUnknown(const std::optional<std::string>& message) {
  return message.value_or("unknown");
}

}  // namespace

// The constructor is private, so make_shared cannot be used here. Connecting is posted rather than
// done in the constructor, because watch() needs weak_from_this(), which is empty until a
// shared_ptr owns the object.
std::shared_ptr<AgentDaemonClient> AgentDaemonClient::create(std::shared_ptr<MainQueue> mainQueue,
                                                             Timing timing,
                                                             std::shared_ptr<SteadyClock> clock,
                                                             std::string serviceName) {
  std::shared_ptr<AgentDaemonClient> client(new AgentDaemonClient(
      std::move(mainQueue), timing, std::move(clock), std::move(serviceName)));
  std::weak_ptr<AgentDaemonClient> weak = client;
  client->mainQueue_->async([weak] {
    if (auto self = weak.lock()) {
      self->connect();
      self->scheduleSweep();
    }
  });
  return client;
}

AgentDaemonClient::AgentDaemonClient(std::shared_ptr<MainQueue> mainQueue, Timing timing,
                                     std::shared_ptr<SteadyClock> clock, std::string serviceName)
    : mainQueue_(std::move(mainQueue)),
      timing_(timing),
      clock_(std::move(clock)),
      serviceName_(std::move(serviceName)),
      connection_(std::make_shared<DaemonConnection>(serviceName_, timing.callTimeout)) {}

void AgentDaemonClient::setOnPersistentFailure(PersistentFailure callback) {
  std::lock_guard guard(callbackLock_);
  onPersistentFailure_ = std::move(callback);
}

int AgentDaemonClient::reconnectAttempt() const { return reconnectAttempt_; }

std::size_t AgentDaemonClient::pendingCount() {
  std::lock_guard guard(pendingLock_);
  return pendingOverrides_.size();
}

void AgentDaemonClient::connect() {
  // With maxReconnects at 10, counts 0 to 9 still connect; 10 gives up and schedules nothing more.
  if (reconnectAttempt_ >= timing_.maxReconnects) {
    daemonClientLog().error(
        fmt::format("Giving up on daemon connection after {} attempts", timing_.maxReconnects));
    return;
  }
  daemonClientLog().info(fmt::format("Establishing connection to tarn-daemon (attempt {}/{})",
                                     reconnectAttempt_ + 1, timing_.maxReconnects));
  // The one shared link: a live one that a send on another thread made, and may be waiting on,
  // is adopted rather than torn down.
  auto connection = connection_->ensureConnected();
  watch(connection);
  // The count stays as it is: a link that opens and then breaks again must keep lengthening the
  // delay, and only an accepted override, through markAnswered(), returns it to 0.
  daemonClientLog().info("Daemon connection ready");
}

void AgentDaemonClient::watch(const std::shared_ptr<platform::XPCConnection>& connection) {
  // Both captures are weak. The connection holds these handlers, so a strong pointer to it would
  // form a cycle and keep it alive.
  std::weak_ptr<AgentDaemonClient> weakSelf = weak_from_this();
  std::weak_ptr<platform::XPCConnection> weakConnection = connection;
  // Counted once, whether the handler or the check below sees the invalidation.
  auto seen = std::make_shared<std::atomic<bool>>(false);
  auto onInvalidated = [weakSelf, weakConnection, seen] {
    if (seen->exchange(true)) return;
    if (auto self = weakSelf.lock()) self->handleConnectionInvalidated(weakConnection);
  };
  connection->setInvalidationHandler(onInvalidated);
  connection->setInterruptionHandler([weakConnection] {
    daemonClientLog().error("Daemon connection interrupted, invalidating for clean reconnect");
    if (auto c = weakConnection.lock()) c->invalidate();
  });
  // Invalidated before the handler was set: it will not run.
  if (connection->isInvalidated()) onInvalidated();
}

void AgentDaemonClient::handleConnectionInvalidated(
    std::weak_ptr<platform::XPCConnection> invalidated) {
  // Runs on the connection's queue; the count and the link belong to the main queue.
  std::weak_ptr<AgentDaemonClient> weak = weak_from_this();
  mainQueue_->async([weak, invalidated] {
    auto self = weak.lock();
    if (!self) return;
    auto current = self->connection_->currentConnection();
    // A send on another thread may have replaced the broken link already, and that newer one must
    // stay. The null test matters too: if both the current and the invalidated link are gone, two
    // null pointers would compare equal.
    if (current && current == invalidated.lock()) self->connection_->clearConnection();
    // Raised before the delay is computed, so with a 1 s unit the waits run 2, 4, 8, 16, 32 and
    // then 60 s, as 64 is over the cap. The shift stops at 30 so that the product fits 64 bits:
    // 2^30 s in nanoseconds is about 1.07e18, below the limit of about 9.2e18.
    const int n = ++self->reconnectAttempt_;
    const auto delay = std::min(self->timing_.reconnectUnit * (std::int64_t{1} << std::min(n, 30)),
                                self->timing_.reconnectUnit * 60);
    daemonClientLog().error(
        fmt::format("Daemon connection invalidated, reconnecting in {:f}s", seconds(delay)));
    self->mainQueue_->after(std::chrono::duration_cast<std::chrono::milliseconds>(delay), [weak] {
      if (auto s = weak.lock()) s->connect();
    });
  });
}

void AgentDaemonClient::markAnswered() {
  std::weak_ptr<AgentDaemonClient> weak = weak_from_this();
  mainQueue_->async([weak] {
    if (auto self = weak.lock()) self->reconnectAttempt_ = 0;
  });
}

std::pair<bool, std::optional<std::string>> AgentDaemonClient::sendOverride(
    const PolicyOverride& override_, const std::string& sessionId, const std::string& policyPath) {
  std::string json;
  try {
    json = encodePolicyOverride(override_);
  } catch (const std::exception& e) {
    daemonClientLog().error(fmt::format("Failed to encode override: {}", e.what()));
    return {false, "Failed to encode override"};
  }
  auto [success, message] = connection_->addPolicyOverride(sessionId, policyPath, bytesOf(json));
  if (success) {
    daemonClientLog().info(fmt::format("Override added successfully for session {}", sessionId));
    markAnswered();
  } else {
    daemonClientLog().error(
        fmt::format("Override failed for session {}: {}", sessionId, orUnknown(message)));
  }
  return {success, message};
}

void AgentDaemonClient::addOverride(const PolicyOverride& override_, const std::string& sessionId,
                                    const std::string& policyPath, Completion completion) {
  auto [success, message] = sendOverride(override_, sessionId, policyPath);
  if (success) {
    if (completion) completion(true, std::nullopt);
    return;
  }
  daemonClientLog().error(
      fmt::format("Override request failed, queueing for retry: {}", orUnknown(message)));
  // The clock is read after the failed send, so time spent blocked in it does not count toward
  // requestTimeout. retryCount starts at 0, as the send just made is not a retry.
  const auto now = clock_->now();
  queueForRetry(PendingOverride{override_, sessionId, policyPath, std::move(completion), now, 0,
                                now + timing_.baseRetryInterval});
}

void AgentDaemonClient::queueForRetry(PendingOverride entry) {
  const std::string key = PromptId::random().text();
  {
    std::lock_guard guard(pendingLock_);
    pendingOverrides_.emplace(key, std::move(entry));
  }
  daemonClientLog().info(
      fmt::format("Queued override request for retry (id: {})", key.substr(0, 8)));
}

// Re-arms itself after the sweep has finished, so a slow sweep pushes the next one back instead of
// overlapping it. A zero or negative interval leaves it off.
void AgentDaemonClient::scheduleSweep() {
  if (timing_.sweepInterval <= Duration::zero()) return;
  std::weak_ptr<AgentDaemonClient> weak = weak_from_this();
  mainQueue_->after(std::chrono::duration_cast<std::chrono::milliseconds>(timing_.sweepInterval),
                    [weak] {
                      if (auto self = weak.lock()) {
                        self->processPendingRetries();
                        self->scheduleSweep();
                      }
                    });
}

void AgentDaemonClient::processPendingRetries() {
  const auto now = clock_->now();
  // Due entries are copied out and handled after the lock is released, because a send can block
  // and a completion may call addOverride(), which can take the same lock. They come in key order,
  // which is random, not by age.
  std::vector<std::pair<std::string, PendingOverride>> due;
  {
    std::lock_guard guard(pendingLock_);
    for (const auto& [key, entry] : pendingOverrides_) {
      if (entry.nextRetryTime <= now) due.emplace_back(key, entry);
    }
  }
  for (auto& [key, entry] : due) retryPendingOverride(*PromptId::parse(key), std::move(entry));
}

// Age is tested before the retry count, so an old entry times out even with retries left. The
// entry is a copy; the one in the map changes only through removeEntry and scheduleNextRetry().
void AgentDaemonClient::retryPendingOverride(const PromptId& keyId, PendingOverride entry) {
  const std::string key = keyId.text();
  auto removeEntry = [&] {
    std::lock_guard guard(pendingLock_);
    pendingOverrides_.erase(key);
  };
  const auto now = clock_->now();
  if (now - entry.createdAt > timing_.requestTimeout) {
    daemonClientLog().error(fmt::format("Override request timed out after {:f}s for session {}",
                                        seconds(timing_.requestTimeout), entry.sessionId));
    // Erased before the completion runs, so a completion that asks for pendingCount() no longer
    // sees it and a later sweep cannot complete it again.
    removeEntry();
    if (entry.completion) entry.completion(false, kTimedOutMessage);
    reportPersistentFailure(entry, kTimedOutReason);
    return;
  }
  if (entry.retryCount < timing_.maxRetries) {
    daemonClientLog().info(fmt::format("Retrying override request (attempt {}/{}) for session {}",
                                       entry.retryCount + 1, timing_.maxRetries, entry.sessionId));
    auto [success, message] = sendOverride(entry.override_, entry.sessionId, entry.policyPath);
    if (success) {
      daemonClientLog().info(fmt::format("Retry succeeded for session {}", entry.sessionId));
      removeEntry();
      if (entry.completion) entry.completion(true, std::nullopt);
    } else {
      scheduleNextRetry(keyId);
    }
    return;
  }
  // Reached once the last failed retry has waited out its own delay. With the defaults and sends
  // that fail instantly, retries fall about 1, 2, 4, 8 and 16 s after queueing, and this failure
  // at about 32 s.
  daemonClientLog().error(fmt::format("Override request failed after {} retries for session {}",
                                      timing_.maxRetries, entry.sessionId));
  removeEntry();
  if (entry.completion) entry.completion(false, kMaxRetriesMessage);
  reportPersistentFailure(entry, kMaxRetriesReason);
}

void AgentDaemonClient::scheduleNextRetry(const PromptId& keyId) {
  const std::string key = keyId.text();
  int retryCount;
  Duration delay;
  std::string sessionId;
  {
    std::lock_guard guard(pendingLock_);
    auto it = pendingOverrides_.find(key);
    if (it == pendingOverrides_.end()) return;
    auto& entry = it->second;
    // Uses the count before it is raised: 0 gives one base interval, 3 gives eight, and
    // maxRetryInterval caps the rest. The map entry is updated, not the sweep's copy, or the next
    // sweep would see the old count.
    delay =
        std::min(timing_.baseRetryInterval * (std::int64_t{1} << std::min(entry.retryCount, 30)),
                 timing_.maxRetryInterval);
    entry.retryCount += 1;
    entry.nextRetryTime = clock_->now() + delay;
    retryCount = entry.retryCount;
    sessionId = entry.sessionId;
  }
  daemonClientLog().debug(fmt::format("Scheduled retry {} in {:f}s for session {}", retryCount,
                                      seconds(delay), sessionId));
}

void AgentDaemonClient::reportPersistentFailure(const PendingOverride& entry,
                                                const std::string& reason) {
  std::weak_ptr<AgentDaemonClient> weak = weak_from_this();
  mainQueue_->async(
      [weak, sessionId = entry.sessionId, lifetime = entry.override_.lifetime, reason] {
        auto self = weak.lock();
        if (!self) return;
        PersistentFailure callback;
        {
          std::lock_guard guard(self->callbackLock_);
          // Copied under the lock and called outside it, so the callback can itself call
          // setOnPersistentFailure() without a deadlock.
          callback = self->onPersistentFailure_;
        }
        if (callback) callback(sessionId, lifetime, reason);
      });
}

}  // namespace tarn::agent
