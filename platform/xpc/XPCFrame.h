#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace tarn::platform {

// The largest frame either end sends or accepts; a bigger one ends the connection.
inline constexpr std::size_t kMaxFrameBytes = 16 * 1024 * 1024;
// Descriptors one message may carry.
inline constexpr std::size_t kMaxMessageFds = 16;

enum class XPCMessageKind : std::uint8_t { call, reply, oneway };

// One message: a call (with an id the reply echoes), its reply (values, or the text of a
// refusal), or a one-way message. `fdCount` descriptors travel with the frame.
struct XPCMessage {
  XPCMessageKind kind = XPCMessageKind::call;
  std::uint64_t id = 0;
  std::string selector;                           // call and oneway
  nlohmann::json args = nlohmann::json::array();  // call and oneway: arguments; reply: values
  std::optional<std::string> error;               // reply only: the call was refused
  std::size_t fdCount = 0;
};

// The frame of a message: 4-byte big-endian length, then the JSON object
// {"kind": "call"|"reply"|"oneway", "id", "selector", "args", "error", "fds"}.
std::string encodeXPCFrame(const XPCMessage& message);

// Reads a frame body (without its length prefix); the failure text, for the log.
tl::expected<XPCMessage, std::string> decodeXPCFrameBody(std::string_view body);

// Cuts a byte stream into frame bodies. A length above the cap is an error that ends the stream.
class XPCFrameDecoder {
 public:
  explicit XPCFrameDecoder(std::size_t maxFrameBytes = kMaxFrameBytes) : max_(maxFrameBytes) {}

  // Appends received bytes.
  void feed(std::span<const char> bytes);
  // The next complete frame body, nothing while one is incomplete, or an error once the
  // announced length is over the cap (the decoder then stays failed).
  tl::expected<std::optional<std::string>, std::string> next();
  std::size_t buffered() const noexcept { return buffer_.size() - start_; }

 private:
  std::size_t max_;
  std::string buffer_;
  std::size_t start_ = 0;
  bool failed_ = false;
};

}  // namespace tarn::platform
