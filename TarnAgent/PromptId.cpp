/*
 * Makes, reads and writes UUIDs through libuuid, whose text functions work on NUL-terminated
 * strings of 36 characters, hence the 37-byte buffers.
 */
#include "PromptId.h"

#include <uuid/uuid.h>

namespace tarn::agent {

PromptId PromptId::random() {
  PromptId id;
  uuid_generate_random(id.bytes_.data());
  return id;
}

std::optional<PromptId> PromptId::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  char buffer[37];
  // A string_view need not end in NUL, which uuid_parse requires.
  text.copy(buffer, 36);
  buffer[36] = '\0';
  PromptId id;
  if (uuid_parse(buffer, id.bytes_.data()) != 0) return std::nullopt;
  return id;
}

std::string PromptId::text() const {
  char buffer[37];
  uuid_unparse_upper(bytes_.data(), buffer);
  return buffer;
}

}  // namespace tarn::agent
