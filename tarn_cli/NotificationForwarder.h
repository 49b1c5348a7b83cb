#pragma once

// Best-effort client of the per-user notification agent: denials, session start and end, and
// the telemetry switch. Nothing here stops a command; every outcome is only logged.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "TarnShared/Denial.h"
#include "TarnShared/XPCProtocols.h"
#include "xpc/XPCConnection.h"

namespace tarn::cli {

class NotificationForwarder : public std::enable_shared_from_this<NotificationForwarder> {
 public:
  // Use create: the connection's invalidation handler refers to the forwarder weakly.
  static std::shared_ptr<NotificationForwarder> create(std::string serviceName);
  static std::shared_ptr<NotificationForwarder> create();

  // Connects and pings the agent, waiting up to 2 s for the answer, which decides the log line.
  void connectToAgent();
  // `untaken`, when given, runs once (on any thread) if no agent takes the denial: none is
  // connected, the call fails or the agent rejects it.
  void forwardDenial(const std::string& sessionId, const std::string& policyPath,
                     const Denial& denial, std::function<void()> untaken = {});
  void forwardSessionStarted(const std::string& sessionId, const std::string& agentName,
                             const std::string& policyType, const std::string& sandboxMode);
  void forwardSessionEnded(const std::string& sessionId, std::uint64_t durationSeconds,
                           const std::string& exitReason, std::uint32_t processCount);
  // Waits up to 2 s for the agent's reply.
  void forwardTelemetryEnabled(bool enabled);
  void disconnect();

  bool isConnected();

 private:
  explicit NotificationForwarder(std::string serviceName) : serviceName_(std::move(serviceName)) {}
  // The log lines of one agent call, as its row of the forwarding table gives them.
  struct CallLines {
    const char* notConnected;
    bool notConnectedIsError;
    const char* proxyErrorPrefix;  // followed by the error's description
    const char* notConforming;
  };
  // The proxy to call through, connecting once when there is none; none (logged) when there is
  // no connection or it does not speak the protocol.
  std::optional<TarnNotificationProxy> proxyForCall(const CallLines& lines,
                                                    std::function<void()> onError = {});
  // The connection to call through, connecting once when there is none; null when that failed.
  std::shared_ptr<platform::XPCConnection> connectionForCall(const char* missingLine,
                                                             bool errorLevel);

  const std::string serviceName_;
  std::mutex lock_;  // guards connection_ and isConnected_; held across the ping's wait
  std::shared_ptr<platform::XPCConnection> connection_;
  bool isConnected_ = false;
  bool agentAnswered_ = false;  // the last ping was answered; guarded by lock_
};

}  // namespace tarn::cli
