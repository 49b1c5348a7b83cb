/*
 * Checks single text values of a policy and returns either nothing or a finished message that
 * quotes the problem. The functions share no state apart from one compiled pattern, and leave it
 * to the caller to attach a position.
 */
#include "schema/field_rules.h"

#include <climits>

#include <fmt/format.h>

#include "text/regex.h"
#include "text/unicode.h"
#include "version/semver.h"

namespace tarn::policy {
namespace {

// PUBLISH_NAME_RE
const unicode::Regex& publish_name_re() {
  // Compiled on the first call and reused after that. "a" and "a-b/c" match; "a-" and "a/" do not,
  // since each segment must begin and end with a letter or digit.
  static const unicode::Regex re(
      u"^[a-z0-9]([a-z0-9-]*[a-z0-9])?(/[a-z0-9]([a-z0-9-]*[a-z0-9])?)?$");
  return re;
}

}  // namespace

std::optional<std::string> validate_publish_name_str(std::string_view name) {
  if (!name.empty() && publish_name_re().full_match(name)) return std::nullopt;
  return fmt::format(
      "invalid publish name '{}': must be lowercase alphanumeric with hyphens, optionally "
      "namespaced (author/name)",
      name);
}

std::optional<std::string> validate_path_length(std::string_view path) {
  // Where PATH_MAX is 1024, a path of 1023 bytes passes and one of 1024 does not.
  constexpr std::size_t kMaxPathBytes = PATH_MAX - 1;
  if (path.size() <= kMaxPathBytes) return std::nullopt;
  return fmt::format("path of {} bytes is longer than the system's limit of {} bytes", path.size(),
                     kMaxPathBytes);
}

std::optional<std::string> validate_url(std::string_view url) {
  if (url.starts_with("http://") || url.starts_with("https://")) return std::nullopt;
  return fmt::format("invalid URL '{}': must be an HTTP or HTTPS URL", url);
}

std::optional<std::string> validate_subcommand(std::string_view subcommand) {
  if (subcommand.empty()) return std::string("subcommand cannot be empty");
  std::size_t pos = 0;
  while (pos < subcommand.size()) {
    // The start is kept so that the message can show the whole character, even one of several
    // bytes.
    std::size_t start = pos;
    char32_t c = unicode::next_code_point(subcommand, pos);
    if (c == U' ' || c == U'-' || c == U'_' || unicode::is_alphanumeric(c)) continue;
    return fmt::format("invalid character '{}' in subcommand",
                       subcommand.substr(start, pos - start));
  }
  return std::nullopt;
}

std::optional<std::string> validate_version_requirement(std::string_view requirement) {
  auto req = semver::parse_version_req(requirement);
  if (req) return std::nullopt;
  return fmt::format("invalid version requirement '{}': {}", requirement, req.error());
}

}  // namespace tarn::policy
