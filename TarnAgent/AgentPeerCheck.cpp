/*
 * Decides whether a connecting process is the one program that a service is meant for. A peer
 * whose executable can be inspected passes the installation check first and then has its file
 * compared with the expected one. A peer whose executable is closed to this process is judged by
 * the program the daemon reports for its pid. Both routes look things up by pid, which the system
 * may reuse, so each confirms that the peer still runs after its last look and before it accepts.
 */
#include "AgentPeerCheck.h"

#include "TarnShared/ClientProgram.h"
#include "xpc/FileHandle.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>

namespace tarn::agent {
namespace {

// Relative to the installation root: verifyAgentPeer appends it to the root, while
// verifyThroughDaemon compares it as it stands with the daemon's answer, so both uses must keep
// the same form.
const char* programOf(AgentClient client) {
  return client == AgentClient::commandLine ? "bin/tarn" : "bin/Tarn";
}

// A process of this user whose executable this process may not open: one that made itself not
// dumpable, as `tarn run` does.
bool closedToThisUser(const platform::PeerIdentity& peer) {
  // Root's processes and those of other users stay on the ordinary check, whatever their
  // executable allows.
  if (peer.pid <= 0 || peer.uid != ::geteuid() || peer.uid == 0) return false;
  // O_PATH needs no read permission on the program file itself. An error other than EACCES, such
  // as ENOENT for a process that has gone, leaves the peer to the ordinary check.
  const platform::UniqueFd exe(
      ::open(fmt::format("/proc/{}/exe", peer.pid).c_str(), O_PATH | O_CLOEXEC));
  return !exe && errno == EACCES;
}

XPCVerificationResult verifyThroughDaemon(const platform::PeerIdentity& peer, AgentClient client,
                                          const platform::Logger& logger,
                                          const ProgramOfPid& daemon) {
  using Kind = XPCVerificationResult::Kind;
  const auto program = daemon(peer.pid);
  // Still running after the answer: the pid named the peer while the daemon looked at it.
  if (!program || !platform::peerAlive(peer)) {
    logger.error(fmt::format(
        "XPC verification: Failed to get SecCode for client pid {} (status: {}): the daemon "
        "could not tell its program",
        peer.pid, EACCES));
    return XPCVerificationResult::of(Kind::failedToGetSecCode, EACCES);
  }
  // The two program names differ only in case, so the comparison must stay case-sensitive.
  if (*program == programOf(client)) {
    logger.debug(fmt::format("XPC verification: Client pid {} verified by the daemon (team: {})",
                             peer.pid, tarnTeamIdentifier));
    return XPCVerificationResult::of(Kind::success);
  }
  logger.error(fmt::format("XPC verification: Client pid {} is not the installation's {}", peer.pid,
                           programOf(client)));
  return XPCVerificationResult::of(Kind::teamMismatch);
}

}  // namespace

XPCVerificationResult verifyAgentPeer(const platform::PeerIdentity& peer,
                                      const Installation& installation, AgentClient client,
                                      const platform::Logger& logger, const ProgramOfPid& daemon) {
  // Without a daemon to ask, a closed peer goes through verifyPeer like the rest.
  if (daemon && closedToThisUser(peer)) return verifyThroughDaemon(peer, client, logger, daemon);
  const XPCVerificationResult installed = verifyPeer(peer, installation, logger);
  if (installed.kind() != XPCVerificationResult::Kind::success) return installed;
  struct stat program {};
  struct stat running {};
  // Device and inode are compared instead of path text. If the program file is replaced by a new
  // one while the old one runs, the inodes differ and the running process is a team mismatch.
  const auto path = std::filesystem::path(installation.root) / programOf(client);
  // The pidfd still pins the peer after the second look at its executable, so the pid named it.
  const bool isProgram = ::stat(path.c_str(), &program) == 0 &&
                         ::stat(fmt::format("/proc/{}/exe", peer.pid).c_str(), &running) == 0 &&
                         program.st_dev == running.st_dev && program.st_ino == running.st_ino &&
                         platform::peerAlive(peer);
  if (isProgram) return installed;
  logger.error(fmt::format("XPC verification: Client pid {} is not the installation's {}", peer.pid,
                           programOf(client)));
  return XPCVerificationResult::of(XPCVerificationResult::Kind::teamMismatch);
}

PeerCheck agentClientCheck(AgentClient client) {
  return [client](const platform::XPCConnection& connection, const platform::Logger& logger) {
    // Worked out on the first check and kept for the life of the process, a failure included.
    static const tl::expected<Installation, int> installation = Installation::ofThisLibrary();
    if (!installation) return verifyXPCClient(connection, logger);  // reports the failure
    return verifyAgentPeer(connection.peerIdentity(), *installation, client, logger,
                           [](pid_t pid) { return askDaemonForClientProgram(pid); });
  };
}

}  // namespace tarn::agent
