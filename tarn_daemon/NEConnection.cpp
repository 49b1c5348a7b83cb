/*
 * Keeps the daemon's link to the network filter and a table of the sessions the filter must know.
 * Each connection gets a new generation number, and a session's marks say on which generation it
 * was sent, confirmed, refused or failed, so a reconnect outdates them without touching the table.
 * Replies to registrations and pid lists update the table and wake sessionsChanged_, on which
 * admitFlow waits until the filter has taken both the session and the flow's process. The ping,
 * build number and shutdown calls block on an Answer instead. A session must be registered before
 * its flows can be admitted.
 */
#include "NEConnection.h"

#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "NetworkExtensionProtocol.h"
#include "TarnShared/Identity.h"
#include "xpc/PeerIdentity.h"

namespace tarn::daemon {
namespace {

using netext::networkExtensionProtocol;
using platform::XPCConnection;
using platform::XPCError;
using P = netext::NetworkExtensionProtocol;

constexpr auto kLockWaitLogged = std::chrono::milliseconds(10);

// A call whose answer a caller waits for: the reply, the error handler or the time-out, whichever
// comes first; later answers are discarded.
template <typename R>
class Answer {
 public:
  // done_ is tested and set under one lock, so when a reply and the error handler race, the first
  // value stays.
  void finish(std::optional<R> value) {
    std::lock_guard lock(mutex_);
    if (done_) return;
    done_ = true;
    value_ = std::move(value);
    ready_.notify_all();
  }
  // Nothing on time-out; else the reply, or nothing inside after an error.
  std::optional<std::optional<R>> wait(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    // The predicate covers an answer that came before the wait began as well as spurious wake-ups.
    if (!ready_.wait_until(lock, deadline, [&] { return done_; })) return std::nullopt;
    return value_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  bool done_ = false;
  std::optional<R> value_;
};

// Compares words 5, 6 and 7 only, so tokens that differ just in words 0 to 4 count as one process.
// admitOnce uses this to tell whether a pid still belongs to the process it was admitted for.
bool sameProcess(const NEConnection::TokenWords& a, const NEConnection::TokenWords& b) {
  return a[5] == b[5] && a[6] == b[6] && a[7] == b[7];
}

}  // namespace

// The build number is part of the name, so daemons of different builds look for different
// services.
std::string NEConnection::defaultMachServiceName() {
  return "group.xyz.quorlin.tarn.TarnNetworkExtension." + tarnBuildNumber();
}

// The object needs a shared owner from the start: the handlers and reply blocks reach it through
// weak_from_this, which gives nothing to lock without one.
std::shared_ptr<NEConnection> NEConnection::create(std::string machServiceName) {
  return std::shared_ptr<NEConnection>(new NEConnection(std::move(machServiceName)));
}

// Opens no connection; the first call that needs the filter does so through getConnection.
NEConnection::NEConnection(std::string machServiceName)
    : machServiceName_(std::move(machServiceName)),
      log_("xyz.quorlin.tarn-daemon", "ne-connection"),
      callbackHandler_(std::make_shared<NECallbackHandler>(log_)) {}

// The connection is taken out under the lock and invalidated after it. Its handlers find their
// weak pointer to this object expired by now, so they do not enter it while it is being destroyed.
NEConnection::~NEConnection() {
  std::shared_ptr<XPCConnection> connection;
  {
    std::lock_guard lock(connectionLock_);
    connection = std::move(connection_);
  }
  if (connection) connection->invalidate();
}

void NEConnection::setCallbackDependencies(std::shared_ptr<NECallbackDependencies> dependencies) {
  callbackHandler_->setDependencies(std::move(dependencies));
}

// --- The connection ---

NEConnection::Current NEConnection::getConnection() {
  const auto before = Clock::now();
  std::unique_lock lock(connectionLock_);
  const auto waited = Clock::now() - before;
  if (waited > kLockWaitLogged) {
    log_.error(fmt::format("NEConnection lock contention: {:f}ms",
                           std::chrono::duration<double, std::milli>(waited).count()));
  }
  // The check and the connecting share one hold of the lock, so callers that arrive together after
  // a loss get the same new connection and generation.
  if (isConnected_ && connection_) return {connection_, generation_};
  const Current current = connectLocked();
  // tellAgain sends several messages per session; with the lock still held, connectionEnded and
  // other callers of getConnection would have to wait for them.
  lock.unlock();
  // Used, like any connection, after the lock: the first messages on it tell the filter again.
  tellAgain(current);
  return current;
}

// The caller must hold connectionLock_: connection_, isConnected_ and generation_ change together
// here and are read together elsewhere.
NEConnection::Current NEConnection::connectLocked() {
  log_.info(fmt::format("NEConnection: connecting to NE mach service '{}' (pid: {})",
                        machServiceName_, ::getpid()));
  auto connection = XPCConnection::forService(machServiceName_, platform::XPCServiceScope::system);
  connection->setRemoteObjectInterface(networkExtensionProtocol().interface());
  connection->setExportedInterface(neDaemonCallbackProtocol().interface());
  connection->setExportedObject(neDaemonCallbackProtocol().exporting(callbackHandler_));
  // The handlers belong to the connection, so a strong pointer to it inside them would keep it
  // alive for good. The weak pointer to this object lets it be destroyed while the link is still
  // up.
  std::weak_ptr<NEConnection> weakSelf = weak_from_this();
  std::weak_ptr<XPCConnection> weakConnection = connection;
  connection->setInvalidationHandler([weakSelf, weakConnection] {
    if (auto self = weakSelf.lock()) self->connectionEnded(weakConnection.lock(), true);
  });
  connection->setInterruptionHandler([weakSelf, weakConnection] {
    if (auto self = weakSelf.lock()) self->connectionEnded(weakConnection.lock(), false);
  });
  // Comes after the interfaces, the exported object and the handlers are set, so that the first
  // incoming report or failure already finds them in place.
  connection->resume();
  connection_ = connection;  // one held before is released, not invalidated
  isConnected_ = true;
  // When this goes from 3 to 4, a session with sentOn 3 is due for registration again, and its
  // confirmedOn 3 no longer lets a flow through.
  ++generation_;
  log_.info("NEConnection: XPC connection created and resumed");
  return {connection_, generation_};
}

// Unlike getConnection, this does not connect: it gives null when the current connection has
// ended.
std::shared_ptr<XPCConnection> NEConnection::connectionInUse() {
  std::lock_guard lock(connectionLock_);
  return isConnected_ ? connection_ : nullptr;
}

void NEConnection::tellAgain(const Current& current) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(sessionsMutex_);
    // Only the ids are collected, since ensureRegistered takes sessionsMutex_ itself. The loop
    // below looks each one up again, as a session can be deregistered in between.
    for (const auto& [id, session] : sessions_) ids.push_back(id);
  }
  if (ids.empty()) return;
  // A filter met on a new connection may have restarted and know nothing: it is told every live
  // session again; a flow waits for its own session to be confirmed on the connection.
  log_.info(fmt::format("NEConnection: telling the NE about {} live sessions", ids.size()));
  for (const auto& id : ids) {
    // The registration leaves first, then the pids and the rules that refer to the session.
    // Nothing here waits for an answer; admitOnce does that for the flow that needs it.
    ensureRegistered(current, id);
    std::vector<std::int32_t> pids;
    std::vector<PolicyOverride> overrides;
    {
      std::lock_guard lock(sessionsMutex_);
      const auto it = sessions_.find(id);
      if (it == sessions_.end()) continue;
      pids = it->second.pids;
      overrides = it->second.overrides;
    }
    if (!pids.empty()) sendPIDList(current, id, pids, std::nullopt);
    for (const auto& o : overrides) sendOverride(current, id, o);
  }
}

void NEConnection::connectionEnded(const std::shared_ptr<XPCConnection>& connection,
                                   bool invalidated) {
  if (invalidated) {
    log_.error(
        "NEConnection: connection invalidated (this may indicate the NE mach service is "
        "unreachable or the NE filter is not running)");
  } else {
    log_.error("NEConnection: connection interrupted (NE may have restarted)");
  }
  // The connection passed in is null when it was already released before its handler ran; that too
  // counts as an earlier one.
  std::lock_guard lock(connectionLock_);
  // The end of an earlier connection says nothing about the current one.
  if (!connection || connection != connection_) {
    log_.info("NEConnection: ignoring the end of an earlier connection");
    return;
  }
  // Enough to make the next getConnection build a new connection with a new generation, even after
  // an interruption, where the old object is still held.
  isConnected_ = false;
  if (invalidated) connection_.reset();
}

platform::XPCRemoteProxy NEConnection::proxyOf(const Current& current,
                                               std::function<void(const XPCError&)> onError) {
  return current.connection->remoteObjectProxyWithErrorHandler(std::move(onError));
}

// --- The session table the filter was given ---

template <typename Change>
void NEConnection::changeSession(const std::string& sessionId, Change change) {
  {
    // The change runs under sessionsMutex_ and must not take it again. A late reply for a session
    // that is gone changes nothing, yet the waiters are still woken and see for themselves that it
    // is missing.
    std::lock_guard lock(sessionsMutex_);
    const auto it = sessions_.find(sessionId);
    if (it != sessions_.end()) change(it->second);
  }
  sessionsChanged_.notify_all();
}

void NEConnection::ensureRegistered(const Current& current, const std::string& sessionId) {
  Bytes json;
  std::int64_t mode = 0;
  {
    std::lock_guard lock(sessionsMutex_);
    const auto it = sessions_.find(sessionId);
    if (it == sessions_.end() || it->second.sentOn == current.generation) return;
    // Claimed under the lock before the message leaves, so when tellAgain and a waiting flow both
    // get here on one connection, one of them sends and the other returns. The policy and mode are
    // copied because sending happens without the lock.
    it->second.sentOn = current.generation;
    json = it->second.networkJSON;
    mode = it->second.mode;
  }
  sendRegistration(current, sessionId, json, mode);
}

void NEConnection::sendRegistration(const Current& current, const std::string& sessionId,
                                    const Bytes& json, std::int64_t mode) {
  const std::uint64_t generation = current.generation;
  // Called here and again on the reply, for the same reason as in sendOverride: a verdict given
  // while the filter changes over is not to be reused.
  policyChanged();
  auto self = weak_from_this();
  // The blocks carry a copy of the logger and a weak pointer, so an answer that comes after this
  // object is gone can still be logged.
  const platform::Logger log = log_;
  auto proxy = proxyOf(current, [self, log, sessionId, generation](const XPCError& e) {
    log.error(fmt::format("NEConnection: registerSession error: {}", e.description));
    if (auto s = self.lock()) {
      // Lets a flow waiting in admitOnce give up as unreachable at once instead of sitting out its
      // deadline.
      s->changeSession(sessionId, [&](FilterSession& f) { f.failedOn = generation; });
    }
  });
  if (!networkExtensionProtocol().presentedBy(proxy)) {
    log_.error("NEConnection: failed to get proxy for registerSession");
    return;
  }
  networkExtensionProtocol().call<&P::registerSession>(
      proxy, std::function<void(bool)>([self, log, sessionId, generation](bool ok) {
        if (ok) {
          log.info(fmt::format("NEConnection: registered session {} with NE", sessionId));
        } else {
          log.error(
              fmt::format("NEConnection: NE rejected session registration for {}", sessionId));
        }
        if (auto s = self.lock()) {
          s->policyChanged();
          // A reply counts only for the registration last sent: one for generation 3 is dropped
          // once sentOn is 4. One that counts also clears the admitted processes, as a fresh
          // registration has no pids confirmed yet.
          s->changeSession(sessionId, [&](FilterSession& f) {
            if (f.sentOn != generation) return;  // registered again since
            (ok ? f.confirmedOn : f.refusedOn) = generation;
            f.admitted.clear();
          });
        }
      }),
      sessionId, json, mode);
}

// Shared by the whole list and the change, so a transport error is handled alike for both. It
// leaves open whether the filter applied the message, so the list held as sent can no longer serve
// as the base for a difference.
std::optional<platform::XPCRemoteProxy> NEConnection::pidListProxy(const Current& current,
                                                                   const std::string& sessionId,
                                                                   std::string_view call) {
  const std::uint64_t generation = current.generation;
  auto self = weak_from_this();
  const platform::Logger log = log_;
  auto proxy = proxyOf(
      current, [self, log, sessionId, generation, call = std::string(call)](const XPCError& e) {
        log.error(fmt::format("NEConnection: {} error: {}", call, e.description));
        if (auto s = self.lock()) {
          s->changeSession(sessionId, [&](FilterSession& f) {
            f.failedOn = generation;
            f.sentPidsOn = 0;  // the next list goes whole
          });
        }
      });
  if (!networkExtensionProtocol().presentedBy(proxy)) {
    log_.error(fmt::format("NEConnection: failed to get proxy for {}", call));
    return std::nullopt;
  }
  return proxy;
}

// forFlow is not sent to the filter. It stays with the reply block, which records that pid and
// token as admitted once the filter accepts the list.
void NEConnection::sendPIDs(const Current& current, const std::string& sessionId,
                            const std::vector<std::int32_t>& pids,
                            std::optional<std::pair<std::int32_t, TokenWords>> forFlow) {
  const std::uint64_t generation = current.generation;
  auto self = weak_from_this();
  const platform::Logger log = log_;
  const auto proxy = pidListProxy(current, sessionId, "updateSessionPIDs");
  if (!proxy) return;
  networkExtensionProtocol().call<&P::updateSessionPIDs>(
      *proxy, std::function<void(bool)>([self, log, sessionId, generation, pids, forFlow](bool ok) {
        if (!ok) {
          log.error(fmt::format("NEConnection: NE rejected PID update for session {}", sessionId));
        } else {
          log.debug(
              fmt::format("NEConnection: updated {} PIDs for session {}", pids.size(), sessionId));
        }
        if (auto s = self.lock()) s->pidsAnswered(sessionId, generation, pids, forFlow, ok);
      }),
      sessionId, pids);
}

void NEConnection::pidsAnswered(const std::string& sessionId, std::uint64_t generation,
                                const std::vector<std::int32_t>& pids,
                                const std::optional<std::pair<std::int32_t, TokenWords>>& forFlow,
                                bool accepted) {
  {
    std::lock_guard lock(sessionsMutex_);
    const auto it = sessions_.find(sessionId);
    // A reply that belongs to another generation than the confirmed one says nothing about what
    // the present filter holds.
    if (it != sessions_.end() && it->second.confirmedOn == generation) {
      FilterSession& session = it->second;
      if (!accepted) {
        session.unknownToFilter();
      } else {
        // The filter now maps exactly these pids to the session, and took them from others.
        std::erase_if(session.admitted, [&](const auto& entry) {
          return std::find(pids.begin(), pids.end(), entry.first) == pids.end();
        });
        // If pid 70 was admitted for session A and session B's list now has it, A's entry goes. A
        // later flow of 70 under A then sends the pids again instead of passing on the old answer.
        for (auto& [otherId, other] : sessions_) {
          if (otherId == sessionId) continue;
          for (const std::int32_t pid : pids) other.admitted.erase(pid);
        }
        // Just the process whose flow caused the sending is admitted. The other pids came without
        // a token, so each needs its own round when its first flow appears.
        if (forFlow) session.admitted[forFlow->first] = forFlow->second;
      }
    }
  }
  sessionsChanged_.notify_all();
}

void NEConnection::sendOverride(const Current& current, const std::string& sessionId,
                                const PolicyOverride& override_) {
  // Before it is sent and once the filter has it: a verdict given in between is not reused.
  policyChanged();
  const platform::Logger log = log_;
  auto self = weak_from_this();
  // A failure is logged and leaves the session's marks alone. A rule kept by updateNetworkPolicy
  // goes out again when tellAgain runs on the next connection.
  auto proxy = proxyOf(current, [log](const XPCError& e) {
    log.error(fmt::format("NEConnection: updateNetworkPolicy error: {}", e.description));
  });
  if (!networkExtensionProtocol().presentedBy(proxy)) {
    log_.error("NEConnection: failed to get proxy for updateNetworkPolicy");
    return;
  }
  networkExtensionProtocol().call<&P::updateNetworkPolicy>(
      proxy, std::function<void(bool)>([self, log, sessionId](bool ok) {
        if (auto s = self.lock()) s->policyChanged();
        if (ok) {
          log.info(fmt::format("NEConnection: updated network policy for session {}", sessionId));
        } else {
          log.error(fmt::format("NEConnection: NE rejected network policy update for session {}",
                                sessionId));
        }
      }),
      sessionId, bytesOf(encodePolicyOverride(override_)));
}

// --- The asynchronous calls ---

void NEConnection::registerSession(const std::string& sessionId,
                                   const std::string& networkPolicyJSON, std::int64_t mode) {
  {
    std::lock_guard lock(sessionsMutex_);
    FilterSession session;
    session.networkJSON = bytesOf(networkPolicyJSON);
    session.mode = mode;
    // Registering an id again replaces the whole record, so the pids, rules and marks of the
    // earlier registration are gone and it is sent anew even on the same connection.
    sessions_[sessionId] = std::move(session);
  }
  sessionsChanged_.notify_all();
  // The record is stored first, so if getConnection has to connect, its tellAgain already sends
  // this session; ensureRegistered then finds it marked and returns.
  ensureRegistered(getConnection(), sessionId);
}

void NEConnection::updateSessionPIDs(const std::string& sessionId,
                                     const std::vector<std::int32_t>& pids) {
  // Kept, and told to the filter before the session's next flow (admitOnce): every flow of a
  // session process reaches the filter through admitFlow, so a list sent at every fork would
  // only cost the filter and this link a message and a wake-up per program start.
  std::lock_guard lock(sessionsMutex_);
  // Replaces the kept list, including a pid that admitOnce had added to it. A session that is not
  // registered is ignored.
  if (auto it = sessions_.find(sessionId); it != sessions_.end()) it->second.pids = pids;
}

void NEConnection::sendPIDList(const Current& current, const std::string& sessionId,
                               const std::vector<std::int32_t>& pids,
                               std::optional<std::pair<std::int32_t, TokenWords>> forFlow) {
  // Held until the message has left, so lists reach the filter in the order they were recorded;
  // otherwise a change worked out against a newer list could overtake that list. It is taken
  // before sessionsMutex_, so callers must not hold that one.
  std::lock_guard order(pidsSendMutex_);
  // set_difference needs sorted input and counts repeats: without the removal of duplicates, 5, 5
  // against a sent 5 would report 5 as added.
  std::vector<std::int32_t> sorted = pids;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::vector<std::int32_t> added, removed;
  bool whole = true;
  {
    std::lock_guard lock(sessionsMutex_);
    if (auto it = sessions_.find(sessionId); it != sessions_.end()) {
      FilterSession& session = it->second;
      // With 10, 20, 30 sent and 20, 30, 40 now, 40 is added and 10 removed; a flow of pid 20
      // makes that 40 and 20 added. The first list on a generation has no base and goes whole.
      if (session.sentPidsOn == current.generation) {
        // The filter has the last list already: only what changed goes.
        std::set_difference(sorted.begin(), sorted.end(), session.sentPids.begin(),
                            session.sentPids.end(), std::back_inserter(added));
        std::set_difference(session.sentPids.begin(), session.sentPids.end(), sorted.begin(),
                            sorted.end(), std::back_inserter(removed));
        // The flow's pid joins even when the filter has it: it may name another process by
        // now, which the filter then takes afresh.
        if (forFlow && std::find(added.begin(), added.end(), forFlow->first) == added.end()) {
          added.push_back(forFlow->first);
        }
        whole = false;
      }
      // Recorded before the filter answers, so the next difference builds on this list; the error
      // handler in pidListProxy withdraws it if the message fails.
      session.sentPids = sorted;
      session.sentPidsOn = current.generation;
    }
  }
  // A flow leads to a message even when the list is the same, because admitOnce waits for the
  // reply. Without a flow, an unchanged list sends nothing.
  if (whole) {
    sendPIDs(current, sessionId, pids, std::move(forFlow));
  } else if (forFlow || !added.empty() || !removed.empty()) {
    sendPIDChange(current, sessionId, std::move(added), std::move(removed), std::move(forFlow));
  }
}

// Sends only the difference, so on success the pids named in neither list keep the tokens they
// were admitted with. pidsAnswered does the same bookkeeping for a whole list.
void NEConnection::sendPIDChange(const Current& current, const std::string& sessionId,
                                 std::vector<std::int32_t> added, std::vector<std::int32_t> removed,
                                 std::optional<std::pair<std::int32_t, TokenWords>> forFlow) {
  const std::uint64_t generation = current.generation;
  auto self = weak_from_this();
  const platform::Logger log = log_;
  const auto proxy = pidListProxy(current, sessionId, "changeSessionPIDs");
  if (!proxy) return;
  networkExtensionProtocol().call<&P::changeSessionPIDs>(
      *proxy,
      std::function<void(bool)>([self, log, sessionId, generation, added, removed,
                                 forFlow](bool ok) {
        if (!ok) {
          log.error(fmt::format("NEConnection: NE rejected PID update for session {}", sessionId));
        }
        auto s = self.lock();
        if (!s) return;
        {
          std::lock_guard lock(s->sessionsMutex_);
          const auto it = s->sessions_.find(sessionId);
          if (it != s->sessions_.end() && it->second.confirmedOn == generation) {
            FilterSession& session = it->second;
            if (!ok) {
              session.unknownToFilter();
            } else {
              // The filter no longer maps the pids that left, and took those that joined from
              // other sessions.
              for (const std::int32_t pid : removed) session.admitted.erase(pid);
              for (auto& [otherId, other] : s->sessions_) {
                if (otherId == sessionId) continue;
                for (const std::int32_t pid : added) other.admitted.erase(pid);
              }
              // Overwrites the token of a process that had this pid before, so that earlier token
              // no longer matches in admitOnce.
              if (forFlow) session.admitted[forFlow->first] = forFlow->second;
            }
          }
        }
        s->sessionsChanged_.notify_all();
      }),
      sessionId, added, removed);
}

void NEConnection::updateNetworkPolicy(const std::string& sessionId,
                                       const PolicyOverride& override_) {
  PolicyOverride sent = override_;
  // For the filter a permanent rule lasts as long as the session, so it is sent and kept as a
  // session rule. The caller's own copy stays permanent.
  if (sent.lifetime == RuleLifetime::permanent) sent.lifetime = RuleLifetime::session;
  if (sent.lifetime == RuleLifetime::session) {
    // Told again to a filter that restarted; a once rule may already have been used up.
    std::lock_guard lock(sessionsMutex_);
    if (auto it = sessions_.find(sessionId); it != sessions_.end()) {
      it->second.overrides.push_back(sent);
    }
  }
  sendOverride(getConnection(), sessionId, sent);
}

void NEConnection::deregisterSession(const std::string& sessionId) {
  {
    // Erased before anything is sent: a flow waiting in admitOnce wakes to find the session
    // unregistered, and a connection made by getConnection below does not tell the filter about it
    // again.
    std::lock_guard lock(sessionsMutex_);
    sessions_.erase(sessionId);
  }
  policyChanged();
  sessionsChanged_.notify_all();
  const Current current = getConnection();
  const platform::Logger log = log_;
  auto proxy = proxyOf(current, [log](const XPCError& e) {
    log.error(fmt::format("NEConnection: deregisterSession error: {}", e.description));
  });
  if (!networkExtensionProtocol().presentedBy(proxy)) {
    log_.error("NEConnection: failed to get proxy for deregisterSession");
    return;
  }
  networkExtensionProtocol().call<&P::deregisterSession>(
      proxy, std::function<void(bool)>([log, sessionId](bool ok) {
        if (ok) {
          log.info(fmt::format("NEConnection: deregistered session {} from NE", sessionId));
        } else {
          log.error(
              fmt::format("NEConnection: NE rejected session deregistration for {}", sessionId));
        }
      }),
      sessionId);
}

// --- The synchronous calls ---

bool NEConnection::ping() {
  const Current current = getConnection();
  // Shared with both blocks because the wait can time out and this call return while an answer is
  // still on its way; the late one then writes to an object that still exists.
  auto answer = std::make_shared<Answer<bool>>();
  const platform::Logger log = log_;
  auto proxy = proxyOf(current, [log, answer](const XPCError& e) {
    log.error(fmt::format("NEConnection: ping XPC error: {} (domain: {}, code: {})", e.description,
                          e.domain(), e.codeValue()));
    answer->finish(std::nullopt);
  });
  if (!networkExtensionProtocol().presentedBy(proxy)) {
    log_.error("NEConnection: failed to cast remote proxy to NetworkExtensionProtocol");
    return false;
  }
  log_.info("NEConnection: sending ping to NE...");
  networkExtensionProtocol().call<&P::pingWithReply>(
      proxy, std::function<void(bool)>([log, answer](bool value) {
        log.info(fmt::format("NEConnection: ping reply received: {}", value));
        answer->finish(value);
      }));
  const auto got = answer->wait(Clock::now() + kCallTimeout);
  if (!got) {
    log_.error(
        "NEConnection: ping timed out after 5s (NE filter may not be running - startFilter() "
        "may not have been called)");
    return false;
  }
  // The wait ended in time here, so an empty inner value means the error handler came first, which
  // counts as false.
  return got->value_or(false);
}

// Uses a ping as a barrier: its answer follows the reports the filter sent before it on the same
// connection, so once it is in, those have been handled. Without a connection there is nothing to
// wait for, and an error ends the wait without a log line.
void NEConnection::awaitReports(Clock::time_point deadline) {
  const auto connection = connectionInUse();
  if (!connection) return;
  auto answer = std::make_shared<Answer<bool>>();
  auto proxy = connection->remoteObjectProxyWithErrorHandler(
      [answer](const XPCError&) { answer->finish(std::nullopt); });
  if (!networkExtensionProtocol().presentedBy(proxy)) return;
  networkExtensionProtocol().call<&P::pingWithReply>(
      proxy, std::function<void(bool)>([answer](bool value) { answer->finish(value); }));
  if (!answer->wait(deadline)) {
    log_.error("NEConnection: the filter's reports were not all handled in time");
  }
}

std::optional<std::string> NEConnection::getNEBuildNumber() {
  const Current current = getConnection();
  auto answer = std::make_shared<Answer<std::string>>();
  const platform::Logger log = log_;
  auto proxy = proxyOf(current, [log, answer](const XPCError& e) {
    log.error(fmt::format("NEConnection: getNEBuildNumber XPC error: {}", e.description));
    answer->finish(std::nullopt);
  });
  if (!networkExtensionProtocol().presentedBy(proxy)) {
    log_.error("NEConnection: failed to cast remote proxy for getNEBuildNumber");
    return std::nullopt;
  }
  networkExtensionProtocol().call<&P::getBuildNumberWithReply>(
      proxy, std::function<void(std::string)>([answer](std::string b) { answer->finish(b); }));
  const auto got = answer->wait(Clock::now() + kCallTimeout);
  if (!got) {
    log_.error("NEConnection: getNEBuildNumber timed out");
    return std::nullopt;
  }
  // The inner value is passed on as it is: the build number, or nothing after a transport error.
  return *got;
}

bool NEConnection::shutdownNE() {
  const Current current = getConnection();
  auto answer = std::make_shared<Answer<bool>>();
  const platform::Logger log = log_;
  auto proxy = proxyOf(current, [log, answer](const XPCError& e) {
    log.error(fmt::format("NEConnection: shutdownNE XPC error: {}", e.description));
    if (e.code == platform::XPCErrorCode::invalid) {
      // No filter listens on its service: none runs that the shutdown could leave behind.
      log.info("NEConnection: no network filter is running, nothing to shut down");
      answer->finish(true);
      return;
    }
    // After another kind of error it is unknown whether the filter stopped, so the caller gets
    // false.
    answer->finish(std::nullopt);
  });
  if (!networkExtensionProtocol().presentedBy(proxy)) {
    log_.error("NEConnection: failed to cast remote proxy for shutdownNE");
    return false;
  }
  networkExtensionProtocol().call<&P::shutdownWithReply>(
      proxy, std::function<void(bool)>([answer](bool v) { answer->finish(v); }));
  const auto got = answer->wait(Clock::now() + kCallTimeout);
  if (!got) {
    log_.error("NEConnection: shutdownNE timed out");
    return false;
  }
  return got->value_or(false);
}

// --- Flows ---

NEConnection::FlowAdmission NEConnection::admitFlow(const std::string& sessionId, std::int32_t pid,
                                                    const TokenWords& token,
                                                    Clock::time_point deadline, pid_t* filterPid) {
  {
    // Looked up before getConnection, so a flow of an unknown session does not cause a connection
    // to be made.
    std::lock_guard lock(sessionsMutex_);
    if (!sessions_.count(sessionId)) return FlowAdmission::unregistered;
  }
  // A filter that died since the connection was made (its end not yet reported) confirmed
  // nothing for its successor: the session is told again on a new connection, once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const Current current = getConnection();
    const FlowAdmission admission = admitOnce(sessionId, pid, token, deadline, current);
    if (admission != FlowAdmission::admitted) return admission;
    // The admission can rest on marks set well before this flow, so the filter's process is
    // checked again now. filterPid is written only when that process is alive, and the caller may
    // pass null for it.
    const platform::PeerIdentity peer = current.connection->peerIdentity();
    if (peer.known() && platform::peerAlive(peer)) {
      if (filterPid != nullptr) *filterPid = peer.pid;
      return admission;
    }
    // Makes the next getConnection start a new generation, for which the dead filter's
    // confirmations do not count. The second attempt runs against the same deadline, not a new
    // one.
    forget(current.connection);
  }
  return FlowAdmission::unreachable;
}

void NEConnection::forget(const std::shared_ptr<XPCConnection>& connection) {
  std::lock_guard lock(connectionLock_);
  // The comparison protects a newer connection that another thread has made meanwhile.
  if (connection == connection_) isConnected_ = false;
}

NEConnection::FlowAdmission NEConnection::admitOnce(const std::string& sessionId, std::int32_t pid,
                                                    const TokenWords& token,
                                                    Clock::time_point deadline,
                                                    const Current& current) {
  const std::uint64_t generation = current.generation;
  bool pushed = false;
  std::unique_lock lock(sessionsMutex_);
  // The lock is released while sending and waiting, so each pass looks the session up afresh and
  // relies on nothing found before. A session new to this connection typically goes through five
  // passes: send the registration, wait, send the pids, wait, admitted.
  while (true) {
    const auto it = sessions_.find(sessionId);
    if (it == sessions_.end()) return FlowAdmission::unregistered;
    FilterSession& session = it->second;
    if (session.failedOn == generation) return FlowAdmission::unreachable;
    // A refusal holds only while its registration is the last one sent; if sentOn has moved away,
    // the session is registered again below.
    if (session.refusedOn == generation && session.sentOn == generation) {
      return FlowAdmission::refused;
    }
    if (session.sentOn != generation) {
      // The reply to a new registration clears the admitted processes, so the pid has to be sent
      // once more after it.
      pushed = false;
      lock.unlock();
      ensureRegistered(current, sessionId);
      lock.lock();
      continue;
    }
    if (session.confirmedOn == generation) {
      const auto known = session.admitted.find(pid);
      // The pid alone is not enough, since it can pass to a new process; a token that does not
      // match sends the list again.
      if (known != session.admitted.end() && sameProcess(known->second, token)) {
        return FlowAdmission::admitted;
      }
      // One push per registration: without the flag, a wake-up caused by another session would
      // send the list again while the first reply is still due.
      if (!pushed) {
        // The filter learns the process before its flow: a flow of a pid it does not map to the
        // session would pass it unjudged.
        if (std::find(session.pids.begin(), session.pids.end(), pid) == session.pids.end()) {
          session.pids.push_back(pid);
        }
        const std::vector<std::int32_t> pids = session.pids;
        lock.unlock();
        sendPIDList(current, sessionId, pids, std::pair{pid, token});
        lock.lock();
        // The loop goes round before it waits, because the reply may have come while the lock was
        // released, and its notification would then be missed.
        pushed = true;
        continue;
      }
    }
    // A change to one session wakes the waiters of the others too, and each goes back to its own
    // record. The deadline is a fixed point in time, so such wake-ups do not extend it.
    if (sessionsChanged_.wait_until(lock, deadline) == std::cv_status::timeout) {
      return FlowAdmission::timedOut;
    }
  }
}

std::string_view description(NEConnection::FlowAdmission admission) noexcept {
  switch (admission) {
    case NEConnection::FlowAdmission::admitted:
      return "admitted";
    case NEConnection::FlowAdmission::unregistered:
      return "the session is not registered with the network filter";
    case NEConnection::FlowAdmission::refused:
      return "the network filter refused the session";
    case NEConnection::FlowAdmission::unreachable:
      return "the network filter is unreachable";
    case NEConnection::FlowAdmission::timedOut:
      return "the network filter did not confirm the session in time";
  }
  // The switch has no default label, so a compiler that warns about unhandled enumerators can
  // point out a new one; this line answers for a value outside the list.
  return "refused";
}

}  // namespace tarn::daemon
