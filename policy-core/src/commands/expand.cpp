/*
 * Prints a loaded policy and its dependencies as one YAML or JSON document. The format is checked
 * before anything is loaded, and the policy is adjusted, sorted and rendered to a string before
 * any output. A failure therefore puts a message on `err`, returns 1 and leaves `out` untouched.
 */
#include "commands/expand.h"

#include <iostream>
#include <string>

#include "commands/common.h"
#include "commands/format.h"
#include "commands/working_dirs.h"
#include "loader/loader.h"
#include "serialization/serialize.h"
#include "text/lower_case.h"

namespace tarn::policy::commands {
namespace {

enum class OutputFormat { Yaml, Json };

// Lowercased first, so "YML" and "Json" are accepted too.
std::optional<OutputFormat> parse_format(std::string_view text) {
  const std::string lower = unicode::to_lowercase(text);
  if (lower == "yaml" || lower == "yml") return OutputFormat::Yaml;
  if (lower == "json") return OutputFormat::Json;
  return std::nullopt;
}

// Both formats end in the same result type; JSON is appended to a local string, which is dropped
// if writing fails.
tl::expected<std::string, std::string> render(const Policy& policy, OutputFormat format) {
  if (format == OutputFormat::Yaml) return serialize_policy(policy);
  std::string text;
  if (auto written = serialization::append_json(policy, text); !written) {
    return tl::unexpected(std::move(written.error()));
  }
  return text;
}

}  // namespace

std::int32_t expand_policy(std::string_view path, std::string_view format, std::ostream& out,
                           std::ostream& err) {
  const std::optional<OutputFormat> output = parse_format(format);
  if (!output) {
    err << "error: Invalid format '" << format << "'. Use 'yaml' or 'json'.\n";
    return 1;
  }

  auto loaded = load_policy_with_all_deps(resolve_path(path));
  if (!loaded) {
    err << "error: " << loaded.error().to_string() << "\n";
    return 1;
  }
  // Only the policy member is moved out, so the environment beside it can still be read below.
  Policy policy = std::move(loaded->policy);
  policy.publish.reset();
  // The environment is part of what the file stands for, though the loader keeps it apart.
  if (loaded->environment) policy.environment = loaded->environment->to_environment_policy();

  // Follows the last change to the policy, so the environment just put in is there when it is
  // sorted.
  sort_and_normalize_for_writing(policy);
  auto text = render(policy, *output);
  if (!text) {
    err << "error: " << text.error() << "\n";
    return 1;
  }
  // Written exactly as rendered; no newline is added.
  out << *text;
  return 0;
}

std::int32_t expand_policy(std::string_view path, std::string_view format) {
  return expand_policy(path, format, std::cout, std::cerr);
}

}  // namespace tarn::policy::commands
