#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace tarn::policy::unicode {

// Full Unicode lower-case mapping in the root locale: one-to-many mappings and the final sigma
// included, so 'İ' becomes "i̇" and a word-final 'Σ' becomes 'ς'. Ill-formed UTF-8 is kept as is.
std::string to_lowercase(std::string_view text);

// The lower-case form of one text for the length of a lookup. Already lower-case ASCII text is
// viewed in place, other short texts are mapped into inline storage; only long texts use the heap.
class LowerCased {
 public:
  explicit LowerCased(std::string_view text);
  LowerCased(const LowerCased&) = delete;
  LowerCased& operator=(const LowerCased&) = delete;

  std::string_view view() const noexcept { return view_; }

 private:
  static constexpr std::size_t kInlineSize = 4096;  // PATH_MAX

  std::string_view view_;
  std::string heap_;
  std::array<char, kInlineSize> inline_;
};

}  // namespace tarn::policy::unicode
