/*
 * Converts the interface's enumerations to the core's with one range check and a cast. Each
 * to_core overload names the last enumerator of its type, so a value added at the end of an
 * enumeration is refused until the overload names it.
 */
#include "ffi_enums.h"

#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace tarn::bridge {
namespace {

namespace core = tarn::policy;

// Both enumerations number their values from 0 to `last` in the same order.
template <typename Core, typename Ffi>
tl::expected<Core, std::string> checked(Ffi value, Ffi last, std::string_view what) {
  using Raw = std::underlying_type_t<Ffi>;
  // The comparison is made on the raw number, since an enumeration with a fixed underlying type
  // can hold values that no enumerator names. The types are unsigned, so an upper bound is enough.
  const auto raw = static_cast<Raw>(value);
  if (raw > static_cast<Raw>(last)) {
    return tl::unexpected(fmt::format("invalid {}: {}", what, static_cast<unsigned>(raw)));
  }
  return static_cast<Core>(raw);
}

}  // namespace

tl::expected<core::SandboxMode, std::string> to_core(FfiSandboxMode mode) {
  return checked<core::SandboxMode>(mode, FfiSandboxMode::ObserveOverwrite, "sandbox mode");
}

tl::expected<core::RuleLifetime, std::string> to_core(FfiRuleLifetime lifetime) {
  return checked<core::RuleLifetime>(lifetime, FfiRuleLifetime::Permanent, "rule lifetime");
}

tl::expected<core::FileOperation, std::string> to_core(FfiFileOperation operation) {
  return checked<core::FileOperation>(operation, FfiFileOperation::Rename, "file operation");
}

tl::expected<core::Action, std::string> to_core(FfiAction action) {
  // 0 and 1 pass; 2 is refused with "invalid action: 2".
  return checked<core::Action>(action, FfiAction::Deny, "action");
}

tl::expected<core::Direction, std::string> to_core(FfiDirection direction) {
  return checked<core::Direction>(direction, FfiDirection::Outbound, "direction");
}

tl::expected<core::Decision, std::string> to_core(FfiDecision decision) {
  // Unknown is a decision in its own right and passes as 2; the first refused value is 3.
  return checked<core::Decision>(decision, FfiDecision::Unknown, "decision");
}

}  // namespace tarn::bridge
