#pragma once

#include <sys/types.h>

#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "es/linux/UniqueFd.h"

namespace tarn::platform {

struct SupervisedLaunchSpec {
  std::string executable;                               // path handed to execve
  std::vector<std::string> arguments;                   // argv, argv[0] included
  std::optional<std::vector<std::string>> environment;  // replaces the inherited one when set
  int standardInput = -1;                               // -1: inherited
  int standardOutput = -1;
  int standardError = -1;
  std::vector<int> defaultSignals{SIGINT, SIGTERM};  // given their default action in the child
  std::vector<int> ignoredSignals;                   // ignored in the child
  std::optional<sigset_t> signalMask;                // the child's; none: nothing blocked
  // Asked once the hand-off returned true: the Landlock ruleset of the session's read floor, to
  // which the child restricts itself before it execs (see ReadFloor.h); an empty fd: none.
  std::function<UniqueFd()> readFloor;
  // A terminal the child makes its controlling terminal in a session of its own (setsid), so
  // that job control and the terminal's signals work; -1 keeps the inherited session.
  int controllingTerminal = -1;
  // Whether every descriptor above the standard three is closed when the command starts: `tarn
  // run` never hands its caller's descriptors (never judged) to a session.
  bool onlyStandardDescriptors = false;
};

struct SupervisedChild {
  pid_t pid = -1;
  UniqueFd pidfd;
};

// Receives the session listener, taken from the child before it execs, with the child's pid.
// It must hand the listener to the supervisor (which answers the exec) and return true; false
// aborts the launch and the child is killed.
using ListenerHandOff = std::function<bool(UniqueFd listener, pid_t child)>;

// Starts a child that sets no-new-privs, installs the session filter, lets this process take
// its listener (the child cannot send it: sendmsg is supervised), takes on the read floor when
// there is one, and execs the command once hand-off returned. Returns when the exec succeeded, or
// with a one-line error (the child reaped) when anything before it failed.
tl::expected<SupervisedChild, std::string> launchSupervised(const SupervisedLaunchSpec& spec,
                                                            const ListenerHandOff& handOff);

}  // namespace tarn::platform
