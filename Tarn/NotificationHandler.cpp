/*
 * Keeps a connection to the agent open and turns its notices into changes of the prompt store.
 * connect builds a connection, exports AppCallback for the agent's calls and asks for the current
 * prompts; a loss leads through scheduleReconnect back to connect, with growing pauses and a
 * bounded number of tries. Replies and notices are decoded where they arrive and then passed to
 * the main queue, where the connection state lives. generation_ tells callbacks of an abandoned
 * connection from those of the present one. handlePrompt and dismissPrompt go through callAgent,
 * which runs each completion at most once.
 */
#include "NotificationHandler.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>

#include <fmt/format.h>

#include "AppLog.h"
#include "TarnShared/PromptRecords.h"

namespace tarn::app {
namespace {

// Exported on the connection: passes the agent's notices on to the handler, weakly held.
class AppCallback final : public TarnAppCallbackProtocol {
 public:
  // Weak, since the connection holds this object and the handler holds the connection: a strong
  // pointer would keep all three alive.
  explicit AppCallback(std::weak_ptr<NotificationHandler> handler) : handler_(std::move(handler)) {}
  void promptAddedWithPromptData(Bytes data) override {
    if (auto h = handler_.lock()) h->promptAdded(data);
  }
  void promptRemovedWithPromptId(std::string id) override {
    if (auto h = handler_.lock()) h->promptRemoved(id);
  }
  void promptsClearedWithSessionId(std::string sessionId) override {
    if (auto h = handler_.lock()) h->promptsCleared(sessionId);
  }

 private:
  std::weak_ptr<NotificationHandler> handler_;
};

void addToStore(PromptStore& store, const SerializablePromptItem& item) {
  const auto id = Uuid::parse(item.id);
  store.add(id ? *id : Uuid::random(), item.sessionId, item.policyPath, item.denial,
            item.sessionEnded);
}

// Calls a completion at most once, whichever of reply and transport error comes first.
class OnceCompletion {
 public:
  explicit OnceCompletion(NotificationHandler::Completion completion)
      : state_(std::make_shared<State>(std::move(completion))) {}
  // Copies share one state. The first call takes the completion out under the lock and runs it
  // after releasing, so a completion may use this object again without deadlock; later calls find
  // it empty.
  void operator()(bool ok, std::optional<std::string> message) const {
    std::function<void(bool, std::optional<std::string>)> completion;
    {
      std::lock_guard guard(state_->mutex);
      completion = std::move(state_->completion);
      state_->completion = nullptr;
    }
    if (completion) completion(ok, std::move(message));
  }

 private:
  struct State {
    explicit State(NotificationHandler::Completion c) : completion(std::move(c)) {}
    std::mutex mutex;
    NotificationHandler::Completion completion;
  };
  std::shared_ptr<State> state_;
};

}  // namespace

std::shared_ptr<NotificationHandler> NotificationHandler::create(Options options) {
  return std::shared_ptr<NotificationHandler>(new NotificationHandler(std::move(options)));
}

NotificationHandler::~NotificationHandler() {
  if (connection_) {
    connection_->setInvalidationHandler(nullptr);
    connection_->setInterruptionHandler(nullptr);
    connection_->invalidate();
  }
}

// The handlers are removed before invalidate so that a deliberate close is not logged as a loss or
// followed by a reconnect.
void NotificationHandler::closeConnection() {
  if (!connection_) return;
  connection_->setInvalidationHandler(nullptr);
  connection_->setInterruptionHandler(nullptr);
  connection_->invalidate();
  connection_.reset();
}

void NotificationHandler::connect() {
  closeConnection();
  // From here on, invalidation callbacks and timers made for the earlier generation do nothing on
  // the main queue.
  ++generation_;
  // Giving up leaves connection_ empty and the count at its limit, so further calls of connect end
  // here too until the count is zeroed, as reconnectIfDisconnected does.
  if (reconnectAttempt_ >= kMaxReconnectAttempts) {
    notificationsLog().error(
        fmt::format("Giving up on TarnAgent connection after {} attempts", kMaxReconnectAttempts));
    return;
  }
  if (reconnectAttempt_ > 0) {
    notificationsLog().info(fmt::format("Reconnecting to TarnAgent (attempt {}/{})",
                                        reconnectAttempt_ + 1, kMaxReconnectAttempts));
  }
  auto connection = platform::XPCConnection::forService(options_.serviceName, kAgentServiceScope);
  connection->setRemoteObjectInterface(tarnAgentProtocol().interface());
  connection->setExportedInterface(tarnAppCallbackProtocol().interface());
  connection->setExportedObject(
      tarnAppCallbackProtocol().exporting(std::make_shared<AppCallback>(weak_from_this())));
  std::weak_ptr<NotificationHandler> weakSelf = weak_from_this();
  std::weak_ptr<platform::XPCConnection> weakConnection = connection;
  const std::uint64_t generation = generation_;
  // Captures the queue itself, so the notice can be moved there without touching the handler; the
  // generation is compared only on the main queue, where it changes.
  connection->setInvalidationHandler([weakSelf, generation, main = options_.mainQueue] {
    notificationsLog().error("TarnAgent connection invalidated");
    main->async([weakSelf, generation] {
      auto self = weakSelf.lock();
      if (!self || self->generation_ != generation) return;
      self->connection_.reset();
      self->scheduleReconnect();
    });
  });
  // Holds the connection weakly, as a strong pointer would make the connection own itself through
  // its handler. Reconnecting is left to the invalidation handler.
  connection->setInterruptionHandler([weakConnection] {
    notificationsLog().error("TarnAgent connection interrupted, invalidating for clean reconnect");
    if (auto c = weakConnection.lock()) c->invalidate();
  });
  connection_ = connection;
  connection->resume();
  notificationsLog().info("Connected to TarnAgent");

  auto proxy = agentProxy(nullptr);
  if (!proxy) return;
  proxy->getPromptsWithReply([weakSelf](Bytes data) {
    if (auto self = weakSelf.lock()) self->syncPrompts(data);
  });
}

// None when there is no connection or the proxy does not present the agent's protocol; this
// function does not call onError in these cases, so the caller must handle the empty result
// itself.
std::optional<TarnAgentProxy> NotificationHandler::agentProxy(
    std::function<void(const std::string&)> onError) {
  if (!connection_) {
    notificationsLog().error("No connection to TarnAgent");
    return std::nullopt;
  }
  auto proxy = connection_->remoteObjectProxyWithErrorHandler(
      [onError = std::move(onError)](const platform::XPCError& error) {
        notificationsLog().error("TarnAgent proxy error: " + error.description);
        if (onError) onError(error.description);
      });
  if (!tarnAgentProtocol().presentedBy(proxy)) return std::nullopt;
  return TarnAgentProxy(std::move(proxy));
}

void NotificationHandler::scheduleReconnect() {
  const int n = ++reconnectAttempt_;
  // Doubles from 2 and stops at 60: n = 1 gives 2, n = 2 gives 4, n = 5 gives 32, and n = 6 would
  // give 64 but is cut to 60. The unit is reconnectUnit.
  const double delay = std::min(std::pow(2.0, n - 1) * 2.0, 60.0);
  notificationsLog().info(fmt::format("Will reconnect to TarnAgent in {:f}s (attempt {}/{})", delay,
                                      n, kMaxReconnectAttempts));
  std::weak_ptr<NotificationHandler> weakSelf = weak_from_this();
  const std::uint64_t generation = generation_;
  const auto wait =
      std::chrono::duration_cast<std::chrono::milliseconds>(options_.reconnectUnit * delay);
  options_.mainQueue->after(wait, [weakSelf, generation] {
    auto self = weakSelf.lock();
    // Drops a timer that has been overtaken: a connect or disconnect since then has changed the
    // generation.
    if (self && self->generation_ == generation && !self->connection_) self->connect();
  });
}

// Starts a fresh round of attempts, also after the limit was reached; an open connection is left
// alone.
void NotificationHandler::reconnectIfDisconnected() {
  if (connection_) return;
  reconnectAttempt_ = 0;
  connect();
}

// Decoding happens on the calling thread and only the result goes to the main queue. A list that
// does not decode leaves the store and the reconnect count as they were.
void NotificationHandler::syncPrompts(const Bytes& data) {
  auto items = decodePromptItems(textOf(data));
  if (!items) {
    notificationsLog().error("Failed to decode prompts from TarnAgent");
    return;
  }
  options_.mainQueue->async([weakSelf = weak_from_this(), items = std::move(*items)] {
    auto self = weakSelf.lock();
    if (!self) return;
    // The agent answered: the reconnects in a row are over.
    self->reconnectAttempt_ = 0;
    auto state = self->appState_.lock();
    if (!state) return;
    for (const auto& item : items) addToStore(state->promptStore(), item);
    notificationsLog().info(fmt::format("Synced {} prompts from TarnAgent", items.size()));
  });
}

// The work runs later, and not at all when the handler or the state has gone by then, so it must
// own what it uses.
void NotificationHandler::withState(std::function<void(AppState&)> work) {
  options_.mainQueue->async([weakSelf = weak_from_this(), work = std::move(work)] {
    auto self = weakSelf.lock();
    if (!self) return;
    if (auto state = self->appState_.lock()) work(*state);
  });
}

void NotificationHandler::promptAdded(const Bytes& data) {
  auto item = decodePromptItem(textOf(data));
  if (!item) {
    notificationsLog().error("Failed to decode prompt from TarnAgent callback");
    return;
  }
  withState([item = std::move(*item)](AppState& state) { addToStore(state.promptStore(), item); });
}

void NotificationHandler::promptRemoved(const std::string& id) {
  const auto parsed = Uuid::parse(id);
  if (!parsed) return;
  withState([id = *parsed](AppState& state) { state.promptStore().remove(id); });
}

void NotificationHandler::promptsCleared(const std::string& sessionId) {
  withState([sessionId](AppState& state) { state.promptStore().markSessionEnded(sessionId); });
}

void NotificationHandler::callAgent(
    Completion completion,
    const std::function<void(TarnAgentProxy&, ReplyBlock<bool, std::optional<std::string>>)>&
        call) {
  // A call that fails in transport gets no reply: it completes with the failure instead, so
  // the row that waits for it is released exactly once.
  const OnceCompletion once(std::move(completion));
  // Both callbacks hold the queue and the completion but not the handler, so a call in flight can
  // still complete after the handler is gone.
  const auto main = options_.mainQueue;
  auto proxy = agentProxy([once, main](const std::string& error) {
    main->async([once, error] { once(false, error); });
  });
  if (!proxy) {
    // Runs at once, before callAgent returns, while the other outcomes come later through the main
    // queue.
    once(false, "Not connected to TarnAgent");
    return;
  }
  call(*proxy, [once, main](bool ok, std::optional<std::string> message) {
    main->async([once, ok, message] { once(ok, message); });
  });
}

void NotificationHandler::handlePrompt(const Uuid& id, const std::string& action,
                                       const std::string& lifetime, const std::string& policyPath,
                                       Completion completion) {
  callAgent(std::move(completion), [&](TarnAgentProxy& agent, auto reply) {
    agent.handlePromptWithPromptId(id.text(), action, lifetime, policyPath, std::move(reply));
  });
}

void NotificationHandler::dismissPrompt(const Uuid& id, Completion completion) {
  callAgent(std::move(completion), [&](TarnAgentProxy& agent, auto reply) {
    agent.dismissPromptWithPromptId(id.text(), std::move(reply));
  });
}

// The new generation also cancels a reconnect already scheduled, so the link stays down until
// connect or reconnectIfDisconnected is called.
void NotificationHandler::disconnect() {
  closeConnection();
  ++generation_;
}

// Blocks its caller for up to two timeouts: one for reading connection_ on the main queue, one for
// the agent's answer. Called on the main queue itself, it would wait for work that cannot run
// until it returns.
std::optional<std::string> NotificationHandler::getAgentBuildNumber() {
  auto read = std::make_shared<std::promise<std::shared_ptr<platform::XPCConnection>>>();
  auto future = read->get_future();
  options_.mainQueue->async([weakSelf = weak_from_this(), read] {
    auto self = weakSelf.lock();
    read->set_value(self ? self->connection_ : nullptr);
  });
  if (future.wait_for(kBuildNumberTimeout) != std::future_status::ready) {
    notificationsLog().error("TarnAgent getBuildNumber timed out");
    return std::nullopt;
  }
  const auto connection = future.get();
  if (!connection) {
    notificationsLog().error("No connection to TarnAgent for build number check");
    return std::nullopt;
  }
  struct Answer {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::optional<std::string> build;
  };
  // Shared with the callbacks, which may come after a timeout has ended this function.
  auto answer = std::make_shared<Answer>();
  auto finish = [answer](std::optional<std::string> build) {
    std::lock_guard guard(answer->mutex);
    if (answer->finished) return;
    answer->finished = true;
    answer->build = std::move(build);
    answer->done.notify_all();
  };
  auto proxy =
      connection->remoteObjectProxyWithErrorHandler([finish](const platform::XPCError& error) {
        notificationsLog().error("TarnAgent proxy error (getBuildNumber): " + error.description);
        finish(std::nullopt);
      });
  if (tarnAgentProtocol().presentedBy(proxy)) {
    TarnAgentProxy(std::move(proxy)).getBuildNumberWithReply([finish](std::string build) {
      finish(std::move(build));
    });
  }
  std::unique_lock guard(answer->mutex);
  // The predicate catches an answer that arrived before the wait began.
  if (!answer->done.wait_for(guard, kBuildNumberTimeout, [&] { return answer->finished; })) {
    notificationsLog().error("TarnAgent getBuildNumber timed out");
    return std::nullopt;
  }
  return answer->build;
}

}  // namespace tarn::app
