#pragma once

#include <string>
#include <string_view>

#include <asio/thread_pool.hpp>

#include "AuditToken.h"
#include "ProcessTracker.h"
#include "SessionConnectionManager.h"
#include "TarnShared/Denial.h"
#include "log/Log.h"

namespace tarn::daemon {

// The notices of operations that a session's policy did not decide: each key is reported once per
// session, to the program that registered the session. The handlers call in after they have
// answered; the deciding runs on their thread, only the sending goes to the utility queue.
class DenialNotifier {
 public:
  DenialNotifier(ProcessTracker& tracker, SessionConnectionManager& connections,
                 asio::thread_pool& utilityQueue, platform::Logger log)
      : tracker_(tracker), connections_(connections), queue_(utilityQueue), log_(std::move(log)) {}

  // Reports the denial that `makeDenial` builds for the session of `token`, unless its key
  // ("file:/tmp/x", ...) was reported in that session already; the denial is built only when it
  // is sent. The two texts are logged (debug) when the process has no session and when the key
  // was reported.
  template <typename MakeDenial>
  void notify(const AuditToken& token, const std::string& key, MakeDenial&& makeDenial,
              std::string_view noSessionText, std::string_view duplicateText) {
    const auto sessionId = tracker_.getSession(token);
    if (!sessionId) {
      log_.debug(noSessionText);
      return;
    }
    if (!tracker_.shouldNotifyDenial(*sessionId, key)) {
      log_.debug(duplicateText);
      return;
    }
    send(*sessionId, makeDenial());
  }

  // A file (also socket, mount point, "kext:<identifier>"): key "file:" + path.
  void notifyFileDenial(const AuditToken& token, const std::string& path,
                        std::string_view operation, const std::string& processName);

  // An operation that a rule of the session's policy denies: told to the session's terminal
  // only (no agent may allow it), once per key and session as the notices above.
  template <typename MakeDenial>
  void notifyRuleRefusal(const AuditToken& token, const std::string& key, MakeDenial&& makeDenial) {
    const auto sessionId = tracker_.getSession(token);
    if (!sessionId || !tracker_.shouldNotifyDenial(*sessionId, "rule:" + key)) return;
    sendRuleRefusal(*sessionId, makeDenial());
  }
  void notifyFileRuleRefusal(const AuditToken& token, const std::string& path,
                             std::string_view operation, const std::string& processName);

 private:
  void send(std::string sessionId, Denial denial);
  void sendRuleRefusal(std::string sessionId, Denial denial);

  ProcessTracker& tracker_;
  SessionConnectionManager& connections_;
  asio::thread_pool& queue_;
  platform::Logger log_;
};

}  // namespace tarn::daemon
