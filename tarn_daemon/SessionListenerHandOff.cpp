/*
 * Takes over the seccomp listener of a session's child and ties it to the session.
 * serveSessionListenerHandOff checks the JSON arguments, picks the descriptor and shapes the
 * reply; handOff does the work under one mutex. Its order is fixed: claim the start, build the
 * optional read floor, give the listener to the event source, then attach the source's id for it
 * to the session. The floor comes before the listener is added because its paths travel in the
 * origin the source receives.
 */
#include "SessionListenerHandOff.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "SessionId.h"
#include "es/linux/ReadFloor.h"

namespace tarn::daemon {

tl::expected<platform::UniqueFd, std::string> SessionListenerHandOff::handOff(
    const ClientConnection& caller, const std::string& sessionId, pid_t child,
    platform::UniqueFd listener, bool readFloor) {
  const pid_t callerPid = caller.processIdentifier();
  // Logs the reason and returns the same text, so the caller reads what the daemon's log says.
  const auto refuse = [&](const std::string& why) {
    log_.error(fmt::format("Session listener refused from PID {}: {}", callerPid, why));
    return tl::unexpected(why);
  };
  // The id is checked first because later log lines print it. These first checks change nothing
  // and so run before the mutex is taken.
  if (const auto valid = validateSessionId(sessionId); !valid) return refuse(valid.error());
  if (!listener) return refuse("No session listener was passed");
  if (!caller.peerRunning()) return refuse("The caller has exited");
  std::lock_guard lock(mutex_);
  // Within the activation window, or never: a session past it is removed here, and its command
  // does not run at all rather than unsupervised.
  if (const auto claimed = tracker_.claimStart(sessionId, callerPid); !claimed) {
    return refuse(claimed.error());
  }
  platform::es::SessionListenerOrigin origin{caller.effectiveUserIdentifier(), callerPid, child};
  // Stays empty when no floor is asked for, the policy is absent, no roots result or the ruleset
  // cannot be built. None of these fails the hand-over; the session starts without a floor.
  platform::UniqueFd ruleset;
  if (readFloor) {
    if (const SessionPolicyRef policy = tracker_.sessionPolicy(sessionId)) {
      auto plan = policy->readPlan();
      auto roots = platform::layOutReadFloor({std::move(plan.allowed), std::move(plan.narrowed)});
      if (!roots.empty()) {
        if (auto built = platform::buildReadFloorRuleset(roots)) {
          ruleset = std::move(*built);
          origin.readFloor = platform::FloorRoot::paths(roots);
          // The weak pointer keeps the origin from prolonging the policy's life. Once the policy
          // is gone or its reads are narrowed, the floor no longer holds.
          origin.readFloorHolds = [weak = std::weak_ptr<const tarn::SessionPolicy>(policy)] {
            const auto p = weak.lock();
            return p && !p->readsNarrowed();
          };
        } else {
          log_.error(fmt::format("Session {}: no read floor: {}", sessionId,
                                 std::strerror(built.error())));
        }
      }
    }
  }
  const std::size_t floorRoots = origin.readFloor.size();
  const auto added = sink_.addSessionListener(std::move(listener), origin);
  if (!added) return refuse("Session listener refused: " + added.error());
  // Before the reply lets the child exec: every call on the listener is the session's.
  tracker_.attachListener(sessionId, *added);
  log_.info(fmt::format(
      "Session {} supervised: listener of PID {} from owner PID {}, {} read floor roots", sessionId,
      child, callerPid, floorRoots));
  return ruleset;
}

tl::expected<HandOffReply, std::string> serveSessionListenerHandOff(
    SessionListenerHandOff& handOff, const std::shared_ptr<ClientConnection>& caller,
    const nlohmann::json& args, std::vector<platform::UniqueFd>& fds) {
  const bool withFloor = args.is_array() && args.size() == 3;
  // Tests run left to right, so the array is known to be one before it is indexed. The pid is read
  // as 64 bits and must lie in 1 to 2147483647; 2147483648 is refused instead of wrapping to a
  // negative pid in the cast below.
  if (!args.is_array() || (args.size() != 2 && !(withFloor && args[2].is_boolean())) ||
      !args[0].is_string() || !args[1].is_number_integer() || args[1].get<std::int64_t>() <= 0 ||
      args[1].get<std::int64_t>() > std::numeric_limits<std::int32_t>::max()) {
    return tl::unexpected(std::string("Invalid arguments for ") + kHandOffSessionListenerSelector);
  }
  // One listener per call; any further descriptor is closed with the call.
  platform::UniqueFd listener = fds.empty() ? platform::UniqueFd() : std::move(fds.front());
  // Malformed arguments fail the call itself, but a refusal from here on is an ordinary reply that
  // carries false and the reason.
  auto result = caller ? handOff.handOff(*caller, args[0].get<std::string>(),
                                         static_cast<pid_t>(args[1].get<std::int64_t>()),
                                         std::move(listener), withFloor && args[2].get<bool>())
                       : tl::unexpected(std::string("Internal error: no XPC connection"));
  HandOffReply reply;
  // A success gives [true, null], a refusal [false, "The caller has exited"]. The three-argument
  // form adds a flag: [true, null, true] comes with one descriptor, [true, null, false] with none.
  reply.values = nlohmann::json::array(
      {result.has_value(), result ? nlohmann::json(nullptr) : nlohmann::json(result.error())});
  if (withFloor) {
    // Read before the ruleset is moved into the reply, so the flag and the descriptor agree.
    const bool floor = result && result->valid();
    reply.values.push_back(floor);
    if (floor) reply.fds.push_back(platform::shareFd(std::move(*result)));
  }
  return reply;
}

}  // namespace tarn::daemon
