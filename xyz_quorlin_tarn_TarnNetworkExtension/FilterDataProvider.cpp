/*
 * Judges the network flows of registered sessions and serves the daemon that registers them. The
 * daemon connects through the XPC listener, is verified, and then registers sessions, sends their
 * pids and adds policy overrides. handleNewFlow maps a flow's audit token to a session, asks that
 * session's policy and reports the decision through the daemon's callback. sessionsLock_ guards
 * the sessions and pid mappings, connectionMutex_ the listener, connection and callback, and the
 * two are never held together. A session has to be registered before pids or overrides are
 * accepted for it.
 */
#include "FilterDataProvider.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "FlowDescription.h"
#include "ne/SystemExtension.h"

namespace tarn::netext {
namespace {

constexpr std::uint16_t kDnsPort = 53;

using platform::XPCConnection;
using platform::ne::NEFilterFlow;
using platform::ne::NEFilterNewFlowVerdict;
using platform::ne::NEFilterSocketFlow;

constexpr const char* kSubsystem = "xyz.quorlin.tarn.network-extension";

// The keys of a dictionary sorted, as the original platform prints a list of strings.
std::string keyList(const nlohmann::json& dictionary) {
  // Each key is quoted before sorting, so {"b":1,"a":2} gives ["a", "b"] and an empty dictionary
  // gives [].
  std::vector<std::string> keys;
  for (const auto& item : dictionary.items()) keys.push_back("\"" + item.key() + "\"");
  std::sort(keys.begin(), keys.end());
  return "[" + fmt::format("{}", fmt::join(keys, ", ")) + "]";
}

}  // namespace

// The object has to be owned by a shared_ptr from the start: startXPCListener relies on
// weak_from_this, and listenerShouldAcceptNewConnection on shared_from_this, which throws for an
// object without such an owner.
std::shared_ptr<FilterDataProvider> FilterDataProvider::create(Environment environment) {
  // Filled in here so that shutdownWithReply can call exitProcess without testing it. A function
  // the caller supplied is kept.
  if (!environment.exitProcess) {
    environment.exitProcess = [] { platform::ne::dispatchAsyncMain([] { std::exit(0); }); };
  }
  return std::shared_ptr<FilterDataProvider>(new FilterDataProvider(std::move(environment)));
}

FilterDataProvider::FilterDataProvider(Environment environment)
    : environment_(std::move(environment)), log_(kSubsystem, "filter") {
  log_.info(fmt::format("FilterDataProvider initialized (pid: {})", ::getpid()));
}

FilterDataProvider::~FilterDataProvider() = default;

// --- The filter's life ---

void FilterDataProvider::startFilterWithCompletionHandler(
    std::function<void(std::optional<std::string>)> completion) {
  log_.info(fmt::format("startFilter called (filterStarted was: {})", filterStarted_.load()));
  // Set before the listener starts, because a connection may come in as soon as it listens and the
  // accept code logs this flag.
  filterStarted_ = true;
  // Returns nothing: a missing key or a service that cannot be listened on shows up in the log
  // only, and the completion gets nullopt either way.
  startXPCListener();
  if (completion) completion(std::nullopt);
  log_.info("Filter started successfully");
}

void FilterDataProvider::startXPCListener() {
  const auto& info = environment_.infoDictionary;
  const auto extension = info.is_object() ? info.find("NetworkExtension") : info.end();
  if (!info.is_object() || extension == info.end() || !extension->is_object()) {
    log_.error("XPC listener: NetworkExtension key not found in Info.plist");
    return;
  }
  // An earlier listener is left running when the name cannot be read, since it is taken out of
  // xpcListener_ only after these checks.
  const auto name = extension->find("NEMachServiceName");
  if (extension->empty() || name == extension->end() || !name->is_string()) {
    log_.error(
        fmt::format("XPC listener: NEMachServiceName not found in NetworkExtension dict. Keys: {}",
                    keyList(*extension)));
    return;
  }
  const std::string serviceName = name->get<std::string>();
  log_.info(fmt::format("XPC listener: creating listener for mach service '{}'", serviceName));
  // A listener of an earlier start holds the service's socket until it is ended.
  std::shared_ptr<platform::XPCListener> earlier;
  {
    // Taken out under the lock but invalidated after it is released, so whatever the invalidation
    // sets off can take connectionMutex_ itself.
    std::lock_guard lock(connectionMutex_);
    earlier = std::move(xpcListener_);
  }
  if (earlier) earlier->invalidate();
  auto listener = platform::XPCListener::forService(serviceName, platform::XPCServiceScope::system);
  // The provider owns the listener and the listener owns its delegate, so a strong pointer here
  // would keep both alive for good. Once the provider is gone, the delegate answers false and the
  // connection is refused.
  std::weak_ptr<FilterDataProvider> weak = weak_from_this();
  listener->setDelegate([weak](const std::shared_ptr<XPCConnection>& connection) {
    auto self = weak.lock();
    return self && self->listenerShouldAcceptNewConnection(connection);
  });
  // On failure the new listener is dropped with this scope. xpcListener_ is already empty by then,
  // so after a failed restart the provider has no listener at all.
  if (auto listening = listener->resume(); !listening) {
    // Another process holds the service: no daemon can reach this filter.
    log_.error(
        fmt::format("XPC listener: cannot listen on '{}': {}", serviceName, listening.error()));
    return;
  }
  {
    // Stored only after resume has succeeded, so a listener that never listened does not appear in
    // xpcListener_.
    std::lock_guard lock(connectionMutex_);
    xpcListener_ = std::move(listener);
  }
  log_.info(fmt::format("XPC listener: started and resumed for '{}'", serviceName));
}

void FilterDataProvider::stopFilterWithReason(platform::ne::NEProviderStopReason reason,
                                              std::function<void()> completion) {
  {
    // The lock is for reading the two pointers for the log line. The block ends before
    // tearDownConnections, which locks the same mutex.
    std::lock_guard lock(connectionMutex_);
    log_.info(fmt::format(
        "stopFilter called (reason: {}, filterStarted: {}, hasListener: {}, hasDaemonConn: {})",
        description(reason), filterStarted_.load(), xpcListener_ != nullptr,
        daemonConnection_ != nullptr));
  }
  // Sessions and pid mappings outlive a stop and are still there if the filter starts again; only
  // shutdownWithReply clears them all.
  tearDownConnections();
  filterStarted_ = false;
  if (completion) completion();
  log_.info("Filter stopped");
}

// Moves both pointers out under the lock and invalidates them outside it. The move leaves the
// members null, so a second call, such as a stop after a shutdown, finds nothing to do.
void FilterDataProvider::tearDownConnections() {
  std::shared_ptr<platform::XPCListener> listener;
  std::shared_ptr<XPCConnection> connection;
  {
    std::lock_guard lock(connectionMutex_);
    listener = std::move(xpcListener_);
    connection = std::move(daemonConnection_);
  }
  // Releasing a listener ends it on the original platform; here its queue would keep it
  // accepting, so it is ended explicitly.
  if (listener) listener->invalidate();
  if (connection) connection->invalidate();
}

// --- The daemon's connections ---

bool FilterDataProvider::listenerShouldAcceptNewConnection(
    const std::shared_ptr<XPCConnection>& connection) {
  const pid_t pid = connection->processIdentifier();
  log_.info(fmt::format(
      "XPC: incoming connection from pid {} (filterStarted: {}, existingDaemonConn: {})", pid,
      filterStarted_.load(), hasDaemonConnection()));
  // Without a verifyClient function every connection is refused, because the substitute result is
  // not a success.
  const XPCVerificationResult result =
      environment_.verifyClient
          ? environment_.verifyClient(*connection, log_)
          : XPCVerificationResult::of(XPCVerificationResult::Kind::failedToCreateRequirement);
  if (result.kind() != XPCVerificationResult::Kind::success) {
    log_.error(fmt::format("XPC: rejecting connection from pid {} - verification failed: {}", pid,
                           result.text()));
    return false;
  }
  log_.info(fmt::format("XPC: client pid {} verified, accepting connection from daemon", pid));

  connection->setExportedInterface(networkExtensionProtocol().interface());
  connection->setExportedObject(networkExtensionProtocol().exporting(shared_from_this()));
  connection->setRemoteObjectInterface(neDaemonCallbackProtocol().interface());
  // Both handlers are stored in the connection, which the provider holds in turn. A strong pointer
  // to either would form a cycle that keeps the connection from being released.
  std::weak_ptr<FilterDataProvider> weakSelf = weak_from_this();
  std::weak_ptr<XPCConnection> weakConnection = connection;
  connection->setInvalidationHandler([weakSelf, weakConnection] {
    if (auto self = weakSelf.lock()) self->connectionInvalidated(weakConnection.lock());
  });
  connection->setInterruptionHandler([weakSelf, weakConnection] {
    if (auto self = weakSelf.lock()) self->connectionInterrupted(weakConnection.lock());
  });

  {
    // The latest verified connection becomes the current one. It is stored before resume so that
    // an invalidation arriving right afterwards is recognized as that of the current connection,
    // while the handlers of the replaced one no longer match and are ignored.
    std::lock_guard lock(connectionMutex_);
    daemonConnection_ = connection;  // an earlier one is released, not invalidated
  }
  connection->resume();

  // The error handler gets a copy of the logger instead of the provider, so it works even if it
  // runs after the provider is gone.
  const platform::Logger log = log_;
  auto proxy = connection->remoteObjectProxyWithErrorHandler([log](const platform::XPCError& e) {
    log.error(fmt::format("XPC: daemon callback error: {}", e.description));
  });
  std::shared_ptr<NEDaemonCallbackProxy> callback;
  // If the proxy does not present the callback protocol, callback stays null and still replaces
  // daemonCallback_ below. Reports are then skipped rather than sent to the previous connection.
  if (neDaemonCallbackProtocol().presentedBy(proxy)) {
    callback = std::make_shared<NEDaemonCallbackProxy>(std::move(proxy));
  }
  {
    std::lock_guard lock(connectionMutex_);
    daemonCallback_ = std::move(callback);
  }
  log_.info("XPC: accepted connection from daemon");
  return true;
}

void FilterDataProvider::connectionInvalidated(const std::shared_ptr<XPCConnection>& connection) {
  log_.error("XPC: daemon connection invalidated");
  std::lock_guard lock(connectionMutex_);
  // Only the current connection may clear the state. A late invalidation of a replaced connection,
  // or one whose weak pointer has already expired and arrives as null, must not cut off the newer
  // one.
  if (connection && connection == daemonConnection_) {
    daemonConnection_.reset();
    daemonCallback_.reset();
    return;
  }
  log_.info("XPC: ignoring invalidation for stale connection");
}

void FilterDataProvider::connectionInterrupted(const std::shared_ptr<XPCConnection>& connection) {
  log_.error("XPC: daemon connection interrupted");
  std::lock_guard lock(connectionMutex_);
  if (connection && connection == daemonConnection_) {
    // Unlike an invalidation, an interruption keeps daemonConnection_, so hasDaemonConnection
    // stays true while hasDaemonCallback turns false. The callback comes back only when another
    // connection is accepted.
    daemonCallback_.reset();
    return;
  }
  log_.info("XPC: ignoring interruption for stale connection");
}

bool FilterDataProvider::hasDaemonConnection() const {
  std::lock_guard lock(connectionMutex_);
  return daemonConnection_ != nullptr;
}

bool FilterDataProvider::hasDaemonCallback() const {
  std::lock_guard lock(connectionMutex_);
  return daemonCallback_ != nullptr;
}

std::shared_ptr<platform::XPCListener> FilterDataProvider::xpcListener() const {
  std::lock_guard lock(connectionMutex_);
  return xpcListener_;
}

// --- Flows ---

std::optional<NESessionInfo> FilterDataProvider::sessionInfoForToken(
    const AuditTokenWords& token) const {
  // Word 5 of an audit token is the pid. It only finds the mapping; the comparison of the whole
  // process instance below decides. If pid 4242 was pushed for one process, ended and was given to
  // another, the lookup by number succeeds but the instance differs, and the new process gets no
  // session.
  const auto pid = static_cast<std::int32_t>(token[5]);
  std::lock_guard lock(sessionsLock_);
  const auto mapping = pidToSession_.find(pid);
  if (mapping == pidToSession_.end()) return std::nullopt;
  // A pid that names another process than the one pushed belongs to no session here.
  if (!mapping->second.process || !sameProcessInstance(mapping->second.process->token(), token)) {
    return std::nullopt;
  }
  const auto session = sessions_.find(mapping->second.sessionId);
  if (session == sessions_.end()) return std::nullopt;
  return session->second;
}

// Only socket flows whose audit token leads to a registered session are judged. Flows of another
// kind, without a token or from a process of no session are allowed without a log line or report.
NEFilterNewFlowVerdict FilterDataProvider::handleNewFlow(const NEFilterFlow& flow) {
  const auto* socketFlow = dynamic_cast<const NEFilterSocketFlow*>(&flow);
  if (socketFlow == nullptr) return NEFilterNewFlowVerdict::allowVerdict();
  std::optional<AuditTokenWords> token;
  if (flow.sourceAppAuditToken) token = auditTokenWords(*flow.sourceAppAuditToken);
  const std::int32_t pid = token ? static_cast<std::int32_t>((*token)[5]) : -1;
  if (!token) return NEFilterNewFlowVerdict::allowVerdict();
  // The record comes back by value, so the policy is evaluated and the decision reported without
  // holding sessionsLock_.
  const auto record = sessionInfoForToken(*token);
  if (!record) return NEFilterNewFlowVerdict::allowVerdict();
  return evaluateFlow(*socketFlow, pid, *record);
}

NEFilterNewFlowVerdict FilterDataProvider::evaluateFlow(const NEFilterSocketFlow& flow,
                                                        std::int32_t pid,
                                                        const NESessionInfo& record) {
  // Three results build on each other here: the judgement, the host it is reported under and the
  // verdict. The judgement may come from the name or the address, and host has to follow whichever
  // was chosen, because both the report and the reuse entry carry it.
  const EndpointText endpoint = endpointHostPort(flow.remoteFlowEndpoint);
  const std::uint16_t port = portNumber(endpoint.port);
  const std::string transport = transportLabel(flow.socketType);
  const std::string_view direction = directionLabel(flow.direction);
  const NetworkDirection policy = policyDirection(flow.direction);
  std::string host = flow.remoteHostname ? *flow.remoteHostname : endpoint.host;
  // A once-only rule used up by this flow is gone after it: its verdict is this flow's alone.
  const std::uint64_t rulesBefore = record.session ? record.session->overrideCount() : 0;
  // Name lookups pass unjudged, to the machine's own name servers only: port 53 of any other
  // host is a way out like any other port.
  const bool lookup = port == kDnsPort && flow.remoteIsNameServer;
  Judgement judged =
      lookup ? nameLookup() : evaluateNetworkPolicy(record.id, record, host, port, policy);
  // Skipped when there is no name or the name equals the address text, since a second evaluation
  // would ask the policy the same question and could use up a second once-only rule.
  if (!lookup && flow.remoteHostname && *flow.remoteHostname != endpoint.host) {
    // The name is the one the machine's name answers gave for the address, which the process may
    // have connected to by number: the address's own rules count as well. A deny of either wins,
    // then an allow of either; undecided, the flow is the name's.
    const Judgement byAddress =
        evaluateNetworkPolicy(record.id, record, endpoint.host, port, policy);
    const auto denies = [](const Judgement& j) { return j.decision == PolicyDecision::deny; };
    // An allow that was merely observed comes from no rule. It therefore counts as undecided on
    // both sides and cannot outweigh an explicit allow or deny.
    const auto allows = [](const Judgement& j) {
      return j.decision == PolicyDecision::allow && !j.observed;
    };
    // The address's judgement replaces the name's in two cases. Name allowed and address denied:
    // the first line applies and the flow is blocked. Name only observed and address allowed by a
    // rule: the second line applies and the flow counts as decided, no longer observed. With the
    // name denied, neither line applies and the deny stands.
    if ((denies(byAddress) && !denies(judged)) ||
        (allows(byAddress) && !denies(judged) && !allows(judged))) {
      judged = byAddress;
      host = endpoint.host;
    }
  }

  if (judged.observed && host != endpoint.host && !flow.remoteHostnameAnswered) {
    // Undecided and learned: the host learned is the one the process connected to. A name that
    // only the hosts file gives is no sign that it asked for the name, so the address it
    // connected to by number is learned.
    host = endpoint.host;
  }
  if (judged.observed && judged.decision == PolicyDecision::allow) {
    log_.info(fmt::format("Observe mode: allowing connection to {}:{}", host, port));
  }

  const bool allowed = judged.decision == PolicyDecision::allow;
  // The log names both forms, the name followed by the address in brackets, even when host was
  // switched to the address above.
  const std::string hostLabel =
      flow.remoteHostname ? *flow.remoteHostname + " (" + endpoint.host + ")" : endpoint.host;
  const std::string line =
      fmt::format("[{}] pid={} session={} {} {} -> {}:{}", allowed ? "ALLOW" : "BLOCK", pid,
                  record.id, transport, direction, hostLabel, endpoint.port);
  if (allowed) {
    log_.info(line);
  } else {
    log_.error(line);
  }
  // Set by evaluateNetworkPolicy but not by nameLookup, so name lookups are not reported to the
  // daemon.
  if (judged.report) {
    // The last argument is the address behind a reported name. It is empty when host already is
    // the address, so the same text is not sent twice.
    reportNetworkDecision(record.id, host, port, pid, judged.decision, judged.observed,
                          host == endpoint.host ? std::string() : endpoint.host);
  }
  NEFilterNewFlowVerdict verdict = judged.verdict;
  // The first count was taken before either evaluation, so this covers a rule used up by the name
  // as well as by the address. With 3 overrides before and 2 now, the allow came at the cost of a
  // rule and must not serve later flows.
  const bool rulesKept = !record.session || record.session->overrideCount() == rulesBefore;
  // Only an allow that rests on a rule still in place is marked for reuse. Blocked and observed
  // flows are not, nor are those that used up a rule.
  if (allowed && !judged.observed && rulesKept) {
    verdict.reuse = NEFilterNewFlowVerdict::Reuse{};
    // Keeps the host that was just reported together with the reusable verdict; a name lookup,
    // which reports nothing, leaves it unset.
    if (judged.report) verdict.reuse->reportedHost = host;
  }
  return verdict;
}

FilterDataProvider::Judgement FilterDataProvider::nameLookup() const {
  log_.debug("Allowing DNS traffic (port 53)");
  Judgement judged;
  judged.verdict = NEFilterNewFlowVerdict::allowVerdict();
  judged.decision = PolicyDecision::allow;
  return judged;
}

FilterDataProvider::Judgement FilterDataProvider::evaluateNetworkPolicy(
    const std::string& sessionId, const NESessionInfo& record, const std::string& host,
    std::uint16_t port, NetworkDirection direction) {
  log_.debug(fmt::format("evaluateNetworkPolicy: session={} host='{}' port={} direction={}",
                         sessionId, host, port, description(direction)));
  Judgement judged;
  // Returns with decision and verdict as Judgement initializes them. The flow is still reported,
  // so the daemon learns of it.
  if (!record.session) {
    log_.debug("No policy session, treating as unknown");
    judged.report = true;
    return judged;
  }
  // This is more than a query: it can use up a once-only rule, so an extra call for the same flow
  // may change the outcome of the next one.
  const auto outcome = record.session->evaluateNetworkWithOutcome(host, port, direction, 0, "");
  judged.decision = outcome.decision;
  judged.observed = outcome.observed;
  judged.report = true;
  // Anything other than an allow drops the flow, including an outcome that is neither allow nor
  // deny.
  judged.verdict = outcome.decision == PolicyDecision::allow
                       ? NEFilterNewFlowVerdict::allowVerdict()
                       : NEFilterNewFlowVerdict::dropVerdict();
  log_.debug(fmt::format("Policy: {} {}:{} observed={}", description(outcome.decision), host, port,
                         outcome.observed));
  return judged;
}

void FilterDataProvider::reportNetworkDecision(const std::string& sessionId,
                                               const std::string& host, std::uint16_t port,
                                               std::int32_t pid, PolicyDecision decision,
                                               bool observed, const std::string& address) {
  // Copied under the lock and called outside it. The copy keeps the proxy alive if
  // connectionInvalidated resets the member in the meantime.
  std::shared_ptr<NEDaemonCallbackProxy> callback;
  {
    std::lock_guard lock(connectionMutex_);
    callback = daemonCallback_;
  }
  // The verdict does not depend on the report: without a daemon the flow is still allowed or
  // blocked as judged, and only the report is lost.
  if (!callback) {
    log_.error(
        fmt::format("No daemon callback available, skipping network report for {}:{} observed={}",
                    host, port, observed));
    return;
  }
  const platform::Logger log = log_;
  callback->reportNetworkConnectionWithSessionId(
      sessionId, host, port, pid, rawValue(decision), observed, address,
      [log, host, port](bool ok) {
        if (ok) {
          log.debug(fmt::format("Reported network decision to daemon: {}:{}", host, port));
        } else {
          log.error("Failed to report network decision to daemon");
        }
      });
}

// --- NetworkExtensionProtocol ---

void FilterDataProvider::pingWithReply(ReplyBlock<bool> reply) {
  log_.info("XPC: ping received from daemon");
  reply(true);
}

void FilterDataProvider::registerSession(std::string sessionId, Bytes networkPolicyJSON,
                                         std::int64_t sandboxMode, ReplyBlock<bool> reply) {
  // Each way out of this method answers exactly once, and each refusal comes before sessions_ is
  // touched, so a failed registration leaves an earlier one of the same id in force.
  if (networkPolicyJSON.empty()) {
    reply(false);
    log_.error("failed to create policy from empty JSON");
    return;
  }
  const auto mode = sandboxModeFromRawValue(sandboxMode);
  if (!mode) {
    reply(false);
    return;
  }
  // Built before sessionsLock_ is taken, so that flows looking up their session do not wait for
  // the JSON to be parsed.
  auto policy = SessionPolicy::create(networkPolicyJSON, ffi(*mode));
  if (!policy) {
    reply(false);
    log_.error(fmt::format("failed to create policy from JSON: {}", policy.error().description()));
    return;
  }
  {
    // The new record starts with an empty pid set even though old mappings may still name the id.
    // mapLocked and deregisterSession therefore go by the mappings and not by that set alone.
    std::lock_guard lock(sessionsLock_);
    // Mappings that already name this id stay: those processes meet the new policy at once.
    sessions_[sessionId] = NESessionInfo{sessionId, std::move(*policy), {}};
  }
  reply(true);
}

std::map<std::int32_t, std::optional<PinnedProcess>> FilterDataProvider::pinNewcomers(
    const std::string& sessionId, const std::vector<std::int32_t>& pids) {
  // Holds just the pids that need a fresh look. With 10 mapped to this session and still running
  // and 11 unknown, only 11 is read. A pid mapped to another session, or whose pinned process has
  // ended, is read again as its number may name a new process. Duplicates collapse in the map.
  std::map<std::int32_t, std::optional<PinnedProcess>> pinned;
  {
    std::lock_guard lock(sessionsLock_);
    for (const std::int32_t pid : pids) {
      const auto it = pidToSession_.find(pid);
      const bool current = it != pidToSession_.end() && it->second.sessionId == sessionId &&
                           it->second.process && it->second.process->running();
      if (!current) pinned.emplace(pid, std::nullopt);
    }
  }
  // Outside the lock: reading a process takes time.
  for (auto& [pid, process] : pinned) process = PinnedProcess::of(pid);
  return pinned;
}

// The caller must hold sessionsLock_. The pin is taken from the first source that has one: freshly
// read, set aside by updateSessionPIDs, then already in the table. Pins are moved, not read again,
// so a mapping stays tied to the process it was made for.
void FilterDataProvider::mapLocked(const std::string& sessionId, std::int32_t pid,
                                   std::map<std::int32_t, std::optional<PinnedProcess>>& pinned,
                                   std::map<std::int32_t, PidMapping>& kept) {
  PidMapping mapping{sessionId, std::nullopt};
  if (auto fresh = pinned.find(pid); fresh != pinned.end()) {
    mapping.process = std::move(fresh->second);
  } else if (auto old = kept.find(pid); old != kept.end()) {
    mapping.process = std::move(old->second.process);
  } else if (auto other = pidToSession_.find(pid);
             other != pidToSession_.end() && other->second.sessionId == sessionId) {
    // Mapped to this session by an earlier registration of the same id.
    mapping.process = std::move(other->second.process);
  } else {
    // Reached when a pid was current in pinNewcomers and its mapping has gone since, either
    // because another call removed it between the two locks or because changeSessionPIDs got it as
    // both removed and added. Only then is the process read under the lock.
    mapping.process = PinnedProcess::of(pid);
  }
  // Also takes a pid over from another session: the last update wins. The other session's own set
  // still lists the pid, which is why the removal code compares sessionId before it erases.
  pidToSession_[pid] = std::move(mapping);
}

void FilterDataProvider::updateSessionPIDs(std::string sessionId, std::vector<std::int32_t> pids,
                                           ReplyBlock<bool> reply) {
  log_.info(fmt::format("XPC: updateSessionPIDs for {} with {} PIDs", sessionId, pids.size()));
  // The set drops duplicates: 7, 7, 9 becomes 7, 9.
  const std::set<std::int32_t> received(pids.begin(), pids.end());

  // Done before it is known whether the session exists, since the lock has to be free while
  // processes are read. For an unknown session the pins are simply discarded.
  auto pinned = pinNewcomers(sessionId, {received.begin(), received.end()});

  std::lock_guard lock(sessionsLock_);
  const auto session = sessions_.find(sessionId);
  if (session == sessions_.end()) {
    log_.error(fmt::format("XPC: session {} not found for PID update", sessionId));
    reply(false);
    return;
  }
  // The session's earlier pids, where they still point to it; a pid that another session took
  // meanwhile is that session's now.
  std::map<std::int32_t, PidMapping> kept;
  // Replaces the whole list. With 1, 2, 3 before and 2, 3, 4 received, all three old mappings move
  // to kept, 2 and 3 return with their pins, 4 gets the fresh one, and the pin of 1 is released
  // when kept goes out of scope.
  for (const std::int32_t pid : session->second.pids) {
    const auto it = pidToSession_.find(pid);
    if (it == pidToSession_.end() || it->second.sessionId != sessionId) continue;
    kept.emplace(pid, std::move(it->second));
    pidToSession_.erase(it);
  }
  session->second.pids = received;
  for (const std::int32_t pid : received) mapLocked(sessionId, pid, pinned, kept);
  log_.info(fmt::format("XPC: updated session {} PIDs: [{}]", sessionId, fmt::join(pids, ", ")));
  reply(true);
}

void FilterDataProvider::changeSessionPIDs(std::string sessionId, std::vector<std::int32_t> added,
                                           std::vector<std::int32_t> removed,
                                           ReplyBlock<bool> reply) {
  log_.debug(fmt::format("XPC: changeSessionPIDs for {}: {} joined, {} left", sessionId,
                         added.size(), removed.size()));
  auto pinned = pinNewcomers(sessionId, added);

  std::lock_guard lock(sessionsLock_);
  const auto session = sessions_.find(sessionId);
  if (session == sessions_.end()) {
    log_.error(fmt::format("XPC: session {} not found for PID update", sessionId));
    reply(false);
    return;
  }
  // Removals run before additions, so a pid named in both lists ends up in the session.
  for (const std::int32_t pid : removed) {
    session->second.pids.erase(pid);
    // A pid that another session took meanwhile stays that session's.
    if (const auto it = pidToSession_.find(pid);
        it != pidToSession_.end() && it->second.sessionId == sessionId) {
      pidToSession_.erase(it);
    }
  }
  // Nothing is set aside here: unlike in updateSessionPIDs, the mappings of unchanged pids stay in
  // the table, where mapLocked finds them.
  std::map<std::int32_t, PidMapping> none;
  for (const std::int32_t pid : added) {
    session->second.pids.insert(pid);
    mapLocked(sessionId, pid, pinned, none);
  }
  reply(true);
}

void FilterDataProvider::updateNetworkPolicy(std::string sessionId, Bytes overrideJSON,
                                             ReplyBlock<bool> reply) {
  log_.info(
      fmt::format("XPC: updateNetworkPolicy for {} with {} bytes", sessionId, overrideJSON.size()));
  std::lock_guard lock(sessionsLock_);
  const auto session = sessions_.find(sessionId);
  if (session == sessions_.end()) {
    log_.error(fmt::format("XPC: session {} not found for policy update", sessionId));
    reply(false);
    return;
  }
  if (!session->second.session) {
    log_.error(fmt::format("XPC: session {} has no policy to update", sessionId));
    reply(false);
    return;
  }
  // An override that cannot be decoded leaves the policy as it was; nothing is changed before
  // addOverride.
  const auto decoded = decodePolicyOverride(textOf(overrideJSON));
  if (!decoded) {
    log_.error(fmt::format("XPC: failed to decode policy override: {}", decoded.error().text()));
    reply(false);
    return;
  }
  // addOverride returns the error, so a value here means failure and an empty result success.
  if (auto error = session->second.session->addOverride(*decoded)) {
    log_.error(fmt::format("XPC: failed to add override for session {}: {}", sessionId, *error));
    reply(false);
    return;
  }
  log_.info(fmt::format("XPC: updated network policy for session {}", sessionId));
  reply(true);
}

void FilterDataProvider::deregisterSession(std::string sessionId, ReplyBlock<bool> reply) {
  log_.info(fmt::format("XPC: deregisterSession {}", sessionId));
  std::lock_guard lock(sessionsLock_);
  const auto session = sessions_.find(sessionId);
  if (session == sessions_.end()) {
    log_.error(fmt::format("XPC: session {} not found for deregistration", sessionId));
    reply(false);
    return;
  }
  // Every mapping that names the session goes, also those an earlier registration of the same
  // id left behind; mappings that another session took stay.
  std::size_t removed = 0;
  // erase returns the next iterator, so the loop advances by hand only when it keeps an entry; the
  // erased one can no longer be incremented.
  for (auto it = pidToSession_.begin(); it != pidToSession_.end();) {
    if (it->second.sessionId == sessionId) {
      it = pidToSession_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  // From here on sessionInfoForToken finds nothing for the session's processes, and handleNewFlow
  // allows their new flows.
  sessions_.erase(session);
  log_.info(fmt::format("XPC: deregistered session {}, removed {} PIDs", sessionId, removed));
  reply(true);
}

void FilterDataProvider::getBuildNumberWithReply(ReplyBlock<std::string> reply) {
  const auto& info = environment_.infoDictionary;
  // "0" is also the fallback that runNetworkExtension uses for the flow service name, so both
  // agree when the dictionary has no build number.
  std::string build = "0";
  if (info.is_object()) {
    if (auto it = info.find("CFBundleVersion"); it != info.end() && it->is_string()) {
      build = it->get<std::string>();
    }
  }
  log_.debug(fmt::format("XPC: getBuildNumber returning {}", build));
  reply(build);
}

void FilterDataProvider::shutdownWithReply(ReplyBlock<bool> reply) {
  log_.info("XPC: shutdown requested \u2014 cleaning up and exiting network extension");
  std::size_t sessions = 0;
  std::size_t mappings = 0;
  {
    // Counted before clearing, for the log line. The lock is released before tearDownConnections
    // takes connectionMutex_, which keeps the two locks apart.
    std::lock_guard lock(sessionsLock_);
    sessions = sessions_.size();
    mappings = pidToSession_.size();
    sessions_.clear();
    pidToSession_.clear();
  }
  log_.info(fmt::format("XPC: cleared {} sessions and {} PID mappings", sessions, mappings));
  // The reply goes out before the connection it travels on is torn down; the exit waits for the
  // main queue, after this call has returned.
  reply(true);
  tearDownConnections();
  filterStarted_ = false;
  log_.info("XPC: XPC listener and daemon connection torn down");
  environment_.exitProcess();
}

// Counts table entries, not running processes: those whose process has ended, or that an earlier
// registration of an id left behind, are included.
std::size_t FilterDataProvider::pidMappingCount() const {
  std::lock_guard lock(sessionsLock_);
  return pidToSession_.size();
}

}  // namespace tarn::netext
