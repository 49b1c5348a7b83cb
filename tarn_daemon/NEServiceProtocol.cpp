/*
 * Builds, on the first call, the table that ties the operations of NetworkExtensionProtocol to the
 * selector strings they travel under, and hands every caller the same object.
 */
#include "NEServiceProtocol.h"

namespace tarn::daemon {

const platform::XPCProtocol<NetworkExtensionProtocol>& networkExtensionProtocol() {
  using P = NetworkExtensionProtocol;
  // Initialised once, even when first calls race; the table is not deleted, so the reference
  // returned stays valid until the process ends.
  static const auto* protocol = [] {
    auto* p = new platform::XPCProtocol<P>("NetworkExtensionProtocol");
    p->operation<&P::pingWithReply>("pingWithReply:")
        .operation<&P::registerSession>("registerSession:networkPolicyJSON:sandboxMode:withReply:")
        .operation<&P::updateSessionPIDs>("updateSessionPIDs:pids:withReply:")
        .operation<&P::changeSessionPIDs>("changeSessionPIDs:added:removed:withReply:")
        .operation<&P::updateNetworkPolicy>("updateNetworkPolicy:overrideJSON:withReply:")
        .operation<&P::deregisterSession>("deregisterSession:withReply:")
        .operation<&P::getBuildNumberWithReply>("getBuildNumberWithReply:")
        .operation<&P::shutdownWithReply>("shutdownWithReply:");
    return p;
  }();
  return *protocol;
}

}  // namespace tarn::daemon
