#pragma once

// The daemon's calls on a session policy that take the shared records, over the policy core's
// flat call interface.

#include <optional>
#include <string>

#include "SessionPolicyRef.h"
#include "TarnShared/OverrideModel.h"

namespace tarn::daemon {

// Adds a run-time override (a permanent one is also written into the policy file); the core's
// error text, or nothing on success. The override's own action applies, not its rule's; an exec
// rule passes its first sub-command name, if any.
std::optional<std::string> addOverride(const bridge::SessionPolicyHandle& policy,
                                       const PolicyOverride& override_);

}  // namespace tarn::daemon
