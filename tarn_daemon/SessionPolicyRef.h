#pragma once

#include <memory>

namespace tarn::bridge {
class SessionPolicyHandle;
}

namespace tarn::daemon {

// The compiled policy of one session, shared by every caller that asks the tracker for it and
// safe to use from several threads at once. (The flat call interface's handle, until the shared
// library's session-policy facade serves the daemon.)
using SessionPolicyRef = std::shared_ptr<const tarn::bridge::SessionPolicyHandle>;

}  // namespace tarn::daemon
