/*
 * Makes, checks and prints UUIDs through libuuid, keeping each as 16 raw bytes.
 */
#include "Uuid.h"

#include <uuid/uuid.h>

#include <cctype>

namespace tarn::app {

Uuid Uuid::random() {
  Uuid id;
  uuid_generate_random(id.bytes_.data());
  return id;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) {
      return std::nullopt;
    }
  }
  // uuid_parse needs a terminated string, which a string_view does not promise.
  const std::string copy(text);
  Uuid id;
  if (uuid_parse(copy.c_str(), id.bytes_.data()) != 0) return std::nullopt;
  return id;
}

std::string Uuid::text() const {
  // 36 characters and the terminating zero.
  char out[37];
  uuid_unparse_upper(bytes_.data(), out);
  return out;
}

}  // namespace tarn::app
