#pragma once

#include <string>
#include <string_view>

namespace tarn::policy::unicode {

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tarn::policy::unicode
