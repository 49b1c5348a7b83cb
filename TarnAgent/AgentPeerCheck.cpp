#include "AgentPeerCheck.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>

namespace tarn::agent {
namespace {

const char* programOf(AgentClient client) {
  return client == AgentClient::commandLine ? "bin/tarn" : "bin/Tarn";
}

}  // namespace

XPCVerificationResult verifyAgentPeer(const platform::PeerIdentity& peer,
                                      const Installation& installation, AgentClient client,
                                      const platform::Logger& logger) {
  const XPCVerificationResult installed = verifyPeer(peer, installation, logger);
  if (installed.kind() != XPCVerificationResult::Kind::success) return installed;
  struct stat program {};
  struct stat running {};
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
    static const tl::expected<Installation, int> installation = Installation::ofThisLibrary();
    if (!installation) return verifyXPCClient(connection, logger);  // reports the failure
    return verifyAgentPeer(connection.peerIdentity(), *installation, client, logger);
  };
}

}  // namespace tarn::agent
