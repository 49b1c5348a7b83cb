/*
 * Judges policies by the text of their rules without changing them. get_warnings counts the file
 * patterns that is_complex_non_anchored_pattern finds slow, validate_for_publish looks at the
 * publish block and the local dependencies, and validate_dependency_policy runs check_section over
 * four rule sections before it turns to the environment rules. The two validate functions gather
 * their findings in one vector and return it as the error, so a caller sees several violations at
 * once.
 */
#include "validation/validation.h"

#include <algorithm>

#include "engine/segment.h"
#include "text/regex.h"

namespace tarn::policy {
namespace {

// Only '*', '?' and '[' make a piece a glob; other characters, braces included, count as literal.
bool is_literal_piece(std::string_view piece) {
  return piece.find_first_of("*?[") == std::string_view::npos;
}

// Empty pieces are dropped, so "/a//b/" gives a and b. The views point into the text behind
// `path`, which must outlive the result.
std::vector<std::string_view> split_pieces(std::string_view path) {
  std::vector<std::string_view> pieces;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view piece = path.substr(0, slash);
    if (!piece.empty()) pieces.push_back(piece);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return pieces;
}

bool is_catch_all_path(std::string_view path) {
  return path == "/**" || path == "**" || path == "*";
}

// Every rule of one section: deny, `precedence`, and the pattern that `catch_all` reports as
// granting everything.
template <typename Section, typename CatchAll>
void check_section(const std::optional<Section>& section, PolicySection name, CatchAll catch_all,
                   std::vector<ValidationError>& errors) {
  if (!section) return;
  for (std::size_t i = 0; i < section->rules.size(); ++i) {
    const auto& rule = section->rules[i];
    // The three tests are independent: a deny rule with a precedence and the path "**" adds three
    // errors, all with the same zero-based index.
    if (rule.action == Action::Deny) errors.push_back(ValidationError::dependency_deny(name, i));
    if (rule.precedence) errors.push_back(ValidationError::dependency_precedence(name, i));
    if (std::optional<std::string> pattern = catch_all(rule)) {
      errors.push_back(ValidationError::dependency_catch_all(name, i, std::move(*pattern)));
    }
  }
}

template <typename Rule>
std::optional<std::string> catch_all_path(const Rule& rule) {
  if (is_catch_all_path(rule.path)) return rule.path;
  return std::nullopt;
}

std::optional<std::string> catch_all_host(const NetworkRule& rule) {
  const HostPattern::Hostname* host = rule.host.as_hostname();
  if (host && host->text == "*") return host->text;
  return std::nullopt;
}

std::optional<std::string> catch_all_class(const IoDeviceRule& rule) {
  if (rule.class_name == "*") return rule.class_name;
  return std::nullopt;
}

}  // namespace

bool is_complex_non_anchored_pattern(std::string_view path) {
  if (path.starts_with('/') || path.starts_with('~') || names_abstract_socket(path)) return false;
  // "*.log" and "*.tar.gz" have only plain text after "*." and end here; "*.d/x" goes on to the
  // piece test.
  if (path.starts_with("*.")) {
    const std::string_view rest = path.substr(2);
    if (rest.empty() || rest.find_first_of("*?/[") == std::string_view::npos) return false;
  }
  const std::vector<std::string_view> pieces = split_pieces(path);
  const std::size_t n = pieces.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (!is_literal_piece(pieces[i])) continue;
    const bool starred_before = i > 0 && pieces[i - 1] == "**";
    const bool starred_after = i + 1 < n && pieces[i + 1] == "**";
    if (n == 1) return false;
    if (i == 0 && starred_after) return false;
    if (i == n - 1 && starred_before) return false;
    if (i > 0 && i < n - 1 && starred_before && starred_after) return false;
  }
  return true;
}

std::vector<ValidationWarning> get_warnings(const Policy& policy) {
  if (!policy.files) return {};
  std::vector<std::string> complex;
  for (const FilesystemRule& rule : policy.files->rules) {
    if (is_complex_non_anchored_pattern(rule.path)) complex.push_back(rule.path);
  }
  // 100 complex patterns give no warning, 101 do. Past this line the vector holds more than three
  // entries, which begin() + 3 below relies on; a threshold under 2 would break that.
  if (complex.size() <= kComplexPatternThreshold) return {};
  ValidationWarning warning;
  warning.count = complex.size();
  warning.threshold = kComplexPatternThreshold;
  warning.examples.assign(complex.begin(), complex.begin() + 3);
  return {warning};
}

tl::expected<void, std::vector<ValidationError>> validate_for_publish(const Policy& policy) {
  std::vector<ValidationError> errors;
  if (!policy.publish) {
    errors.push_back(ValidationError::invalid_publish_name(
        "", "Policy must have 'publish' block to be published"));
  }
  // Checked even when the publish block is missing, so that both errors can be reported together.
  if (policy.dependencies && !policy.dependencies->local_deps().empty()) {
    errors.push_back(ValidationError::local_entries_in_publishable_policy());
  }
  if (!errors.empty()) return tl::unexpected(std::move(errors));
  return {};
}

tl::expected<void, std::vector<ValidationError>> validate_dependency_policy(const Policy& policy) {
  std::vector<ValidationError> errors;
  check_section(policy.files, PolicySection::Files, catch_all_path<FilesystemRule>, errors);
  check_section(policy.network, PolicySection::Network, catch_all_host, errors);
  check_section(policy.exec, PolicySection::Exec, catch_all_path<ExecRule>, errors);
  check_section(policy.io_devices, PolicySection::IoDevices, catch_all_class, errors);
  if (policy.environment) {
    const EnvironmentRules& env = policy.environment->rules;
    if (env.deny && !env.deny->empty()) errors.push_back(ValidationError::dependency_env_deny());
    if (env.allow && std::holds_alternative<EnvironmentAllowAll>(*env.allow)) {
      errors.push_back(ValidationError::dependency_env_allow_all());
    }
  }
  if (!errors.empty()) return tl::unexpected(std::move(errors));
  return {};
}

bool is_valid_policy_name(std::string_view name) {
  // Built once, on the first call. The part before the slash must begin with a letter, the part
  // after it may begin with a digit: "a1/9-b" matches, "1a/b" does not.
  static const unicode::Regex kPolicyName(u"^[a-z][a-z0-9-]*/[a-z0-9][a-z0-9-]*$");
  return kPolicyName.full_match(name);
}

}  // namespace tarn::policy
