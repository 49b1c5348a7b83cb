#include "commands/format_command.h"

#include <iostream>

#include "commands/common.h"
#include "commands/display_name.h"
#include "commands/format.h"
#include "commands/working_dirs.h"
#include "parser/parser.h"

namespace tarn::policy::commands {

std::int32_t format_policy(std::string_view path, std::ostream& out, std::ostream& err) {
  const std::filesystem::path resolved = resolve_path(path);
  const std::string name = display_name_utf8(path);

  auto policy = parse_policy_file(resolved);
  if (!policy) {
    err << "error: Failed to parse " << name << ":\n  " << policy.error().to_string() << "\n";
    return 1;
  }

  sort_and_normalize_for_writing(*policy);
  auto text = serialize_policy(*policy);
  if (!text) {
    err << "error: Failed to serialize policy:\n  " << text.error() << "\n";
    return 1;
  }
  if (auto written = atomic_write_file(resolved, *text); !written) {
    err << "error: Failed to write " << name << ":\n  " << written.error() << "\n";
    return 1;
  }
  out << "Formatted " << name << "\n";
  return 0;
}

std::int32_t format_policy(std::string_view path) {
  return format_policy(path, std::cout, std::cerr);
}

}  // namespace tarn::policy::commands
