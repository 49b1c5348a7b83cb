/*
 * Builds the error texts that the policy readers share, looks names up in their lists and tracks
 * the path to the value being read. The text functions keep no state, and those for an unknown
 * field or variant end with the list that one_of makes. Nested KeyPath scopes edit one string in
 * place, so they must end in the reverse order of their creation.
 */
#include "schema/reader_support.h"

#include <cmath>

#include "text/excerpt.h"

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

std::string invalid_type(std::string_view what, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", what, expected);
}

std::string invalid_value(std::string_view what, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", what, expected);
}

std::string unknown_field(std::string_view key, std::span<const std::string_view> fields) {
  return fmt::format("unknown field `{}`, expected {}", excerpt(key), one_of(fields));
}

std::string duplicate_field(std::string_view key) {
  return fmt::format("duplicate field `{}`", excerpt(key));
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string unknown_variant(std::string_view text, std::span<const std::string_view> variants) {
  return fmt::format("unknown variant `{}`, expected {}", excerpt(text), one_of(variants));
}

std::string not_all_or_list(std::string_view text) {
  return fmt::format("expected \"all\" or a list, got \"{}\"", excerpt(text));
}

std::size_t field_index(std::span<const std::string_view> fields, std::string_view key) noexcept {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i] == key) return i;
  }
  return fields.size();
}

// NaN and the infinities return early, since their names hold neither a point nor an "e" and would
// gain a ".0". So 3 gives "3.0", while 1e+30 stays as it is.
std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// The old length is saved before anything is appended, so that the destructor can cut back to it.
// An index joins without a dot: "network.rules" and "[0]" give "network.rules[0]".
KeyPath::Scope::Scope(std::string& path, std::string_view segment)
    : path_(path), size_(path.size()) {
  if (!path_.empty() && !segment.starts_with('[')) path_ += '.';
  path_ += segment;
}

}  // namespace tarn::policy::reader
