#pragma once

// Who may drive the filter: the root daemon of this installation and nothing else. Any other
// caller could register sessions with policies of its choosing, take their process ids over or
// shut filtering down, so the installation-wide check is narrowed to the daemon's executable
// running as root.

#include "TarnShared/Identity.h"
#include "log/Log.h"
#include "xpc/PeerIdentity.h"
#include "xpc/XPCConnection.h"

namespace tarn::netext {

// The installation check, then: the peer runs as root and its executable is the installation's
// libexec/tarn-daemon. A peer that passes the first but not the second is a team mismatch.
XPCVerificationResult verifyDaemonPeer(const platform::PeerIdentity& peer,
                                       const Installation& installation,
                                       const platform::Logger& logger);

// The same against the installation this library was loaded from.
XPCVerificationResult verifyDaemonClient(const platform::XPCConnection& connection,
                                         const platform::Logger& logger);

}  // namespace tarn::netext
