/*
 * Escapes text for use inside a JSON string by sorting it into three cases: runs of plain ASCII,
 * single ASCII bytes that need an escape, and multi-byte UTF-8 sequences. The caller writes the
 * surrounding quotes.
 */
#include "text/json_escape.h"

#include <unicode/utf8.h>

#include <cstdint>

namespace tarn::policy::text {

void append_json_escaped(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* s = reinterpret_cast<const std::uint8_t*>(value.data());
  const auto n = static_cast<std::int32_t>(value.size());
  std::int32_t i = 0;
  const auto plain = [](std::uint8_t b) { return b >= 0x20 && b < 0x80 && b != '"' && b != '\\'; };
  while (i < n) {
    std::uint8_t b = s[i];
    if (plain(b)) {
      // Runs of bytes that need no escape are copied whole.
      std::int32_t end = i + 1;
      while (end < n && plain(s[end])) ++end;
      out.append(value.data() + i, static_cast<std::size_t>(end - i));
      i = end;
      continue;
    }
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      ++i;
      continue;
    }
    std::int32_t start = i;
    UChar32 c = 0;
    // U8_NEXT moves i past at least one byte even when the sequence is ill-formed, so the loop
    // always advances; it reports the error as a negative c.
    U8_NEXT(s, i, n, c);
    if (c < 0)
      out += "\xEF\xBF\xBD";
    else
      out.append(value.data() + start, static_cast<std::size_t>(i - start));
  }
}

}  // namespace tarn::policy::text
