/*
 * Turns the daemon's asynchronous replies into blocking calls that return plain values. Each
 * operation passes performXPCCall a lambda that starts one request; the template gets the
 * connection from ensureConnected, waits for the reply, and yields success, error or timeout,
 * which the operation then maps to its own return type. The policy tests share one more step,
 * testCall, which chooses the deadline and reads the decision. The shared state is connection_,
 * guarded by lock_; a dropped connection is replaced by the next call that needs one.
 */
#include "TarnShared/DaemonConnection.h"

#include <fmt/format.h>

namespace tarn {

using platform::XPCConnection;

const platform::Logger& DaemonConnection::log() {
  // Allocated once and never deleted, so handlers on a connection's queue can still log while
  // static objects are being destroyed at exit.
  static const auto* logger = new platform::Logger("xyz.quorlin.tarn", "daemon-connection");
  return *logger;
}

DaemonConnection::DaemonConnection() : DaemonConnection(kDaemonServiceName, kXPCTimeout) {}

DaemonConnection::DaemonConnection(std::string serviceName, Duration xpcTimeout)
    : serviceName_(std::move(serviceName)), xpcTimeout_(xpcTimeout) {}

// The lock covers both the check and the creation, so callers that arrive together share one
// connection instead of each making their own.
std::shared_ptr<XPCConnection> DaemonConnection::ensureConnected() {
  std::lock_guard guard(lock_);
  // The invalidation handler runs on the connection's queue, possibly after the failed call has
  // returned: a connection already invalidated is never handed out again.
  if (connection_ && !connection_->isInvalidated()) return connection_;
  log().debug("Creating XPC connection to daemon");
  auto connection = XPCConnection::forService(serviceName_, kDaemonServiceScope);
  connection->setRemoteObjectInterface(tarnDaemonProtocol().interface());
  // The handlers run later on the connection's queue, when a newer connection may already be
  // current: each drops only its own.
  std::weak_ptr<DaemonConnection> weak = weak_from_this();
  // The handlers are stored in the connection, so a strong pointer to it in their captures would
  // be a cycle that keeps it alive.
  std::weak_ptr<XPCConnection> weakConnection = connection;
  connection->setInvalidationHandler([weak, weakConnection] {
    log().error("Daemon connection invalidated");
    if (auto self = weak.lock()) self->dropConnection(weakConnection.lock());
  });
  connection->setInterruptionHandler([weak, weakConnection] {
    log().error("Daemon connection interrupted");
    if (auto self = weak.lock()) self->dropConnection(weakConnection.lock());
  });
  // Resumed only after the interface and both handlers are set, so that no event can arrive before
  // there is a handler for it.
  connection->resume();
  connection_ = connection;
  log().info("Connected to tarn-daemon");
  return connection;
}

void DaemonConnection::dropConnection() {
  // Declared outside the locked block, so that if this is the last reference, the connection is
  // destroyed after lock_ is released.
  std::shared_ptr<XPCConnection> dropped;
  {
    std::lock_guard guard(lock_);
    dropped = std::move(connection_);
    connection_.reset();
  }
}

void DaemonConnection::dropConnection(const std::shared_ptr<XPCConnection>& which) {
  std::shared_ptr<XPCConnection> dropped;
  {
    std::lock_guard guard(lock_);
    // A null argument means that the connection behind the handler is already gone. A mismatch
    // means that a newer one is current: if A fails after B has replaced it, B stays.
    if (!which || connection_ != which) return;
    dropped = std::move(connection_);
    connection_.reset();
  }
}

void DaemonConnection::setConnection(std::shared_ptr<XPCConnection> connection) {
  // Declared before the guard and so destroyed after it: the replaced connection is released with
  // lock_ already free. It is not invalidated here.
  std::shared_ptr<XPCConnection> previous;
  std::lock_guard guard(lock_);
  previous = std::exchange(connection_, std::move(connection));
}

std::shared_ptr<XPCConnection> DaemonConnection::currentConnection() {
  std::lock_guard guard(lock_);
  // May be null or already invalidated; unlike ensureConnected, this neither checks nor creates.
  return connection_;
}

// Gives up this object's reference without invalidating the connection, so a call in progress,
// which holds its own reference, can still get its reply. disconnect, by contrast, invalidates it.
void DaemonConnection::clearConnection() { dropConnection(); }

void DaemonConnection::disconnect() {
  std::shared_ptr<XPCConnection> connection;
  {
    std::lock_guard guard(lock_);
    connection = std::move(connection_);
    connection_.reset();
  }
  // Called without lock_, because the invalidation handler ends in dropConnection, which takes
  // that lock. By then connection_ is empty, or holds a newer connection that the handler leaves
  // alone.
  if (connection) connection->invalidate();
}

bool DaemonConnection::ping() {
  // False covers a timeout, an error and a negative reply alike; callers cannot tell them apart.
  auto r = performXPCCall<bool>(
      [](TarnDaemonProtocol& d, std::function<void(bool)> done) { d.pingWithReply(done); });
  return r.isSuccess() && r.value();
}

std::pair<bool, std::optional<std::string>> DaemonConnection::registerSession(
    const std::string& sessionId, const std::optional<std::string>& policyPath,
    const std::string& cwd, const std::string& home, const std::string& user,
    const std::string& registry, std::int32_t rootPid, XPCSandboxMode sandboxMode) {
  using Reply = std::tuple<bool, std::optional<std::string>>;
  // The arguments can be captured by reference because performXPCCall runs this lambda before it
  // starts to wait. The completion function is different: the reply may come after the deadline,
  // when this frame is gone, so the inner lambda copies done.
  auto r = performXPCCall<Reply>([&](TarnDaemonProtocol& d, std::function<void(Reply)> done) {
    d.registerSessionWithSessionId(sessionId, policyPath, cwd, home, user, registry, rootPid,
                                   rawValue(sandboxMode),
                                   [done](bool ok, std::optional<std::string> message) {
                                     done(Reply{ok, std::move(message)});
                                   });
  });
  // The three outcomes stay distinguishable by message: the daemon's own text, the transport's
  // error, or kTimeoutMessage.
  if (r.isSuccess()) return {std::get<0>(r.value()), std::move(std::get<1>(r.value()))};
  if (r.isError()) return {false, r.errorMessage()};
  return {false, std::string(kTimeoutMessage)};
}

bool DaemonConnection::deregisterSession(const std::string& sessionId) {
  auto r = performXPCCall<bool>([&](TarnDaemonProtocol& d, std::function<void(bool)> done) {
    d.deregisterSessionWithSessionId(sessionId, done);
  });
  return r.isSuccess() && r.value();
}

std::optional<std::vector<DaemonConnection::JSONDictionary>> DaemonConnection::getTrackedProcesses(
    const std::string& sessionId) {
  using Reply = std::optional<Bytes>;
  auto r = performXPCCall<Reply>([&](TarnDaemonProtocol& d, std::function<void(Reply)> done) {
    d.getTrackedProcessesWithSessionId(sessionId, done);
  });
  // Two absences are merged here: the call failed, or the daemon replied without data. An empty
  // JSON array is neither and gives an empty vector.
  if (!r.isSuccess() || !r.value()) return std::nullopt;
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(textOf(*r.value()));
  } catch (const nlohmann::json::exception& e) {
    log().error(fmt::format("JSON parse error: {}", e.what()));
    return std::nullopt;
  }
  if (!parsed.is_array()) return std::nullopt;
  std::vector<JSONDictionary> processes;
  for (const auto& entry : parsed) {
    // One entry that is not an object rejects the whole list, so a caller never gets a partial
    // one.
    if (!entry.is_object()) return std::nullopt;
    JSONDictionary dictionary;
    for (const auto& [key, value] : entry.items()) dictionary.emplace(key, value);
    processes.push_back(std::move(dictionary));
  }
  return processes;
}

std::optional<DaemonStatus> DaemonConnection::getStatus() {
  using Reply = std::tuple<std::int32_t, std::string, std::string>;
  auto r = performXPCCall<Reply>([](TarnDaemonProtocol& d, std::function<void(Reply)> done) {
    d.getStatusWithReply([done](std::int32_t es, std::string version, std::string build) {
      done(Reply{es, std::move(version), std::move(build)});
    });
  });
  if (!r.isSuccess()) return std::nullopt;
  // The bindings refer into r, so the moves below take the strings out of the result itself.
  auto& [es, version, build] = r.value();
  return DaemonStatus{es, std::move(version), std::move(build)};
}

std::optional<std::string> DaemonConnection::getNetworkExtensionBuildNumber() {
  using Reply = std::optional<std::string>;
  auto r = performXPCCall<Reply>([](TarnDaemonProtocol& d, std::function<void(Reply)> done) {
    d.getNetworkExtensionBuildNumberWithReply(done);
  });
  // nullopt means either a failed call or a reply that carried no build number.
  return r.isSuccess() ? r.value() : std::nullopt;
}

bool DaemonConnection::pingNetworkExtension(std::optional<Duration> timeout) {
  // Without an argument the wait is the constant five seconds, not the xpcTimeout_ given to the
  // constructor.
  auto r = performXPCCall<bool>(timeout.value_or(kXPCTimeout),
                                [](TarnDaemonProtocol& d, std::function<void(bool)> done) {
                                  d.pingNetworkExtensionWithReply(done);
                                });
  return r.isSuccess() && r.value();
}

std::vector<std::int32_t> DaemonConnection::getMonitoredPIDs() {
  using Reply = std::vector<std::int32_t>;
  auto r = performXPCCall<Reply>([](TarnDaemonProtocol& d, std::function<void(Reply)> done) {
    d.getMonitoredPIDsWithReply(done);
  });
  // A failed call also gives an empty list, so empty does not prove that nothing is monitored.
  return r.isSuccess() ? r.value() : Reply{};
}

std::pair<bool, std::optional<std::string>> DaemonConnection::addPolicyOverride(
    const std::string& sessionId, const std::string& policyPath, const Bytes& overrideJSON) {
  using Reply = std::tuple<bool, std::optional<std::string>>;
  auto r = performXPCCall<Reply>([&](TarnDaemonProtocol& d, std::function<void(Reply)> done) {
    d.addPolicyOverrideWithSessionId(sessionId, policyPath, overrideJSON,
                                     [done](bool ok, std::optional<std::string> message) {
                                       done(Reply{ok, std::move(message)});
                                     });
  });
  if (r.isSuccess()) return {std::get<0>(r.value()), std::move(std::get<1>(r.value()))};
  if (r.isError()) return {false, r.errorMessage()};
  return {false, std::string(kTimeoutMessage)};
}

bool DaemonConnection::shutdown() {
  auto r = performXPCCall<bool>(
      [](TarnDaemonProtocol& d, std::function<void(bool)> done) { d.shutdownWithReply(done); });
  if (r.isSuccess()) {
    // Records only that a reply came. The value returned next is the daemon's answer and can still
    // be false.
    log().info("Daemon shutdown XPC succeeded");
    return r.value();
  }
  if (r.isError()) {
    log().error(fmt::format("Daemon shutdown XPC error: {}", r.errorMessage()));
  } else {
    log().error("Daemon shutdown XPC timed out");
  }
  return false;
}

DaemonConnection::TestResult DaemonConnection::testCall(
    bool promptOnUnknown,
    const std::function<void(TarnDaemonProtocol&, std::function<void(TestReply)>)>& operation) {
  // With prompting the wait is 3600 seconds instead of the usual xpcTimeout_, 5 by default, so the
  // calling thread can be blocked for up to an hour.
  auto r = performXPCCall<TestReply>(promptOnUnknown ? Duration(kPromptTimeout) : xpcTimeout_,
                                     operation);
  // Timeout and error are handled first, since only a successful result has a value to unpack.
  if (r.isTimeout()) return {PolicyDecision::unknown, std::string(kTimeoutMessage)};
  if (r.isError()) return {PolicyDecision::unknown, r.errorMessage()};
  auto& [raw, message] = r.value();
  // A message means the test was not carried out, whatever the decision says.
  if (message) return {PolicyDecision::unknown, std::move(message)};
  // A raw number that matches no decision becomes unknown with no message, just like a genuine
  // unknown from the daemon.
  return {policyDecisionFromRawValue(raw).value_or(PolicyDecision::unknown), std::nullopt};
}

namespace {

// The reply block of a test operation, handing both values on as one tuple.
auto testReply(std::function<void(std::tuple<std::int64_t, std::optional<std::string>>)> done) {
  // Copies done, because the reply can arrive after the test method has timed out and returned.
  return [done](std::int64_t decision, std::optional<std::string> message) {
    done({decision, std::move(message)});
  };
}

}  // namespace

DaemonConnection::TestResult DaemonConnection::testFile(const std::string& cwd,
                                                        const std::optional<std::string>& policy,
                                                        XPCFileOperation action,
                                                        const std::string& path,
                                                        bool promptOnUnknown) {
  // The generic done parameter takes testCall's completion function, which testReply adapts to the
  // two-argument reply. The other test methods follow the same pattern and differ only in the
  // request they send.
  return testCall(promptOnUnknown, [&](TarnDaemonProtocol& d, auto done) {
    d.testFileWithCwd(cwd, policy, rawValue(action), path, promptOnUnknown, testReply(done));
  });
}

DaemonConnection::TestResult DaemonConnection::testNetwork(
    const std::string& cwd, const std::optional<std::string>& policy, const std::string& host,
    std::uint16_t port, XPCNetworkDirection direction, XPCNetworkTransport transport,
    bool promptOnUnknown) {
  // The enumerations cross the connection as raw values, direction before transport, in the order
  // of the parameters.
  return testCall(promptOnUnknown, [&](TarnDaemonProtocol& d, auto done) {
    d.testNetworkWithCwd(cwd, policy, host, port, rawValue(direction), rawValue(transport),
                         promptOnUnknown, testReply(done));
  });
}

DaemonConnection::TestResult DaemonConnection::testExec(const std::string& cwd,
                                                        const std::optional<std::string>& policy,
                                                        const std::string& command,
                                                        const std::vector<std::string>& args,
                                                        bool promptOnUnknown) {
  return testCall(promptOnUnknown, [&](TarnDaemonProtocol& d, auto done) {
    d.testExecWithCwd(cwd, policy, command, args, promptOnUnknown, testReply(done));
  });
}

DaemonConnection::TestResult DaemonConnection::testEnvironment(
    const std::string& cwd, const std::optional<std::string>& policy, const std::string& variable,
    bool promptOnUnknown) {
  return testCall(promptOnUnknown, [&](TarnDaemonProtocol& d, auto done) {
    d.testEnvironmentWithCwd(cwd, policy, variable, promptOnUnknown, testReply(done));
  });
}

DaemonConnection::TestResult DaemonConnection::testIoDevice(
    const std::string& cwd, const std::optional<std::string>& policy,
    const std::string& userClientClass, bool promptOnUnknown) {
  return testCall(promptOnUnknown, [&](TarnDaemonProtocol& d, auto done) {
    d.testIoDeviceWithCwd(cwd, policy, userClientClass, promptOnUnknown, testReply(done));
  });
}

}  // namespace tarn
