#include "schema/reader_error.h"

#include <fmt/format.h>

#include "text/excerpt.h"

namespace tarn::policy {

std::string ReaderError::to_string() const {
  // The values a message quotes are cut where it is made; this bounds whatever else it carries.
  constexpr std::size_t kMaxMessageBytes = 1024;
  std::string out = path.empty() ? excerpt(message, kMaxMessageBytes)
                                 : fmt::format("{}: {}", excerpt(path, kMaxMessageBytes),
                                               excerpt(message, kMaxMessageBytes));
  if (mark) out += fmt::format(" at line {} column {}", mark->line, mark->column);
  return out;
}

}  // namespace tarn::policy
