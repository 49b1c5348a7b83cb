/*
 * Turns YAML text, or a file holding it, into a Policy, and wraps a failure of either step in a
 * ParseError so that callers handle one error type.
 */
#include "parser/parser.h"

#include "file_read/regular_file.h"
#include "schema/policy_reader.h"

namespace tarn::policy {

tl::expected<Policy, ParseError> parse_policy(std::string_view text) {
  auto policy = read_policy_yaml(text);
  if (!policy) return tl::unexpected(ParseError::from_yaml(std::move(policy.error())));
  return std::move(*policy);
}

tl::expected<Policy, ParseError> parse_policy_file(const std::filesystem::path& path) {
  auto text = read_regular_file(path);
  if (!text) return tl::unexpected(ParseError::from_io(text.error()));
  return parse_policy(*text);
}

}  // namespace tarn::policy
