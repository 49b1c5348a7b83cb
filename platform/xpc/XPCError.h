#pragma once

#include <cstdint>
#include <string>

namespace tarn::platform {

// Why a message sent through a remote proxy got no reply.
enum class XPCErrorCode : std::int64_t {
  interrupted = 4097,   // the peer went away while the call was outstanding
  invalid = 4099,       // the connection cannot be used: no listener, or invalidated
  replyInvalid = 4101,  // the peer refused the call, or its reply did not fit the interface
};

struct XPCError {
  XPCErrorCode code = XPCErrorCode::invalid;
  std::string description;  // one line, for logs and for callers that pass it on

  static constexpr const char* kDomain = "xyz.quorlin.tarn.xpc";
  std::string domain() const { return kDomain; }
  std::int64_t codeValue() const noexcept { return static_cast<std::int64_t>(code); }
};

}  // namespace tarn::platform
