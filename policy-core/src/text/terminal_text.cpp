/*
 * Filters text for display one code point at a time, copying the original bytes of those it keeps.
 */
#include "text/terminal_text.h"

#include "text/unicode.h"

namespace tarn::policy::unicode {
namespace {

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string terminal_text(std::string_view text, LineBreaks line_breaks) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = next_code_point(text, pos);
    const bool kept = c == U'\t' || (c == U'\n' && line_breaks == LineBreaks::Keep);
    // The decoder returns U+FFFD for invalid bytes, so this one test covers them as well as a
    // genuine U+FFFD, which comes out unchanged.
    if (c == U'\uFFFD' || (is_control(c) && !kept)) {
      out += kReplacement;
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

}  // namespace tarn::policy::unicode
