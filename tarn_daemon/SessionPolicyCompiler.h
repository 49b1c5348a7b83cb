#pragma once

#include <tl/expected.hpp>

#include "TarnDaemonService.h"

namespace tarn::daemon {

// Loads and compiles a session's policy with its dependencies through the policy core, owned by
// the caller's account: the policy file, its dependencies and the ~/.tarn store are read, and
// rules written back, with the caller's rights. Fails with the core's text ("unknown error" when it
// gave none).
tl::expected<CompiledSession, std::string> compileSessionAsCaller(const SessionRequest& request);

}  // namespace tarn::daemon
