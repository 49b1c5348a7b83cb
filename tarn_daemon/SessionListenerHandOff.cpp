#include "SessionListenerHandOff.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <utility>

#include "SessionId.h"

namespace tarn::daemon {

tl::expected<void, std::string> SessionListenerHandOff::handOff(const ClientConnection& caller,
                                                                const std::string& sessionId,
                                                                pid_t child,
                                                                platform::UniqueFd listener) {
  const pid_t callerPid = caller.processIdentifier();
  const auto refuse = [&](const std::string& why) {
    log_.error(fmt::format("Session listener refused from PID {}: {}", callerPid, why));
    return tl::unexpected(why);
  };
  if (const auto valid = validateSessionId(sessionId); !valid) return refuse(valid.error());
  if (!listener) return refuse("No session listener was passed");
  if (!caller.peerRunning()) return refuse("The caller has exited");
  std::lock_guard lock(mutex_);
  const auto owner = tracker_.ownerPid(sessionId);
  if (!owner) return refuse("Session not found");
  if (*owner != callerPid) return refuse("Only the session's owner may hand over its listener");
  if (tracker_.processCount(sessionId).value_or(0) != 0) {
    return refuse("The session has already started");
  }
  const platform::es::SessionListenerOrigin origin{caller.effectiveUserIdentifier(), callerPid,
                                                   child};
  if (auto added = sink_.addSessionListener(std::move(listener), origin); !added) {
    return refuse("Session listener refused: " + added.error());
  }
  log_.info(fmt::format("Session {} supervised: listener of PID {} from owner PID {}", sessionId,
                        child, callerPid));
  return {};
}

tl::expected<nlohmann::json, std::string> serveSessionListenerHandOff(
    SessionListenerHandOff& handOff, const std::shared_ptr<ClientConnection>& caller,
    const nlohmann::json& args, std::vector<platform::UniqueFd>& fds) {
  if (!args.is_array() || args.size() != 2 || !args[0].is_string() ||
      !args[1].is_number_integer() || args[1].get<std::int64_t>() <= 0 ||
      args[1].get<std::int64_t>() > std::numeric_limits<std::int32_t>::max()) {
    return tl::unexpected(std::string("Invalid arguments for ") + kHandOffSessionListenerSelector);
  }
  // One listener per call; any further descriptor is closed with the call.
  platform::UniqueFd listener = fds.empty() ? platform::UniqueFd() : std::move(fds.front());
  const auto result =
      caller ? handOff.handOff(*caller, args[0].get<std::string>(),
                               static_cast<pid_t>(args[1].get<std::int64_t>()), std::move(listener))
             : tl::unexpected(std::string("Internal error: no XPC connection"));
  return nlohmann::json::array(
      {result.has_value(), result ? nlohmann::json(nullptr) : nlohmann::json(result.error())});
}

}  // namespace tarn::daemon
