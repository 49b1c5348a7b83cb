#include "schema/reader_support.h"

#include <cmath>

namespace tarn::policy::reader {

std::string one_of(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

KeyPath::Scope::Scope(std::string& path, std::string_view segment)
    : path_(path), size_(path.size()) {
  if (!path_.empty() && !segment.starts_with('[')) path_ += '.';
  path_ += segment;
}

}  // namespace tarn::policy::reader
