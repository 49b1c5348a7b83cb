/*
 * Passes session events from the command line program to the agent over one XPC connection that is
 * opened on demand. Each forward method asks `proxyForCall` for a proxy; that goes through
 * `connectionForCall`, which runs `connectToAgent` if no connection is up. A new connection is
 * pinged, and `forwardDenial` also needs that ping to have been answered, since it has to tell its
 * caller about a denial nobody took. Replies and errors come through callbacks, so the state they
 * touch is shared or guarded by `lock_`. After `disconnect`, the next forward method connects
 * again.
 */
#include "NotificationForwarder.h"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "Loggers.h"
#include "TarnShared/XPCProtocols.h"

namespace tarn::cli {
namespace {

constexpr auto kAgentWait = std::chrono::seconds(2);

// A one-shot signal with a value, for the two calls that wait for the agent's answer.
struct Answer {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<bool> value;
  // The first value wins: if a proxy error has set false, a later reply cannot change it.
  void set(bool v) {
    std::lock_guard guard(mutex);
    if (value) return;
    value = v;
    cv.notify_all();
  }
  // Returns the value at once when it is already set, and an empty optional when the limit passes
  // first.
  std::optional<bool> waitFor(std::chrono::seconds limit) {
    std::unique_lock guard(mutex);
    cv.wait_for(guard, limit, [&] { return value.has_value(); });
    return value;
  }
};

}  // namespace

std::shared_ptr<NotificationForwarder> NotificationForwarder::create(std::string serviceName) {
  // `make_shared` cannot reach the private constructor, hence the plain `new`.
  return std::shared_ptr<NotificationForwarder>(new NotificationForwarder(std::move(serviceName)));
}

std::shared_ptr<NotificationForwarder> NotificationForwarder::create() {
  return create(kAgentServiceName);
}

bool NotificationForwarder::isConnected() {
  std::lock_guard guard(lock_);
  return isConnected_;
}

void NotificationForwarder::connectToAgent() {
  std::lock_guard guard(lock_);
  if (isConnected_ && connection_) return;
  // Cleared first, so that leaving early below, without a ping, counts as no answer.
  agentAnswered_ = false;
  cliLog().debug("Connecting to TarnAgent notification service...");
  auto connection = platform::XPCConnection::forService(serviceName_, kAgentServiceScope);
  connection->setRemoteObjectInterface(tarnNotificationProtocol().interface());
  // A strong pointer would close a cycle of forwarder, connection and handler that could keep all
  // three alive.
  std::weak_ptr<NotificationForwarder> weak = weak_from_this();
  connection->setInvalidationHandler([weak] {
    cliLog().error("TarnAgent notification connection invalidated");
    if (auto self = weak.lock()) {
      // While `connectToAgent` waits for the ping it holds `lock_`, so a handler on another thread
      // clears these fields only after that wait.
      std::lock_guard guard(self->lock_);
      self->isConnected_ = false;
      self->connection_.reset();
    }
  });
  connection->setInterruptionHandler(
      [] { cliLog().error("TarnAgent notification connection interrupted"); });
  connection->resume();
  connection_ = connection;
  // Set before the ping: this says that a connection exists, while `agentAnswered_` says whether
  // the agent replied.
  isConnected_ = true;

  // A connection that fails ends the wait at once: with no agent running, the ping costs no
  // more than the failed connect.
  auto answer = std::make_shared<Answer>();
  // Both callbacks own the `Answer` jointly with this frame, as a reply may arrive after the 2 s
  // wait has given up.
  auto proxy = connection->remoteObjectProxyWithErrorHandler([answer](const platform::XPCError& e) {
    cliLog().error(fmt::format("TarnAgent proxy error: {}", e.description));
    answer->set(false);
  });
  if (!tarnNotificationProtocol().presentedBy(proxy)) return;
  TarnNotificationProxy(std::move(proxy)).pingWithReply([answer](bool ok) { answer->set(ok); });
  const auto answered = answer->waitFor(kAgentWait);
  // A timeout (empty) and a refusal (false) both count as unanswered.
  agentAnswered_ = answered && *answered;
  if (!agentAnswered_) {
    cliLog().error("TarnAgent ping failed or timed out - notifications may not display");
  } else {
    cliLog().info("Connected to TarnAgent notification service (verified)");
  }
}

std::shared_ptr<platform::XPCConnection> NotificationForwarder::connectionForCall(
    const char* missingLine, bool errorLevel) {
  // Called without `lock_`, which both functions take themselves and which is not recursive.
  if (!isConnected()) connectToAgent();
  std::shared_ptr<platform::XPCConnection> connection;
  {
    std::lock_guard guard(lock_);
    // The copy keeps the connection object alive for the caller even if `disconnect` drops the
    // member meanwhile.
    if (isConnected_) connection = connection_;
  }
  if (!connection) {
    if (errorLevel) {
      cliLog().error(missingLine);
    } else {
      cliLog().debug(missingLine);
    }
  }
  return connection;
}

// `onError` is tied to failures of a call made through the proxy; an empty return does not run it,
// so the caller must handle that case itself.
std::optional<TarnNotificationProxy> NotificationForwarder::proxyForCall(
    const CallLines& lines, std::function<void()> onError) {
  auto connection = connectionForCall(lines.notConnected, lines.notConnectedIsError);
  if (!connection) return std::nullopt;
  auto proxy = connection->remoteObjectProxyWithErrorHandler(
      [during = std::string(lines.proxyErrorPrefix), onError](const platform::XPCError& e) {
        cliLog().error(during + e.description);
        if (onError) onError();
      });
  if (!tarnNotificationProtocol().presentedBy(proxy)) {
    cliLog().error(lines.notConforming);
    return std::nullopt;
  }
  return TarnNotificationProxy(std::move(proxy));
}

// A denial can be lost in encoding, for lack of a proxy, by an unanswered ping, by a call error or
// by a rejection, and each of these paths ends in `notTaken`.
void NotificationForwarder::forwardDenial(const std::string& sessionId,
                                          const std::string& policyPath, const Denial& denial,
                                          std::function<void()> untaken) {
  cliLog().info(fmt::format("Forwarding {} denial notification to TarnAgent for session {}",
                            denial.typeString(), sessionId));
  // Whichever way the denial is lost, the caller hears of it once.
  auto once = std::make_shared<std::once_flag>();
  // Copies go to the error handler and to the reply; they share one flag, so an error followed by
  // a reply of false runs `untaken` once.
  auto notTaken = [once, untaken = std::move(untaken)] {
    if (untaken) std::call_once(*once, untaken);
  };
  std::string json;
  try {
    json = encodeDenial(denial);
  } catch (...) {
    cliLog().error("Failed to encode denial for forwarding");
    return notTaken();
  }
  if (!isConnected()) cliLog().debug("Not connected to TarnAgent, attempting connection...");
  auto proxy =
      proxyForCall({"Cannot forward notification: not connected to TarnAgent", true,
                    "TarnAgent proxy error during send: ", "Failed to get TarnAgent proxy"},
                   notTaken);
  if (!proxy) return notTaken();
  {
    // A connection whose ping failed may still look open here; nothing will take the denial.
    std::lock_guard guard(lock_);
    if (!agentAnswered_) return notTaken();
  }
  proxy->sendDenialNotificationWithSessionId(
      sessionId, policyPath, bytesOf(json), [notTaken](bool ok) {
        if (ok) {
          cliLog().info("Notification forwarded successfully to TarnAgent");
        } else {
          cliLog().error("TarnAgent rejected notification");
          notTaken();
        }
      });
}

// Does not wait for the reply, which only picks the log line. The false in the call lines makes a
// missing connection a debug message, not an error.
void NotificationForwarder::forwardSessionStarted(const std::string& sessionId,
                                                  const std::string& agentName,
                                                  const std::string& policyType,
                                                  const std::string& sandboxMode) {
  auto proxy = proxyForCall({"Cannot forward session start: not connected to TarnAgent", false,
                             "TarnAgent proxy error during sessionStarted: ",
                             "Failed to get TarnAgent proxy for sessionStarted"});
  if (!proxy) return;
  proxy->sessionStartedWithSessionId(
      sessionId, agentName, policyType, sandboxMode, [sessionId](bool ok) {
        if (ok) {
          cliLog().info(fmt::format("Session start forwarded to TarnAgent for {}", sessionId));
        } else {
          cliLog().error("TarnAgent rejected session start notification");
        }
      });
}

void NotificationForwarder::forwardSessionEnded(const std::string& sessionId,
                                                std::uint64_t durationSeconds,
                                                const std::string& exitReason,
                                                std::uint32_t processCount) {
  auto proxy = proxyForCall({"Cannot forward session end: not connected to TarnAgent", false,
                             "TarnAgent proxy error during sessionEnded: ",
                             "Failed to get TarnAgent proxy for sessionEnded"});
  if (!proxy) return;
  // The session ID is copied into the reply callback, which may run after the caller's string is
  // gone.
  proxy->sessionEndedWithSessionId(
      sessionId, durationSeconds, exitReason, processCount, [sessionId](bool ok) {
        if (ok) {
          cliLog().info(fmt::format("Session end forwarded to TarnAgent for {}", sessionId));
        } else {
          cliLog().error("TarnAgent rejected session end notification");
        }
      });
}

void NotificationForwarder::forwardTelemetryEnabled(bool enabled) {
  auto proxy = proxyForCall({"Cannot forward telemetry toggle: not connected to TarnAgent", false,
                             "TarnAgent proxy error during setTelemetryEnabled: ",
                             "Failed to get TarnAgent proxy for setTelemetryEnabled"});
  if (!proxy) return;
  // Unlike the session events, this one blocks until the reply or the 2 s limit; the answer itself
  // is only logged.
  auto answer = std::make_shared<Answer>();
  proxy->setTelemetryEnabledWithEnabled(enabled, [answer, enabled](bool ok) {
    if (ok) {
      cliLog().info(
          fmt::format("Telemetry {} forwarded to TarnAgent", enabled ? "enabled" : "disabled"));
    } else {
      cliLog().error("TarnAgent rejected telemetry toggle");
    }
    answer->set(ok);
  });
  answer->waitFor(kAgentWait);
}

void NotificationForwarder::disconnect() {
  std::shared_ptr<platform::XPCConnection> connection;
  {
    // The members are cleared first, so a second call finds no connection and does nothing.
    std::lock_guard guard(lock_);
    connection = std::move(connection_);
    connection_.reset();
    isConnected_ = false;
  }
  // Outside the lock: invalidation runs the handler, which takes it.
  if (connection) connection->invalidate();
}

}  // namespace tarn::cli
