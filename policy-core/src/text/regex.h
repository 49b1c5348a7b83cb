#pragma once

#include <memory>
#include <string_view>

namespace tarn::policy::unicode {

// A regular expression (ICU syntax) compiled once and shared read-only between threads.
class Regex {
 public:
  // `pattern` must be valid; an invalid pattern is a programming error and aborts.
  explicit Regex(std::u16string_view pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // True when the whole UTF-8 text matches.
  bool full_match(std::string_view text) const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarn::policy::unicode
