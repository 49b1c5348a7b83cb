#include "text/utf8_lossy.h"

#include "text/unicode.h"

namespace tarn::policy::unicode {

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t start = pos;
    // An invalid sequence and a genuine U+FFFD both come out as the replacement character.
    if (next_code_point(bytes, pos) == U'\uFFFD') {
      out += kReplacement;
    } else {
      out.append(bytes.substr(start, pos - start));
    }
  }
  return out;
}

}  // namespace tarn::policy::unicode
