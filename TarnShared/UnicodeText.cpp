/*
 * Validates, normalizes and cuts UTF-8 text with ICU. The counting and cutting functions all work
 * from one list of grapheme cluster offsets, so a cut falls between user-perceived characters.
 * When ICU reports a failure, normalization returns its input unchanged and the offsets fall back
 * to single bytes.
 */
#include "TarnShared/UnicodeText.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <climits>
#include <memory>
#include <vector>

namespace tarn {

bool isValidUtf8(std::string_view text) noexcept {
  // ICU indexes with 32-bit signed integers, so longer text is refused before the size is
  // narrowed.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    // Moves i past one sequence and sets c negative if it is ill-formed.
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

namespace {

// Byte offsets of the grapheme cluster boundaries of `text`, 0 and text.size() included.
std::vector<std::size_t> boundaries(std::string_view text) {
  // n clusters give n + 1 offsets. An "e" with a combining acute accent (3 bytes) followed by "x"
  // gives {0, 3, 4}, so two characters; empty text gives {0}, so none.
  std::vector<std::size_t> out{0};
  if (text.empty()) return out;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_FAILURE(status) || !it) {
    if (ut) utext_close(ut);
    for (std::size_t i = 1; i <= text.size(); ++i) out.push_back(i);  // bytes, as a last resort
    return out;
  }
  it->setText(ut, status);
  for (int32_t b = it->next(); b != icu::BreakIterator::DONE; b = it->next()) {
    out.push_back(static_cast<std::size_t>(b));  // UTF-8 UText indexes are byte offsets
  }
  utext_close(ut);
  // The callers rely on the last offset being the end of the text.
  if (out.back() != text.size()) out.push_back(text.size());
  return out;
}

}  // namespace

std::string nfc(std::string_view text) {
  if (!isValidUtf8(text)) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(text);
  icu::UnicodeString source = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  if (normalizer->isNormalized(source, status) && U_SUCCESS(status)) return std::string(text);
  // The quick check may have left a failure code, with which ICU's normalize would do nothing.
  status = U_ZERO_ERROR;
  icu::UnicodeString normalized = normalizer->normalize(source, status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  normalized.toUTF8String(out);
  return out;
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Text that is not valid UTF-8 comes back from nfc as it is, so it equals only the same bytes.
  return nfc(a) == nfc(b);
}

std::size_t characterCount(std::string_view text) { return boundaries(text).size() - 1; }

std::string firstCharacters(std::string_view text, std::size_t count) {
  auto b = boundaries(text);
  if (count >= b.size() - 1) return std::string(text);
  return std::string(text.substr(0, b[count]));
}

std::string lastCharacters(std::string_view text, std::size_t count) {
  auto b = boundaries(text);
  const std::size_t n = b.size() - 1;
  // Also keeps n - count from wrapping below zero. For "abc" and a count of 1, n is 3 and the cut
  // starts at b[2], leaving "c".
  if (count >= n) return std::string(text);
  return std::string(text.substr(b[n - count]));
}

}  // namespace tarn
