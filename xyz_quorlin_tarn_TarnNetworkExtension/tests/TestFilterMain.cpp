// The network filter as the tests run it: the production filter, except that any root process
// counts as the daemon (a test program stands in for it), and the bundle information and name
// files come from the command line.
//
//   netext_test_filter <info.json> <resolv.conf> <hosts>

#include <unistd.h>

#include "ExtensionMain.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  tarn::netext::ExtensionOptions options;
  options.bundle = tarn::platform::ne::bundleAt(argv[1]);
  options.verifyDaemon = [](const tarn::platform::XPCConnection& c, const tarn::platform::Logger&) {
    return tarn::XPCVerificationResult::of(c.effectiveUserIdentifier() == 0
                                               ? tarn::XPCVerificationResult::Kind::success
                                               : tarn::XPCVerificationResult::Kind::teamMismatch);
  };
  options.acceptFlowSource = [](const tarn::platform::XPCConnection& c) {
    return c.effectiveUserIdentifier() == 0;
  };
  options.names = {argv[2], argv[3]};
  tarn::netext::runNetworkExtension(std::move(options));
}
