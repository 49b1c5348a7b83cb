#pragma once

// The small integer enumerations that cross process boundaries (a signed 64-bit raw value on the
// wire) and XPCResult, the outcome of every daemon call. An integer from another process becomes
// an enumeration only through fromRawValue, which refuses anything outside the listed range.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "TarnShared/OverrideModel.h"
#include "ffi_types.h"

namespace tarn {

enum class PolicyDecision : std::int64_t { allow = 0, deny = 1, unknown = 2 };
enum class XPCSandboxMode : std::int64_t { sandbox = 0, observe = 1, observeOverwrite = 2 };
enum class XPCFileOperation : std::int64_t {
  read = 0,
  write = 1,
  create = 2,
  delete_ = 3,  // "delete"; the C++ keyword is taken
  rename = 4
};
enum class XPCNetworkDirection : std::int64_t { inbound = 0, outbound = 1 };
enum class XPCNetworkTransport : std::int64_t { tcp = 0, udp = 1 };

template <typename E>
constexpr std::int64_t rawValue(E value) noexcept {
  return static_cast<std::int64_t>(value);
}

std::optional<PolicyDecision> policyDecisionFromRawValue(std::int64_t raw) noexcept;
std::optional<XPCSandboxMode> sandboxModeFromRawValue(std::int64_t raw) noexcept;
std::optional<XPCFileOperation> xpcFileOperationFromRawValue(std::int64_t raw) noexcept;
std::optional<XPCNetworkDirection> xpcNetworkDirectionFromRawValue(std::int64_t raw) noexcept;
std::optional<XPCNetworkTransport> xpcNetworkTransportFromRawValue(std::int64_t raw) noexcept;

// "allow", "deny", "unknown".
std::string_view description(PolicyDecision decision) noexcept;
// "sandbox", "observe", "observe+overwrite".
std::string_view description(XPCSandboxMode mode) noexcept;

// Conversions, each the identity on the number.
bridge::FfiSandboxMode ffi(XPCSandboxMode mode) noexcept;
XPCSandboxMode sandboxModeFromFfi(bridge::FfiSandboxMode mode) noexcept;
XPCFileOperation xpcFileOperation(FileOperation operation) noexcept;
FileOperation fileOperation(XPCFileOperation operation) noexcept;
XPCNetworkDirection xpcNetworkDirection(NetworkDirection direction) noexcept;
NetworkDirection networkDirection(XPCNetworkDirection direction) noexcept;

// The outcome of a daemon call: the reply's value, an error message, or a time-out.
template <typename T>
class XPCResult {
 public:
  struct Error {
    std::string message;
  };
  struct Timeout {};

  static XPCResult success(T value) { return XPCResult(std::move(value)); }
  static XPCResult error(std::string message) { return XPCResult(Error{std::move(message)}); }
  static XPCResult timeout() { return XPCResult(Timeout{}); }

  bool isSuccess() const noexcept { return state_.index() == 0; }
  bool isError() const noexcept { return state_.index() == 1; }
  bool isTimeout() const noexcept { return state_.index() == 2; }
  // Only for the alternative that holds them.
  const T& value() const { return std::get<0>(state_); }
  T& value() { return std::get<0>(state_); }
  const std::string& errorMessage() const { return std::get<1>(state_).message; }

 private:
  template <typename V>
  explicit XPCResult(V v) : state_(std::move(v)) {}
  std::variant<T, Error, Timeout> state_;
};

}  // namespace tarn
