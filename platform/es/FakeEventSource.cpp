/*
 * Implements the scripted source around one mutex-guarded State that the source and its clients
 * share. Creating a client makes it the live one and stores its handler; deliver() then filters a
 * message by subscription and mutes and runs that handler on the caller's thread. Answers and
 * mutes coming back through the client are appended to State, where tests read them as copies. The
 * free functions at the end build processes and messages to feed in. A client has to be created
 * and subscribed before anything is delivered.
 */
#include "es/FakeEventSource.h"

#include <algorithm>
#include <utility>

namespace tarn::platform::es {

// Held by shared_ptr from the source and from each client, so a client may outlive the source and
// still lock the mutex in its destructor.
struct FakeEventSource::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  es_new_client_result_t newClientResult = ES_NEW_CLIENT_RESULT_SUCCESS;
  std::optional<es_event_type_t> subscribeFailure;
  es_return_t unsubscribeResult = ES_RETURN_SUCCESS;
  es_return_t muteResult = ES_RETURN_SUCCESS;

  int clientsCreated = 0;
  int liveClients = 0;
  // Not owning: the client's destructor clears it.
  es_client_t* live = nullptr;  // the newest live client, the one deliver() feeds
  es_handler_block_t handler;
  std::set<es_event_type_t> subscribed;
  int subscribeCalls = 0;
  int unsubscribeCalls = 0;
  // Starts at 1 because deliver() takes id 0 to mean that none was assigned.
  std::uint64_t nextId = 1;
  std::vector<Response> responses;
  std::vector<Mute> mutes;
};

namespace {

class FakeClient final : public es_client_t {
 public:
  // Does no counting of its own; newClient() does that while holding the mutex, so locking here
  // would deadlock.
  explicit FakeClient(std::shared_ptr<FakeEventSource::State> state) : state_(std::move(state)) {}

  ~FakeClient() override {
    std::lock_guard lock(state_->mutex);
    --state_->liveClients;
    // A client that a newer one has replaced must not wipe the newer one's handler and
    // subscriptions.
    if (state_->live == this) {
      state_->live = nullptr;
      state_->handler = nullptr;
      state_->subscribed.clear();
    }
  }

  es_return_t subscribe(std::span<const es_event_type_t> events) override {
    std::lock_guard lock(state_->mutex);
    // Counted before any outcome is decided, so refused calls show up too.
    ++state_->subscribeCalls;
    if (state_->subscribeFailure &&
        std::find(events.begin(), events.end(), *state_->subscribeFailure) != events.end()) {
      // The list is refused as a whole: no type in it is added, even those that are not scripted
      // to fail.
      return ES_RETURN_ERROR;
    }
    // A replaced client still gets success, but its call changes nothing.
    if (state_->live == this) state_->subscribed.insert(events.begin(), events.end());
    return ES_RETURN_SUCCESS;
  }

  es_return_t unsubscribe(std::span<const es_event_type_t> events) override {
    std::lock_guard lock(state_->mutex);
    ++state_->unsubscribeCalls;
    // With a scripted failure the subscriptions stay as they were.
    if (state_->unsubscribeResult != ES_RETURN_SUCCESS) return state_->unsubscribeResult;
    if (state_->live == this) {
      for (es_event_type_t type : events) state_->subscribed.erase(type);
    }
    return ES_RETURN_SUCCESS;
  }

  es_respond_result_t respondAuthResult(const es_message_t& message, es_auth_result_t result,
                                        bool cache) override {
    return record(message, false, result, cache);
  }

  es_respond_result_t respondFlagsResult(const es_message_t& message, std::uint32_t flags,
                                         bool cache) override {
    return record(message, true, flags, cache);
  }

  es_return_t muteProcessEvents(const audit_token_t& token,
                                std::span<const es_event_type_t> events) override {
    std::lock_guard lock(state_->mutex);
    // Recorded whatever muteResult says, so deliver() and isMuted() honour a mute even when the
    // call returns an error.
    state_->mutes.push_back({token, {events.begin(), events.end()}});
    state_->changed.notify_all();
    return state_->muteResult;
  }

 private:
  // Shared by both kinds of answer. Each attempt is stored first and judged afterwards, so tests
  // also see the refused ones. The checks run in order: not an AUTH message, wrong kind of answer
  // for the event, then duplicate.
  es_respond_result_t record(const es_message_t& message, bool flags, std::uint32_t value,
                             bool cache) {
    std::lock_guard lock(state_->mutex);
    // Looked up before the push below; afterwards each answer would match itself. Earlier refused
    // answers count as well, so a correct answer after one of the wrong kind is reported as a
    // duplicate.
    const bool duplicate =
        std::any_of(state_->responses.begin(), state_->responses.end(),
                    [&](const Response& r) { return r.messageId == message.id; });
    state_->responses.push_back({message.id, message.event_type, flags, value, cache});
    state_->changed.notify_all();
    if (message.action_type != ES_ACTION_TYPE_AUTH) return ES_RESPOND_RESULT_ERR_INVALID_ARGUMENT;
    // True on either mismatch: a flags answer to another event, or a plain answer to AUTH_OPEN.
    if (flags != (message.event_type == ES_EVENT_TYPE_AUTH_OPEN)) {
      return ES_RESPOND_RESULT_ERR_EVENT_TYPE;
    }
    return duplicate ? ES_RESPOND_RESULT_ERR_DUPLICATE_RESPONSE : ES_RESPOND_RESULT_SUCCESS;
  }

  using Response = FakeEventSource::Response;
  std::shared_ptr<FakeEventSource::State> state_;
};

}  // namespace

FakeEventSource::FakeEventSource() : state_(std::make_shared<State>()) {}
FakeEventSource::~FakeEventSource() = default;

es_new_client_result_t FakeEventSource::newClient(es_handler_block_t handler,
                                                  std::unique_ptr<es_client_t>& client) {
  std::lock_guard lock(state_->mutex);
  // A scripted failure returns before anything is counted or replaced, leaving `client` and the
  // live client untouched.
  if (state_->newClientResult != ES_NEW_CLIENT_RESULT_SUCCESS) return state_->newClientResult;
  auto created = std::make_unique<FakeClient>(state_);
  ++state_->clientsCreated;
  ++state_->liveClients;
  state_->live = created.get();
  state_->handler = std::move(handler);
  // The new client starts without subscriptions, while recorded answers, mutes and call counts
  // carry over.
  state_->subscribed.clear();
  client = std::move(created);
  return ES_NEW_CLIENT_RESULT_SUCCESS;
}

void FakeEventSource::setNewClientResult(es_new_client_result_t result) {
  std::lock_guard lock(state_->mutex);
  state_->newClientResult = result;
}

void FakeEventSource::setSubscribeFailure(std::optional<es_event_type_t> type) {
  std::lock_guard lock(state_->mutex);
  state_->subscribeFailure = type;
}

void FakeEventSource::setUnsubscribeResult(es_return_t result) {
  std::lock_guard lock(state_->mutex);
  state_->unsubscribeResult = result;
}

void FakeEventSource::setMuteResult(es_return_t result) {
  std::lock_guard lock(state_->mutex);
  state_->muteResult = result;
}

// Takes the message by value so that it can fill in the id and keep the message alive for the
// handler call. The decision is made under the lock, the call outside it.
std::optional<std::uint64_t> FakeEventSource::deliver(es_message_t message) {
  es_handler_block_t handler;
  es_client_t* client = nullptr;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->live == nullptr || !state_->subscribed.contains(message.event_type)) {
      return std::nullopt;
    }
    // Notifications skip this check. Token and type must match within one recorded mute.
    if (message.action_type == ES_ACTION_TYPE_AUTH) {
      for (const Mute& mute : state_->mutes) {
        if (mute.token == message.process.audit_token &&
            std::find(mute.events.begin(), mute.events.end(), message.event_type) !=
                mute.events.end()) {
          return std::nullopt;
        }
      }
    }
    // An id set by the caller is kept and does not advance the counter.
    if (message.id == 0) message.id = state_->nextId++;
    // Copied so that the handler can run unlocked: it may answer or mute through the client, which
    // takes the same non-recursive mutex. The client itself is only borrowed, so it must stay
    // alive until the handler returns.
    handler = state_->handler;
    client = state_->live;
  }
  handler(client, &message);
  return message.id;
}

int FakeEventSource::clientsCreated() const {
  std::lock_guard lock(state_->mutex);
  return state_->clientsCreated;
}

int FakeEventSource::liveClients() const {
  std::lock_guard lock(state_->mutex);
  return state_->liveClients;
}

bool FakeEventSource::isSubscribed(es_event_type_t type) const {
  std::lock_guard lock(state_->mutex);
  return state_->subscribed.contains(type);
}

int FakeEventSource::subscribeCalls() const {
  std::lock_guard lock(state_->mutex);
  return state_->subscribeCalls;
}

int FakeEventSource::unsubscribeCalls() const {
  std::lock_guard lock(state_->mutex);
  return state_->unsubscribeCalls;
}

std::vector<FakeEventSource::Response> FakeEventSource::responses() const {
  std::lock_guard lock(state_->mutex);
  return state_->responses;
}

std::vector<FakeEventSource::Response> FakeEventSource::responsesFor(
    std::uint64_t messageId) const {
  // Keeps the order in which answers arrived; an unknown id gives an empty list.
  std::lock_guard lock(state_->mutex);
  std::vector<Response> out;
  for (const Response& r : state_->responses) {
    if (r.messageId == messageId) out.push_back(r);
  }
  return out;
}

std::vector<FakeEventSource::Mute> FakeEventSource::mutes() const {
  std::lock_guard lock(state_->mutex);
  return state_->mutes;
}

bool FakeEventSource::isMuted(const audit_token_t& token, es_event_type_t type) const {
  std::lock_guard lock(state_->mutex);
  return std::any_of(state_->mutes.begin(), state_->mutes.end(), [&](const Mute& m) {
    return m.token == token && std::find(m.events.begin(), m.events.end(), type) != m.events.end();
  });
}

bool FakeEventSource::waitForMutes(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // Counts recorded mute calls, not distinct processes. Returns at once if enough are there
  // already, and false if the timeout passes first.
  return state_->changed.wait_for(lock, timeout, [&] { return state_->mutes.size() >= count; });
}

audit_token_t FakeProcess::token() const {
  // The one uid serves as login, effective and real user, and both groups are 0. Two fakes with
  // equal pid, uid and start time therefore share a token, whatever their paths.
  return makeAuditToken({.auid = uid,
                         .euid = uid,
                         .egid = 0,
                         .ruid = uid,
                         .rgid = 0,
                         .pid = pid,
                         .startTime = startTime});
}

es_process_t FakeProcess::process() const { return {token(), ppid, makeFile(path)}; }

es_file_t makeFile(std::string path, mode_t type) {
  es_file_t file;
  file.path = std::move(path);
  // Adds rw-r--r-- to the type bits: S_IFREG gives 0100644. The other stat fields stay zero.
  file.stat.st_mode = type | 0644;
  return file;
}

namespace {

es_message_t makeNotify(es_event_type_t type, const FakeProcess& process, es_events_t event) {
  es_message_t message;
  message.action_type = ES_ACTION_TYPE_NOTIFY;
  message.event_type = type;
  message.process = process.process();
  message.event = std::move(event);
  return message;
}

}  // namespace

es_message_t makeNotifyFork(const FakeProcess& parent, const FakeProcess& child) {
  return makeNotify(ES_EVENT_TYPE_NOTIFY_FORK, parent, es_event_fork_t{child.process()});
}

es_message_t makeNotifyExec(const FakeProcess& process, const std::string& targetPath,
                            std::vector<std::string> args) {
  // Only the path changes. Pid and start time are kept, so the new image has the same token as the
  // acting process, which still carries the old path.
  FakeProcess image = process;
  image.path = targetPath;
  return makeNotify(ES_EVENT_TYPE_NOTIFY_EXEC, process,
                    es_event_exec_t{image.process(), std::move(args)});
}

es_message_t makeNotifyExit(const FakeProcess& process) {
  return makeNotify(ES_EVENT_TYPE_NOTIFY_EXIT, process, es_event_exit_t{});
}

es_message_t makeAuth(es_event_type_t type, const FakeProcess& process, es_events_t event) {
  es_message_t message;
  message.action_type = ES_ACTION_TYPE_AUTH;
  message.event_type = type;
  // 60 seconds in nanoseconds, the unit of mach_absolute_time() here.
  message.deadline = mach_absolute_time() + 60'000'000'000ull;
  message.process = process.process();
  message.event = std::move(event);
  return message;
}

}  // namespace tarn::platform::es
