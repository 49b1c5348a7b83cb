/*
 * Turns bytes into padded base64 text and back, accepting on the way back just the one spelling
 * that encode would produce. decode checks symbols, then length, then padding before it builds a
 * byte, so its second loop can use symbol_value without testing for -1. The test of leftover bits
 * needs the finished accumulator and so comes last.
 */
#include "signing/base64.h"

#include <fmt/format.h>

namespace tarn::policy::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int symbol_value(unsigned char c) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form one 24-bit number, cut into four 6-bit indexes: 4D 61 6E gives 19, 22, 5
    // and 46, which is "TWFu".
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    const std::uint32_t n = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

tl::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text) {
  // Padding only at the end, and only as much as the final group needs.
  std::size_t data_len = text.size();
  while (data_len > 0 && text[data_len - 1] == '=') --data_len;
  const std::size_t padding = text.size() - data_len;
  for (std::size_t i = 0; i < data_len; ++i) {
    if (symbol_value(static_cast<unsigned char>(text[i])) < 0) {
      return tl::unexpected(fmt::format("Invalid symbol {}, offset {}.",
                                        static_cast<unsigned>(static_cast<unsigned char>(text[i])),
                                        i));
    }
  }
  // A lone leftover symbol carries 6 bits, too few for a byte.
  if (data_len % 4 == 1) return tl::unexpected(std::string("Invalid input length"));
  // A final group of 2 symbols needs two '=' and one of 3 needs one, so "TQ==" passes and "TQ" is
  // refused.
  const std::size_t needed = data_len % 4 == 0 ? 0 : 4 - data_len % 4;
  if (padding != needed) return tl::unexpected(std::string("Invalid padding"));

  std::vector<std::uint8_t> out;
  out.reserve(data_len * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    // Older bits may fall off the top of acc, since at most the low 12 are still needed.
    acc =
        (acc << 6) | static_cast<std::uint32_t>(symbol_value(static_cast<unsigned char>(text[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  // "TR==" leaves the bits 0001 after its byte 4D; refusing them keeps one text per byte sequence.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    const std::size_t last = data_len - 1;
    return tl::unexpected(fmt::format("Invalid last symbol {}, offset {}.",
                                      static_cast<unsigned>(static_cast<unsigned char>(text[last])),
                                      last));
  }
  return out;
}

}  // namespace tarn::policy::base64
