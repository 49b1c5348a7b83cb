#pragma once

// The agent's central object: every forwarded denial becomes a pending prompt and, de-duplicated
// (same operation under one policy at most once per 5 s) and batched (a policy's denials within
// 0.5 s of each other), a desktop notification with five actions. An allow action becomes an
// override for the daemon; the default action and "View Details" open the management app at
// the prompt. It also shows the error notification of an override that could not be delivered,
// and owns the two services (AgentXPCServices).

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "AgentDaemonClient.h"
#include "AgentPeerCheck.h"
#include "AgentPromptStore.h"
#include "AppOpener.h"
#include "MainQueue.h"
#include "TarnShared/Identity.h"
#include "TarnShared/NotificationBatcher.h"
#include "TarnShared/NotificationDeduplicator.h"
#include "notifications/NotificationCenter.h"

namespace tarn::agent {

class AgentXPCServices;

inline constexpr const char* kDenialCategory = "TARN_DENIAL";
inline constexpr double kBatchWindow = 0.5;
inline constexpr double kDedupeWindow = 5.0;

class AgentNotificationHandler : public std::enable_shared_from_this<AgentNotificationHandler> {
 public:
  struct Dependencies {
    std::shared_ptr<MainQueue> mainQueue;
    std::shared_ptr<platform::NotificationCenter> notificationCenter;
    std::shared_ptr<AgentDaemonClient> daemonClient;
    std::shared_ptr<AppOpener> appOpener;
    // Where batches are flushed and the de-duplicator reads its time; by default their own.
    std::shared_ptr<TimerQueue> batchQueue;
    std::shared_ptr<TimerQueue> dedupeQueue;
    // Who may connect to each service; by default the installation's own program for it.
    AgentPeerChecks peerChecks = AgentPeerChecks::installed();
  };

  static std::shared_ptr<AgentNotificationHandler> create(Dependencies dependencies);
  ~AgentNotificationHandler();

  AgentPromptStore& promptStore() { return promptStore_; }
  AgentDaemonClient& daemonClient() { return *daemonClient_; }

  // Main queue, once: notifications set up, de-duplication cleanup, both listeners. Fails when
  // a listener cannot be started (another agent of this user serves them).
  tl::expected<void, std::string> start();

  // Main queue.
  void handleDenial(const std::string& sessionId, const std::string& policyPath,
                    const Denial& denial);
  // `sessionIds`: the session of each denial (a batch may span sessions of one policy); none
  // means all are `sessionId`'s.
  void displayDenialNotification(const std::vector<Denial>& denials, const std::string& sessionId,
                                 const std::string& policyPath,
                                 const std::vector<std::string>& sessionIds = {});
  void showDaemonErrorNotification(const std::string& sessionId, RuleLifetime lifetime,
                                   const std::string& reason);

  // On the thread the notification centre answers on.
  void handleNotificationResponse(const platform::NotificationResponse& response,
                                  const std::function<void()>& completion);
  void applyOverrideFromNotification(const nlohmann::json& userInfo, RuleLifetime lifetime);
  void openAppForPrompt(const nlohmann::json& userInfo);

  // Any thread: withdraws the prompt's single and batch notifications.
  void removeDeliveredNotifications(const AgentPromptItem& prompt);

  MainQueue& mainQueue() { return *mainQueue_; }

 private:
  explicit AgentNotificationHandler(Dependencies dependencies);
  void setupNotifications();

  const std::shared_ptr<MainQueue> mainQueue_;
  const std::shared_ptr<platform::NotificationCenter> notificationCenter_;
  const std::shared_ptr<AgentDaemonClient> daemonClient_;
  const std::shared_ptr<AppOpener> appOpener_;
  const AgentPeerChecks peerChecks_;
  AgentPromptStore promptStore_;
  std::shared_ptr<NotificationBatcher> batcher_;
  std::shared_ptr<NotificationDeduplicator> deduplicator_;
  std::unique_ptr<AgentXPCServices> services_;
};

// The notification request of a single denial or a batch (exposed for tests of the wording).
// A batch's details carry each denial's own session (`sessionIds`, else `sessionId`).
platform::NotificationRequest denialNotificationRequest(
    const std::vector<Denial>& denials, const std::string& sessionId, const std::string& policyPath,
    const std::optional<PromptId>& promptId, const std::vector<std::string>& sessionIds = {});

}  // namespace tarn::agent
