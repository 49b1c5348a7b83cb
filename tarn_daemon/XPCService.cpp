/*
 * Accepts connections to the daemon, ties each one to a caller object and carries its calls to
 * TarnDaemonService. A call passes the shared CallGate in DaemonExportedObject, which serves a few
 * selectors itself and leaves the rest to the protocol and ConnectionService. Calls that load a
 * policy also wait for a turn shared by all connections of one user. In the other direction,
 * XPCClientConnection sends notices and questions to the connected program. Shutdown relies on
 * order: the gate closes, the listener and connections are invalidated, and only then are the
 * calls still inside waited for.
 */
#include "XPCService.h"

#include <fmt/format.h>

#include <utility>

#include "PolicyLoadTurns.h"
#include "TarnShared/ClientProgram.h"
#include "TarnShared/XPCProtocols.h"

namespace tarn::daemon {

namespace {

std::string textOfBytes(const Bytes& bytes) { return std::string(textOf(bytes)); }

// The daemon protocol for one connection: each call runs its body with that connection as the
// caller.
class ConnectionService final : public TarnDaemonProtocol {
 public:
  ConnectionService(TarnDaemonService& service, std::shared_ptr<ClientConnection> caller,
                    std::shared_ptr<PolicyLoadTurns> loads)
      : service_(service), caller_(std::move(caller)), loads_(std::move(loads)) {}

  void pingWithReply(ReplyBlock<bool> reply) override { service_.ping(reply); }
  // The checks run from cheap to costly: refuse callers inside a session, count the registration
  // against its user, then wait for a turn and register.
  void registerSessionWithSessionId(std::string sessionId, std::optional<std::string> policyPath,
                                    std::string cwd, std::string home, std::string user,
                                    std::string registry, std::int32_t rootPid,
                                    std::int64_t sandboxMode,
                                    ReplyBlock<bool, std::optional<std::string>> reply) override {
    if (service_.refusesSessionCaller(caller_, "Register session")) {
      reply(false, std::string("Registration refused: the caller runs inside a session"));
      return;
    }
    // Counted before it waits for its turn: a user's waiting registrations are bounded too.
    const auto underWay =
        caller_ ? service_.admitRegistration(caller_->effectiveUserIdentifier()) : std::nullopt;
    // No admission for a known caller means its user has reached the limit. The refusal comes at
    // once instead of joining the queue.
    if (caller_ && !underWay) {
      reply(false, std::string(TarnDaemonService::kTooManyRegistrations));
      return;
    }
    // Both guards must be named locals, since they last until the method returns; a temporary
    // would be given up immediately. Declared second, the turn is released first, so the
    // registration still counts until its turn is over.
    const auto turn = loadTurn();
    service_.registerSession(caller_, sessionId, policyPath, cwd, home, user, registry, rootPid,
                             sandboxMode, reply);
  }
  void deregisterSessionWithSessionId(std::string sessionId, ReplyBlock<bool> reply) override {
    if (service_.refusesSessionCaller(caller_, "Deregister session")) return reply(false);
    service_.deregisterSession(caller_, sessionId, reply);
  }
  void getTrackedProcessesWithSessionId(std::string sessionId,
                                        ReplyBlock<std::optional<Bytes>> reply) override {
    if (service_.refusesSessionCaller(caller_, "Query session")) return reply(std::nullopt);
    // The handler captures the reply by reference, so it may only run before getTrackedProcesses
    // returns. A missing result stays missing instead of becoming empty bytes.
    service_.getTrackedProcesses(caller_, sessionId, [&](std::optional<std::string> json) {
      reply(json ? std::optional<Bytes>(bytesOf(*json)) : std::nullopt);
    });
  }
  // This call, like the ping and the two network extension calls, skips the session check and does
  // not tell the service who is asking.
  void getStatusWithReply(ReplyBlock<std::int32_t, std::string, std::string> reply) override {
    service_.getStatus(reply);
  }
  void getNetworkExtensionBuildNumberWithReply(
      ReplyBlock<std::optional<std::string>> reply) override {
    service_.getNetworkExtensionBuildNumber(reply);
  }
  void pingNetworkExtensionWithReply(ReplyBlock<bool> reply) override {
    service_.pingNetworkExtension(reply);
  }
  void getMonitoredPIDsWithReply(ReplyBlock<std::vector<std::int32_t>> reply) override {
    // A refused caller gets an empty list, which looks the same as there being nothing monitored.
    if (service_.refusesSessionCaller(caller_, "getMonitoredPIDs")) return reply({});
    service_.getMonitoredPIDs(reply);
  }
  void addPolicyOverrideWithSessionId(std::string sessionId, std::string policyPath,
                                      Bytes overrideJSON,
                                      ReplyBlock<bool, std::optional<std::string>> reply) override {
    if (service_.refusesSessionCaller(caller_, "Override")) {
      reply(false, std::string("Override refused: the caller runs inside a session"));
      return;
    }
    // A permanent rule reads and writes a policy file, a session's or one named: a load.
    const auto turn = loadTurn();
    // The turn taken above is held through this call, so the reading and writing of the policy
    // file falls within it.
    service_.addPolicyOverride(caller_, sessionId, policyPath, textOfBytes(overrideJSON), reply);
  }
  void shutdownWithReply(ReplyBlock<bool> reply) override {
    if (service_.refusesSessionCaller(caller_, "Shutdown")) return reply(false);
    service_.shutdown(caller_, reply);
  }
  void testFileWithCwd(std::string cwd, std::optional<std::string> policy, std::int64_t action,
                       std::string path, bool promptOnUnknown,
                       ReplyBlock<std::int64_t, std::optional<std::string>> reply) override {
    // The test calls are not refused inside a session, because resolveTestPolicy answers such
    // callers from their own live policy. The turn covers loading and judging only: when the user
    // has to be asked, testFile returns once the question is sent, so an open question does not
    // hold up the user's other loads.
    const auto turn = loadTurn();
    service_.testFile(caller_, cwd, policy, action, path, promptOnUnknown, std::move(reply));
  }
  void testNetworkWithCwd(std::string cwd, std::optional<std::string> policy, std::string host,
                          std::uint16_t port, std::int64_t direction, std::int64_t transport,
                          bool promptOnUnknown,
                          ReplyBlock<std::int64_t, std::optional<std::string>> reply) override {
    // The reply is moved, not lent, here and in the other tests: with a prompt it is called after
    // this method has returned.
    const auto turn = loadTurn();
    service_.testNetwork(caller_, cwd, policy, host, port, direction, transport, promptOnUnknown,
                         std::move(reply));
  }
  void testExecWithCwd(std::string cwd, std::optional<std::string> policy, std::string command,
                       std::vector<std::string> args, bool promptOnUnknown,
                       ReplyBlock<std::int64_t, std::optional<std::string>> reply) override {
    const auto turn = loadTurn();
    service_.testExec(caller_, cwd, policy, command, args, promptOnUnknown, std::move(reply));
  }
  void testEnvironmentWithCwd(std::string cwd, std::optional<std::string> policy,
                              std::string variable, bool promptOnUnknown,
                              ReplyBlock<std::int64_t, std::optional<std::string>> reply) override {
    const auto turn = loadTurn();
    service_.testEnvironment(caller_, cwd, policy, variable, promptOnUnknown, std::move(reply));
  }
  void testIoDeviceWithCwd(std::string cwd, std::optional<std::string> policy,
                           std::string userClientClass, bool promptOnUnknown,
                           ReplyBlock<std::int64_t, std::optional<std::string>> reply) override {
    const auto turn = loadTurn();
    service_.testIoDevice(caller_, cwd, policy, userClientClass, promptOnUnknown, std::move(reply));
  }

 private:
  // The calls that load a policy take the caller's user's turn.
  PolicyLoadTurns::Turn loadTurn() { return loads_->take(caller_->effectiveUserIdentifier()); }

  // Held by reference, so the service must outlive the calls made through this object;
  // XPCService::stop waits for those.
  TarnDaemonService& service_;
  const std::shared_ptr<ClientConnection> caller_;
  // The same object is given to every connection's service, so two connections of one user wait
  // for each other instead of each having a turn of its own.
  const std::shared_ptr<PolicyLoadTurns> loads_;
};

// What one accepted connection exports: the calls pass the gate, the listener hand-over is
// served here (it carries a descriptor), everything else by the protocol's own dispatch.
class DaemonExportedObject final : public platform::XPCExportedObject {
 public:
  DaemonExportedObject(TarnDaemonService& service,
                       std::shared_ptr<platform::XPCExportedObject> protocol,
                       SessionListenerHandOff* handOff, std::shared_ptr<ClientConnection> caller,
                       std::shared_ptr<CallGate> gate)
      : service_(service),
        protocol_(std::move(protocol)),
        handOff_(handOff),
        caller_(std::move(caller)),
        gate_(std::move(gate)) {}

  // Handles the listener hand-over and the program lookup here and passes every other selector to
  // the protocol object. Each branch either answers the reply or moves it on, and returns.
  void invoke(const std::string& selector, nlohmann::json& args,
              std::vector<platform::UniqueFd>& fds, platform::XPCReply reply) override {
    // The pass lives until invoke returns, which is what CallGate::drain waits for. An answer
    // given later, as after a user prompt, has to enter the gate again.
    const auto pass = gate_->enter();
    if (!pass) {
      reply.fail("The daemon is stopping");
      return;
    }
    // Both forms share one handler, which is not told the selector; the second form differs by one
    // more boolean argument.
    if (selector == kHandOffSessionListenerSelector ||
        selector == kHandOffSessionListenerWithReadFloorSelector) {
      // The hand-over is optional: a service built without a handler still declares the selectors
      // but refuses them.
      if (handOff_ == nullptr) {
        reply.fail("Session listeners are not taken here");
        return;
      }
      auto values = serveSessionListenerHandOff(*handOff_, caller_, args, fds);
      if (values) {
        reply.send(std::move(values->values), std::move(values->fds));
      } else {
        reply.fail(values.error());
      }
      return;
    }
    if (selector == kIdentifyClientProgramSelector) {
      identifyClientProgram(args, std::move(reply));
      return;
    }
    protocol_->invoke(selector, args, fds, std::move(reply));
  }

 private:
  // What the agent, running as a launcher's user, cannot see of it: its executable.
  void identifyClientProgram(const nlohmann::json& args, platform::XPCReply reply) {
    // The empty string is also the answer when the installation cannot be determined, so a refusal
    // does not stand out.
    if (service_.refusesSessionCaller(caller_, "identifyClientProgram")) {
      reply.send(nlohmann::json::array({std::string()}));
      return;
    }
    // Worked out on the first call and kept for the life of the process. A failure is kept too, so
    // later calls then go on answering with an empty string.
    static const tl::expected<Installation, int> installation = Installation::ofThisLibrary();
    const pid_t pid = args.at(0).get<std::int32_t>();
    reply.send(nlohmann::json::array(
        {installation ? installationProgramOfPid(pid, *installation) : std::string()}));
  }

  TarnDaemonService& service_;
  const std::shared_ptr<platform::XPCExportedObject> protocol_;
  // Not owned, and may be null.
  SessionListenerHandOff* const handOff_;
  const std::shared_ptr<ClientConnection> caller_;
  const std::shared_ptr<CallGate> gate_;
};

}  // namespace

// The closed flag is read and the count raised under one lock, so a call is either counted before
// close() or refused. After close() the count can only fall, which lets drain() finish.
std::optional<CallGate::Pass> CallGate::enter() {
  std::lock_guard lock(mutex_);
  if (closed_) return std::nullopt;
  ++inside_;
  return std::optional<Pass>(std::in_place, *this);
}

// Wakes the waiters only when the last call leaves, since drain() waits for zero and nothing in
// between.
void CallGate::leave() {
  std::lock_guard lock(mutex_);
  if (--inside_ == 0) drained_.notify_all();
}

// Only turns new calls away and does not wait, so that stop() can end the connections between
// closing and draining.
void CallGate::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

// Returns at once if nobody is inside. It must not be called by a thread that holds a pass, as
// that thread would wait for itself, and it needs close() first, or new calls could enter after it
// returns.
void CallGate::drain() {
  std::unique_lock lock(mutex_);
  drained_.wait(lock, [&] { return inside_ == 0; });
}

// True means that the message was handed to the connection, not that it arrived: the other side
// can still go away after the check.
bool XPCClientConnection::sendDenialNotification(const std::string& sessionId,
                                                 const std::string& denialJSON) {
  // A one-way message to an ended connection is lost without a word: tell the caller instead.
  if (connection_->isInvalidated()) return false;
  TarnCLICallbackProxy(connection_->remoteObjectProxy())
      .receiveDenialNotificationWithSessionId(sessionId, bytesOf(denialJSON));
  return true;
}

bool XPCClientConnection::sendRuleRefusal(const std::string& sessionId,
                                          const std::string& denialJSON) {
  if (connection_->isInvalidated()) return false;
  TarnCLICallbackProxy(connection_->remoteObjectProxy())
      .receiveRuleRefusalWithSessionId(sessionId, bytesOf(denialJSON));
  return true;
}

bool XPCClientConnection::sendWriteBackFailure(const std::string& sessionId,
                                               const std::string& message) {
  if (connection_->isInvalidated()) return false;
  TarnCLICallbackProxy(connection_->remoteObjectProxy())
      .receiveWriteBackFailureWithSessionId(sessionId, message);
  return true;
}

void XPCClientConnection::promptForTestDecision(
    const std::string& detailsJSON, std::function<void(std::optional<std::int64_t>)> answer) {
  // Exactly one of the reply and the error handler runs, on the connection's queue; neither
  // reaches into the daemon once it is stopping.
  auto deliver = std::make_shared<std::function<void(std::optional<std::int64_t>)>>(
      [gate = gate_, answer = std::move(answer)](std::optional<std::int64_t> value) {
        // The pass is held while the answer runs, so drain() waits for it. routeTestPrompt depends
        // on this: its handler holds a plain pointer to the daemon service. Once the gate is
        // closed the answer is dropped.
        if (const auto pass = gate->enter()) answer(value);
      });
  // A connection error is delivered as an empty value, which routeTestPrompt turns into an unknown
  // reply, so the tester is not left waiting.
  auto proxy = connection_->remoteObjectProxyWithErrorHandler(
      [deliver](const platform::XPCError&) { (*deliver)(std::nullopt); });
  TarnCLICallbackProxy(std::move(proxy))
      .promptForTestDecisionWithDetailsData(bytesOf(detailsJSON),
                                            [deliver](std::int64_t value) { (*deliver)(value); });
}

// Only stores its parts; nothing is listening until resume() is called.
XPCService::XPCService(TarnDaemonService& service, SessionListenerHandOff* handOff, PeerCheck check,
                       platform::Logger log, EmulatedConnects emulated)
    : service_(service),
      handOff_(handOff),
      check_(std::move(check)),
      log_(std::move(log)),
      emulated_(emulated) {}

// stop() may have run before. A second run finds the gate closed and the list of accepted
// connections empty.
XPCService::~XPCService() { stop(); }

// DaemonExportedObject answers some selectors that the daemon protocol does not declare. They are
// added to a copy of its methods here, so a selector newly served in invoke has to be declared
// here as well. The result is built once and shared by all connections.
std::shared_ptr<const platform::XPCInterface> XPCService::exportedInterface() {
  static const std::shared_ptr<const platform::XPCInterface> interface = [] {
    const auto& daemon = *tarnDaemonProtocol().interface();
    auto combined = std::make_shared<platform::XPCInterface>(daemon.name());
    for (const auto& [selector, method] : daemon.methods()) combined->add(selector, method);
    combined->add(
        kHandOffSessionListenerSelector,
        platform::XPCMethod{{platform::XPCType::string, platform::XPCType::int32},
                            {platform::XPCType::boolean, platform::XPCType::optionalString},
                            false});
    // Adds one boolean to the arguments and one to the reply. Having its own selector leaves the
    // shorter form above unchanged for those who call it.
    combined->add(
        kHandOffSessionListenerWithReadFloorSelector,
        platform::XPCMethod{
            {platform::XPCType::string, platform::XPCType::int32, platform::XPCType::boolean},
            {platform::XPCType::boolean, platform::XPCType::optionalString,
             platform::XPCType::boolean},
            false});
    for (const auto& [selector, method] : identifyClientProgramInterface()->methods()) {
      combined->add(selector, method);
    }
    return std::shared_ptr<const platform::XPCInterface>(std::move(combined));
  }();
  return interface;
}

// The delegate and the peer resolver are set before the listener is resumed, so the first
// connection already meets both.
tl::expected<void, std::string> XPCService::resume() {
  listener_ = platform::XPCListener::forService(kDaemonServiceName, kDaemonServiceScope);
  // The delegate runs on the listener's queue; past the gate only while this object lives.
  listener_->setDelegate(
      [this, gate = gate_](const std::shared_ptr<platform::XPCConnection>& connection) {
        const auto pass = gate->enter();
        return pass && acceptConnection(connection);
      });
  // The resolver is needed only when an event source makes connects on behalf of other processes;
  // without one the recorded peer is the real one.
  if (emulated_.pid > 0) {
    listener_->setPeerResolver([this, gate = gate_](int fd, platform::PeerIdentity recorded) {
      const auto pass = gate->enter();
      // Once the gate is closed the identity is returned as recorded, without touching this
      // object.
      return pass ? attribute(fd, std::move(recorded)) : recorded;
    });
  }
  return listener_->resume();
}

// The gate closes first so that no new call starts while the listener and the connections are
// being ended. Called from within a gated call, this would wait for itself.
void XPCService::stop() {
  gate_->close();
  // There is no listener if resume() never ran.
  if (listener_) {
    listener_->invalidate();
    listener_->setDelegate(nullptr);
  }
  std::vector<std::weak_ptr<platform::XPCConnection>> accepted;
  {
    std::lock_guard lock(mutex_);
    accepted.swap(accepted_);
  }
  // The list was taken out under the lock, but the connections are ended without it, so whatever
  // invalidation sets off does not run with the mutex held. Connections already gone are skipped.
  for (const auto& weak : accepted) {
    if (const auto connection = weak.lock()) connection->invalidate();
  }
  // Comes last: after this no gated call, delegate or answer is still using this object or the
  // service.
  gate_->drain();
}

// When the event source connects for a session process, the recorded peer is the event source.
// This looks up the real process by the peer socket's inode and puts it in place; any other peer
// is returned unchanged.
platform::PeerIdentity XPCService::attribute(int socketFd, platform::PeerIdentity recorded) const {
  if (recorded.pid != emulated_.pid || emulated_.origins == nullptr) return recorded;
  const ino_t peerSocket = platform::peerSocketInode(socketFd);
  auto origin = peerSocket != 0 ? emulated_.origins->takeConnectOrigin(peerSocket) : std::nullopt;
  // The identity keeps the event source's PID, and acceptConnection recognises the unnamed caller
  // by exactly that.
  if (!origin) {
    log_.error("A session process connected, and the event source cannot name it");
    return recorded;
  }
  log_.debug(fmt::format("Connection made by the event source for PID {}", origin->pid));
  // The PID and its descriptor are replaced together so that they name the same process; the rest
  // of the identity stays as recorded.
  recorded.pid = origin->pid;
  recorded.pidfd = platform::shareFd(std::move(origin->pidfd));
  return recorded;
}

// The peer is checked before anything is exported to it; false tells the listener to turn the
// connection away.
bool XPCService::acceptConnection(const std::shared_ptr<platform::XPCConnection>& connection) {
  const XPCVerificationResult result = check_(*connection, log_);
  if (result.kind() != XPCVerificationResult::Kind::success) {
    log_.error(fmt::format("Rejecting XPC connection from untrusted client (pid: {}, result: {})",
                           connection->processIdentifier(), result.text()));
    return false;
  }
  log_.info(fmt::format("Accepting XPC connection from verified client (pid: {})",
                        connection->processIdentifier()));
  // The event source's PID is still here only if attribute() could not name the real process, so
  // the caller object is told that its PID is not its own.
  const bool unattributed = emulated_.pid > 0 && connection->processIdentifier() == emulated_.pid;
  const auto caller = std::make_shared<XPCClientConnection>(connection, gate_, unattributed);
  connection->setExportedInterface(exportedInterface());
  // One caller object serves both layers, so the calls handled in invoke and those of the protocol
  // judge the same identity.
  connection->setExportedObject(std::make_shared<DaemonExportedObject>(
      service_,
      tarnDaemonProtocol().exporting(std::make_shared<ConnectionService>(service_, caller, loads_)),
      handOff_, caller, gate_));
  connection->setRemoteObjectInterface(tarnCLICallbackProtocol().interface());
  // The handlers copy the logger instead of capturing this object, because a connection may end
  // after the service is gone.
  connection->setInvalidationHandler([log = log_] { log.info("XPC connection invalidated"); });
  connection->setInterruptionHandler([log = log_] { log.error("XPC connection interrupted"); });
  {
    std::lock_guard lock(mutex_);
    // Clearing ended connections at each accept keeps the list from growing without end. Its weak
    // pointers do not keep a connection alive.
    std::erase_if(accepted_, [](const auto& weak) { return weak.expired(); });
    accepted_.push_back(connection);
  }
  // Resumed last, when the interface, the exported object and the handlers are set and stop() can
  // find the connection in the list.
  connection->resume();
  return true;
}

}  // namespace tarn::daemon
