#pragma once

#include <optional>
#include <string>

#include "schema/yaml_document.h"

namespace tarn::policy {

// The one error of reading a policy text: a message, the path of keys to the failing value
// ("network.rules[0].host") and its position where known.
struct ReaderError {
  enum class Kind : std::uint8_t { Syntax, Data };

  Kind kind = Kind::Data;
  std::string message;
  std::string path;
  std::optional<yaml::Mark> mark;

  // "path: message at line L column C"; the path and the position only where known.
  std::string to_string() const;
};

}  // namespace tarn::policy
