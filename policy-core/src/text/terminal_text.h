#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarn::policy::unicode {

enum class LineBreaks : std::uint8_t {
  Replace,  // the text is one field, shown on one line
  Keep,     // the text is a message of ours that may span lines ("\n" only)
};

// Text that came from outside (a registry's descriptions, yank reasons, error bodies, or a
// message of ours that embeds one) made safe to write to a terminal: every control character
// but the tab (C0, DEL and C1; line feeds too unless kept) and every invalid UTF-8 sequence
// becomes U+FFFD, so the text can send no escape sequence and cannot rewrite what is shown.
std::string terminal_text(std::string_view text, LineBreaks line_breaks = LineBreaks::Replace);

}  // namespace tarn::policy::unicode
