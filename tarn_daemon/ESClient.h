#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <asio/thread_pool.hpp>
#include <string>
#include <tl/expected.hpp>

#include "AuditToken.h"
#include "AuthMetrics.h"
#include "ProcessTracker.h"
#include "es/EndpointSecurity.h"
#include "log/Log.h"

namespace tarn::daemon {

class ESClient;
class AuthEventHandlers;

// One AUTH message on its way to exactly one answer. The dispatcher answers deny for a handler
// that returns or fails without answering; a second answer is refused.
class AuthMessage {
 public:
  AuthMessage(const platform::es::es_message_t& message, platform::es::es_client_t* client)
      : message_(message), client_(client) {}
  AuthMessage(const AuthMessage&) = delete;
  AuthMessage& operator=(const AuthMessage&) = delete;

  const platform::es::es_message_t& message() const noexcept { return message_; }
  bool answered() const noexcept { return answered_; }

 private:
  friend class ESClient;
  const platform::es::es_message_t& message_;
  platform::es::es_client_t* client_;
  bool answered_ = false;
};

// The daemon's single client of the event source: creation (and re-creation while none exists),
// the NOTIFY subscription for its whole life, the AUTH subscription while a session exists,
// routing of every message, the AUTH prelude, the three answers and process muting.
class ESClient {
 public:
  static constexpr std::array<platform::es::es_event_type_t, 3> kNotifyEvents = {
      platform::es::ES_EVENT_TYPE_NOTIFY_FORK, platform::es::ES_EVENT_TYPE_NOTIFY_EXEC,
      platform::es::ES_EVENT_TYPE_NOTIFY_EXIT};
  static const std::array<platform::es::es_event_type_t, 41> kAuthEvents;

  // Makes the first creation attempt; a failure is logged and the daemon goes on without one.
  ESClient(platform::es::EventSource& source, ProcessTracker& tracker, AuthMetrics& metrics,
           platform::Logger log);
  ~ESClient();
  ESClient(const ESClient&) = delete;
  ESClient& operator=(const ESClient&) = delete;

  // The handlers of the AUTH events; until set, session processes' events are denied.
  void setAuthHandlers(AuthEventHandlers* handlers) noexcept { handlers_.store(handlers); }

  void retryIfNeeded();
  void subscribeAuthEvents();
  void unsubscribeAuthEvents();
  // Subscribes while the tracker has a session, unsubscribes when it has none, deciding under
  // the subscription's lock. Called after every change of the sessions.
  void syncAuthSubscription();
  // -1 before the first attempt, 0 while a client exists, else the failed attempt's result.
  std::int32_t esClientResult() const noexcept { return esClientResult_.load(); }
  bool authEventsSubscribed() const;

  void handleMessage(platform::es::es_client_t* client, const platform::es::es_message_t& message);

  // The AUTH prelude: the acting process's token and pid, or nullopt after answering: allow for a
  // process outside every session, deny for one of a listener whose session is unknown.
  std::optional<std::pair<AuditToken, pid_t>> checkMonitored(AuthMessage& auth);
  void respondAllow(AuthMessage& auth, std::string_view noClientText);
  void respondDeny(AuthMessage& auth);
  void muteProcess(const AuditToken& token);

  ProcessTracker& tracker() noexcept { return tracker_; }
  const platform::Logger& log() const noexcept { return log_; }

 private:
  struct Liveness;

  // Creates the client and subscribes the notifications; callers hold creationLock_.
  tl::expected<void, std::string> start();
  // Under lock_.
  void subscribeLocked();
  void unsubscribeLocked();
  void handleNotifyFork(const platform::es::es_message_t& message);
  void handleNotifyExec(const platform::es::es_message_t& message);
  void handleNotifyExit(const platform::es::es_message_t& message);
  void routeAuth(AuthMessage& auth);
  bool claimAnswer(AuthMessage& auth);

  platform::es::EventSource& source_;
  ProcessTracker& tracker_;
  AuthMetrics& metrics_;
  platform::Logger log_;
  std::atomic<AuthEventHandlers*> handlers_{nullptr};

  std::mutex creationLock_;  // one creation at a time, whichever thread asks
  std::atomic<platform::es::es_client_t*> client_{nullptr};
  std::atomic<std::int32_t> esClientResult_{-1};
  mutable std::mutex lock_;  // the AUTH subscription flag
  bool authEventsSubscribed_ = false;
  std::shared_ptr<Liveness> liveness_;
  asio::thread_pool muteQueue_{1};
};

}  // namespace tarn::daemon
