#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tarn::daemon {

// What the daemon needs of one accepted client connection: the peer as the kernel recorded it,
// a way to end it, and the one-way denial notice of the command-line program's callback
// interface.
class ClientConnection {
 public:
  virtual ~ClientConnection() = default;
  virtual pid_t processIdentifier() const = 0;
  virtual uid_t effectiveUserIdentifier() const = 0;
  virtual gid_t effectiveGroupIdentifier() const = 0;
  // False once the peer process has ended, so that its pid may name another process.
  virtual bool peerRunning() const = 0;
  // The pidfd the peer was accepted with (owned by the connection); -1 when there is none.
  virtual int peerPidfd() const { return -1; }
  // True for a process of a session that cannot be named (its pid is not its own): refused
  // whatever a session's process is refused.
  virtual bool inUnknownSession() const { return false; }
  virtual void invalidate() = 0;
  // receiveDenialNotificationWithSessionId:denialData:, fire and forget. False when it could not
  // be handed to the peer (the connection has ended).
  virtual bool sendDenialNotification(const std::string& sessionId,
                                      const std::string& denialJSON) = 0;
  // receiveRuleRefusalWithSessionId:denialData:, fire and forget, as the denial notice.
  virtual bool sendRuleRefusal(const std::string& /*sessionId*/,
                               const std::string& /*denialJSON*/) {
    return false;
  }
  // receiveWriteBackFailureWithSessionId:message:, fire and forget; sent ahead of a reply on the
  // same connection, it reaches the program first. False when the connection has ended.
  virtual bool sendWriteBackFailure(const std::string& sessionId, const std::string& message) = 0;
  // promptForTestDecisionWithDetailsData:withReply:. `answer` runs once: with the program's
  // answer, or with nothing when the call failed (the connection ended first).
  virtual void promptForTestDecision(
      const std::string& detailsJSON,
      std::function<void(std::optional<std::int64_t> answer)> answer) = 0;
};

}  // namespace tarn::daemon
