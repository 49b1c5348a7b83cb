/*
 * Wraps an ICU pattern that is compiled in the constructor and then only read, while each match
 * builds its own matcher.
 */
#include "text/regex.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <cstdlib>

namespace tarn::policy::unicode {

struct Regex::Impl {
  std::unique_ptr<icu::RegexPattern> pattern;
};

Regex::Regex(std::u16string_view pattern) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parse_error;
  icu::UnicodeString text(pattern.data(), static_cast<int32_t>(pattern.size()));
  impl_ = std::make_unique<Impl>();
  impl_->pattern.reset(icu::RegexPattern::compile(text, 0, parse_error, status));
  if (U_FAILURE(status) || !impl_->pattern) std::abort();
}

// Defined here because unique_ptr needs the complete Impl to delete it.
Regex::~Regex() = default;

bool Regex::full_match(std::string_view text) const noexcept {
  UErrorCode status = U_ZERO_ERROR;
  // The matcher keeps a reference to this string, so the string must outlive it.
  icu::UnicodeString input = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // A matcher per call: the pattern is shared, matchers are not.
  std::unique_ptr<icu::RegexMatcher> matcher(impl_->pattern->matcher(input, status));
  // An ICU failure is reported as no match.
  if (U_FAILURE(status) || !matcher) return false;
  bool matched = matcher->matches(status);
  return U_SUCCESS(status) && matched;
}

}  // namespace tarn::policy::unicode
