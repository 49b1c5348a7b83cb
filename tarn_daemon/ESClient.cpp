/*
 * Receives process and authorization events from an event source, keeps the process tracker
 * current and sees that authorization requests are answered. start creates the client with its
 * process notifications; the AUTH events are subscribed separately, following the number of live
 * sessions. A message enters through the handler block, which reaches the instance by way of
 * Liveness, and handleMessage sends it to routeAuth or to one of the notify methods. An AUTH
 * message travels as an AuthMessage that remembers whether it was answered, and whatever the
 * handlers leave open is denied. creationLock_ guards making the client, lock_ the AUTH
 * subscription.
 */
#include "ESClient.h"

#include <fmt/format.h>

#include <asio/post.hpp>
#include <chrono>
#include <exception>
#include <shared_mutex>
#include <string>
#include <tl/expected.hpp>

#include "AuthEventHandlers.h"

namespace tarn::daemon {

namespace es = platform::es;

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
using Millis = std::chrono::duration<double, std::milli>;

// 10 ms for a single tracker or mute call, 50 ms for a whole message. Passing these limits only
// writes a log line; nothing is cut short.
constexpr Seconds kSlowCall{0.01};
constexpr Seconds kSlowMessage{0.05};
constexpr double kDeadlineWarningMs = 2000.0;

std::string returnText(es::es_return_t value) {
  return value == es::ES_RETURN_SUCCESS ? "ES_RETURN_SUCCESS" : "ES_RETURN_ERROR";
}

// Milliseconds until a deadline given in ticks of mach_absolute_time. The timebase turns ticks
// into nanoseconds: with numer 125 and denom 3, 24,000,000 ticks are 1,000,000,000 ns, so the
// result is 1000.
double remainingMs(std::uint64_t deadline) {
  static const es::mach_timebase_info_data_t timebase = [] {
    es::mach_timebase_info_data_t info;
    es::mach_timebase_info(&info);
    return info;
  }();
  const std::uint64_t now = es::mach_absolute_time();
  // The values are unsigned, so a deadline already past would wrap round to a huge remainder
  // without this test.
  if (deadline <= now) return 0.0;
  return static_cast<double>(timebase.numer) / static_cast<double>(timebase.denom) *
         static_cast<double>(deadline - now) / 1'000'000.0;
}

}  // namespace

// One list for subscribing, unsubscribing and muting, so the three always cover the same events.
// Each entry has its case in routeAuth; one added here without a case there would be left
// unanswered and then denied. The array size has to change with the list, as spare places would be
// filled with the event type of value 0.
const std::array<es::es_event_type_t, 41> ESClient::kAuthEvents = {
    es::ES_EVENT_TYPE_AUTH_OPEN,
    es::ES_EVENT_TYPE_AUTH_CREATE,
    es::ES_EVENT_TYPE_AUTH_UNLINK,
    es::ES_EVENT_TYPE_AUTH_RENAME,
    es::ES_EVENT_TYPE_AUTH_TRUNCATE,
    es::ES_EVENT_TYPE_AUTH_SETATTRLIST,
    es::ES_EVENT_TYPE_AUTH_SETEXTATTR,
    es::ES_EVENT_TYPE_AUTH_DELETEEXTATTR,
    es::ES_EVENT_TYPE_AUTH_SETMODE,
    es::ES_EVENT_TYPE_AUTH_SETOWNER,
    es::ES_EVENT_TYPE_AUTH_SETFLAGS,
    es::ES_EVENT_TYPE_AUTH_SETACL,
    es::ES_EVENT_TYPE_AUTH_UTIMES,
    es::ES_EVENT_TYPE_AUTH_MMAP,
    es::ES_EVENT_TYPE_AUTH_READDIR,
    es::ES_EVENT_TYPE_AUTH_GETATTRLIST,
    es::ES_EVENT_TYPE_AUTH_GETEXTATTR,
    es::ES_EVENT_TYPE_AUTH_LISTEXTATTR,
    es::ES_EVENT_TYPE_AUTH_SEARCHFS,
    es::ES_EVENT_TYPE_AUTH_FSGETPATH,
    es::ES_EVENT_TYPE_AUTH_LINK,
    es::ES_EVENT_TYPE_AUTH_CLONE,
    es::ES_EVENT_TYPE_AUTH_EXCHANGEDATA,
    es::ES_EVENT_TYPE_AUTH_COPYFILE,
    es::ES_EVENT_TYPE_AUTH_FILE_PROVIDER_MATERIALIZE,
    es::ES_EVENT_TYPE_AUTH_FILE_PROVIDER_UPDATE,
    es::ES_EVENT_TYPE_AUTH_EXEC,
    es::ES_EVENT_TYPE_AUTH_SIGNAL,
    es::ES_EVENT_TYPE_AUTH_PROC_CHECK,
    es::ES_EVENT_TYPE_AUTH_GET_TASK,
    es::ES_EVENT_TYPE_AUTH_GET_TASK_READ,
    es::ES_EVENT_TYPE_AUTH_PROC_SUSPEND_RESUME,
    es::ES_EVENT_TYPE_AUTH_MOUNT,
    es::ES_EVENT_TYPE_AUTH_REMOUNT,
    es::ES_EVENT_TYPE_AUTH_KEXTLOAD,
    es::ES_EVENT_TYPE_AUTH_SETTIME,
    es::ES_EVENT_TYPE_AUTH_CHROOT,
    es::ES_EVENT_TYPE_AUTH_UIPC_BIND,
    es::ES_EVENT_TYPE_AUTH_UIPC_CONNECT,
    es::ES_EVENT_TYPE_AUTH_IOKIT_OPEN,
    es::ES_EVENT_TYPE_AUTH_KERNEL_INTERFACE,
};

// The message handler reaches the instance through this block, so a message that arrives while
// the instance is being destroyed is still answered.
struct ESClient::Liveness {
  explicit Liveness(ESClient* client, platform::Logger logger)
      : self(client), log(std::move(logger)) {}
  // Messages hold it shared, so several can be handled at once; the destructor takes it
  // exclusively and so waits for those under way.
  std::shared_mutex mutex;
  // Null once the destructor has run its first step. Read and written only under the mutex.
  ESClient* self;
  platform::Logger log;
};

// A failure to create the client is logged and not thrown: the object stays usable without one,
// and retryIfNeeded can try again later.
ESClient::ESClient(es::EventSource& source, ProcessTracker& tracker, AuthMetrics& metrics,
                   platform::Logger log)
    : source_(source),
      tracker_(tracker),
      metrics_(metrics),
      log_(std::move(log)),
      liveness_(std::make_shared<Liveness>(this, log_)) {
  std::lock_guard creation(creationLock_);
  if (const auto started = start()) {
    log_.info("ES client initialized");
  } else {
    log_.error(fmt::format("Failed to initialize ES client: {}", started.error()));
    log_.error(
        "Daemon will continue running without ES — clients can query esClientResult via "
        "XPC");
  }
}

// The order matters. Clearing self first waits for running messages and turns later ones to the
// fallback answer in the handler block. Then muteQueue_ is drained, because its tasks hold the raw
// client pointer, and only after that is the client deleted. Destroying the instance from inside a
// message handler would deadlock, since that thread still holds the mutex shared.
ESClient::~ESClient() {
  {
    std::unique_lock lock(liveness_->mutex);
    liveness_->self = nullptr;
  }
  muteQueue_.join();
  if (es::es_client_t* client = client_.exchange(nullptr)) es::es_delete_client(client);
}

// Callers hold creationLock_. On success client_ is set and the process notifications are
// subscribed; on failure client_ stays null and esClientResult_ holds something other than
// success, which is what a later retry relies on.
tl::expected<void, std::string> ESClient::start() {
  // The block shares ownership of Liveness and not of the client object, so it may be called after
  // the instance has gone.
  es::es_handler_block_t handler = [live = liveness_](es::es_client_t* client,
                                                      const es::es_message_t* message) {
    // Kept until handleMessage returns, so the instance cannot disappear under a running message.
    std::shared_lock lock(live->mutex);
    if (live->self != nullptr) {
      live->self->handleMessage(client, *message);
      return;
    }
    if (message->action_type != es::ES_ACTION_TYPE_AUTH) return;
    live->log.error("ES client deallocated, responding ALLOW to AUTH event");
    // An open is answered with a mask of permitted flags instead of allow or deny, so allowing it
    // means handing back the flags that were asked for.
    if (message->event_type == es::ES_EVENT_TYPE_AUTH_OPEN) {
      const auto* open = std::get_if<es::es_event_open_t>(&message->event);
      es::es_respond_flags_result(client, message,
                                  open ? static_cast<std::uint32_t>(open->fflag) : 0u, false);
    } else {
      es::es_respond_auth_result(client, message, es::ES_AUTH_RESULT_ALLOW, false);
    }
  };

  es::es_client_t* created = nullptr;
  const es::es_new_client_result_t result = es::es_new_client(source_, &created, handler);
  esClientResult_.store(result);
  std::string failure;
  if (result != es::ES_NEW_CLIENT_RESULT_SUCCESS) {
    log_.error(fmt::format("Failed to create ES client: {}", static_cast<std::uint32_t>(result)));
    failure = fmt::format("clientCreationFailed({})", static_cast<std::int32_t>(result));
  } else {
    // Stored before subscribing, since a message may arrive as soon as the subscription stands,
    // and muteProcess does nothing while client_ is null.
    client_.store(created);
    log_.info("ES client created successfully");
    const es::es_return_t subscribed =
        es::es_subscribe(created, kNotifyEvents.data(), kNotifyEvents.size());
    if (subscribed == es::ES_RETURN_SUCCESS) {
      log_.info("Subscribed to ES NOTIFY events: FORK, EXEC, EXIT");
      return {};
    }
    log_.error(fmt::format("Failed to subscribe to ES events: {}", returnText(subscribed)));
    failure = fmt::format("subscriptionFailed({})", static_cast<std::uint32_t>(subscribed));
    // A client without its process notifications cannot track a session: drop it and keep a
    // failure result, so status reports it and the next retry starts over.
    client_.store(nullptr);
    es::es_delete_client(created);
    esClientResult_.store(es::ES_NEW_CLIENT_RESULT_ERR_INTERNAL);
  }
  return tl::unexpected(failure);
}

// Does nothing when a client exists, and creationLock_ keeps two callers from each creating one. A
// new client brings only the process notifications; the AUTH events need a call to
// syncAuthSubscription or subscribeAuthEvents afterwards.
void ESClient::retryIfNeeded() {
  std::lock_guard creation(creationLock_);
  if (client_.load() != nullptr) return;
  if (const auto started = start()) {
    log_.info("ES client initialized on retry");
  } else {
    log_.error(fmt::format("ES client retry failed: {}", started.error()));
  }
}

void ESClient::subscribeAuthEvents() {
  std::lock_guard lock(lock_);
  subscribeLocked();
}

void ESClient::unsubscribeAuthEvents() {
  std::lock_guard lock(lock_);
  unsubscribeLocked();
}

void ESClient::syncAuthSubscription() {
  // The count is read under the same lock that changes the subscription, and every change of
  // the sessions is followed by a call: the last call sees the last count, so a live session is
  // never left unsubscribed by a removal racing its registration.
  std::lock_guard lock(lock_);
  if (tracker_.sessionCount() > 0) {
    subscribeLocked();
  } else {
    unsubscribeLocked();
  }
}

// Callers hold lock_. Repeated calls are harmless, and the flag changes only when the subscription
// succeeded, so after a failure the next call tries again.
void ESClient::subscribeLocked() {
  es::es_client_t* client = client_.load();
  if (client == nullptr || authEventsSubscribed_) return;
  if (es::es_subscribe(client, kAuthEvents.data(), kAuthEvents.size()) == es::ES_RETURN_SUCCESS) {
    authEventsSubscribed_ = true;
    log_.info(fmt::format("Subscribed to {} AUTH events", kAuthEvents.size()));
  } else {
    log_.error("Failed to subscribe to AUTH events");
  }
}

// The counterpart of subscribeLocked, also under lock_. If unsubscribing fails the flag stays
// true, in keeping with events that still arrive, and a later call can repeat the attempt.
void ESClient::unsubscribeLocked() {
  es::es_client_t* client = client_.load();
  if (client == nullptr || !authEventsSubscribed_) return;
  if (es::es_unsubscribe(client, kAuthEvents.data(), kAuthEvents.size()) == es::ES_RETURN_SUCCESS) {
    authEventsSubscribed_ = false;
    log_.info("Unsubscribed from AUTH events");
  } else {
    log_.error("Failed to unsubscribe from AUTH events");
  }
}

bool ESClient::authEventsSubscribed() const {
  std::lock_guard lock(lock_);
  return authEventsSubscribed_;
}

// Runs to the end on the thread that delivers the message, so time spent in a handler counts
// against the deadline of an AUTH event.
void ESClient::handleMessage(es::es_client_t* client, const es::es_message_t& message) {
  const es::es_event_type_t type = message.event_type;
  const bool isAuth = message.action_type == es::ES_ACTION_TYPE_AUTH;
  const auto start = Clock::now();

  if (isAuth) {
    const double remaining = remainingMs(message.deadline);
    if (remaining < kDeadlineWarningMs) {
      log_.error(fmt::format("AUTH event {} has only {:f}ms remaining before deadline",
                             static_cast<std::uint32_t>(type), remaining));
    }
    // Carries the answered flag through all the handlers. The client is the one that delivered the
    // message, not client_, so an answer does not depend on that field being set.
    AuthMessage auth(message, client);
    // Exceptions stop here, so a handler that fails still reaches the check below and its process
    // gets an answer.
    try {
      routeAuth(auth);
    } catch (const std::exception& e) {
      log_.error(fmt::format("AUTH handler for event {} failed: {}",
                             static_cast<std::uint32_t>(type), e.what()));
    } catch (...) {
      log_.error(fmt::format("AUTH handler for event {} failed", static_cast<std::uint32_t>(type)));
    }
    if (!auth.answered()) {
      // Whatever went wrong inside the handler, the process must not wait for ever.
      log_.error(fmt::format("AUTH event {} left unanswered by its handler - responding DENY",
                             static_cast<std::uint32_t>(type)));
      respondDeny(auth);
    }
  } else {
    switch (type) {
      case es::ES_EVENT_TYPE_NOTIFY_FORK:
        handleNotifyFork(message);
        break;
      case es::ES_EVENT_TYPE_NOTIFY_EXEC:
        handleNotifyExec(message);
        break;
      case es::ES_EVENT_TYPE_NOTIFY_EXIT:
        handleNotifyExit(message);
        break;
      // Other notifications need no answer and are dropped.
      default:
        break;
    }
  }

  const Seconds took = Clock::now() - start;
  if (took > kSlowMessage) {
    log_.error(fmt::format("Slow ES event: type={} auth={} took {:f}ms",
                           static_cast<std::uint32_t>(type), isAuth ? 1 : 0, Millis(took).count()));
  }
}

// Picks the handler by event type and passes on the operation and the name it should use. It
// returns no verdict: the handler answers through the AuthMessage, and handleMessage denies what
// is still unanswered on return.
void ESClient::routeAuth(AuthMessage& auth) {
  using enum es::es_event_type_t;
  using Op = FileOperation;
  const es::es_event_type_t type = auth.message().event_type;
  // Relies on the numbering of the event types, where the AUTH events handled here have to lie
  // below NOTIFY_FORK. A type at or above it is allowed without asking whether its process belongs
  // to a session.
  const bool known = type < ES_EVENT_TYPE_NOTIFY_FORK;
  // Loaded once, so one message is treated by the same handlers, or by none, from start to end.
  AuthEventHandlers* h = handlers_.load();
  if (!known) {
    log_.error(fmt::format("Unhandled AUTH event type {} - responding ALLOW",
                           static_cast<std::uint32_t>(type)));
    respondAllow(auth, "respondAllowCached: client is nil!");
    return;
  }
  if (h == nullptr) {
    // No handlers installed: processes outside sessions pass, session processes are refused.
    if (checkMonitored(auth)) {
      log_.error(fmt::format("No handler for AUTH event {} - responding DENY",
                             static_cast<std::uint32_t>(type)));
      respondDeny(auth);
    }
    return;
  }
  switch (type) {
    case ES_EVENT_TYPE_AUTH_OPEN:
      return h->handleAuthOpen(auth);
    case ES_EVENT_TYPE_AUTH_CREATE:
      return h->handleAuthCreate(auth);
    case ES_EVENT_TYPE_AUTH_UNLINK:
      return h->handleAuthFileOperation(auth, Op::delete_, "UNLINK");
    case ES_EVENT_TYPE_AUTH_RENAME:
      return h->handleAuthRename(auth);
    case ES_EVENT_TYPE_AUTH_TRUNCATE:
      return h->handleAuthFileOperation(auth, Op::write, "TRUNCATE");
    case ES_EVENT_TYPE_AUTH_SETATTRLIST:
      return h->handleAuthAttributeOrMappingFile(auth, Op::write, "SETATTRLIST");
    case ES_EVENT_TYPE_AUTH_SETEXTATTR:
      return h->handleAuthFileOperation(auth, Op::write, "SETEXTATTR");
    case ES_EVENT_TYPE_AUTH_DELETEEXTATTR:
      return h->handleAuthFileOperation(auth, Op::write, "DELETEEXTATTR");
    case ES_EVENT_TYPE_AUTH_SETMODE:
      return h->handleAuthFileMetadataChange(auth, "SETMODE");
    case ES_EVENT_TYPE_AUTH_SETOWNER:
      return h->handleAuthFileMetadataChange(auth, "SETOWNER");
    case ES_EVENT_TYPE_AUTH_SETFLAGS:
      return h->handleAuthFileMetadataChange(auth, "SETFLAGS");
    case ES_EVENT_TYPE_AUTH_SETACL:
      return h->handleAuthFileOperation(auth, Op::write, "SETACL");
    case ES_EVENT_TYPE_AUTH_UTIMES:
      return h->handleAuthFileOperation(auth, Op::write, "UTIMES");
    case ES_EVENT_TYPE_AUTH_MMAP:
      return h->handleAuthAttributeOrMappingFile(auth, Op::read, "MMAP");
    case ES_EVENT_TYPE_AUTH_READDIR:
      return h->handleAuthFileOperation(auth, Op::read, "READDIR");
    case ES_EVENT_TYPE_AUTH_GETATTRLIST:
      return h->handleAuthAttributeOrMappingFile(auth, Op::read, "GETATTRLIST");
    case ES_EVENT_TYPE_AUTH_GETEXTATTR:
      return h->handleAuthFileOperation(auth, Op::read, "GETEXTATTR");
    case ES_EVENT_TYPE_AUTH_LISTEXTATTR:
      return h->handleAuthFileOperation(auth, Op::read, "LISTEXTATTR");
    case ES_EVENT_TYPE_AUTH_SEARCHFS:
      return h->handleAuthAttributeOrMappingFile(auth, Op::read, "SEARCHFS");
    case ES_EVENT_TYPE_AUTH_FSGETPATH:
      return h->handleAuthFileOperation(auth, Op::read, "FSGETPATH");
    case ES_EVENT_TYPE_AUTH_LINK:
      return h->handleAuthLink(auth, "LINK");
    case ES_EVENT_TYPE_AUTH_CLONE:
      return h->handleAuthLink(auth, "CLONE");
    case ES_EVENT_TYPE_AUTH_EXCHANGEDATA:
      return h->handleAuthExchangeData(auth);
    case ES_EVENT_TYPE_AUTH_COPYFILE:
      return h->handleAuthCopyFile(auth);
    case ES_EVENT_TYPE_AUTH_FILE_PROVIDER_MATERIALIZE:
      return h->handleAuthFileProviderMaterialize(auth, "FILE_PROVIDER_MATERIALIZE");
    case ES_EVENT_TYPE_AUTH_FILE_PROVIDER_UPDATE:
      return h->handleAuthFileProviderUpdate(auth, "FILE_PROVIDER_UPDATE");
    case ES_EVENT_TYPE_AUTH_EXEC:
      return h->handleAuthExec(auth);
    case ES_EVENT_TYPE_AUTH_SIGNAL:
      return h->handleAuthSignal(auth);
    case ES_EVENT_TYPE_AUTH_PROC_CHECK:
      return h->handleAuthProcCheck(auth);
    case ES_EVENT_TYPE_AUTH_GET_TASK:
      return h->handleAuthGetTask(auth, "GET_TASK");
    case ES_EVENT_TYPE_AUTH_GET_TASK_READ:
      return h->handleAuthGetTask(auth, "GET_TASK_READ");
    case ES_EVENT_TYPE_AUTH_PROC_SUSPEND_RESUME:
      return h->handleAuthProcSuspendResume(auth, "PROC_SUSPEND_RESUME");
    case ES_EVENT_TYPE_AUTH_MOUNT:
      return h->handleAuthMount(auth);
    case ES_EVENT_TYPE_AUTH_REMOUNT:
      return h->handleAuthRemount(auth);
    case ES_EVENT_TYPE_AUTH_KEXTLOAD:
      return h->handleAuthKextLoad(auth);
    case ES_EVENT_TYPE_AUTH_SETTIME:
      return h->handleAuthSetTime(auth);
    case ES_EVENT_TYPE_AUTH_CHROOT:
      return h->handleAuthChroot(auth);
    case ES_EVENT_TYPE_AUTH_UIPC_BIND:
      return h->handleAuthUipcBind(auth);
    case ES_EVENT_TYPE_AUTH_UIPC_CONNECT:
      return h->handleAuthUipcConnect(auth);
    case ES_EVENT_TYPE_AUTH_IOKIT_OPEN:
      return h->handleAuthIOKitOpen(auth);
    case ES_EVENT_TYPE_AUTH_KERNEL_INTERFACE:
      return h->handleAuthKernelInterface(auth);
    // A type below NOTIFY_FORK that has no case above stays unanswered here, which handleMessage
    // turns into a denial.
    default:
      return;
  }
}

// Tells session processes from others. A returned token and pid mean that the process belongs to a
// session and the caller still owes the answer. Nothing returned means the answer has been given
// already, an allow for a process outside every session or a deny for one whose session is
// unknown, so the caller must simply return.
std::optional<std::pair<AuditToken, pid_t>> ESClient::checkMonitored(AuthMessage& auth) {
  const es::es_message_t& message = auth.message();
  const es::es_process_t& process = message.process;
  const AuditToken token{process.audit_token};
  const pid_t pid = token.pid();
  // Asked before the listener is looked at, so a call on a session's listener is refused only when
  // the tracker finds no session for it.
  if (tracker_.sessionForCall(token, process.ppid, message.listener)) {
    metrics_.record(pid, true);
    return std::pair{token, pid};
  }
  if (message.listener != 0) {
    // A process of a session's tree whose session the daemon cannot name: nothing may judge
    // its call by that session's policy, so nothing allows it.
    metrics_.record(pid, true);
    log_.error(fmt::format("AUTH event {} of pid {} on listener {} of no session - responding DENY",
                           static_cast<std::uint32_t>(message.event_type), pid, message.listener));
    respondDeny(auth);
    return std::nullopt;
  }
  metrics_.record(pid, false);
  respondAllow(auth, "respondAllowCached: client is nil!");
  return std::nullopt;
}

// Both respond methods pass through here before they send, so a message gets at most one answer
// and the first one stands. After an early deny, for example, a later allow is only logged.
bool ESClient::claimAnswer(AuthMessage& auth) {
  if (auth.answered_) {
    log_.error(fmt::format("AUTH event {} already answered - ignoring a second answer",
                           static_cast<std::uint32_t>(auth.message().event_type)));
    return false;
  }
  auth.answered_ = true;
  return true;
}

void ESClient::respondAllow(AuthMessage& auth, std::string_view noClientText) {
  if (!claimAnswer(auth)) return;
  if (auth.client_ == nullptr) {
    log_.error(noClientText);
    return;
  }
  const es::es_message_t& message = auth.message();
  // The granted mask equals the requested one: an open for reading and writing with flags 0x3 gets
  // 0x3 back. If the event holds no open data the mask is 0, which grants nothing.
  if (message.event_type == es::ES_EVENT_TYPE_AUTH_OPEN) {
    const auto* open = std::get_if<es::es_event_open_t>(&message.event);
    es::es_respond_flags_result(auth.client_, &message,
                                open ? static_cast<std::uint32_t>(open->fflag) : 0u, false);
  } else {
    es::es_respond_auth_result(auth.client_, &message, es::ES_AUTH_RESULT_ALLOW, false);
  }
}

void ESClient::respondDeny(AuthMessage& auth) {
  if (!claimAnswer(auth)) return;
  if (auth.client_ == nullptr) {
    log_.error("respondDeny: client is nil!");
    return;
  }
  const es::es_message_t& message = auth.message();
  if (message.event_type == es::ES_EVENT_TYPE_AUTH_OPEN) {
    // An empty mask permits none of the requested flags, which is how an open is denied.
    es::es_respond_flags_result(auth.client_, &message, 0, false);
  } else {
    es::es_respond_auth_result(auth.client_, &message, es::ES_AUTH_RESULT_DENY, false);
  }
}

// Stops AUTH events for one process while its fork, exec and exit notifications still come,
// because only the kAuthEvents types are muted.
void ESClient::muteProcess(const AuditToken& token) {
  es::es_client_t* client = client_.load();
  if (client == nullptr) return;
  // Posted to a queue of its own, so a slow mute call does not hold up the thread that delivers
  // messages. The task captures the raw client pointer, which is why the destructor joins this
  // queue before it deletes the client.
  asio::post(muteQueue_, [this, client, token] {
    const pid_t pid = token.pid();
    log_.info(fmt::format("es_mute_process_events entering for pid={}", pid));
    const auto start = Clock::now();
    const es::es_return_t result =
        es::es_mute_process_events(client, &token.token, kAuthEvents.data(), kAuthEvents.size());
    const Seconds took = Clock::now() - start;
    if (took > kSlowCall) {
      log_.error(
          fmt::format("es_mute_process_events took {:f}ms for pid={}", Millis(took).count(), pid));
    }
    // Only a debug line, since a short-lived process may be gone before its turn comes.
    if (result != es::ES_RETURN_SUCCESS) {
      log_.debug(
          "Failed to mute process pid={} for AUTH events (result={}) - process may have exited",
          pid, static_cast<std::uint32_t>(result));
    }
  });
}

void ESClient::handleNotifyFork(const es::es_message_t& message) {
  const auto* fork = std::get_if<es::es_event_fork_t>(&message.event);
  if (fork == nullptr) return;
  const AuditToken parent{message.process.audit_token};
  const AuditToken child{fork->child.audit_token};
  const auto start = Clock::now();
  // Has to come before the isMonitored test below: the tracker must learn of the child first, or
  // the child of a session process could be taken for an outsider and muted.
  tracker_.handleFork(parent, child, message.listener);
  const Seconds took = Clock::now() - start;
  if (took > kSlowCall) {
    log_.error(fmt::format("processTracker.handleFork took {:f}ms for child pid={}",
                           Millis(took).count(), child.pid()));
  }
  // A process of a session's tree is never muted: its calls come to be judged whatever the
  // tracker knows of it.
  if (message.listener == 0 && authEventsSubscribed() && !tracker_.isMonitored(child)) {
    log_.debug("FORK: pid={} is not monitored - muting", child.pid());
    muteProcess(child);
  }
}

// The process is identified by the token of the message, while the path comes from the exec
// target, which is the new program image.
void ESClient::handleNotifyExec(const es::es_message_t& message) {
  const AuditToken token{message.process.audit_token};
  const pid_t pid = token.pid();
  const pid_t ppid = message.process.ppid;
  std::optional<std::string> path;
  if (const auto* exec = std::get_if<es::es_event_exec_t>(&message.event)) {
    path = es::stringTokenText(exec->target.executable.path);
  }
  if (!path) {
    log_.error(fmt::format("EXEC: Could not read executable path for pid={}", pid));
    // The tracker is told of the exec even without a readable path, so that its record of the
    // process does not miss the event.
    path = "<unknown>";
  }
  log_.debug("EXEC: pid={} ppid={} path={}", pid, ppid, *path);
  const auto start = Clock::now();
  tracker_.handleExec(token, ppid, *path, message.listener);
  const Seconds took = Clock::now() - start;
  if (took > kSlowCall) {
    log_.error(
        fmt::format("processTracker.handleExec took {:f}ms for pid={}", Millis(took).count(), pid));
  }
}

// Passes the full token to the tracker and not just the pid, as the system may give the same pid
// to a later process.
void ESClient::handleNotifyExit(const es::es_message_t& message) {
  const AuditToken token{message.process.audit_token};
  const pid_t pid = token.pid();
  log_.debug("EXIT: pid={}", pid);
  const auto start = Clock::now();
  tracker_.handleExit(token);
  const Seconds took = Clock::now() - start;
  if (took > kSlowCall) {
    log_.error(
        fmt::format("processTracker.handleExit took {:f}ms for pid={}", Millis(took).count(), pid));
  }
}

}  // namespace tarn::daemon
