#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarn {

bool isValidUtf8(std::string_view text) noexcept;

// NFC form of UTF-8 text; text that is not valid UTF-8 is returned unchanged.
std::string nfc(std::string_view text);

// Equal as Unicode text: canonically equivalent strings are equal.
bool canonicallyEqual(std::string_view a, std::string_view b);

// User-perceived characters (extended grapheme clusters).
std::size_t characterCount(std::string_view text);
std::string firstCharacters(std::string_view text, std::size_t count);
std::string lastCharacters(std::string_view text, std::size_t count);

}  // namespace tarn
