#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarn::policy {

// What an error text may quote of a value that came from a file or a caller: enough to find it,
// never a whole file (a policy path may name anything the reader can open).
inline constexpr std::size_t kMaxExcerptBytes = 240;

// The text itself when it is short; else its first bytes, cut on a character boundary, and "…".
std::string excerpt(std::string_view text, std::size_t limit = kMaxExcerptBytes);

}  // namespace tarn::policy
