#pragma once

// Which program of the installation a process runs, as the daemon tells it. `tarn run` keeps
// itself from its session's processes (it is not dumpable), and so from every other process of
// its user too: the user's agent cannot look at its executable. The daemon, as root, can; the
// agent asks it about a peer of its own user that it could not examine itself, and holds the
// peer's pidfd across the question, so that the answer is about that peer.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "TarnShared/Identity.h"
#include "log/Log.h"
#include "xpc/PeerIdentity.h"
#include "xpc/XPCInterface.h"

namespace tarn {

// Served by the daemon beside its protocol: (int32 pid) -> (string program), the program
// relative to the installation root ("bin/tarn"), empty when the process runs none of them.
inline constexpr const char* kIdentifyClientProgramSelector =
    "identifyClientProgramWithPid:withReply:";
std::shared_ptr<const platform::XPCInterface> identifyClientProgramInterface();

// The installation's executable that the pinned `peer` runs, relative to the root, by the
// same tests as verifyPeer; empty when it runs none (or could not be examined, or is gone).
std::string installationProgramOf(const platform::PeerIdentity& peer,
                                  const Installation& installation);

// The same for a process named by its pid alone: pinned with a pidfd of the caller's own first.
std::string installationProgramOfPid(pid_t pid, const Installation& installation);

// Asks the daemon; nothing when it gave no answer within `timeout`.
std::optional<std::string> askDaemonForClientProgram(
    pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace tarn
