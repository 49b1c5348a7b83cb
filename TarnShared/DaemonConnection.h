#pragma once

// The one client of the daemon's service. Every operation is a blocking call with a deadline
// over one shared connection, rebuilt on demand after it was dropped; every failure ends as a
// plain value. Hold instances in a std::shared_ptr: the connection's handlers refer to it weakly.
//
// Calls block the calling thread until the reply, the error or the deadline; replies arrive on
// the connection's own queue. Do not call from a handler running on that same connection's
// queue: its reply could not be handled until the call gave up.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "TarnShared/XPCEnumerations.h"
#include "TarnShared/XPCProtocols.h"
#include "log/Log.h"
#include "xpc/XPCConnection.h"

namespace tarn {

struct DaemonStatus {
  std::int32_t esClientResult = 0;  // 0: the event source is running
  std::string version;
  std::string buildNumber;
};

class DaemonConnection : public std::enable_shared_from_this<DaemonConnection> {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using JSONDictionary = std::map<std::string, nlohmann::json>;
  using TestResult = std::pair<PolicyDecision, std::optional<std::string>>;

  static constexpr auto kXPCTimeout = std::chrono::seconds(5);
  static constexpr auto kPromptTimeout = std::chrono::seconds(3600);
  static constexpr const char* kTimeoutMessage = "XPC timeout: daemon not responding";

  DaemonConnection();
  // Another service and a shorter standard wait; for tests.
  DaemonConnection(std::string serviceName, Duration xpcTimeout);

  // Connection management.
  std::shared_ptr<platform::XPCConnection> ensureConnected();
  void setConnection(std::shared_ptr<platform::XPCConnection> connection);
  std::shared_ptr<platform::XPCConnection> currentConnection();
  void clearConnection();
  void disconnect();

  // Starts exactly one operation through the proxy and hands its reply values (several as one
  // tuple) to the completion function; waits at most `timeout`.
  template <typename T>
  XPCResult<T> performXPCCall(
      Duration timeout,
      const std::function<void(TarnDaemonProtocol&, std::function<void(T)>)>& operation);
  template <typename T>
  XPCResult<T> performXPCCall(
      const std::function<void(TarnDaemonProtocol&, std::function<void(T)>)>& operation) {
    return performXPCCall<T>(xpcTimeout_, operation);
  }

  bool ping();
  std::pair<bool, std::optional<std::string>> registerSession(
      const std::string& sessionId, const std::optional<std::string>& policyPath,
      const std::string& cwd, const std::string& home, const std::string& user,
      const std::string& registry, std::int32_t rootPid, XPCSandboxMode sandboxMode);
  bool deregisterSession(const std::string& sessionId);
  std::optional<std::vector<JSONDictionary>> getTrackedProcesses(const std::string& sessionId);
  std::optional<DaemonStatus> getStatus();
  std::optional<std::string> getNetworkExtensionBuildNumber();
  bool pingNetworkExtension(std::optional<Duration> timeout = std::nullopt);
  std::vector<std::int32_t> getMonitoredPIDs();
  std::pair<bool, std::optional<std::string>> addPolicyOverride(const std::string& sessionId,
                                                                const std::string& policyPath,
                                                                const Bytes& overrideJSON);
  bool shutdown();
  TestResult testFile(const std::string& cwd, const std::optional<std::string>& policy,
                      XPCFileOperation action, const std::string& path, bool promptOnUnknown);
  TestResult testNetwork(const std::string& cwd, const std::optional<std::string>& policy,
                         const std::string& host, std::uint16_t port, XPCNetworkDirection direction,
                         XPCNetworkTransport transport, bool promptOnUnknown);
  TestResult testExec(const std::string& cwd, const std::optional<std::string>& policy,
                      const std::string& command, const std::vector<std::string>& args,
                      bool promptOnUnknown);
  TestResult testEnvironment(const std::string& cwd, const std::optional<std::string>& policy,
                             const std::string& variable, bool promptOnUnknown);
  TestResult testIoDevice(const std::string& cwd, const std::optional<std::string>& policy,
                          const std::string& userClientClass, bool promptOnUnknown);

 private:
  template <typename T>
  struct CallState;

  using TestReply = std::tuple<std::int64_t, std::optional<std::string>>;
  TestResult testCall(
      bool promptOnUnknown,
      const std::function<void(TarnDaemonProtocol&, std::function<void(TestReply)>)>& operation);
  void dropConnection();
  void dropConnection(const std::shared_ptr<platform::XPCConnection>& which);  // if current
  static const platform::Logger& log();

  const std::string serviceName_;
  const Duration xpcTimeout_;
  std::mutex lock_;  // guards connection_ only; never held while waiting for a reply
  std::shared_ptr<platform::XPCConnection> connection_;
};

template <typename T>
struct DaemonConnection::CallState {
  std::mutex mutex;
  std::condition_variable signal;
  bool completed = false;
  std::optional<std::string> errorMessage;
  std::optional<T> result;

  // The first of reply and error wins; the other is ignored.
  void complete(std::optional<T> value, std::optional<std::string> error) {
    std::lock_guard guard(mutex);
    if (completed) return;
    completed = true;
    result = std::move(value);
    errorMessage = std::move(error);
    signal.notify_all();
  }
};

template <typename T>
XPCResult<T> DaemonConnection::performXPCCall(
    Duration timeout,
    const std::function<void(TarnDaemonProtocol&, std::function<void(T)>)>& operation) {
  auto connection = ensureConnected();
  if (!connection) return XPCResult<T>::error("Not connected to daemon");
  auto state = std::make_shared<CallState<T>>();
  auto proxy = connection->remoteObjectProxyWithErrorHandler(
      [state](const platform::XPCError& e) { state->complete(std::nullopt, e.description); });
  if (!tarnDaemonProtocol().presentedBy(proxy)) {
    return XPCResult<T>::error("Failed to get daemon proxy");
  }
  TarnDaemonProxy daemon(std::move(proxy));
  operation(daemon, [state](T value) { state->complete(std::move(value), std::nullopt); });

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock guard(state->mutex);
  if (!state->signal.wait_until(guard, deadline, [&] { return state->completed; })) {
    guard.unlock();
    log().error("XPC call timed out - invalidating connection");
    connection->invalidate();
    dropConnection(connection);
    return XPCResult<T>::timeout();
  }
  if (state->errorMessage) return XPCResult<T>::error(*state->errorMessage);
  if (!state->result) return XPCResult<T>::error("No response received");
  return XPCResult<T>::success(std::move(*state->result));
}

}  // namespace tarn
