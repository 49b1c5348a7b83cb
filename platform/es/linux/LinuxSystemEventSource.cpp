/*
 * Starts a single LinuxEventSource when the first client is asked for, and passes its events
 * through a ClientBridge to the clients attached there. Session listeners are refused until
 * newClient has succeeded. mutex_ guards the source pointer, while the tree-empty handler has its
 * own lock, so the source's callback never waits for mutex_, which the destructor holds while it
 * stops the source.
 */
#include "es/linux/LinuxSystemEventSource.h"

#include <utility>

namespace tarn::platform {

// newClient casts a start error straight to a creation result, which is right only while these
// numbers agree.
static_assert(static_cast<int>(SourceStartError::Internal) ==
              es::ES_NEW_CLIENT_RESULT_ERR_INTERNAL);
static_assert(static_cast<int>(SourceStartError::NotPermitted) ==
              es::ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED);
static_assert(static_cast<int>(SourceStartError::NotPrivileged) ==
              es::ES_NEW_CLIENT_RESULT_ERR_NOT_PRIVILEGED);

LinuxSystemEventSource::LinuxSystemEventSource(EventJudge flowJudge, std::string daemonSocket,
                                               std::chrono::milliseconds decisionBudget)
    : daemonSocket_(std::move(daemonSocket)),
      decisionBudget_(decisionBudget),
      bridge_(std::make_shared<ClientBridge>(decisionBudget, std::move(flowJudge))) {}

LinuxSystemEventSource::~LinuxSystemEventSource() {
  // Stops every session's workers before the bridge they call goes.
  std::lock_guard lock(mutex_);
  source_.reset();
}

es::es_new_client_result_t LinuxSystemEventSource::newClient(
    es::es_handler_block_t handler, std::unique_ptr<es::es_client_t>& client) {
  std::lock_guard lock(mutex_);
  if (!source_) {
    LinuxEventSourceCallbacks callbacks;
    // The callbacks capture shared pointers and not this, so what they use lives as long as they
    // do.
    callbacks.judge = [bridge = bridge_](const SyscallEvent& e) { return bridge->judge(e); };
    callbacks.notice = [bridge = bridge_](const ProcessNotice& n) { bridge->notice(n); };
    // Captures the shared holder, not the handler in it, so a handler set after the start is still
    // found.
    callbacks.treeEmpty = [empty = treeEmpty_](std::uint64_t listener) {
      std::function<void(std::uint64_t)> handler;
      {
        // The handler is copied under the lock and called without it, so it may itself call
        // setTreeEmptyHandler. A handler just replaced can therefore still be running.
        std::lock_guard lock(empty->mutex);
        handler = empty->handler;
      }
      if (handler) handler(listener);
    };
    callbacks.decisionBudget = decisionBudget_;
    callbacks.daemonServiceSocket = daemonSocket_;
    // On failure source_ stays null, so the next newClient tries again.
    auto started = LinuxEventSource::create(std::move(callbacks));
    // The start errors are numbered as the creation results they stand for.
    if (!started) return static_cast<es::es_new_client_result_t>(started.error());
    source_ = std::move(*started);
  }
  return bridge_->attach(std::move(handler), client);
}

tl::expected<std::uint64_t, std::string> LinuxSystemEventSource::addSessionListener(
    UniqueFd listener, const es::SessionListenerOrigin& origin) {
  std::lock_guard lock(mutex_);
  // source_ stays set once started, so the bridge is asked whether a client is there now.
  if (!source_ || !bridge_->hasClient()) {
    return tl::unexpected(std::string("the event source has no client"));
  }
  std::shared_ptr<const ReadFloor> floor;
  // With no read floor given, the source gets a null pointer, not an empty floor.
  if (!origin.readFloor.empty()) {
    floor = std::make_shared<const ReadFloor>(origin.readFloor, origin.readFloorHolds);
  }
  return source_->addSessionListener(std::move(listener), origin.ownerUid, origin.root,
                                     origin.launcher, std::move(floor));
}

void LinuxSystemEventSource::setTreeEmptyHandler(
    std::function<void(std::uint64_t listener)> handler) {
  std::lock_guard lock(treeEmpty_->mutex);
  treeEmpty_->handler = std::move(handler);
}

std::optional<ConnectOrigin> LinuxSystemEventSource::takeConnectOrigin(ino_t socket) {
  std::lock_guard lock(mutex_);
  if (!source_) return std::nullopt;
  return source_->takeConnectOrigin(socket);
}

// The lock covers only the reading of the pointer. It stays valid until this object is destroyed,
// as a started source is never replaced.
LinuxEventSource* LinuxSystemEventSource::source() {
  std::lock_guard lock(mutex_);
  return source_.get();
}

}  // namespace tarn::platform
