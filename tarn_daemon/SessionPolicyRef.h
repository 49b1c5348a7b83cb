#pragma once

#include <memory>

#include "TarnShared/SessionPolicy.h"

namespace tarn::daemon {

// The compiled policy of one session, shared by every caller that asks the tracker for it and
// safe to use from several threads at once.
using SessionPolicyRef = std::shared_ptr<const tarn::SessionPolicy>;

}  // namespace tarn::daemon
