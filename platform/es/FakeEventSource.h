#pragma once

// A scripted event source for tests: injects messages into the client's handler on the calling
// thread and records every subscription, answer and mute. Creation, subscription and mute results
// can be scripted to fail.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "es/EndpointSecurity.h"

namespace tarn::platform::es {

class FakeEventSource final : public EventSource {
 public:
  struct Response {
    std::uint64_t messageId = 0;
    es_event_type_t eventType = ES_EVENT_TYPE_LAST;
    bool flags = false;       // es_respond_flags_result rather than es_respond_auth_result
    std::uint32_t value = 0;  // es_auth_result_t, or the authorised flags
    bool cache = false;
  };
  struct Mute {
    audit_token_t token;
    std::vector<es_event_type_t> events;
  };

  FakeEventSource();
  ~FakeEventSource() override;

  es_new_client_result_t newClient(es_handler_block_t handler,
                                   std::unique_ptr<es_client_t>& client) override;

  // Scripting. Each setting holds until changed.
  void setNewClientResult(es_new_client_result_t result);
  // Subscribing a list that holds `type` fails (ES_RETURN_ERROR); nullopt clears.
  void setSubscribeFailure(std::optional<es_event_type_t> type);
  void setUnsubscribeResult(es_return_t result);
  void setMuteResult(es_return_t result);

  // Hands the message to the live client's handler on this thread, as the platform would: only
  // when its type is subscribed and, for AUTH, its process is not muted for that type. A message
  // without an id gets the next one. Returns the id, or nullopt when nothing was delivered.
  std::optional<std::uint64_t> deliver(es_message_t message);

  int clientsCreated() const;
  int liveClients() const;
  bool isSubscribed(es_event_type_t type) const;
  int subscribeCalls() const;
  int unsubscribeCalls() const;
  std::vector<Response> responses() const;
  std::vector<Response> responsesFor(std::uint64_t messageId) const;
  std::vector<Mute> mutes() const;
  bool isMuted(const audit_token_t& token, es_event_type_t type) const;
  // Mutes run on the daemon's own queue: wait until at least `count` were recorded.
  bool waitForMutes(std::size_t count, std::chrono::milliseconds timeout) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Message builders for tests.
struct FakeProcess {
  pid_t pid = 0;
  pid_t ppid = 0;
  std::string path{};
  std::uint64_t startTime = 1;  // a new value gives a new token for the same pid
  std::uint32_t uid = 0;

  audit_token_t token() const;
  es_process_t process() const;
};

es_message_t makeNotifyFork(const FakeProcess& parent, const FakeProcess& child);
es_message_t makeNotifyExec(const FakeProcess& process, const std::string& targetPath,
                            std::vector<std::string> args = {});
es_message_t makeNotifyExit(const FakeProcess& process);
// An AUTH message due one minute from now.
es_message_t makeAuth(es_event_type_t type, const FakeProcess& process, es_events_t event);
es_file_t makeFile(std::string path, mode_t type = S_IFREG);

}  // namespace tarn::platform::es
