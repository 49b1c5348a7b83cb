/*
 * Compares a name with a pattern in which a star is a wildcard only at the ends.
 */
#include "engine/env_pattern.h"

namespace tarn::policy {

bool matches_pattern(std::string_view name, std::string_view pattern) noexcept {
  if (pattern.empty()) return name.empty();
  if (pattern == "*" || pattern == "**") return true;
  const bool starts = pattern.front() == '*';
  const bool ends = pattern.back() == '*';
  if (pattern.size() >= 3 && starts && ends) {
    return name.find(pattern.substr(1, pattern.size() - 2)) != std::string_view::npos;
  }
  if (starts) return name.ends_with(pattern.substr(1));
  if (ends) return name.starts_with(pattern.substr(0, pattern.size() - 1));
  // A star further in is an ordinary byte: "A*B" matches only the name "A*B".
  return name == pattern;
}

}  // namespace tarn::policy
