/*
 * Turns each event to be judged into a message for the one live client, and the client's answer
 * into yes or no; kinds without an AUTH type go to the flow judge instead. judge enters a Pending
 * under a fresh id, runs the handler on its own thread, and takes whatever was answered by the
 * time the handler returns. The client answers through respond, which finds the entry by that id.
 * Bridge and client share one State, so either may be destroyed first. A missing client,
 * subscription or answer means no.
 */
#include "es/linux/ClientBridge.h"

#include <algorithm>
#include <string>
#include <utility>

#include "es/linux/EventMessages.h"
#include "log/Log.h"

namespace tarn::platform {

using namespace es;

namespace {

const Logger& logger() {
  static const Logger log("xyz.quorlin.tarn-daemon", "es-linux");
  return log;
}

struct TokenHash {
  std::size_t operator()(const audit_token_t& token) const noexcept {
    std::size_t h = 0;
    // The multiplication makes the order of the words count: leading words 1, 2 fold to 1000001,
    // while 2, 1 fold to 2000007.
    for (std::uint32_t word : token.val) h = h * 1000003u ^ word;
    return h;
  }
};

using EventSet = std::array<bool, ES_EVENT_TYPE_LAST>;

// One AUTH message waiting for its answer.
struct Pending {
  es_event_type_t type;
  std::uint32_t requestedFlags = 0;
  bool answered = false;
  bool allowed = false;
};

}  // namespace

struct ClientBridge::State {
  // Held shared while a handler runs, exclusively to swap the client: a deleted client's
  // handler is never called again once its deletion returns.
  mutable std::shared_mutex clientMutex;
  std::atomic<es_client_t*> live{nullptr};  // read without the lock by the client's own calls
  // Changed only with clientMutex held exclusively, so a delivery, which holds it shared, can call
  // it without copying it.
  es_handler_block_t handler;

  std::array<std::atomic<bool>, ES_EVENT_TYPE_LAST> subscribed{};

  std::shared_mutex muteMutex;  // guards mutes
  std::unordered_map<audit_token_t, EventSet, TokenHash> mutes;
  // Set by the first mute and never cleared, even when the last one is erased: it only spares the
  // lock while nothing has ever been muted.
  std::atomic<bool> anyMute{false};

  std::mutex pendingMutex;  // guards pending
  // Points into the stack frames of running judge calls. Each removes its entry under the mutex
  // before it returns, so an entry found under the mutex is alive.
  std::unordered_map<std::uint64_t, Pending*> pending;
  std::atomic<std::uint64_t> nextId{1};

  bool muted(const audit_token_t& token, es_event_type_t type) {
    if (!anyMute.load(std::memory_order_relaxed)) return false;
    std::shared_lock lock(muteMutex);
    auto it = mutes.find(token);
    return it != mutes.end() && it->second[type];
  }

  es_respond_result_t respond(const es_message_t& message, bool flags, std::uint32_t value) {
    if (message.action_type != ES_ACTION_TYPE_AUTH) return ES_RESPOND_RESULT_ERR_INVALID_ARGUMENT;
    // Opens are answered with flags and the other AUTH types with a plain result. A mismatch is
    // turned away before the entry is touched, so the right kind of answer can still follow.
    if (flags != (message.event_type == ES_EVENT_TYPE_AUTH_OPEN)) {
      return ES_RESPOND_RESULT_ERR_EVENT_TYPE;
    }
    std::lock_guard lock(pendingMutex);
    auto it = pending.find(message.id);
    if (it == pending.end()) return ES_RESPOND_RESULT_NOT_FOUND;
    Pending& p = *it->second;
    if (p.answered) return ES_RESPOND_RESULT_ERR_DUPLICATE_RESPONSE;
    // The first answer stands; later ones are reported as duplicates and change nothing. For an
    // open that asked for flags 3, an answer of 1 denies and an answer of 3 or 7 allows; one that
    // asked for 0 is denied whatever the answer.
    p.answered = true;
    // An open is allowed only with every flag it asked for.
    p.allowed = flags ? p.requestedFlags != 0 && (value & p.requestedFlags) == p.requestedFlags
                      : value == ES_AUTH_RESULT_ALLOW;
    return ES_RESPOND_RESULT_SUCCESS;
  }
};

namespace {

class Client final : public es_client_t {
 public:
  explicit Client(std::shared_ptr<ClientBridge::State> state) : state_(std::move(state)) {}

  ~Client() override {
    // Waits for running handlers to return, since they hold the lock shared. A client must
    // therefore not be deleted from inside its own handler, which would wait for itself.
    std::unique_lock lock(state_->clientMutex);
    if (state_->live != this) return;
    state_->live = nullptr;
    state_->handler = nullptr;
    for (auto& s : state_->subscribed) s = false;
  }

  es_return_t subscribe(std::span<const es_event_type_t> events) override {
    return setSubscribed(events, true);
  }
  es_return_t unsubscribe(std::span<const es_event_type_t> events) override {
    return setSubscribed(events, false);
  }

  es_respond_result_t respondAuthResult(const es_message_t& message, es_auth_result_t result,
                                        bool) override {
    return state_->respond(message, false, result);
  }
  es_respond_result_t respondFlagsResult(const es_message_t& message, std::uint32_t flags,
                                         bool) override {
    return state_->respond(message, true, flags);
  }

  es_return_t muteProcessEvents(const audit_token_t& token,
                                std::span<const es_event_type_t> events) override {
    // The whole list is checked before anything is changed, since each type indexes a fixed array:
    // one bad type leaves the mutes as they were.
    if (std::any_of(events.begin(), events.end(),
                    [](es_event_type_t t) { return t >= ES_EVENT_TYPE_LAST; })) {
      return ES_RETURN_ERROR;
    }
    std::unique_lock lock(state_->muteMutex);
    // A token seen for the first time starts with nothing muted; for a known one the new types are
    // added to those already muted.
    EventSet& set = state_->mutes[token];
    for (es_event_type_t type : events) set[type] = true;
    state_->anyMute = true;
    return ES_RETURN_SUCCESS;
  }

 private:
  es_return_t setSubscribed(std::span<const es_event_type_t> events, bool on) {
    if (std::any_of(events.begin(), events.end(),
                    [](es_event_type_t t) { return t >= ES_EVENT_TYPE_LAST; })) {
      return ES_RETURN_ERROR;
    }
    // No lock: a handler may subscribe or unsubscribe from inside a delivery.
    if (state_->live.load() != this) return ES_RETURN_ERROR;
    // Set one by one, so an event judged at the same time may see only part of the list applied.
    for (es_event_type_t type : events) state_->subscribed[type] = on;
    return ES_RETURN_SUCCESS;
  }

  std::shared_ptr<ClientBridge::State> state_;
};

}  // namespace

ClientBridge::ClientBridge(std::chrono::milliseconds budget, EventJudge flowJudge)
    : state_(std::make_shared<State>()), flowJudge_(std::move(flowJudge)), budget_(budget) {}

ClientBridge::~ClientBridge() = default;

es_new_client_result_t ClientBridge::attach(es_handler_block_t handler,
                                            std::unique_ptr<es_client_t>& client) {
  std::unique_lock lock(state_->clientMutex);
  if (state_->live != nullptr) return ES_NEW_CLIENT_RESULT_ERR_TOO_MANY_CLIENTS;
  auto created = std::make_unique<Client>(state_);
  state_->live = created.get();
  state_->handler = std::move(handler);
  // A new client starts with no subscription, so judge denies its AUTH events until it subscribes.
  for (auto& s : state_->subscribed) s = false;
  client = std::move(created);
  return ES_NEW_CLIENT_RESULT_SUCCESS;
}

bool ClientBridge::hasClient() const {
  // The answer may be out of date as soon as the lock is released.
  std::shared_lock lock(state_->clientMutex);
  return state_->live != nullptr;
}

bool ClientBridge::judge(const SyscallEvent& event) {
  const auto type = authEventType(event.kind);
  // Decided before the client is looked at, so these events need neither a client nor a
  // subscription.
  if (!type) return judgeFlow(event);
  State& s = *state_;
  // Held until the return, across the handler. Being shared, it lets several threads judge at
  // once, so the handler must stand concurrent calls.
  std::shared_lock client(s.clientMutex);
  if (s.live == nullptr) {
    logger().error(std::string("no event-source client: denying ") + eventKindName(event.kind));
    return false;
  }
  // Every event comes from a session's listener: the session's process waits for a judge, and
  // an event nobody is subscribed to, or muted as if its process were outside every session,
  // has none. Refused, never let through.
  if (!s.subscribed[*type].load(std::memory_order_relaxed)) {
    logger().error(std::string("no subscription for a session's event: denying ") +
                   eventKindName(event.kind));
    return false;
  }
  // Built before the mute test, which needs the audit token it carries.
  es_message_t message = authMessage(event);
  if (s.muted(message.process.audit_token, *type)) {
    logger().error(std::string("a session process is muted: denying ") + eventKindName(event.kind));
    return false;
  }
  message.id = s.nextId.fetch_add(1, std::memory_order_relaxed);
  // Counts one tick of the clock as one nanosecond: a budget of 2000 ms adds 2000000000. The
  // deadline only informs the handler; judge itself waits until the handler returns, however long
  // that takes.
  message.deadline =
      mach_absolute_time() + static_cast<std::uint64_t>(std::chrono::nanoseconds(budget_).count());
  Pending pending{*type};
  if (const auto* open = std::get_if<es_event_open_t>(&message.event)) {
    pending.requestedFlags = static_cast<std::uint32_t>(open->fflag);
  }
  {
    std::lock_guard lock(s.pendingMutex);
    // Entered before the handler runs, because an answer may come at any moment from then on and
    // would otherwise get NOT_FOUND.
    s.pending.emplace(message.id, &pending);
  }
  try {
    s.handler(s.live.load(), &message);
  } catch (...) {
    // Not a denial in itself: an answer given before the exception still counts below.
    logger().error("the event handler failed");
  }
  // Waits for an answer being written on another thread. Once the entry is erased, a late answer
  // gets NOT_FOUND and cannot touch the dead stack frame.
  std::lock_guard lock(s.pendingMutex);
  s.pending.erase(message.id);
  if (!pending.answered) {
    logger().error(std::string("AUTH event left unanswered by the handler: denying ") +
                   eventKindName(event.kind));
    return false;
  }
  return pending.allowed;
}

void ClientBridge::notice(const ProcessNotice& notice) {
  State& s = *state_;
  // Done before the tests for a client and a subscription, which may return early and leave the
  // mute behind. Mutes are not consulted for notices.
  if (notice.kind == ProcessNotice::Kind::Exit && s.anyMute.load(std::memory_order_relaxed)) {
    // A token is never seen again once its process is gone.
    std::unique_lock lock(s.muteMutex);
    s.mutes.erase(auditToken(notice.token));
  }
  std::shared_lock client(s.clientMutex);
  if (s.live == nullptr) return;
  es_message_t message = noticeMessage(notice);
  if (!s.subscribed[message.event_type].load(std::memory_order_relaxed)) return;
  // Takes its number from the same counter as AUTH messages but is not entered in pending: a
  // notice expects no answer.
  message.id = s.nextId.fetch_add(1, std::memory_order_relaxed);
  try {
    s.handler(s.live.load(), &message);
  } catch (...) {
    logger().error("the event handler failed on a notification");
  }
}

bool ClientBridge::judgeFlow(const SyscallEvent& event) const {
  // An empty function means no network filter was given, and the flow is refused.
  if (flowJudge_) return flowJudge_(event);
  logger().error("network flow to " + event.flow.address + " port " +
                 std::to_string(event.flow.port) + " refused: no network filter answers");
  return false;
}

}  // namespace tarn::platform
