/*
 * Decides whether a peer is the root daemon of an installation. Both entry points run the
 * installation-wide check first and pass its result to narrowToDaemon, which can only turn a
 * success into a team mismatch. They differ in where the installation comes from: verifyDaemonPeer
 * is given it, while verifyDaemonClient looks up this library's own.
 */
#include "DaemonPeerCheck.h"

#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>

namespace tarn::netext {
namespace {

// A peer that passed the installation check, narrowed to the root daemon.
XPCVerificationResult narrowToDaemon(const XPCVerificationResult& installed,
                                     const platform::PeerIdentity& peer,
                                     const std::string& installationRoot,
                                     const platform::Logger& logger) {
  // A failed installation check goes back unchanged, so the caller sees its reason.
  if (installed.kind() != XPCVerificationResult::Kind::success) return installed;
  struct stat daemon {};
  struct stat running {};
  const auto daemonPath = std::filesystem::path(installationRoot) / "libexec" / "tarn-daemon";
  // Device and inode are compared, so the running executable must be the very same file, whatever
  // path or link it was started through. The tests stop at the first failure: a uid other than 0
  // touches no file, and a failed stat counts as no match. /proc is read by pid number alone, so
  // peerAlive comes after both lookups.
  const bool isDaemon = peer.uid == 0 && ::stat(daemonPath.c_str(), &daemon) == 0 &&
                        ::stat(fmt::format("/proc/{}/exe", peer.pid).c_str(), &running) == 0 &&
                        daemon.st_dev == running.st_dev && daemon.st_ino == running.st_ino &&
                        platform::peerAlive(peer);
  if (isDaemon) return installed;
  logger.error(fmt::format("XPC verification: Client pid {} is not the installation's root daemon",
                           peer.pid));
  return XPCVerificationResult::of(XPCVerificationResult::Kind::teamMismatch);
}

}  // namespace

XPCVerificationResult verifyDaemonPeer(const platform::PeerIdentity& peer,
                                       const Installation& installation,
                                       const platform::Logger& logger) {
  return narrowToDaemon(verifyPeer(peer, installation, logger), peer, installation.root, logger);
}

XPCVerificationResult verifyDaemonClient(const platform::XPCConnection& connection,
                                         const platform::Logger& logger) {
  const XPCVerificationResult installed = verifyXPCClient(connection, logger);
  // Passing the check above means this library's installation is known.
  static const tl::expected<Installation, int> installation = Installation::ofThisLibrary();
  const std::string root = installation ? installation->root : std::string();
  return narrowToDaemon(installed, connection.peerIdentity(), root, logger);
}

}  // namespace tarn::netext
