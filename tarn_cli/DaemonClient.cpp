/*
 * Connects a command to the daemon, forwards its calls and watches the daemon's process. Ordinary
 * calls go through the shared connection_, while the daemon's own messages come back through
 * callbackHandler_. Monitoring depends on order: connectToDaemon, then captureDaemonPID, then
 * startMonitoringDaemon, which waits on a pidfd in the caller's loop. The listener hand-over
 * stands apart, with a short-lived connection of its own and a blocking wait.
 */
#include "DaemonClient.h"

#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "Loggers.h"

namespace tarn::cli {
namespace {

// Each selector serves both to declare the method in handOffInterface and to call it, so the two
// cannot drift apart.
constexpr const char* kHandOffSelector = "handOffSessionListenerWithSessionId:childPid:withReply:";
constexpr const char* kHandOffWithReadFloorSelector =
    "handOffSessionListenerWithSessionId:childPid:readFloor:withReply:";
// Bounds how long handOffSessionListener blocks the calling thread.
constexpr auto kHandOffTimeout = std::chrono::seconds(10);

// Built once on first use, with thread-safe initialization, and then shared. The type lists give
// the arguments first and the reply values second; the descriptors that travel along appear in
// neither.
std::shared_ptr<const platform::XPCInterface> handOffInterface() {
  static const auto interface = [] {
    auto i = std::make_shared<platform::XPCInterface>("SessionListenerHandOff");
    i->add(kHandOffSelector,
           platform::XPCMethod{{platform::XPCType::string, platform::XPCType::int32},
                               {platform::XPCType::boolean, platform::XPCType::optionalString},
                               false});
    i->add(kHandOffWithReadFloorSelector,
           platform::XPCMethod{
               {platform::XPCType::string, platform::XPCType::int32, platform::XPCType::boolean},
               {platform::XPCType::boolean, platform::XPCType::optionalString,
                platform::XPCType::boolean},
               false});
    return std::shared_ptr<const platform::XPCInterface>(std::move(i));
  }();
  return interface;
}

}  // namespace

// Finds the cause by making a real connection attempt and looking at its errno. None therefore
// does not mean that the daemon is reachable, only that no permission refusal was seen.
std::optional<std::string> DaemonClient::socketRefusal() {
  const auto path = platform::serviceSocketPath(kDaemonServiceName, kDaemonServiceScope);
  if (!path) return std::nullopt;
  sockaddr_un address{};
  // The terminating NUL must fit as well, so a path exactly as long as sun_path is already too
  // long: with Linux's 108 bytes, 107 characters is the limit.
  if (path->size() >= sizeof address.sun_path) return std::nullopt;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path->c_str(), path->size() + 1);
  const platform::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe) return std::nullopt;
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    return std::nullopt;
  }
  // Saved at once, because later library calls may overwrite errno.
  const int error = errno;
  // Other errors, such as ENOENT for a missing socket or ECONNREFUSED when nobody listens, are not
  // refusals by permission or policy.
  if (error != EACCES && error != EPERM) return std::nullopt;
  return fmt::format(
      "The daemon's socket {} was refused ({}): the policy of the session this runs in, or the "
      "socket's permissions, keep this process from it",
      *path, std::strerror(error));
}

std::shared_ptr<DaemonClient> DaemonClient::create() {
  // The constructor is private, so make_shared cannot reach it. Shared ownership is required
  // because weak_from_this is used later.
  return std::shared_ptr<DaemonClient>(new DaemonClient());
}

DaemonClient::DaemonClient()
    : connection_(std::make_shared<DaemonConnection>()),
      callbackHandler_(std::make_shared<CLICallbackHandler>()) {}

// Removes the watch before the members, and with them the pidfd, are released. The loop is held by
// plain pointer, so it must outlive the client while a watch is set.
DaemonClient::~DaemonClient() {
  if (processSource_ && monitorLoop_) monitorLoop_->unwatch(*processSource_);
}

void DaemonClient::connectToDaemon() {
  cliLog().debug(fmt::format("Creating XPC connection to {}", kDaemonServiceName));
  auto connection = platform::XPCConnection::forService(kDaemonServiceName, kDaemonServiceScope);
  connection->setRemoteObjectInterface(tarnDaemonProtocol().interface());
  connection->setExportedInterface(tarnCLICallbackProtocol().interface());
  connection->setExportedObject(tarnCLICallbackProtocol().exporting(callbackHandler_));
  std::weak_ptr<DaemonClient> weak = weak_from_this();
  // Both handlers only log. Acting on the daemon's death is left to the pidfd watch and
  // onDaemonExit.
  connection->setInvalidationHandler(
      [weak] { cliLog().error("Connection invalidated - daemon died or was stopped"); });
  connection->setInterruptionHandler([] { cliLog().error("Connection interrupted"); });
  // Interfaces, exported object and handlers are set before this point, so a message arriving
  // right after the resume finds its target.
  connection->resume();
  cliLog().debug("XPC connection resumed with bidirectional interface");
  connection_->setConnection(std::move(connection));
}

// This and the other handler setters work before or after connectToDaemon, since the callback
// handler exists from construction and does its own locking. Installing them first avoids losing
// early messages.
void DaemonClient::setDenialHandler(CLICallbackHandler::DenialHandler handler) {
  callbackHandler_->setOnDenialReceived(std::move(handler));
}

void DaemonClient::setTestPromptHandler(CLICallbackHandler::TestPromptHandler handler) {
  callbackHandler_->setOnTestPromptReceived(std::move(handler));
}

void DaemonClient::setRuleRefusalHandler(CLICallbackHandler::DenialHandler handler) {
  callbackHandler_->setOnRuleRefusal(std::move(handler));
}

void DaemonClient::setWriteBackFailureHandler(CLICallbackHandler::WriteBackFailureHandler handler) {
  callbackHandler_->setOnWriteBackFailure(std::move(handler));
}

// Must follow connectToDaemon and precede startMonitoringDaemon, which gives up while the pid
// still has its initial 0.
void DaemonClient::captureDaemonPID() {
  const auto connection = connection_->currentConnection();
  if (!connection) return;
  const auto peer = connection->peerIdentity();
  daemonPID_ = peer.pid;
  daemonPidfd_ = peer.pidfd;
}

void DaemonClient::startMonitoringDaemon(MainLoop& loop) {
  // Without a captured pid no watch is set, so onDaemonExit will not run.
  if (daemonPID_ < 1) {
    cliLog().error(
        fmt::format("Cannot monitor daemon: no PID available (daemonPID={})", daemonPID_));
    return;
  }
  cliLog().info(fmt::format("Monitoring daemon PID {} for exit", daemonPID_));
  // The connection's pidfd names exactly the process that answered; a pid alone could have been
  // reused by now.
  if (!daemonPidfd_ || !daemonPidfd_->valid()) {
    // Fallback when the connection supplied no usable pidfd. The system call yields -1 on failure,
    // for example when the process is already gone, and the validity check below catches that.
    daemonPidfd_ = platform::shareFd(
        platform::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, daemonPID_, 0))));
  }
  if (!daemonPidfd_->valid()) {
    // Gone already: the session runner's liveness check reports it.
    cliLog().error(fmt::format("Cannot monitor daemon PID {}", daemonPID_));
    return;
  }
  std::weak_ptr<DaemonClient> weak = weak_from_this();
  monitorLoop_ = &loop;
  // A pidfd becomes readable when its process exits. The callback holds the client weakly, so a
  // watch left in the loop does not keep it alive.
  processSource_ = loop.watch(daemonPidfd_->get(), [weak] {
    auto self = weak.lock();
    cliLog().error("Daemon process exited (detected via pidfd)");
    if (!self) return;
    // The pidfd stays readable after the exit, so the watch is removed to report it once. Clearing
    // the token keeps disconnect and the destructor from removing it a second time.
    if (self->processSource_) self->monitorLoop_->unwatch(*self->processSource_);
    self->processSource_.reset();
    // Runs last, with the watch already cleared, so the callback may call disconnect; `self` keeps
    // the client alive until it returns.
    if (self->onDaemonExit) self->onDaemonExit();
  });
  cliLog().debug(fmt::format("Started monitoring daemon PID {} for exit", daemonPID_));
}

// Drops the watch first, so that a deliberate disconnect is not followed by onDaemonExit. It also
// works when monitoring never started, and a second call finds no token to unwatch.
void DaemonClient::disconnect() {
  if (processSource_ && monitorLoop_) {
    monitorLoop_->unwatch(*processSource_);
    cliLog().debug("Daemon monitor cancelled");
  }
  processSource_.reset();
  connection_->disconnect();
}

bool DaemonClient::ping() { return connection_->ping(); }

std::pair<bool, std::optional<std::string>> DaemonClient::registerSession(
    const std::string& sessionId, const std::optional<std::string>& policyPath,
    const std::string& cwd, const std::string& home, const std::string& user,
    const std::string& registry, std::int32_t rootPid, XPCSandboxMode sandboxMode) {
  return connection_->registerSession(sessionId, policyPath, cwd, home, user, registry, rootPid,
                                      sandboxMode);
}

bool DaemonClient::deregisterSession(const std::string& sessionId) {
  return connection_->deregisterSession(sessionId);
}

std::optional<std::vector<DaemonConnection::JSONDictionary>> DaemonClient::getTrackedProcesses(
    const std::string& sessionId) {
  return connection_->getTrackedProcesses(sessionId);
}

std::optional<DaemonStatus> DaemonClient::getStatus() { return connection_->getStatus(); }

std::optional<std::string> DaemonClient::getNetworkExtensionBuildNumber() {
  return connection_->getNetworkExtensionBuildNumber();
}

bool DaemonClient::pingNetworkExtension(std::optional<DaemonConnection::Duration> timeout) {
  return connection_->pingNetworkExtension(timeout);
}

DaemonConnection::TestResult DaemonClient::testFile(const std::string& cwd,
                                                    const std::optional<std::string>& policy,
                                                    FileOperation operation,
                                                    const std::string& path, bool promptOnUnknown) {
  return connection_->testFile(cwd, policy, xpcFileOperation(operation), path, promptOnUnknown);
}

DaemonConnection::TestResult DaemonClient::testNetwork(const std::string& cwd,
                                                       const std::optional<std::string>& policy,
                                                       const std::string& host, std::uint16_t port,
                                                       NetworkDirection direction,
                                                       XPCNetworkTransport transport,
                                                       bool promptOnUnknown) {
  // The direction is converted to its XPC form here, whereas the transport already arrives in that
  // form.
  return connection_->testNetwork(cwd, policy, host, port, xpcNetworkDirection(direction),
                                  transport, promptOnUnknown);
}

DaemonConnection::TestResult DaemonClient::testExec(const std::string& cwd,
                                                    const std::optional<std::string>& policy,
                                                    const std::string& command,
                                                    const std::vector<std::string>& args,
                                                    bool promptOnUnknown) {
  return connection_->testExec(cwd, policy, command, args, promptOnUnknown);
}

DaemonConnection::TestResult DaemonClient::testEnvironment(const std::string& cwd,
                                                           const std::optional<std::string>& policy,
                                                           const std::string& variable,
                                                           bool promptOnUnknown) {
  return connection_->testEnvironment(cwd, policy, variable, promptOnUnknown);
}

DaemonConnection::TestResult DaemonClient::testIoDevice(const std::string& cwd,
                                                        const std::optional<std::string>& policy,
                                                        const std::string& userClientClass,
                                                        bool promptOnUnknown) {
  return connection_->testIoDevice(cwd, policy, userClientClass, promptOnUnknown);
}

// Turns the asynchronous call into a blocking one: the reply and the error handler both report to
// a shared State, and this thread waits for the first of them. None means the daemon accepted; a
// string says why not. The listener is taken by value, so the caller has given it up whatever the
// outcome.
std::optional<std::string> DaemonClient::handOffSessionListener(const std::string& sessionId,
                                                                pid_t child,
                                                                platform::UniqueFd listener,
                                                                platform::UniqueFd* readFloor) {
  // Shared with the callbacks rather than kept on the stack, because a reply may still arrive
  // after the wait has timed out and this method has returned.
  struct State {
    std::mutex mutex;
    std::condition_variable done;
    // The outer optional says whether an answer came, the inner one carries the refusal; an
    // engaged outer holding an empty inner is success.
    std::optional<std::optional<std::string>> outcome;  // engaged once answered
    platform::UniqueFd floor;
    void finish(std::optional<std::string> refusal) {
      std::lock_guard guard(mutex);
      // The first outcome wins, so an error reported after a good reply does not replace it.
      if (!outcome) outcome.emplace(std::move(refusal));
      done.notify_all();
    }
  };
  auto state = std::make_shared<State>();
  // Its own connection: the transport sends only what the remote interface declares, and the
  // daemon checks the caller's process, not the connection.
  auto connection = platform::XPCConnection::forService(kDaemonServiceName, kDaemonServiceScope);
  connection->setRemoteObjectInterface(handOffInterface());
  connection->resume();
  auto proxy = connection->remoteObjectProxyWithErrorHandler(
      [state](const platform::XPCError& e) { state->finish(e.description); });
  // The floor variant answers with one extra boolean. A reply of any other length counts as a
  // failure, even if its first value is true.
  const std::size_t answers = readFloor ? 3 : 2;
  auto args = nlohmann::json::array({sessionId, child});
  if (readFloor) args.push_back(true);
  proxy.call(readFloor ? kHandOffWithReadFloorSelector : kHandOffSelector, std::move(args),
             [state, answers](platform::XPCReplyValues reply) {
               const auto& v = reply.values;
               if (v.size() == answers && v[0] == true) {
                 // The floor is stored before finish wakes the waiter, which would otherwise find
                 // it empty. The guard's scope must close first, because finish locks the same
                 // non-recursive mutex.
                 if (answers == 3 && v[2] == true && !reply.fds.empty()) {
                   std::lock_guard guard(state->mutex);
                   state->floor = std::move(reply.fds.front());
                 }
                 return state->finish(std::nullopt);
               }
               // A refusal without text, or a malformed reply, still has to yield a string, since
               // none would read as success.
               state->finish(v.size() == answers && v[1].is_string()
                                 ? v[1].get<std::string>()
                                 : std::string("unknown error"));
             },
             {platform::shareFd(std::move(listener))});
  std::unique_lock guard(state->mutex);
  // The predicate covers an answer that came before the wait began, as well as spurious wake-ups.
  const bool answered =
      state->done.wait_for(guard, kHandOffTimeout, [&] { return state->outcome.has_value(); });
  // Released before invalidating, so that an error handler triggered by the invalidation can take
  // the mutex in finish.
  guard.unlock();
  connection->invalidate();
  // On a timeout the caller's readFloor is left untouched.
  if (!answered) return std::string(DaemonConnection::kTimeoutMessage);
  // Any answer overwrites the caller's handle, so after a refusal, or when the daemon gave no
  // floor, it ends up empty.
  if (readFloor != nullptr) {
    std::lock_guard lock(state->mutex);
    *readFloor = std::move(state->floor);
  }
  return *state->outcome;
}

}  // namespace tarn::cli
