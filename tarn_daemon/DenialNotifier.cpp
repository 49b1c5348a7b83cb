/*
 * Queues denial notices for sending on the utility pool, after the templates in the header have
 * picked the session and dropped repeats on the caller's thread.
 */
#include "DenialNotifier.h"

#include <memory>

#include <fmt/format.h>

#include <asio/post.hpp>

namespace tarn::daemon {

void DenialNotifier::send(std::string sessionId, Denial denial) {
  // Made on the caller's thread before the post, and before sessionId is moved from; the task
  // shares it, so it lasts until the task is done. The task refers to connections_ and not to this
  // notifier, so the manager must outlive the queue's work.
  auto onItsWay =
      std::make_shared<SessionConnectionManager::NoticeOnItsWay>(connections_, sessionId);
  asio::post(queue_,
             [&connections = connections_, id = std::move(sessionId), d = std::move(denial),
              onItsWay = std::move(onItsWay)] { connections.sendDenialNotification(id, d); });
}

void DenialNotifier::sendRuleRefusal(std::string sessionId, Denial denial) {
  auto onItsWay =
      std::make_shared<SessionConnectionManager::NoticeOnItsWay>(connections_, sessionId);
  asio::post(queue_, [&connections = connections_, id = std::move(sessionId), d = std::move(denial),
                      onItsWay = std::move(onItsWay)] { connections.sendRuleRefusal(id, d); });
}

void DenialNotifier::notifyFileRuleRefusal(const AuditToken& token, const std::string& path,
                                           std::string_view operation,
                                           const std::string& processName) {
  notifyRuleRefusal(token, "file:" + path, [&] {
    return Denial(FileDenial{path, std::string(operation), processName});
  });
}

// The operation is not part of the key: after a denied read of /tmp/x, a denied write of it in
// that session is a duplicate. Rule refusals use "rule:file:/tmp/x", so neither kind hides the
// other.
void DenialNotifier::notifyFileDenial(const AuditToken& token, const std::string& path,
                                      std::string_view operation, const std::string& processName) {
  notify(
      token, "file:" + path,
      [&] {
        return Denial(FileDenial{path, std::string(operation), processName});
      },
      "No session ID for denial notification - skipping",
      fmt::format("Skipping duplicate file denial notification for {}", path));
}

}  // namespace tarn::daemon
