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

// Values (array elements and object members, at any depth) one frame may hold when its sender
// is not trusted; each costs far more as a tree than as text, so a frame of tiny values is
// refused before the tree is built. No call needs near this many.
inline constexpr std::size_t kMaxUntrustedFrameValues = 64 * 1024;

// Reads a frame body (without its length prefix); the failure text, for the log. With a value
// limit, a body holding more values is refused before anything is built.
tl::expected<XPCMessage, std::string> decodeXPCFrameBody(std::string_view body,
                                                         std::size_t maxValues = SIZE_MAX);

// Cuts a byte stream into frame bodies. A length above the cap is an error that ends the stream.
// A frame that does not arrive whole in one feed is collected in a buffer of its announced size,
// reserved when its header arrives: memory is touched only as its bytes come, and never grows
// past the frame.
class XPCFrameDecoder {
 public:
  explicit XPCFrameDecoder(std::size_t maxFrameBytes = kMaxFrameBytes) : max_(maxFrameBytes) {}

  // Takes received bytes.
  void feed(std::span<const char> bytes);
  // The next complete frame body, nothing while one is incomplete, or an error once the
  // announced length is over the cap (the decoder then stays failed).
  tl::expected<std::optional<std::string>, std::string> next();
  // Bytes held: of the frame being collected and of those not yet cut.
  std::size_t buffered() const noexcept { return body_.size() + buffer_.size() - start_; }
  // The announced length of the frame being collected, 0 when none is.
  std::size_t collecting() const noexcept { return collecting_ ? want_ : 0; }

 private:
  std::size_t max_;
  std::string buffer_;  // bytes not yet cut: at most one feed's worth
  std::size_t start_ = 0;
  std::string body_;  // the frame being collected
  std::size_t want_ = 0;
  bool collecting_ = false;
  bool failed_ = false;
};

}  // namespace tarn::platform
