/*
 * Describes each XPC protocol as a table that pairs a C++ method with its selector string, and
 * implements the proxies that send calls through those tables. A proxy method looks up its
 * protocol's table and hands over the connection's proxy_, the reply block if there is one, and
 * the arguments. Methods with a reply go through `call`, those without one through `send`. Adding
 * an operation therefore takes both a table entry and a proxy method, with matching argument
 * order. Two helpers at the end convert between text and bytes.
 */
#include "TarnShared/XPCProtocols.h"

namespace tarn {

using platform::XPCProtocol;

// The table is built on first use, and C++ makes that initialization happen once even if several
// threads arrive together. Later calls return the same object.
const XPCProtocol<TarnDaemonProtocol>& tarnDaemonProtocol() {
  using P = TarnDaemonProtocol;
  static const auto* protocol = [] {
    // Never deleted, so the table stays usable by threads or static destructors that still run
    // while the process exits. The other protocol tables are built the same way.
    auto* p = new XPCProtocol<P>("TarnDaemonProtocol");
    // Each colon in a selector stands for one parameter of the method, the reply included.
    // registerSessionWithSessionId has eight arguments and a reply, hence nine colons. When a
    // parameter is added or moved, the selector, the method and the proxy must change together.
    // The strings are the names used between processes, so both sides have to agree on them.
    p->operation<&P::pingWithReply>("pingWithReply:")
        .operation<&P::registerSessionWithSessionId>(
            "registerSessionWithSessionId:policyPath:cwd:home:user:registry:rootPid:sandboxMode:"
            "withReply:")
        .operation<&P::deregisterSessionWithSessionId>("deregisterSessionWithSessionId:withReply:")
        .operation<&P::getTrackedProcessesWithSessionId>(
            "getTrackedProcessesWithSessionId:withReply:")
        .operation<&P::getStatusWithReply>("getStatusWithReply:")
        .operation<&P::getNetworkExtensionBuildNumberWithReply>(
            "getNetworkExtensionBuildNumberWithReply:")
        .operation<&P::pingNetworkExtensionWithReply>("pingNetworkExtensionWithReply:")
        .operation<&P::getMonitoredPIDsWithReply>("getMonitoredPIDsWithReply:")
        .operation<&P::addPolicyOverrideWithSessionId>(
            "addPolicyOverrideWithSessionId:policyPath:overrideJSON:withReply:")
        .operation<&P::shutdownWithReply>("shutdownWithReply:")
        .operation<&P::testFileWithCwd>(
            "testFileWithCwd:policy:action:path:promptOnUnknown:withReply:")
        .operation<&P::testNetworkWithCwd>(
            "testNetworkWithCwd:policy:host:port:direction:transport:promptOnUnknown:withReply:")
        .operation<&P::testExecWithCwd>(
            "testExecWithCwd:policy:command:args:promptOnUnknown:withReply:")
        .operation<&P::testEnvironmentWithCwd>(
            "testEnvironmentWithCwd:policy:variable:promptOnUnknown:withReply:")
        .operation<&P::testIoDeviceWithCwd>(
            "testIoDeviceWithCwd:policy:userClientClass:promptOnUnknown:withReply:");
    return p;
  }();
  return *protocol;
}

const XPCProtocol<TarnCLICallbackProtocol>& tarnCLICallbackProtocol() {
  using P = TarnCLICallbackProtocol;
  static const auto* protocol = [] {
    auto* p = new XPCProtocol<P>("TarnCLICallbackProtocol");
    // Of these operations only promptForTestDecisionWithDetailsData ends in withReply:, because
    // its caller needs a decision back. The others are one-way notices, and their proxy methods
    // use `send`.
    p->operation<&P::receiveDenialNotificationWithSessionId>(
         "receiveDenialNotificationWithSessionId:denialData:")
        .operation<&P::promptForTestDecisionWithDetailsData>(
            "promptForTestDecisionWithDetailsData:withReply:")
        .operation<&P::receiveRuleRefusalWithSessionId>(
            "receiveRuleRefusalWithSessionId:denialData:")
        .operation<&P::receiveWriteBackFailureWithSessionId>(
            "receiveWriteBackFailureWithSessionId:message:");
    return p;
  }();
  return *protocol;
}

const XPCProtocol<TarnNotificationProtocol>& tarnNotificationProtocol() {
  using P = TarnNotificationProtocol;
  static const auto* protocol = [] {
    auto* p = new XPCProtocol<P>("TarnNotificationProtocol");
    // pingWithReply: is also an operation of the daemon protocol. The two do not clash, since each
    // protocol has a table of its own and is reached through its own proxy class.
    p->operation<&P::pingWithReply>("pingWithReply:")
        .operation<&P::sendDenialNotificationWithSessionId>(
            "sendDenialNotificationWithSessionId:policyPath:denialData:withReply:")
        .operation<&P::sessionStartedWithSessionId>(
            "sessionStartedWithSessionId:agentName:policyType:sandboxMode:withReply:")
        .operation<&P::sessionEndedWithSessionId>(
            "sessionEndedWithSessionId:durationSeconds:exitReason:processCount:withReply:")
        .operation<&P::setTelemetryEnabledWithEnabled>("setTelemetryEnabledWithEnabled:withReply:");
    return p;
  }();
  return *protocol;
}

const XPCProtocol<TarnAgentProtocol>& tarnAgentProtocol() {
  using P = TarnAgentProtocol;
  static const auto* protocol = [] {
    auto* p = new XPCProtocol<P>("TarnAgentProtocol");
    // Replies here differ in shape: the prompts come as bytes, the build number as a string, and
    // the two operations that act on a prompt as a flag with an optional string.
    p->operation<&P::getPromptsWithReply>("getPromptsWithReply:")
        .operation<&P::handlePromptWithPromptId>(
            "handlePromptWithPromptId:action:lifetime:policyPath:withReply:")
        .operation<&P::dismissPromptWithPromptId>("dismissPromptWithPromptId:withReply:")
        .operation<&P::getBuildNumberWithReply>("getBuildNumberWithReply:");
    return p;
  }();
  return *protocol;
}

const XPCProtocol<TarnAppCallbackProtocol>& tarnAppCallbackProtocol() {
  using P = TarnAppCallbackProtocol;
  static const auto* protocol = [] {
    auto* p = new XPCProtocol<P>("TarnAppCallbackProtocol");
    // No selector here has a reply part, so the sender learns nothing about whether a notice was
    // handled.
    p->operation<&P::promptAddedWithPromptData>("promptAddedWithPromptData:")
        .operation<&P::promptRemovedWithPromptId>("promptRemovedWithPromptId:")
        .operation<&P::promptsClearedWithSessionId>("promptsClearedWithSessionId:");
    return p;
  }();
  return *protocol;
}

const XPCProtocol<NEDaemonCallbackProtocol>& neDaemonCallbackProtocol() {
  using P = NEDaemonCallbackProtocol;
  static const auto* protocol = [] {
    auto* p = new XPCProtocol<P>("NEDaemonCallbackProtocol");
    // The address came after the first filters: one that leaves it off still reports.
    p->operation<&P::reportNetworkConnectionWithSessionId, 1>(
        "reportNetworkConnectionWithSessionId:host:port:pid:decision:observed:withReply:");
    return p;
  }();
  return *protocol;
}

// TarnDaemonProxy

using D = TarnDaemonProtocol;

// The pattern for the proxy methods with a reply: the block comes last in the method's own
// signature but is passed to `call` ahead of the arguments. It is moved because the method owns
// its copy and has no further use for it.
void TarnDaemonProxy::pingWithReply(ReplyBlock<bool> reply) {
  tarnDaemonProtocol().call<&D::pingWithReply>(proxy_, std::move(reply));
}
void TarnDaemonProxy::registerSessionWithSessionId(
    std::string sessionId, std::optional<std::string> policyPath, std::string cwd, std::string home,
    std::string user, std::string registry, std::int32_t rootPid, std::int64_t sandboxMode,
    ReplyBlock<bool, std::optional<std::string>> reply) {
  // The arguments follow the selector's order. cwd, home, user and registry are all strings side
  // by side, so a swapped pair would compile and register the session with wrong values. A missing
  // policyPath is passed on as an empty optional, not as an empty string.
  tarnDaemonProtocol().call<&D::registerSessionWithSessionId>(proxy_, std::move(reply), sessionId,
                                                              policyPath, cwd, home, user, registry,
                                                              rootPid, sandboxMode);
}
void TarnDaemonProxy::deregisterSessionWithSessionId(std::string sessionId,
                                                     ReplyBlock<bool> reply) {
  tarnDaemonProtocol().call<&D::deregisterSessionWithSessionId>(proxy_, std::move(reply),
                                                                sessionId);
}
void TarnDaemonProxy::getTrackedProcessesWithSessionId(std::string sessionId,
                                                       ReplyBlock<std::optional<Bytes>> reply) {
  // The reply's bytes are optional, so a receiver can tell no data from data of length zero.
  tarnDaemonProtocol().call<&D::getTrackedProcessesWithSessionId>(proxy_, std::move(reply),
                                                                  sessionId);
}
void TarnDaemonProxy::getStatusWithReply(ReplyBlock<std::int32_t, std::string, std::string> reply) {
  // Of the three reply values the last two are both strings; only their position tells them apart.
  tarnDaemonProtocol().call<&D::getStatusWithReply>(proxy_, std::move(reply));
}
void TarnDaemonProxy::getNetworkExtensionBuildNumberWithReply(
    ReplyBlock<std::optional<std::string>> reply) {
  tarnDaemonProtocol().call<&D::getNetworkExtensionBuildNumberWithReply>(proxy_, std::move(reply));
}
void TarnDaemonProxy::pingNetworkExtensionWithReply(ReplyBlock<bool> reply) {
  tarnDaemonProtocol().call<&D::pingNetworkExtensionWithReply>(proxy_, std::move(reply));
}
void TarnDaemonProxy::getMonitoredPIDsWithReply(ReplyBlock<std::vector<std::int32_t>> reply) {
  tarnDaemonProtocol().call<&D::getMonitoredPIDsWithReply>(proxy_, std::move(reply));
}
void TarnDaemonProxy::addPolicyOverrideWithSessionId(
    std::string sessionId, std::string policyPath, Bytes overrideJSON,
    ReplyBlock<bool, std::optional<std::string>> reply) {
  // overrideJSON is passed on as raw bytes; nothing here parses it, so malformed content is not
  // noticed at this point.
  tarnDaemonProtocol().call<&D::addPolicyOverrideWithSessionId>(proxy_, std::move(reply), sessionId,
                                                                policyPath, overrideJSON);
}
void TarnDaemonProxy::shutdownWithReply(ReplyBlock<bool> reply) {
  tarnDaemonProtocol().call<&D::shutdownWithReply>(proxy_, std::move(reply));
}
void TarnDaemonProxy::testFileWithCwd(std::string cwd, std::optional<std::string> policy,
                                      std::int64_t action, std::string path, bool promptOnUnknown,
                                      ReplyBlock<std::int64_t, std::optional<std::string>> reply) {
  // `action` and the first reply value are plain 64-bit integers, and this method checks neither.
  // An integer received this way should go through the fromRawValue functions before it is used as
  // an enumeration. The other test operations reply in the same form.
  tarnDaemonProtocol().call<&D::testFileWithCwd>(proxy_, std::move(reply), cwd, policy, action,
                                                 path, promptOnUnknown);
}
void TarnDaemonProxy::testNetworkWithCwd(
    std::string cwd, std::optional<std::string> policy, std::string host, std::uint16_t port,
    std::int64_t direction, std::int64_t transport, bool promptOnUnknown,
    ReplyBlock<std::int64_t, std::optional<std::string>> reply) {
  // direction and transport are neighbours of the same integer type, and both enumerations use 0
  // and 1. Swapping them would pass every range check: outbound TCP (1, 0) would read as inbound
  // UDP (0, 1).
  tarnDaemonProtocol().call<&D::testNetworkWithCwd>(proxy_, std::move(reply), cwd, policy, host,
                                                    port, direction, transport, promptOnUnknown);
}
void TarnDaemonProxy::testExecWithCwd(std::string cwd, std::optional<std::string> policy,
                                      std::string command, std::vector<std::string> args,
                                      bool promptOnUnknown,
                                      ReplyBlock<std::int64_t, std::optional<std::string>> reply) {
  // `args` stays a list of separate strings, so an argument that contains spaces arrives as one
  // element and needs no quoting.
  tarnDaemonProtocol().call<&D::testExecWithCwd>(proxy_, std::move(reply), cwd, policy, command,
                                                 args, promptOnUnknown);
}
void TarnDaemonProxy::testEnvironmentWithCwd(
    std::string cwd, std::optional<std::string> policy, std::string variable, bool promptOnUnknown,
    ReplyBlock<std::int64_t, std::optional<std::string>> reply) {
  tarnDaemonProtocol().call<&D::testEnvironmentWithCwd>(proxy_, std::move(reply), cwd, policy,
                                                        variable, promptOnUnknown);
}
void TarnDaemonProxy::testIoDeviceWithCwd(
    std::string cwd, std::optional<std::string> policy, std::string userClientClass,
    bool promptOnUnknown, ReplyBlock<std::int64_t, std::optional<std::string>> reply) {
  tarnDaemonProtocol().call<&D::testIoDeviceWithCwd>(proxy_, std::move(reply), cwd, policy,
                                                     userClientClass, promptOnUnknown);
}

// TarnCLICallbackProxy

void TarnCLICallbackProxy::receiveDenialNotificationWithSessionId(std::string sessionId,
                                                                  Bytes denialData) {
  // One-way: there is no reply block, so the caller gets no sign of delivery from this method.
  tarnCLICallbackProtocol().send<&TarnCLICallbackProtocol::receiveDenialNotificationWithSessionId>(
      proxy_, sessionId, denialData);
}
void TarnCLICallbackProxy::promptForTestDecisionWithDetailsData(Bytes detailsData,
                                                                ReplyBlock<std::int64_t> reply) {
  // The one callback of this protocol that waits for an answer, which comes back as a raw integer.
  tarnCLICallbackProtocol().call<&TarnCLICallbackProtocol::promptForTestDecisionWithDetailsData>(
      proxy_, std::move(reply), detailsData);
}
void TarnCLICallbackProxy::receiveRuleRefusalWithSessionId(std::string sessionId,
                                                           Bytes denialData) {
  // Takes the same argument types as receiveDenialNotificationWithSessionId, so only the method
  // named in the template argument separates the two. Copying one into the other without changing
  // it would compile and deliver the wrong notice.
  tarnCLICallbackProtocol().send<&TarnCLICallbackProtocol::receiveRuleRefusalWithSessionId>(
      proxy_, sessionId, denialData);
}

void TarnCLICallbackProxy::receiveWriteBackFailureWithSessionId(std::string sessionId,
                                                                std::string message) {
  tarnCLICallbackProtocol().send<&TarnCLICallbackProtocol::receiveWriteBackFailureWithSessionId>(
      proxy_, sessionId, message);
}

// TarnNotificationProxy

using N = TarnNotificationProtocol;

void TarnNotificationProxy::pingWithReply(ReplyBlock<bool> reply) {
  tarnNotificationProtocol().call<&N::pingWithReply>(proxy_, std::move(reply));
}
void TarnNotificationProxy::sendDenialNotificationWithSessionId(std::string sessionId,
                                                                std::string policyPath,
                                                                Bytes denialData,
                                                                ReplyBlock<bool> reply) {
  // Uses `call` despite its name, because this notification is acknowledged with a flag, unlike
  // the denial notice of the CLI callback protocol.
  tarnNotificationProtocol().call<&N::sendDenialNotificationWithSessionId>(
      proxy_, std::move(reply), sessionId, policyPath, denialData);
}
void TarnNotificationProxy::sessionStartedWithSessionId(std::string sessionId,
                                                        std::string agentName,
                                                        std::string policyType,
                                                        std::string sandboxMode,
                                                        ReplyBlock<bool> reply) {
  // Here sandboxMode is text, whereas registerSessionWithSessionId takes it as an integer. With
  // four strings in a row, the order of the arguments is all that identifies them.
  tarnNotificationProtocol().call<&N::sessionStartedWithSessionId>(
      proxy_, std::move(reply), sessionId, agentName, policyType, sandboxMode);
}
void TarnNotificationProxy::sessionEndedWithSessionId(std::string sessionId,
                                                      std::uint64_t durationSeconds,
                                                      std::string exitReason,
                                                      std::uint32_t processCount,
                                                      ReplyBlock<bool> reply) {
  // The duration is a 64-bit count of whole seconds and the process count has 32 bits. Both are
  // unsigned, so a negative difference has to be ruled out before the call or it wraps to a huge
  // number.
  tarnNotificationProtocol().call<&N::sessionEndedWithSessionId>(
      proxy_, std::move(reply), sessionId, durationSeconds, exitReason, processCount);
}
void TarnNotificationProxy::setTelemetryEnabledWithEnabled(bool enabled, ReplyBlock<bool> reply) {
  tarnNotificationProtocol().call<&N::setTelemetryEnabledWithEnabled>(proxy_, std::move(reply),
                                                                      enabled);
}

// TarnAgentProxy

using A = TarnAgentProtocol;

void TarnAgentProxy::getPromptsWithReply(ReplyBlock<Bytes> reply) {
  tarnAgentProtocol().call<&A::getPromptsWithReply>(proxy_, std::move(reply));
}
void TarnAgentProxy::handlePromptWithPromptId(std::string promptId, std::string action,
                                              std::string lifetime, std::string policyPath,
                                              ReplyBlock<bool, std::optional<std::string>> reply) {
  // action and lifetime are free strings at this level; a misspelt one is not caught here.
  tarnAgentProtocol().call<&A::handlePromptWithPromptId>(proxy_, std::move(reply), promptId, action,
                                                         lifetime, policyPath);
}
void TarnAgentProxy::dismissPromptWithPromptId(std::string promptId,
                                               ReplyBlock<bool, std::optional<std::string>> reply) {
  // The prompt is named by its id alone, with no action, lifetime or policy path.
  tarnAgentProtocol().call<&A::dismissPromptWithPromptId>(proxy_, std::move(reply), promptId);
}
void TarnAgentProxy::getBuildNumberWithReply(ReplyBlock<std::string> reply) {
  tarnAgentProtocol().call<&A::getBuildNumberWithReply>(proxy_, std::move(reply));
}

// TarnAppCallbackProxy

using C = TarnAppCallbackProtocol;

void TarnAppCallbackProxy::promptAddedWithPromptData(Bytes promptData) {
  // Carries the whole prompt as bytes, while the removal below needs only its id.
  tarnAppCallbackProtocol().send<&C::promptAddedWithPromptData>(proxy_, promptData);
}
void TarnAppCallbackProxy::promptRemovedWithPromptId(std::string promptId) {
  tarnAppCallbackProtocol().send<&C::promptRemovedWithPromptId>(proxy_, promptId);
}
void TarnAppCallbackProxy::promptsClearedWithSessionId(std::string sessionId) {
  // Names a session rather than a prompt, so one message can cover several prompts.
  tarnAppCallbackProtocol().send<&C::promptsClearedWithSessionId>(proxy_, sessionId);
}

// NEDaemonCallbackProxy

void NEDaemonCallbackProxy::reportNetworkConnectionWithSessionId(
    std::string sessionId, std::string host, std::uint16_t port, std::int32_t pid,
    std::int64_t decision, bool observed, std::string address, ReplyBlock<bool> reply) {
  // Passes the address even though the selector has no label for it. `decision` goes out as a raw
  // integer.
  neDaemonCallbackProtocol().call<&NEDaemonCallbackProtocol::reportNetworkConnectionWithSessionId>(
      proxy_, std::move(reply), sessionId, host, port, pid, decision, observed, address);
}

// Copies every character, embedded NULs included, and adds no terminator: "ab" gives two bytes,
// and empty text gives an empty buffer.
Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Borrows the buffer instead of copying it, so the view is valid only while `bytes` lives and is
// not resized; do not keep the result of passing a temporary. The content is not checked to be
// UTF-8, for which isValidUtf8 exists, and the view is not NUL-terminated.
std::string_view textOf(const Bytes& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace tarn
