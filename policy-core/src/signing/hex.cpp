/*
 * Converts between bytes and hexadecimal text. decode takes digits in pairs and gives no partial
 * result on error, and empty text gives an empty vector.
 */
#include "signing/hex.h"

#include <fmt/format.h>

namespace tarn::policy::hex {
namespace {

int digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

tl::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text) {
  if (text.size() % 2 != 0) return tl::unexpected(std::string("odd number of hex characters"));
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  // The even length checked above keeps i + 1 in range. The error position is where the pair
  // starts, whichever digit is bad: "001g" reports 2.
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit_value(text[i]);
    const int lo = digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) {
      return tl::unexpected(
          fmt::format("invalid hex at position {}: invalid digit found in string", i));
    }
    // The first digit is the high half: "1f" is 1 * 16 + 15 = 31.
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::string encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

}  // namespace tarn::policy::hex
