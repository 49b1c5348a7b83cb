#pragma once

// The agent's two services: "xyz.quorlin.tarn.agent" for the command-line program
// (TarnNotificationProtocol) and "xyz.quorlin.tarn.agent.app" for the management app
// (TarnAgentProtocol, calling the app back through TarnAppCallbackProtocol). Both sockets live
// in the user's private runtime directory and every peer must pass the installation check.

#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "AgentPeerCheck.h"
#include "TarnShared/OverrideModel.h"
#include "TarnShared/XPCProtocols.h"
#include "xpc/XPCListener.h"

namespace tarn::agent {

class AgentNotificationHandler;

// Makes sure the per-user socket directory is the user's own and closed to everyone else:
// created 0700 when missing, narrowed to 0700 when it is ours; refused when it is not a
// directory or belongs to someone else.
tl::expected<std::string, std::string> prepareAgentSocketDirectory();

class CLIXPCHandler final : public TarnNotificationProtocol {
 public:
  explicit CLIXPCHandler(std::weak_ptr<AgentNotificationHandler> handler)
      : notificationHandler_(std::move(handler)) {}
  void pingWithReply(ReplyBlock<bool> reply) override;
  void sendDenialNotificationWithSessionId(std::string sessionId, std::string policyPath,
                                           Bytes denialData, ReplyBlock<bool> reply) override;
  void sessionStartedWithSessionId(std::string sessionId, std::string agentName,
                                   std::string policyType, std::string sandboxMode,
                                   ReplyBlock<bool> reply) override;
  void sessionEndedWithSessionId(std::string sessionId, std::uint64_t durationSeconds,
                                 std::string exitReason, std::uint32_t processCount,
                                 ReplyBlock<bool> reply) override;
  void setTelemetryEnabledWithEnabled(bool enabled, ReplyBlock<bool> reply) override;

 private:
  std::weak_ptr<AgentNotificationHandler> notificationHandler_;
};

class AppXPCHandler final : public TarnAgentProtocol {
 public:
  explicit AppXPCHandler(std::weak_ptr<AgentNotificationHandler> handler)
      : notificationHandler_(std::move(handler)) {}
  void getPromptsWithReply(ReplyBlock<Bytes> reply) override;
  // The override carries the prompt's own policy path; the path in the call is not trusted.
  void handlePromptWithPromptId(std::string promptId, std::string action, std::string lifetime,
                                std::string policyPath,
                                ReplyBlock<bool, std::optional<std::string>> reply) override;
  void dismissPromptWithPromptId(std::string promptId,
                                 ReplyBlock<bool, std::optional<std::string>> reply) override;
  void getBuildNumberWithReply(ReplyBlock<std::string> reply) override;

 private:
  std::weak_ptr<AgentNotificationHandler> notificationHandler_;
};

std::optional<RuleLifetime> ruleLifetimeFromText(const std::string& text);

class AgentXPCServices {
 public:
  AgentXPCServices(std::weak_ptr<AgentNotificationHandler> handler, AgentPeerChecks peerChecks);
  ~AgentXPCServices();

  tl::expected<void, std::string> startXPCListeners();

 private:
  std::weak_ptr<AgentNotificationHandler> handler_;
  AgentPeerChecks peerChecks_;
  std::shared_ptr<platform::XPCListener> cliListener_;
  std::shared_ptr<platform::XPCListener> appListener_;
};

}  // namespace tarn::agent
