#pragma once

// The program's own client of the daemon, one per command invocation: a two-way connection that
// exports the callback handler (the daemon sends a session's denial notices and test prompts on
// the connection that registered it), thin forwards of every daemon call, the hand-over of a
// session's listener, and a watch on the daemon's process.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CLICallbackHandler.h"
#include "MainLoop.h"
#include "TarnShared/DaemonConnection.h"
#include "xpc/FileHandle.h"

namespace tarn::cli {

class DaemonClient : public std::enable_shared_from_this<DaemonClient> {
 public:
  // Use create: the connection's handlers refer to the client weakly.
  static std::shared_ptr<DaemonClient> create();
  ~DaemonClient();

  void connectToDaemon();
  void setDenialHandler(CLICallbackHandler::DenialHandler handler);
  void setTestPromptHandler(CLICallbackHandler::TestPromptHandler handler);
  void setRuleRefusalHandler(CLICallbackHandler::DenialHandler handler);
  void setWriteBackFailureHandler(CLICallbackHandler::WriteBackFailureHandler handler);
  // The daemon's process, as the kernel recorded it for the connection (left unchanged when
  // there is no connection).
  void captureDaemonPID();
  pid_t daemonPID() const { return daemonPID_; }
  // Watches the daemon's process on `loop`; onDaemonExit runs there once it exits.
  void startMonitoringDaemon(MainLoop& loop);
  void disconnect();

  std::function<void()> onDaemonExit;

  // Why the daemon's socket cannot be reached, when the cause is a refusal (the socket's
  // permissions, or the policy of the session this process runs in): one line naming the socket.
  static std::optional<std::string> socketRefusal();

  bool ping();
  std::pair<bool, std::optional<std::string>> registerSession(
      const std::string& sessionId, const std::optional<std::string>& policyPath,
      const std::string& cwd, const std::string& home, const std::string& user,
      const std::string& registry, std::int32_t rootPid, XPCSandboxMode sandboxMode);
  bool deregisterSession(const std::string& sessionId);
  std::optional<std::vector<DaemonConnection::JSONDictionary>> getTrackedProcesses(
      const std::string& sessionId);
  std::optional<DaemonStatus> getStatus();
  std::optional<std::string> getNetworkExtensionBuildNumber();
  bool pingNetworkExtension(std::optional<DaemonConnection::Duration> timeout);
  DaemonConnection::TestResult testFile(const std::string& cwd,
                                        const std::optional<std::string>& policy,
                                        FileOperation operation, const std::string& path,
                                        bool promptOnUnknown);
  DaemonConnection::TestResult testNetwork(const std::string& cwd,
                                           const std::optional<std::string>& policy,
                                           const std::string& host, std::uint16_t port,
                                           NetworkDirection direction,
                                           XPCNetworkTransport transport, bool promptOnUnknown);
  DaemonConnection::TestResult testExec(const std::string& cwd,
                                        const std::optional<std::string>& policy,
                                        const std::string& command,
                                        const std::vector<std::string>& args, bool promptOnUnknown);
  DaemonConnection::TestResult testEnvironment(const std::string& cwd,
                                               const std::optional<std::string>& policy,
                                               const std::string& variable, bool promptOnUnknown);
  DaemonConnection::TestResult testIoDevice(const std::string& cwd,
                                            const std::optional<std::string>& policy,
                                            const std::string& userClientClass,
                                            bool promptOnUnknown);

  // Linux: hands the listener of a session's child (see SupervisedLaunch.h) to the daemon, which
  // accepts it only from the session's owner. The daemon's refusal text on failure.
  // With `readFloor`, the child will take on the session's read floor: its ruleset lands there
  // when the daemon gives one.
  std::optional<std::string> handOffSessionListener(const std::string& sessionId, pid_t child,
                                                    platform::UniqueFd listener,
                                                    platform::UniqueFd* readFloor = nullptr);

 private:
  DaemonClient();

  std::shared_ptr<DaemonConnection> connection_;
  std::shared_ptr<CLICallbackHandler> callbackHandler_;
  pid_t daemonPID_ = 0;
  platform::SharedFd daemonPidfd_;  // pins the process whose pid was captured
  MainLoop* monitorLoop_ = nullptr;
  std::optional<MainLoop::Token> processSource_;
};

}  // namespace tarn::cli
