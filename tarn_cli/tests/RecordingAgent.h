#pragma once

// The notification agent as the command-line program meets it, for tests: its notification
// protocol served on a real socket in the runtime directory, every call recorded.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TarnShared/XPCProtocols.h"
#include "xpc/XPCListener.h"

namespace tarn::cli::testing {

// An agent serving its notification protocol on a real socket; it records each call and
// answers `answer` (or never, when `silent`).
class RecordingAgent final : public TarnNotificationProtocol {
 public:
  bool answer = true;
  bool silent = false;

  void pingWithReply(ReplyBlock<bool> reply) override { respond("ping", reply); }
  void sendDenialNotificationWithSessionId(std::string sessionId, std::string, Bytes,
                                           ReplyBlock<bool> reply) override {
    respond("denial " + sessionId, reply);
  }
  void sessionStartedWithSessionId(std::string sessionId, std::string agentName,
                                   std::string policyType, std::string mode,
                                   ReplyBlock<bool> reply) override {
    respond("start " + sessionId + " " + agentName + " " + policyType + " " + mode, reply);
  }
  void sessionEndedWithSessionId(std::string sessionId, std::uint64_t duration, std::string reason,
                                 std::uint32_t count, ReplyBlock<bool> reply) override {
    respond("end " + sessionId + " " + std::to_string(duration) + " " + reason + " " +
                std::to_string(count),
            reply);
  }
  void setTelemetryEnabledWithEnabled(bool enabled, ReplyBlock<bool> reply) override {
    respond(enabled ? "telemetry on" : "telemetry off", reply);
  }

  std::vector<std::string> calls() {
    std::lock_guard guard(mutex_);
    return calls_;
  }

 private:
  void respond(std::string call, const ReplyBlock<bool>& reply) {
    {
      std::lock_guard guard(mutex_);
      calls_.push_back(std::move(call));
    }
    if (!silent) reply(answer);
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Serves a RecordingAgent under the agent's service name in TARN_RUNTIME_DIR until destroyed.
class AgentStandIn {
 public:
  AgentStandIn() {
    listener_ = platform::XPCListener::forService(kAgentServiceName, kAgentServiceScope);
    listener_->setDelegate([agent = agent](const std::shared_ptr<platform::XPCConnection>& c) {
      c->setExportedInterface(tarnNotificationProtocol().interface());
      c->setExportedObject(tarnNotificationProtocol().exporting(agent));
      c->resume();
      return true;
    });
    serving_ = listener_->resume().has_value();
  }
  ~AgentStandIn() { listener_->invalidate(); }
  AgentStandIn(const AgentStandIn&) = delete;
  AgentStandIn& operator=(const AgentStandIn&) = delete;

  bool serving() const { return serving_; }

  std::shared_ptr<RecordingAgent> agent = std::make_shared<RecordingAgent>();

 private:
  std::shared_ptr<platform::XPCListener> listener_;
  bool serving_ = false;
};

}  // namespace tarn::cli::testing
