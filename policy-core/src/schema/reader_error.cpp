#include "schema/reader_error.h"

#include <fmt/format.h>

namespace tarn::policy {

std::string ReaderError::to_string() const {
  std::string out = path.empty() ? message : fmt::format("{}: {}", path, message);
  if (mark) out += fmt::format(" at line {} column {}", mark->line, mark->column);
  return out;
}

}  // namespace tarn::policy
