/*
 * Turns messages into length-prefixed JSON frames and back, and cuts a received byte stream into
 * frame bodies. A receiver passes what it reads to feed(), then calls next() until it yields
 * nothing. Each body goes to decodeXPCFrameBody(), which checks the raw text before parsing it and
 * then the fields that the kind of message requires. The decoder is either looking for a header in
 * buffer_ or filling body_ up to want_. Stopping next() early lets buffer_ grow past one feed's
 * worth. Failures are returned as text, not thrown.
 */
#include "xpc/XPCFrame.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace tarn::platform {
namespace {

// The 32nd nested opening still passes and the 33rd is refused, before the parser or the tree's
// destructor meets it.
constexpr int kMaxJsonDepth = 32;

std::string_view kindText(XPCMessageKind kind) {
  switch (kind) {
    case XPCMessageKind::call:
      return "call";
    case XPCMessageKind::reply:
      return "reply";
    case XPCMessageKind::oneway:
      return "oneway";
  }
  // Reached only by a value outside the enumerators.
  return "call";
}

std::optional<XPCMessageKind> kindFrom(std::string_view text) {
  if (text == "call") return XPCMessageKind::call;
  if (text == "reply") return XPCMessageKind::reply;
  if (text == "oneway") return XPCMessageKind::oneway;
  return std::nullopt;
}

// Frames come from other processes: refuse deep nesting, and more values than allowed, before
// they cost stack or memory. Values are counted by their separators and openings, an upper bound.
std::optional<std::string> shapeProblem(std::string_view text, int maxDepth,
                                        std::size_t maxValues) {
  int depth = 0;
  std::size_t values = 0;
  bool inString = false;
  bool escaped = false;
  // Brackets and commas inside a string are text, so strings are tracked. A quote after a
  // backslash does not end one.
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // An opening counts as one value and each comma as one more: {"a":[1,2]} gives two openings
      // and one comma, so 3, for the array, 1 and 2. An empty container counts one too many.
      if (++depth > maxDepth) return std::string("nested too deeply");
      if (++values > maxValues) return std::string("too many values");
    } else if (c == ']' || c == '}') {
      // A closer without an opening is not refused here; the parser rejects it later.
      --depth;
    } else if (c == ',') {
      if (++values > maxValues) return std::string("too many values");
    }
  }
  return std::nullopt;
}

void putLength(std::string& out, std::uint32_t n) {
  out.push_back(static_cast<char>((n >> 24) & 0xff));
  out.push_back(static_cast<char>((n >> 16) & 0xff));
  out.push_back(static_cast<char>((n >> 8) & 0xff));
  out.push_back(static_cast<char>(n & 0xff));
}

}  // namespace

std::string encodeXPCFrame(const XPCMessage& m) {
  nlohmann::json j = nlohmann::json::object();
  j["kind"] = kindText(m.kind);
  // A one-way message gets no reply, so it has no id to echo.
  if (m.kind != XPCMessageKind::oneway) j["id"] = m.id;
  if (m.kind != XPCMessageKind::reply) j["selector"] = m.selector;
  // Set error on replies only: it takes the place of args, and the decoder refuses a call or
  // one-way message without args.
  if (m.error) {
    j["error"] = *m.error;
  } else {
    j["args"] = m.args;
  }
  if (m.fdCount > 0) j["fds"] = m.fdCount;
  // Text that is not valid UTF-8 gets replacement characters; with the default handler dump()
  // would throw.
  std::string body = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string frame;
  frame.reserve(body.size() + 4);
  // The prefix counts the body alone: a body of 300 bytes is announced as 00 00 01 2c and makes a
  // frame of 304.
  putLength(frame, static_cast<std::uint32_t>(body.size()));
  frame += body;
  return frame;
}

tl::expected<XPCMessage, std::string> decodeXPCFrameBody(std::string_view body,
                                                         std::size_t maxValues) {
  // Must come before parse(), which builds the whole tree.
  if (auto problem = shapeProblem(body, kMaxJsonDepth, maxValues)) {
    return tl::unexpected(std::move(*problem));
  }
  // With exceptions off, bad JSON comes back as a discarded value, tested next.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return tl::unexpected(std::string("not valid JSON"));
  if (!j.is_object()) return tl::unexpected(std::string("not a JSON object"));

  XPCMessage m;
  auto kind = j.find("kind");
  if (kind == j.end() || !kind->is_string()) return tl::unexpected(std::string("no kind"));
  auto k = kindFrom(kind->get_ref<const std::string&>());
  if (!k) return tl::unexpected(std::string("unknown kind"));
  m.kind = *k;

  if (m.kind != XPCMessageKind::oneway) {
    auto id = j.find("id");
    // The parser stores whole numbers from zero up as unsigned, so a negative or fractional id is
    // refused here.
    if (id == j.end() || !id->is_number_unsigned()) return tl::unexpected(std::string("no id"));
    m.id = id->get<std::uint64_t>();
  }
  if (m.kind != XPCMessageKind::reply) {
    auto selector = j.find("selector");
    if (selector == j.end() || !selector->is_string()) {
      return tl::unexpected(std::string("no selector"));
    }
    m.selector = selector->get<std::string>();
  }
  auto error = j.find("error");
  // An error member on a call or one-way message is ignored, and args is still required.
  if (m.kind == XPCMessageKind::reply && error != j.end()) {
    if (!error->is_string()) return tl::unexpected(std::string("error is not a string"));
    m.error = error->get<std::string>();
  } else {
    auto args = j.find("args");
    if (args == j.end() || !args->is_array()) return tl::unexpected(std::string("no args"));
    m.args = std::move(*args);
  }
  if (auto fds = j.find("fds"); fds != j.end()) {
    // The type test comes first because get() throws on a value that is not a number. A frame
    // without fds carries none.
    if (!fds->is_number_unsigned() || fds->get<std::uint64_t>() > kMaxMessageFds) {
      return tl::unexpected(std::string("bad descriptor count"));
    }
    m.fdCount = fds->get<std::size_t>();
  }
  return m;
}

void XPCFrameDecoder::feed(std::span<const char> bytes) {
  if (failed_) return;
  if (collecting_) {
    // Only what the frame still lacks goes to body_; the rest starts the next frame in buffer_.
    // With want_ 10 and 6 bytes held, a feed of 7 gives 4 to the body and 3 to buffer_.
    const std::size_t take = std::min(bytes.size(), want_ - body_.size());
    body_.append(bytes.data(), take);
    bytes = bytes.subspan(take);
  }
  if (bytes.empty()) return;
  // What is left uncut is a part of a header at most: the rest went to frames or to the body.
  buffer_.erase(0, start_);
  start_ = 0;
  buffer_.append(bytes.data(), bytes.size());
}

tl::expected<std::optional<std::string>, std::string> XPCFrameDecoder::next() {
  if (failed_) return tl::unexpected(std::string("stream already failed"));
  if (collecting_) {
    if (body_.size() < want_) return std::optional<std::string>();
    // The flag is cleared so that the following call looks for a header in buffer_ again.
    collecting_ = false;
    return std::optional<std::string>(std::exchange(body_, std::string()));
  }
  const std::size_t available = buffer_.size() - start_;
  // One to three bytes of a header stay in buffer_ until a later feed completes it.
  if (available < 4) {
    if (available == 0) {
      buffer_.clear();
      start_ = 0;
    }
    return std::optional<std::string>();
  }
  // Read as unsigned: a char of 0x80 or more could be negative and spoil the shifts.
  const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + start_);
  const std::size_t length = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) |
                             (std::size_t{p[2]} << 8) | std::size_t{p[3]};
  // A length equal to max_ passes. Past it the decoder is finished: feed() drops its input and
  // next() keeps returning an error.
  if (length > max_) {
    failed_ = true;
    buffer_ = std::string();
    start_ = 0;
    return tl::unexpected(fmt::format("frame of {} bytes is over the limit of {}", length, max_));
  }
  if (available - 4 < length) {
    // Collected apart in a buffer of exactly its size; the uncut bytes are all its own.
    body_ = std::string();
    body_.reserve(length);
    body_.append(buffer_, start_ + 4, available - 4);
    want_ = length;
    collecting_ = true;
    buffer_.clear();
    start_ = 0;
    return std::optional<std::string>();
  }
  std::string body = buffer_.substr(start_ + 4, length);
  // Only the offset moves, so cutting many small frames does not shift the remaining bytes each
  // time; feed() erases the used part once.
  start_ += 4 + length;
  return std::optional<std::string>(std::move(body));
}

}  // namespace tarn::platform
