#pragma once

// The interfaces between the executables, each operation under its exact selector, with its
// arguments in order and its reply. Both ends of a connection use these declarations: a server
// implements the abstract class and exports it with `protocol().exporting(object)`; a client
// calls through the matching proxy. Enumerations travel as their int64 raw value; the receiver
// converts them with fromRawValue before any other use.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "xpc/ServiceLocation.h"
#include "xpc/XPCConnection.h"
#include "xpc/XPCTyped.h"

namespace tarn {

using platform::Bytes;

template <typename... R>
using ReplyBlock = std::function<void(R...)>;

// Service names.
inline constexpr const char* kDaemonServiceName = "xyz.quorlin.tarn-daemon";
inline constexpr const char* kAgentServiceName = "xyz.quorlin.tarn.agent";
inline constexpr const char* kAgentAppServiceName = "xyz.quorlin.tarn.agent.app";
inline constexpr platform::XPCServiceScope kDaemonServiceScope = platform::XPCServiceScope::system;
inline constexpr platform::XPCServiceScope kAgentServiceScope = platform::XPCServiceScope::user;

// Served by the daemon on kDaemonServiceName; called by the command-line program, the management
// app and the agent through DaemonConnection.
class TarnDaemonProtocol {
 public:
  virtual ~TarnDaemonProtocol() = default;
  virtual void pingWithReply(ReplyBlock<bool> reply) = 0;
  virtual void registerSessionWithSessionId(std::string sessionId,
                                            std::optional<std::string> policyPath, std::string cwd,
                                            std::string home, std::string user,
                                            std::string registry, std::int32_t rootPid,
                                            std::int64_t sandboxMode,
                                            ReplyBlock<bool, std::optional<std::string>> reply) = 0;
  virtual void deregisterSessionWithSessionId(std::string sessionId, ReplyBlock<bool> reply) = 0;
  virtual void getTrackedProcessesWithSessionId(std::string sessionId,
                                                ReplyBlock<std::optional<Bytes>> reply) = 0;
  virtual void getStatusWithReply(ReplyBlock<std::int32_t, std::string, std::string> reply) = 0;
  virtual void getNetworkExtensionBuildNumberWithReply(
      ReplyBlock<std::optional<std::string>> reply) = 0;
  virtual void pingNetworkExtensionWithReply(ReplyBlock<bool> reply) = 0;
  virtual void getMonitoredPIDsWithReply(ReplyBlock<std::vector<std::int32_t>> reply) = 0;
  virtual void addPolicyOverrideWithSessionId(
      std::string sessionId, std::string policyPath, Bytes overrideJSON,
      ReplyBlock<bool, std::optional<std::string>> reply) = 0;
  virtual void shutdownWithReply(ReplyBlock<bool> reply) = 0;
  virtual void testFileWithCwd(std::string cwd, std::optional<std::string> policy,
                               std::int64_t action, std::string path, bool promptOnUnknown,
                               ReplyBlock<std::int64_t, std::optional<std::string>> reply) = 0;
  virtual void testNetworkWithCwd(std::string cwd, std::optional<std::string> policy,
                                  std::string host, std::uint16_t port, std::int64_t direction,
                                  std::int64_t transport, bool promptOnUnknown,
                                  ReplyBlock<std::int64_t, std::optional<std::string>> reply) = 0;
  virtual void testExecWithCwd(std::string cwd, std::optional<std::string> policy,
                               std::string command, std::vector<std::string> args,
                               bool promptOnUnknown,
                               ReplyBlock<std::int64_t, std::optional<std::string>> reply) = 0;
  virtual void testEnvironmentWithCwd(
      std::string cwd, std::optional<std::string> policy, std::string variable,
      bool promptOnUnknown, ReplyBlock<std::int64_t, std::optional<std::string>> reply) = 0;
  virtual void testIoDeviceWithCwd(std::string cwd, std::optional<std::string> policy,
                                   std::string userClientClass, bool promptOnUnknown,
                                   ReplyBlock<std::int64_t, std::optional<std::string>> reply) = 0;
};

// Exported by the command-line program on its own connection to the daemon; called by the daemon.
class TarnCLICallbackProtocol {
 public:
  virtual ~TarnCLICallbackProtocol() = default;
  // One-way.
  virtual void receiveDenialNotificationWithSessionId(std::string sessionId, Bytes denialData) = 0;
  virtual void promptForTestDecisionWithDetailsData(Bytes detailsData,
                                                    ReplyBlock<std::int64_t> reply) = 0;
  // One-way: an operation that a rule of the session's policy denies (not one the agent may be
  // asked about), for the session's terminal only. A program that takes no such notice drops it.
  virtual void receiveRuleRefusalWithSessionId(std::string /*sessionId*/, Bytes /*denialData*/) {}
  // One-way, sent before the reply to the session's deregistration: a rule its observe mode
  // learned could not be written into the policy file, and why.
  virtual void receiveWriteBackFailureWithSessionId(std::string sessionId, std::string message) = 0;
};

// Served by the agent on kAgentServiceName; called by the command-line program.
class TarnNotificationProtocol {
 public:
  virtual ~TarnNotificationProtocol() = default;
  virtual void pingWithReply(ReplyBlock<bool> reply) = 0;
  virtual void sendDenialNotificationWithSessionId(std::string sessionId, std::string policyPath,
                                                   Bytes denialData, ReplyBlock<bool> reply) = 0;
  virtual void sessionStartedWithSessionId(std::string sessionId, std::string agentName,
                                           std::string policyType, std::string sandboxMode,
                                           ReplyBlock<bool> reply) = 0;
  virtual void sessionEndedWithSessionId(std::string sessionId, std::uint64_t durationSeconds,
                                         std::string exitReason, std::uint32_t processCount,
                                         ReplyBlock<bool> reply) = 0;
  virtual void setTelemetryEnabledWithEnabled(bool enabled, ReplyBlock<bool> reply) = 0;
};

// Served by the agent on kAgentAppServiceName; called by the management app.
class TarnAgentProtocol {
 public:
  virtual ~TarnAgentProtocol() = default;
  virtual void getPromptsWithReply(ReplyBlock<Bytes> reply) = 0;
  virtual void handlePromptWithPromptId(std::string promptId, std::string action,
                                        std::string lifetime, std::string policyPath,
                                        ReplyBlock<bool, std::optional<std::string>> reply) = 0;
  virtual void dismissPromptWithPromptId(std::string promptId,
                                         ReplyBlock<bool, std::optional<std::string>> reply) = 0;
  virtual void getBuildNumberWithReply(ReplyBlock<std::string> reply) = 0;
};

// Exported by the management app on its connection to the agent; all one-way.
class TarnAppCallbackProtocol {
 public:
  virtual ~TarnAppCallbackProtocol() = default;
  virtual void promptAddedWithPromptData(Bytes promptData) = 0;
  virtual void promptRemovedWithPromptId(std::string promptId) = 0;
  virtual void promptsClearedWithSessionId(std::string sessionId) = 0;
};

// Exported by the daemon on the connection it opens to the network filter. `address` is the
// address the flow went to when `host` is a name the filter judged it by; empty when the host is
// that address, and from a filter that does not send it.
class NEDaemonCallbackProtocol {
 public:
  virtual ~NEDaemonCallbackProtocol() = default;
  virtual void reportNetworkConnectionWithSessionId(std::string sessionId, std::string host,
                                                    std::uint16_t port, std::int32_t pid,
                                                    std::int64_t decision, bool observed,
                                                    std::string address,
                                                    ReplyBlock<bool> reply) = 0;
};

// The declarations: the interface both ends set on a connection, and the exported object.
const platform::XPCProtocol<TarnDaemonProtocol>& tarnDaemonProtocol();
const platform::XPCProtocol<TarnCLICallbackProtocol>& tarnCLICallbackProtocol();
const platform::XPCProtocol<TarnNotificationProtocol>& tarnNotificationProtocol();
const platform::XPCProtocol<TarnAgentProtocol>& tarnAgentProtocol();
const platform::XPCProtocol<TarnAppCallbackProtocol>& tarnAppCallbackProtocol();
const platform::XPCProtocol<NEDaemonCallbackProtocol>& neDaemonCallbackProtocol();

// Proxies: each call becomes a message on the proxy's connection; its reply (or the proxy's
// error handler) runs on that connection's queue.
class TarnDaemonProxy final : public TarnDaemonProtocol {
 public:
  explicit TarnDaemonProxy(platform::XPCRemoteProxy proxy) : proxy_(std::move(proxy)) {}
  void pingWithReply(ReplyBlock<bool> reply) override;
  void registerSessionWithSessionId(std::string sessionId, std::optional<std::string> policyPath,
                                    std::string cwd, std::string home, std::string user,
                                    std::string registry, std::int32_t rootPid,
                                    std::int64_t sandboxMode,
                                    ReplyBlock<bool, std::optional<std::string>> reply) override;
  void deregisterSessionWithSessionId(std::string sessionId, ReplyBlock<bool> reply) override;
  void getTrackedProcessesWithSessionId(std::string sessionId,
                                        ReplyBlock<std::optional<Bytes>> reply) override;
  void getStatusWithReply(ReplyBlock<std::int32_t, std::string, std::string> reply) override;
  void getNetworkExtensionBuildNumberWithReply(
      ReplyBlock<std::optional<std::string>> reply) override;
  void pingNetworkExtensionWithReply(ReplyBlock<bool> reply) override;
  void getMonitoredPIDsWithReply(ReplyBlock<std::vector<std::int32_t>> reply) override;
  void addPolicyOverrideWithSessionId(std::string sessionId, std::string policyPath,
                                      Bytes overrideJSON,
                                      ReplyBlock<bool, std::optional<std::string>> reply) override;
  void shutdownWithReply(ReplyBlock<bool> reply) override;
  void testFileWithCwd(std::string cwd, std::optional<std::string> policy, std::int64_t action,
                       std::string path, bool promptOnUnknown,
                       ReplyBlock<std::int64_t, std::optional<std::string>> reply) override;
  void testNetworkWithCwd(std::string cwd, std::optional<std::string> policy, std::string host,
                          std::uint16_t port, std::int64_t direction, std::int64_t transport,
                          bool promptOnUnknown,
                          ReplyBlock<std::int64_t, std::optional<std::string>> reply) override;
  void testExecWithCwd(std::string cwd, std::optional<std::string> policy, std::string command,
                       std::vector<std::string> args, bool promptOnUnknown,
                       ReplyBlock<std::int64_t, std::optional<std::string>> reply) override;
  void testEnvironmentWithCwd(std::string cwd, std::optional<std::string> policy,
                              std::string variable, bool promptOnUnknown,
                              ReplyBlock<std::int64_t, std::optional<std::string>> reply) override;
  void testIoDeviceWithCwd(std::string cwd, std::optional<std::string> policy,
                           std::string userClientClass, bool promptOnUnknown,
                           ReplyBlock<std::int64_t, std::optional<std::string>> reply) override;

 private:
  platform::XPCRemoteProxy proxy_;
};

class TarnCLICallbackProxy final : public TarnCLICallbackProtocol {
 public:
  explicit TarnCLICallbackProxy(platform::XPCRemoteProxy proxy) : proxy_(std::move(proxy)) {}
  void receiveDenialNotificationWithSessionId(std::string sessionId, Bytes denialData) override;
  void promptForTestDecisionWithDetailsData(Bytes detailsData,
                                            ReplyBlock<std::int64_t> reply) override;
  void receiveRuleRefusalWithSessionId(std::string sessionId, Bytes denialData) override;
  void receiveWriteBackFailureWithSessionId(std::string sessionId, std::string message) override;

 private:
  platform::XPCRemoteProxy proxy_;
};

class TarnNotificationProxy final : public TarnNotificationProtocol {
 public:
  explicit TarnNotificationProxy(platform::XPCRemoteProxy proxy) : proxy_(std::move(proxy)) {}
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
  platform::XPCRemoteProxy proxy_;
};

class TarnAgentProxy final : public TarnAgentProtocol {
 public:
  explicit TarnAgentProxy(platform::XPCRemoteProxy proxy) : proxy_(std::move(proxy)) {}
  void getPromptsWithReply(ReplyBlock<Bytes> reply) override;
  void handlePromptWithPromptId(std::string promptId, std::string action, std::string lifetime,
                                std::string policyPath,
                                ReplyBlock<bool, std::optional<std::string>> reply) override;
  void dismissPromptWithPromptId(std::string promptId,
                                 ReplyBlock<bool, std::optional<std::string>> reply) override;
  void getBuildNumberWithReply(ReplyBlock<std::string> reply) override;

 private:
  platform::XPCRemoteProxy proxy_;
};

class TarnAppCallbackProxy final : public TarnAppCallbackProtocol {
 public:
  explicit TarnAppCallbackProxy(platform::XPCRemoteProxy proxy) : proxy_(std::move(proxy)) {}
  void promptAddedWithPromptData(Bytes promptData) override;
  void promptRemovedWithPromptId(std::string promptId) override;
  void promptsClearedWithSessionId(std::string sessionId) override;

 private:
  platform::XPCRemoteProxy proxy_;
};

class NEDaemonCallbackProxy final : public NEDaemonCallbackProtocol {
 public:
  explicit NEDaemonCallbackProxy(platform::XPCRemoteProxy proxy) : proxy_(std::move(proxy)) {}
  void reportNetworkConnectionWithSessionId(std::string sessionId, std::string host,
                                            std::uint16_t port, std::int32_t pid,
                                            std::int64_t decision, bool observed,
                                            std::string address, ReplyBlock<bool> reply) override;

 private:
  platform::XPCRemoteProxy proxy_;
};

// JSON text as the bytes of a data argument, and back.
Bytes bytesOf(std::string_view text);
std::string_view textOf(const Bytes& bytes);

}  // namespace tarn
