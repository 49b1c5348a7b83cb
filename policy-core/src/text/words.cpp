/*
 * Splits text into words at Unicode white space, with the caller's position carrying the progress
 * between calls.
 */
#include "text/words.h"

#include "text/unicode.h"

namespace tarn::policy::unicode {

std::string_view next_word(std::string_view text, std::size_t& pos) noexcept {
  std::size_t start = pos;
  while (start < text.size()) {
    std::size_t next = start;
    if (!is_white_space(next_code_point(text, next))) break;
    start = next;
  }
  std::size_t end = start;
  while (end < text.size()) {
    std::size_t next = end;
    if (is_white_space(next_code_point(text, next))) break;
    end = next;
  }
  // For "ab  c" the calls return "ab" with pos 2, "c" with pos 5, then an empty view, which ends
  // the count in count_words.
  pos = end;
  return text.substr(start, end - start);
}

std::size_t count_words(std::string_view text) noexcept {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (!next_word(text, pos).empty()) ++count;
  return count;
}

}  // namespace tarn::policy::unicode
