#pragma once

// Linux: a session's processes reach the daemon through the seccomp listener that the session's
// program installs in its child before the child execs. The program passes it over its daemon
// connection (SCM_RIGHTS) right after a successful registration, with the child's pid; the
// child execs the session's command only once this call has answered true.

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "ClientConnection.h"
#include "ProcessTracker.h"
#include "es/SystemEventSource.h"
#include "es/linux/UniqueFd.h"
#include "log/Log.h"

namespace tarn::daemon {

// Arguments: session id (String), child pid (Int32), and one descriptor; reply: Bool success,
// optional String error.
inline constexpr const char* kHandOffSessionListenerSelector =
    "handOffSessionListenerWithSessionId:childPid:withReply:";
// The same with a third argument, Bool: the caller's child takes on the session's read floor
// (es/linux/ReadFloor.h) before it execs. The reply has a third value, Bool: a floor is given,
// its Landlock ruleset the one descriptor that comes with the reply.
inline constexpr const char* kHandOffSessionListenerWithReadFloorSelector =
    "handOffSessionListenerWithSessionId:childPid:readFloor:withReply:";

class SessionListenerHandOff {
 public:
  SessionListenerHandOff(ProcessTracker& tracker, platform::es::SessionListenerSink& sink,
                         platform::Logger log)
      : tracker_(tracker), sink_(sink), log_(std::move(log)) {}

  // Accepted only from the session's owner, for a session that has not started, with a seccomp
  // listener carried by the owner's own child running as the owner's user. Fails with the
  // reply's error text.
  // With `readFloor`, the session's read floor as a ruleset when its policy gives one (an empty
  // fd otherwise); the event source relies on the child having taken it on.
  tl::expected<platform::UniqueFd, std::string> handOff(const ClientConnection& caller,
                                                        const std::string& sessionId, pid_t child,
                                                        platform::UniqueFd listener,
                                                        bool readFloor = false);

 private:
  ProcessTracker& tracker_;
  platform::es::SessionListenerSink& sink_;
  platform::Logger log_;
  std::mutex mutex_;  // one hand-over at a time, so a session starts once
};

// The protocol entry of kHandOffSessionListenerSelector, with the call's arguments (already of
// the declared types) and the descriptors that came with it: the reply values, or the text that
// refuses the call.
struct HandOffReply {
  nlohmann::json values;
  std::vector<platform::SharedFd> fds;
};
tl::expected<HandOffReply, std::string> serveSessionListenerHandOff(
    SessionListenerHandOff& handOff, const std::shared_ptr<ClientConnection>& caller,
    const nlohmann::json& args, std::vector<platform::UniqueFd>& fds);

}  // namespace tarn::daemon
