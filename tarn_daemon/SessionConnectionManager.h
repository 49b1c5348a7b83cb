#pragma once

#include <chrono>
#include <condition_variable>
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
  // A notice on its way to a session's program, from before it is queued until it is sent (or
  // dropped): the session's end waits for it, so that the program has it before it stops
  // reading. Movable; the last holder lets go.
  class NoticeOnItsWay {
   public:
    NoticeOnItsWay(const SessionConnectionManager& manager, std::string sessionId);
    NoticeOnItsWay(NoticeOnItsWay&& other) noexcept
        : manager_(std::exchange(other.manager_, nullptr)),
          sessionId_(std::move(other.sessionId_)) {}
    NoticeOnItsWay(const NoticeOnItsWay&) = delete;
    NoticeOnItsWay& operator=(const NoticeOnItsWay&) = delete;
    NoticeOnItsWay& operator=(NoticeOnItsWay&&) = delete;
    ~NoticeOnItsWay();

   private:
    const SessionConnectionManager* manager_;
    std::string sessionId_;
  };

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
  // Waits, at most `bound`, until no notice of the session is on its way; true when none is.
  bool awaitNotices(const std::string& sessionId, std::chrono::milliseconds bound) const;

 private:
  // The denial as the callback sends it, or nothing (logged) when it cannot be encoded.
  std::optional<std::string> encodedDenial(const std::string& sessionId,
                                           const Denial& denial) const;
  platform::Logger log_;
  mutable std::mutex lock_;
  std::unordered_map<std::string, std::shared_ptr<ClientConnection>> connections_;
  mutable std::mutex noticesLock_;
  mutable std::condition_variable noticesSent_;
  mutable std::unordered_map<std::string, std::size_t> noticesOnTheirWay_;
};

}  // namespace tarn::daemon
