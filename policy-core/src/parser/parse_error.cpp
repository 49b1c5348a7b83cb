#include "parser/parse_error.h"

namespace tarn::policy {

std::string ParseError::to_string() const {
  if (kind == Kind::Io) return io.message();
  std::string text = yaml.to_string();
  // "*.example.com" unquoted is an alias in YAML; the reader's own text does not say so.
  if (text.find("scanning an alias") != std::string::npos) {
    return "libyaml " + text +
           "\n\nhint: strings starting with `*` must be quoted in YAML, e.g. host: "
           "\"*.example.com\"";
  }
  return text;
}

}  // namespace tarn::policy
