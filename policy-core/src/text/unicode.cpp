/*
 * Answers questions about code points from ICU's tables, and decodes and trims UTF-8 text on top
 * of them.
 */
#include "text/unicode.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace tarn::policy::unicode {

bool is_alphabetic(char32_t c) noexcept {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_numeric(char32_t c) noexcept {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

bool is_alphanumeric(char32_t c) noexcept { return is_alphabetic(c) || is_numeric(c); }

bool is_white_space(char32_t c) noexcept {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

char32_t next_code_point(std::string_view text, std::size_t& pos) noexcept {
  UChar32 c = 0;
  int32_t i = static_cast<int32_t>(pos);
  // The caller must pass a pos below the text size, as U8_NEXT reads a byte before it checks the
  // end. An invalid sequence still moves pos forward, so loops over the text finish.
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
  pos = static_cast<std::size_t>(i);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_white_space(next_code_point(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    // A copy is decoded so that start stays put. For "a" and U+3000 (bytes E3 80 80), start backs
    // up from 3 to 1 and end becomes 1. Invalid bytes decode to U+FFFD, which is not white space,
    // and stop the trimming.
    std::size_t probe = start;
    if (!is_white_space(next_code_point(text, probe))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace tarn::policy::unicode
