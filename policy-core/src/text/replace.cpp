/*
 * Replaces substrings by building a new string, leaving the text untouched when nothing matches.
 */
#include "text/replace.h"

namespace tarn::policy::text {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // An empty pattern matches without advancing, so the loop below would never end.
  if (from.empty()) return;
  std::size_t pos = text.find(from);
  if (pos == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t last = 0;
  for (; pos != std::string::npos; pos = text.find(from, last)) {
    out.append(text, last, pos - last);
    out.append(to);
    last = pos + from.size();
  }
  out.append(text, last);
  text = std::move(out);
}

}  // namespace tarn::policy::text
