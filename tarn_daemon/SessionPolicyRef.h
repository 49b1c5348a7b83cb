#pragma once

#include <memory>

namespace tarn {
class SessionPolicy;
}

namespace tarn::daemon {

// The compiled policy of one session, shared by every caller that asks the tracker for it.
using SessionPolicyRef = std::shared_ptr<tarn::SessionPolicy>;

}  // namespace tarn::daemon
