/*
 * Splits a typed policy path into a resolved path for reading and a separate display name, so a
 * parse failure is reported under `name` and not the resolved path.
 */
#include "commands/policy_input.h"

#include "commands/common.h"
#include "commands/display_name.h"
#include "parser/parser.h"

namespace tarn::policy::commands {

PolicyInput PolicyInput::of(std::string_view typed, bool utf8_name) {
  return {resolve_path(typed), utf8_name ? display_name_utf8(typed) : display_name(typed)};
}

std::optional<Policy> PolicyInput::read(std::ostream& err) const {
  auto policy = parse_policy_file(resolved);
  if (!policy) {
    err << "error: Failed to parse " << name << ":\n  " << policy.error().to_string() << "\n";
    return std::nullopt;
  }
  return std::move(*policy);
}

}  // namespace tarn::policy::commands
