#pragma once

// The app's link to the notification agent: one connection to the agent's service for the app,
// on which the app exports its callback interface. After every connection the agent's full list
// of prompts is added to the prompt store; the agent's notices keep it current; decisions and
// dismissals go to the agent; the setup page asks it for its build number.
//
// State (the connection, the reconnect count) lives on the main queue. The connection's handlers
// and the notices run on the connection's queue and hop to the main queue for every change.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "AppState.h"
#include "MainQueue.h"
#include "TarnShared/XPCProtocols.h"
#include "Uuid.h"

namespace tarn::app {

class NotificationHandler : public std::enable_shared_from_this<NotificationHandler> {
 public:
  using Completion = std::function<void(bool, std::optional<std::string>)>;

  static constexpr int kMaxReconnectAttempts = 10;
  static constexpr auto kBuildNumberTimeout = std::chrono::seconds(5);

  struct Options {
    std::shared_ptr<MainQueue> mainQueue;
    std::string serviceName = kAgentAppServiceName;
    // One unit of the reconnect delay (2, 4, ... 60 units); a second, shorter in tests.
    std::chrono::milliseconds reconnectUnit = std::chrono::seconds(1);
  };

  static std::shared_ptr<NotificationHandler> create(Options options);
  ~NotificationHandler();

  // Main queue.
  void setAppState(std::weak_ptr<AppState> state) { appState_ = std::move(state); }
  void connect();
  void disconnect();
  // A repair or a refresh: when the link is not connected (waiting, or given up after its
  // reconnects), the count starts again and a connection is opened now.
  void reconnectIfDisconnected();
  void handlePrompt(const Uuid& id, const std::string& action, const std::string& lifetime,
                    const std::string& policyPath, Completion completion);
  void dismissPrompt(const Uuid& id, Completion completion);
  bool isConnected() const { return connection_ != nullptr; }
  int reconnectAttempt() const { return reconnectAttempt_; }

  // Never on the main queue: waits for it. The agent's build number, or none after at most 5 s.
  std::optional<std::string> getAgentBuildNumber();

  // The agent's notices, from the connection's queue.
  void promptAdded(const Bytes& data);
  void promptRemoved(const std::string& id);
  void promptsCleared(const std::string& sessionId);

 private:
  explicit NotificationHandler(Options options) : options_(std::move(options)) {}
  void scheduleReconnect();
  void syncPrompts(const Bytes& data);
  void closeConnection();
  std::optional<TarnAgentProxy> agentProxy(std::function<void(const std::string&)> onError);
  void withState(std::function<void(AppState&)> work);
  // Sends one call with a success flag and message as its reply; `completion` runs once, on
  // the main queue (at once when there is no connection).
  void callAgent(Completion completion,
                 const std::function<void(TarnAgentProxy&,
                                          ReplyBlock<bool, std::optional<std::string>>)>& call);

  const Options options_;
  std::weak_ptr<AppState> appState_;
  std::shared_ptr<platform::XPCConnection> connection_;
  int reconnectAttempt_ = 0;
  std::uint64_t generation_ = 0;  // a scheduled reconnect only runs for the link it was made for
};

}  // namespace tarn::app
