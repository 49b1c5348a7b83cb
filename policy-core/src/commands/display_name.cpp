/*
 * Picks a short name out of a typed path by its text alone, splitting at slashes and falling back
 * to the whole text when no usable piece is left.
 */
#include "commands/display_name.h"

#include "serialization/utf8.h"

namespace tarn::policy::commands {

std::optional<std::string> last_component(std::string_view typed) {
  std::string_view last;
  bool found = false;
  std::size_t start = 0;
  while (start <= typed.size()) {
    std::size_t slash = typed.find('/', start);
    if (slash == std::string_view::npos) slash = typed.size();
    // "a/b/./" gives "a", "b", "." and an empty piece, and keeps "b". For "./" the leading "." is
    // kept, then refused after the loop.
    const std::string_view piece = typed.substr(start, slash - start);
    // An inner "." adds nothing; a leading one is the working directory itself.
    if (!piece.empty() && (piece != "." || start == 0)) {
      last = piece;
      found = true;
    }
    start = slash + 1;
  }
  if (!found || last == "." || last == "..") return std::nullopt;
  return std::string(last);
}

std::string display_name(std::string_view typed) {
  return last_component(typed).value_or(std::string(typed));
}

std::string display_name_utf8(std::string_view typed) {
  auto name = last_component(typed);
  if (!name || !serialization::is_valid_utf8(*name)) return std::string(typed);
  return *name;
}

}  // namespace tarn::policy::commands
