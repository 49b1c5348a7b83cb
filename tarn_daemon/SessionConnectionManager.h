#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ClientConnection.h"
#include "TarnShared/Denial.h"
#include "log/Log.h"

namespace tarn::daemon {

// For each session, the connection of the program that registered it: the daemon's only way
// back to that program.
class SessionConnectionManager {
 public:
  explicit SessionConnectionManager(platform::Logger log) : log_(std::move(log)) {}

  void storeConnection(std::shared_ptr<ClientConnection> connection, const std::string& sessionId);
  void removeConnection(const std::string& sessionId);
  std::shared_ptr<ClientConnection> callbackConnection(const std::string& sessionId) const;
  // Empties the store and returns what it held; the caller invalidates them.
  std::vector<std::pair<std::string, std::shared_ptr<ClientConnection>>> takeAllConnections();
  // Sends one denial notice to the session's program, one-way: nothing waits for the program.
  void sendDenialNotification(const std::string& sessionId, const Denial& denial) const;
  // Tells the session's program of an operation a rule denies, for its terminal only.
  void sendRuleRefusal(const std::string& sessionId, const Denial& denial) const;

 private:
  // The denial as the callback sends it, or nothing (logged) when it cannot be encoded.
  std::optional<std::string> encodedDenial(const std::string& sessionId,
                                           const Denial& denial) const;
  platform::Logger log_;
  mutable std::mutex lock_;
  std::unordered_map<std::string, std::shared_ptr<ClientConnection>> connections_;
};

}  // namespace tarn::daemon
