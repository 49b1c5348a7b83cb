/*
 * Converts between raw integers, enumerations and their display names. Integers from the wire go
 * through one range check, while conversions between two enumerations are plain casts that rely on
 * both sides using the same numbers.
 */
#include "TarnShared/XPCEnumerations.h"

namespace tarn {
namespace {

// The check suffices because the enumerators run from 0 to `highest` without gaps. A new
// enumerator needs a higher bound at its caller below, or its value is refused.
template <typename E>
std::optional<E> inRange(std::int64_t raw, std::int64_t highest) noexcept {
  if (raw < 0 || raw > highest) return std::nullopt;
  return static_cast<E>(raw);
}

}  // namespace

std::optional<PolicyDecision> policyDecisionFromRawValue(std::int64_t raw) noexcept {
  // 2 becomes `unknown`, a real enumerator; 3 or -1 gives no value at all.
  return inRange<PolicyDecision>(raw, 2);
}
std::optional<XPCSandboxMode> sandboxModeFromRawValue(std::int64_t raw) noexcept {
  return inRange<XPCSandboxMode>(raw, 2);
}
std::optional<XPCFileOperation> xpcFileOperationFromRawValue(std::int64_t raw) noexcept {
  return inRange<XPCFileOperation>(raw, 4);
}
std::optional<XPCNetworkDirection> xpcNetworkDirectionFromRawValue(std::int64_t raw) noexcept {
  return inRange<XPCNetworkDirection>(raw, 1);
}
std::optional<XPCNetworkTransport> xpcNetworkTransportFromRawValue(std::int64_t raw) noexcept {
  return inRange<XPCNetworkTransport>(raw, 1);
}

std::string_view description(PolicyDecision decision) noexcept {
  switch (decision) {
    case PolicyDecision::allow:
      return "allow";
    case PolicyDecision::deny:
      return "deny";
    case PolicyDecision::unknown:
      return "unknown";
  }
  // Reached only by a number outside the enumeration, which a cast can produce.
  return "unknown";
}

std::string_view description(XPCSandboxMode mode) noexcept {
  switch (mode) {
    case XPCSandboxMode::sandbox:
      return "sandbox";
    case XPCSandboxMode::observe:
      return "observe";
    case XPCSandboxMode::observeOverwrite:
      return "observe+overwrite";
  }
  // A mode outside the enumeration is described as "sandbox".
  return "sandbox";
}

// This cast and those below check nothing: reordering or renumbering one enumeration without its
// counterpart would silently change the meaning of a value.
bridge::FfiSandboxMode ffi(XPCSandboxMode mode) noexcept {
  return static_cast<bridge::FfiSandboxMode>(mode);
}
XPCSandboxMode sandboxModeFromFfi(bridge::FfiSandboxMode mode) noexcept {
  return static_cast<XPCSandboxMode>(mode);
}
XPCFileOperation xpcFileOperation(FileOperation operation) noexcept {
  return static_cast<XPCFileOperation>(operation);
}
FileOperation fileOperation(XPCFileOperation operation) noexcept {
  return static_cast<FileOperation>(operation);
}
XPCNetworkDirection xpcNetworkDirection(NetworkDirection direction) noexcept {
  return static_cast<XPCNetworkDirection>(direction);
}
NetworkDirection networkDirection(XPCNetworkDirection direction) noexcept {
  return static_cast<NetworkDirection>(direction);
}

}  // namespace tarn
