#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarn::cli {

// Length of the well-formed UTF-8 sequence at the start of `text` (1 to 4), or 0 when it does
// not start with one (an empty text included).
std::size_t utf8SequenceLength(std::string_view text) noexcept;

bool isValidUTF8(std::string_view text) noexcept;

}  // namespace tarn::cli

namespace tarn::cli {

// `text` with every byte that is not part of well-formed UTF-8 replaced by U+FFFD.
std::string repairUTF8(std::string_view text);

}  // namespace tarn::cli
