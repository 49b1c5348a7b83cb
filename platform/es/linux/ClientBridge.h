#pragma once

// Where the Linux source meets the interface's clients: every event the source judges becomes
// an AUTH message for the live client's handler, and the handler's one answer becomes the
// source's decision; fork, exec and exit notices become NOTIFY messages.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "es/EndpointSecurity.h"
#include "es/linux/SyscallEvent.h"

namespace tarn::platform {

class ClientBridge {
 public:
  // budget: how long the source waits for an answer (the messages' deadline). flowJudge: network
  // flows, which the network filter decides; without one every flow is refused.
  ClientBridge(std::chrono::milliseconds budget, EventJudge flowJudge);
  ~ClientBridge();
  ClientBridge(const ClientBridge&) = delete;
  ClientBridge& operator=(const ClientBridge&) = delete;

  // One live client at a time (ES_NEW_CLIENT_RESULT_ERR_TOO_MANY_CLIENTS otherwise).
  es::es_new_client_result_t attach(es::es_handler_block_t handler,
                                    std::unique_ptr<es::es_client_t>& client);
  bool hasClient() const;

  // The source's judge. Without a client the answer is no (the session has no supervisor), and
  // so it is for an event type the client did not subscribe or muted for the process (every
  // event is a session's); a message its handler leaves unanswered is denied.
  bool judge(const SyscallEvent& event);
  // The source's notice sink: NOTIFY messages for a subscribed client.
  void notice(const ProcessNotice& notice);

  struct State;

 private:
  bool judgeFlow(const SyscallEvent& event) const;

  std::shared_ptr<State> state_;
  EventJudge flowJudge_;
  std::chrono::milliseconds budget_;
};

}  // namespace tarn::platform
