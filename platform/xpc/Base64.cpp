/*
 * Converts between bytes and padded Base64 with libsodium. Decoding first runs the strict
 * character check, so the library sees well-formed groups of four.
 */
#include "xpc/Base64.h"

#include <sodium.h>

namespace tarn::platform {

std::string encodeBase64(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::string();
  // The length includes a NUL: 3 bytes need 4 characters, so 5 are allocated and one is popped.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL that libsodium counts
  return out;
}

std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text) {
  if (!isBase64(text)) return std::nullopt;
  if (text.empty()) return std::vector<std::uint8_t>();
  // An upper bound that ignores padding: "TWE=" reserves 3 bytes, decodes to 2 and is then shrunk.
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

bool isBase64(std::string_view text) noexcept {
  if (text.size() % 4 != 0) return false;
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      ++padding;
      continue;
    }
    if (padding > 0) return false;  // '=' only at the end
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/';
    if (!ok) return false;
  }
  // Three padding characters would leave a group with a single digit, too few bits for a byte.
  return padding <= 2;
}

}  // namespace tarn::platform
