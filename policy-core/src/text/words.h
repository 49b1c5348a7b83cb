#pragma once

#include <cstddef>
#include <string_view>

namespace tarn::policy::unicode {

// The next run of characters that are not Unicode White_Space, starting the search at `pos`;
// `pos` moves past it. Empty when no word is left.
std::string_view next_word(std::string_view text, std::size_t& pos) noexcept;

// The number of white-space separated words of `text`.
std::size_t count_words(std::string_view text) noexcept;

}  // namespace tarn::policy::unicode
