#pragma once

#include <string>

#include <tl/expected.hpp>

#include "engine/decision.h"
#include "ffi_types.h"
#include "session/override_types.h"
#include "types/enums.h"

namespace tarn::bridge {

// The enumerations that cross the interface, checked on the way in. A value outside its list is
// refused with a text such as "invalid file operation: 9": cast blindly, one read past a table
// and others took the meaning of a neighbour (an unknown mode acted as observe, an action of 2
// as allow).
tl::expected<tarn::policy::SandboxMode, std::string> to_core(FfiSandboxMode mode);
tl::expected<tarn::policy::RuleLifetime, std::string> to_core(FfiRuleLifetime lifetime);
tl::expected<tarn::policy::FileOperation, std::string> to_core(FfiFileOperation operation);
tl::expected<tarn::policy::Action, std::string> to_core(FfiAction action);
tl::expected<tarn::policy::Direction, std::string> to_core(FfiDirection direction);
tl::expected<tarn::policy::Decision, std::string> to_core(FfiDecision decision);

}  // namespace tarn::bridge
