#pragma once

#include <string>
#include <string_view>

namespace tarn::policy::text {

// Replaces every occurrence of `from` (not empty) by `to`, scanning left to right; replaced text
// is not scanned again.
void replace_all(std::string& text, std::string_view from, std::string_view to);

}  // namespace tarn::policy::text
