#include "text/lower_case.h"

#include <limits>

#include <unicode/casemap.h>

namespace tarn::policy::unicode {
namespace {

// "" is the root locale; nullptr would pick up the process's default locale.
constexpr const char* kRootLocale = "";

bool is_ascii(std::string_view text) noexcept {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool has_ascii_upper(std::string_view text) noexcept {
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

void ascii_lower(std::string_view text, char* out) noexcept {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
}

// Maps `text` into [dest, dest + capacity); returns the length of the full result, which is
// larger than `capacity` when it did not fit.
std::size_t icu_lower(std::string_view text, char* dest, std::size_t capacity) noexcept {
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t length =
      icu::CaseMap::utf8ToLower(kRootLocale, 0, text.data(), static_cast<std::int32_t>(text.size()),
                                dest, static_cast<std::int32_t>(capacity), nullptr, status);
  if (status == U_BUFFER_OVERFLOW_ERROR || status == U_STRING_NOT_TERMINATED_WARNING ||
      U_SUCCESS(status)) {
    return static_cast<std::size_t>(length);
  }
  return std::numeric_limits<std::size_t>::max();
}

// ICU counts in 32-bit lengths; a text beyond that is not a path or a host name, and is mapped
// byte for byte as ASCII rather than failing.
constexpr std::size_t kMaxIcuLength = std::numeric_limits<std::int32_t>::max() / 4;

}  // namespace

std::string to_lowercase(std::string_view text) {
  std::string out;
  if (is_ascii(text) || text.size() > kMaxIcuLength) {
    out.resize(text.size());
    ascii_lower(text, out.data());
    return out;
  }
  out.resize(text.size() * 3 / 2 + 4);
  std::size_t length = icu_lower(text, out.data(), out.size());
  if (length > out.size() && length != std::numeric_limits<std::size_t>::max()) {
    out.resize(length);
    length = icu_lower(text, out.data(), out.size());
  }
  if (length > out.size()) {
    // Not reachable with valid arguments; keep the text rather than lose it.
    return std::string(text);
  }
  out.resize(length);
  return out;
}

LowerCased::LowerCased(std::string_view text) {
  if (is_ascii(text)) {
    if (!has_ascii_upper(text)) {
      view_ = text;
      return;
    }
    char* out = inline_.data();
    if (text.size() > inline_.size()) {
      heap_.resize(text.size());
      out = heap_.data();
    }
    ascii_lower(text, out);
    view_ = std::string_view(out, text.size());
    return;
  }
  if (text.size() <= kMaxIcuLength) {
    std::size_t length = icu_lower(text, inline_.data(), inline_.size());
    if (length <= inline_.size()) {
      view_ = std::string_view(inline_.data(), length);
      return;
    }
  }
  heap_ = to_lowercase(text);
  view_ = heap_;
}

}  // namespace tarn::policy::unicode
