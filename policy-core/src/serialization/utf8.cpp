/*
 * Decodes UTF-8 strictly, one code point at a time. next_utf8 holds all the rules, and the two
 * checks run it over the text, so they accept exactly what it decodes. Each success moves the
 * position forward and the first failure ends the loop; empty text is valid.
 */
#include "serialization/utf8.h"

namespace tarn::policy::serialization {

std::optional<char32_t> next_utf8(std::string_view text, std::size_t& pos) noexcept {
  if (pos >= text.size()) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t length = 0;
  char32_t c = 0;
  char32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    // `min` is the smallest value that needs this length: C0 80 decodes to 0, below 0x80, and is
    // refused as overlong.
    length = 2, c = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, c = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, c = lead & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // Refuses a sequence cut off by the end of the text before its missing bytes are read.
  if (text.size() - pos < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  pos += length;
  return c;
}

bool is_valid_utf8(std::string_view text) noexcept {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!next_utf8(text, pos)) return false;
  }
  return true;
}

std::optional<std::size_t> first_invalid_utf8(std::string_view text) noexcept {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    if (!next_utf8(text, pos)) return start;
  }
  return std::nullopt;
}

}  // namespace tarn::policy::serialization
