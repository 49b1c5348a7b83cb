/*
 * Builds IP addresses from bytes or text and writes them in canonical text. parse hands a
 * terminated copy to inet_pton, first as IPv4 and then as IPv6, and stores the resulting bytes
 * through v4 or v6. to_chars does all the formatting in the caller's buffer, and to_string wraps
 * it with a local one.
 */
#include "types/ip_address.h"

#include <arpa/inet.h>

#include <cstring>
#include <string_view>

namespace tarn::policy {

// Leaves the last twelve bytes zero. The defaulted operator== compares all sixteen, so equality of
// IPv4 addresses relies on this.
IpAddress IpAddress::v4(const std::array<std::uint8_t, 4>& bytes) noexcept {
  IpAddress a;
  a.family_ = Family::V4;
  std::memcpy(a.bytes_.data(), bytes.data(), 4);
  return a;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& bytes) noexcept {
  IpAddress a;
  a.family_ = Family::V6;
  a.bytes_ = bytes;
  return a;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) noexcept {
  // inet_pton needs a terminated string; addresses are short, so anything longer is not one.
  char buf[64];
  if (text.empty() || text.size() >= sizeof buf) return std::nullopt;
  // inet_pton stops at the first NUL, so without this test text with a valid address before a NUL
  // would be accepted.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';

  std::array<std::uint8_t, 4> v4bytes{};
  if (inet_pton(AF_INET, buf, v4bytes.data()) == 1) return v4(v4bytes);
  std::array<std::uint8_t, 16> v6bytes{};
  if (inet_pton(AF_INET6, buf, v6bytes.data()) == 1) return v6(v6bytes);
  return std::nullopt;
}

// Needs ten zero bytes followed by ff ff. An address that is already IPv4 gives nullopt.
std::optional<IpAddress> IpAddress::to_ipv4_mapped() const noexcept {
  if (!is_v6()) return std::nullopt;
  for (int i = 0; i < 10; ++i) {
    if (bytes_[i] != 0) return std::nullopt;
  }
  if (bytes_[10] != 0xff || bytes_[11] != 0xff) return std::nullopt;
  return v4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

std::string IpAddress::to_string() const {
  std::array<char, kMaxTextLength> buf;
  return std::string(buf.data(), to_chars(buf));
}

std::size_t IpAddress::to_chars(std::span<char, kMaxTextLength> out) const noexcept {
  // Formats into `out`, which is always large enough for the forms below.
  std::size_t n = 0;
  auto put = [&](char c) { out[n++] = c; };
  auto put_decimal = [&](unsigned v) {
    if (v >= 100) put(static_cast<char>('0' + v / 100));
    if (v >= 10) put(static_cast<char>('0' + v / 10 % 10));
    put(static_cast<char>('0' + v % 10));
  };
  auto put_dotted = [&](const std::uint8_t* b) {
    for (int i = 0; i < 4; ++i) {
      if (i > 0) put('.');
      put_decimal(b[i]);
    }
  };

  if (is_v4()) {
    put_dotted(bytes_.data());
    return n;
  }
  if (to_ipv4_mapped()) {
    for (char c : std::string_view("::ffff:")) put(c);
    put_dotted(bytes_.data() + 12);
    return n;
  }

  std::array<unsigned, 8> groups{};
  for (int i = 0; i < 8; ++i) groups[i] = (unsigned{bytes_[2 * i]} << 8) | bytes_[2 * i + 1];

  // RFC 5952: compress the longest run of two or more zero groups, the first one on a tie.
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the first run on a tie. In 1:0:0:2:0:0:0:3 the run at 4 (length
    // 3) replaces the one at 1 (length 2), giving 1:0:0:2::3.
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  // A lone zero group is written as 0 instead.
  if (best_len < 2) best_start = -1;

  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      put(':');
      put(':');
      // Stops on the last group of the run; the loop's own ++i then steps past it.
      i += best_len - 1;
      continue;
    }
    if (n > 0 && out[n - 1] != ':') put(':');
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (groups[i] >> shift) & 0xF;
      // Skips leading zeros but keeps the last digit, so 0x00a0 gives "a0" and 0 gives "0".
      if (digit != 0 || started || shift == 0) {
        put(kHex[digit]);
        started = true;
      }
    }
  }
  return n;
}

}  // namespace tarn::policy
