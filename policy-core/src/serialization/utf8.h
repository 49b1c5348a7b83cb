#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace tarn::policy::serialization {

// Decodes the code point at `pos` and advances `pos` past it. Nothing for a malformed sequence
// (overlong forms, surrogates and values above U+10FFFF included); `pos` is then unchanged.
std::optional<char32_t> next_utf8(std::string_view text, std::size_t& pos) noexcept;

bool is_valid_utf8(std::string_view text) noexcept;

// The offset of the first byte that does not start a valid UTF-8 sequence, if any.
std::optional<std::size_t> first_invalid_utf8(std::string_view text) noexcept;

}  // namespace tarn::policy::serialization
