// tarn-network-extension: the network filter. Runs as root; the daemon is its only client.

#include <unistd.h>

#include <cstdio>

#include "DaemonPeerCheck.h"
#include "ExtensionMain.h"

int main() {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "tarn-network-extension: must run as root\n");
    return 1;
  }
  const tarn::platform::Logger filterLog("xyz.quorlin.tarn.network-extension", "filter");
  tarn::netext::ExtensionOptions options;
  options.bundle = tarn::platform::ne::mainBundle();
  options.verifyDaemon = tarn::netext::verifyDaemonClient;
  // A flow source has to pass the same daemon check that verifyDaemon names, here reduced to yes
  // or no. The logger is captured by copy, so the callback does not refer to a local of main.
  options.acceptFlowSource = [filterLog](const tarn::platform::XPCConnection& connection) {
    return tarn::netext::verifyDaemonClient(connection, filterLog).kind() ==
           tarn::XPCVerificationResult::Kind::success;
  };
  tarn::netext::runNetworkExtension(std::move(options));
}
