#pragma once

// A network call of a session process, as the Linux event source reports it, in the shape of
// the new socket flow that the filter is shown.

#include "es/linux/SyscallEvent.h"
#include "ne/NetworkExtension.h"

namespace tarn::platform::ne {

// A socket flow to the call's address (outbound), or from an accepted connection's peer
// (inbound), with the calling process's audit token.
NEFilterSocketFlow socketFlowOf(const SyscallEvent& event);

}  // namespace tarn::platform::ne
