#pragma once

// Delivers run-time overrides to the daemon: the agent's own connection, re-made after it breaks
// with a doubling delay, a first send on the caller's thread, and retries of a refused or failed
// send with doubling delays until it is accepted, 5 retries have failed or 60 s have passed.
//
// Threads: `addOverride` from any thread (its first send blocks the caller for at most the
// 5 s call time-out); the link, the retry sweep and the failure report on the main queue. The
// reconnect count is touched only there: the connection's invalidation handler moves its work
// to the main queue. The count returns to 0 once the daemon has accepted an override.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "MainQueue.h"
#include "PromptId.h"
#include "TarnShared/DaemonConnection.h"
#include "TarnShared/OverrideModel.h"
#include "TarnShared/TimerQueue.h"

namespace tarn::agent {

class AgentDaemonClient : public std::enable_shared_from_this<AgentDaemonClient> {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using Completion = std::function<void(bool success, std::optional<std::string> message)>;
  using PersistentFailure =
      std::function<void(std::string sessionId, RuleLifetime lifetime, std::string reason)>;

  struct Timing {
    int maxRetries = 5;
    Duration baseRetryInterval = std::chrono::seconds(1);
    Duration maxRetryInterval = std::chrono::seconds(30);
    Duration requestTimeout = std::chrono::seconds(60);
    Duration sweepInterval = std::chrono::seconds(1);  // zero: no sweep of its own (tests drive)
    int maxReconnects = 10;
    Duration reconnectUnit = std::chrono::seconds(1);  // delay = unit * 2^n, at most 60 units
    Duration callTimeout = DaemonConnection::kXPCTimeout;
  };

  static constexpr const char* kTimedOutMessage = "Request timed out - daemon unreachable";
  static constexpr const char* kMaxRetriesMessage = "Max retries exceeded - daemon unreachable";
  static constexpr const char* kTimedOutReason = "Request timed out after 60 seconds";
  static constexpr const char* kMaxRetriesReason = "Failed after 5 retry attempts";

  // Connects at once and starts the retry sweep on the main queue.
  static std::shared_ptr<AgentDaemonClient> create(
      std::shared_ptr<MainQueue> mainQueue, Timing timing,
      std::shared_ptr<SteadyClock> clock = systemSteadyClock(),
      std::string serviceName = kDaemonServiceName);
  static std::shared_ptr<AgentDaemonClient> create(std::shared_ptr<MainQueue> mainQueue) {
    return create(std::move(mainQueue), Timing{});
  }

  // Set once, before overrides are sent; called on the main queue.
  void setOnPersistentFailure(PersistentFailure callback);

  // The completion runs exactly once: before this returns when the first send is accepted,
  // otherwise later on the main queue.
  void addOverride(const PolicyOverride& override_, const std::string& sessionId,
                   const std::string& policyPath, Completion completion);

  // One sweep of the retry queue (main queue). Public so that tests can drive it.
  void processPendingRetries();

  std::size_t pendingCount();
  int reconnectAttempt() const;  // main queue

 private:
  struct PendingOverride {
    PolicyOverride override_;
    std::string sessionId;
    std::string policyPath;
    Completion completion;
    SteadyClock::TimePoint createdAt;
    int retryCount = 0;
    SteadyClock::TimePoint nextRetryTime;
  };

  AgentDaemonClient(std::shared_ptr<MainQueue> mainQueue, Timing timing,
                    std::shared_ptr<SteadyClock> clock, std::string serviceName);
  void connect();
  // Reconnects on the main queue once `connection` is invalidated.
  void watch(const std::shared_ptr<platform::XPCConnection>& connection);
  void handleConnectionInvalidated(std::weak_ptr<platform::XPCConnection> invalidated);
  std::pair<bool, std::optional<std::string>> sendOverride(const PolicyOverride& override_,
                                                           const std::string& sessionId,
                                                           const std::string& policyPath);
  void queueForRetry(PendingOverride entry);
  void retryPendingOverride(const PromptId& key, PendingOverride entry);
  void scheduleNextRetry(const PromptId& key);
  void reportPersistentFailure(const PendingOverride& entry, const std::string& reason);
  void scheduleSweep();
  void markAnswered();

  const std::shared_ptr<MainQueue> mainQueue_;
  const Timing timing_;
  const std::shared_ptr<SteadyClock> clock_;
  const std::string serviceName_;
  const std::shared_ptr<DaemonConnection> connection_;

  int reconnectAttempt_ = 0;  // main queue only

  std::mutex pendingLock_;  // guards pendingOverrides_ only; never held across a send or callback
  std::map<std::string, PendingOverride> pendingOverrides_;  // by the entry key's text

  std::mutex callbackLock_;  // guards onPersistentFailure_
  PersistentFailure onPersistentFailure_;
};

}  // namespace tarn::agent
