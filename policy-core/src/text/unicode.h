#pragma once

#include <string_view>

namespace tarn::policy::unicode {

// Code-point properties as Unicode defines them (ICU's tables).
bool is_alphabetic(char32_t c) noexcept;
bool is_numeric(char32_t c) noexcept;  // general categories Nd, Nl and No
bool is_alphanumeric(char32_t c) noexcept;
bool is_white_space(char32_t c) noexcept;

// Decodes the code point at `pos` and advances `pos`; invalid sequences give U+FFFD.
char32_t next_code_point(std::string_view text, std::size_t& pos) noexcept;

// Removes leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace tarn::policy::unicode
