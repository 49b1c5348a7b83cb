/*
 * Three lint rules share one shape: `check` walks the sections a policy has and returns findings
 * that name a rule by its position, and `fix`, where a rule has one, rewrites paths in place and
 * returns how many it changed. The two rules about links rest on the same helpers, which match a
 * path against a list of prefixes or ask the file system for its canonical form. The catch-all
 * rule compares text and repairs nothing. Positions in findings refer to the policy as it was
 * passed, so they go stale once rules are removed or reordered.
 */
#include "commands/lint_rules.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "text/utf8_lossy.h"

namespace tarn::policy::commands {
namespace {

constexpr std::string_view kPrivate = "/private";

// `chars` is a set: one of its characters anywhere in `path` is enough.
bool mentions_any(std::string_view path, std::string_view chars) {
  return path.find_first_of(chars) != std::string_view::npos;
}

// Calls `visit` (section, rules) for the files and then the exec section, when present.
template <typename Policy_, typename Visit>
void for_path_sections(Policy_& policy, Visit visit) {
  // `Policy_` becomes `const Policy` under `check` and plain `Policy` under `fix`, so one walk
  // serves both reading and rewriting. The visitor has to be generic because the two rule lists
  // differ in type.
  if (policy.files) visit(PolicySection::Files, policy.files->rules);
  if (policy.exec) visit(PolicySection::Exec, policy.exec->rules);
}

// Resolves links in all components, so the path must exist; a relative one is taken from the
// current working directory. A missing path or a loop of links gives nothing instead of an
// exception, because of the error code overload.
std::optional<std::string> canonical_text(std::string_view path) {
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::canonical(std::string(path), ec);
  if (ec) return std::nullopt;
  return unicode::utf8_lossy(canonical.native());
}

LintDiagnostic finding(PolicySection section, std::optional<std::size_t> index,
                       LintSeverity severity, std::string message) {
  return LintDiagnostic{section, index, severity, std::move(message)};
}

bool is_one_of(std::string_view text, std::initializer_list<std::string_view> options) {
  return std::find(options.begin(), options.end(), text) != options.end();
}

}  // namespace

std::string_view to_string(LintSeverity severity) noexcept {
  switch (severity) {
    case LintSeverity::Error:
      return "error";
    case LintSeverity::Warning:
      return "warning";
    case LintSeverity::Info:
      return "info";
  }
  // Reached only by a value outside the enumerators. With no default case, the compiler can warn
  // when an enumerator is added but not handled.
  return "";
}

std::string LintDiagnostic::to_string() const {
  if (rule_index) {
    // The qualified names are needed, since inside the member function a plain `to_string` would
    // find the member itself. The position is printed as stored, counting from 0.
    return fmt::format("{}: {} rule {}: {}", commands::to_string(severity),
                       policy::to_string(section), *rule_index, message);
  }
  return fmt::format("{}: {}: {}", commands::to_string(severity), policy::to_string(section),
                     message);
}

const std::vector<std::string>& macos_link_prefixes() {
  static const std::vector<std::string> kPrefixes = {"/tmp", "/var", "/etc"};
  return kPrefixes;
}

std::vector<std::string> private_link_prefixes_here() {
  std::vector<std::string> here;
  for (const std::string& prefix : macos_link_prefixes()) {
    struct stat st {};
    // `lstat` describes the link itself; `stat` would follow it and the link test could never
    // succeed.
    if (::lstat(prefix.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    // The target must be exactly "/private" plus the prefix: "/tmp" counts when it resolves to
    // "/private/tmp", not when it leads elsewhere. A link that cannot be resolved compares unequal
    // and is left out.
    if (canonical_text(prefix) == std::string(kPrivate) + prefix) here.push_back(prefix);
  }
  return here;
}

std::optional<std::string> macos_symlink_resolved(std::string_view path,
                                                  const std::vector<std::string>& prefixes) {
  for (const std::string& prefix : prefixes) {
    // Equality is tested first, so a path that passes `starts_with` is longer than the prefix and
    // the index is in range. With "/tmp", the character at 4 is '/' in "/tmp/x" but 'f' in
    // "/tmpfiles".
    if (path == prefix || (path.starts_with(prefix) && path[prefix.size()] == '/')) {
      return std::string(kPrivate) + std::string(path);
    }
  }
  return std::nullopt;
}

// Uses the full list whatever this machine's links are, unlike `private_link_prefixes_here`.
std::optional<std::string> macos_symlink_resolved(std::string_view path) {
  return macos_symlink_resolved(path, macos_link_prefixes());
}

std::optional<std::string> check_symlink(std::string_view path) {
  struct stat st {};
  // The copy supplies the terminating null that `lstat` needs and a string view does not promise.
  if (::lstat(std::string(path).c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  return canonical_text(path);
}

std::vector<LintDiagnostic> MacosSymlinkLint::check(const Policy& policy) const {
  std::vector<LintDiagnostic> found;
  for_path_sections(policy, [&](PolicySection section, const auto& rules) {
    // All paths are gathered before the first test, so a "/private" counterpart is found whether
    // it stands before or after the rule. The views point into the rules, which must not change
    // during the visit.
    std::unordered_set<std::string_view> paths;
    for (const auto& rule : rules) paths.insert(rule.path);
    for (std::size_t i = 0; i < rules.size(); ++i) {
      const std::string& path = rules[i].path;
      const auto resolved = macos_symlink_resolved(path, prefixes_);
      if (!resolved) continue;
      if (paths.contains(*resolved)) {
        found.push_back(
            finding(section, i, LintSeverity::Info,
                    fmt::format("{} is redundant — {} already exists (ES resolves to /private/...)",
                                path, *resolved)));
      } else {
        found.push_back(
            finding(section, i, LintSeverity::Error,
                    fmt::format("{} will not match — ES resolves to {}", path, *resolved)));
      }
    }
  });
  return found;
}

// A rewritten rule can end up with the same path as an existing one; both stay in the list here.
std::size_t MacosSymlinkLint::fix(Policy& policy) const {
  std::size_t changed = 0;
  for_path_sections(policy, [&](PolicySection, auto& rules) {
    for (auto& rule : rules) {
      if (auto resolved = macos_symlink_resolved(rule.path, prefixes_)) {
        rule.path = std::move(*resolved);
        ++changed;
      }
    }
  });
  return changed;
}

std::vector<LintDiagnostic> DangerousRuleLint::check(const Policy& policy) const {
  std::vector<LintDiagnostic> found;
  auto check_paths = [&](PolicySection section, const auto& rules, std::string_view kind) {
    for (std::size_t i = 0; i < rules.size(); ++i) {
      const std::string& path = rules[i].path;
      if (rules[i].action == Action::Deny && is_one_of(path, {"/", "/**"})) {
        found.push_back(finding(section, i, LintSeverity::Info,
                                fmt::format("deny on {} denies all {}", path, kind)));
      } else if (rules[i].action == Action::Allow && is_one_of(path, {"*", "**", "/**"})) {
        found.push_back(finding(section, i, LintSeverity::Warning,
                                fmt::format("allow on {} permits all {}", path, kind)));
      }
    }
  };
  if (policy.files) check_paths(PolicySection::Files, policy.files->rules, "filesystem access");
  if (policy.exec) check_paths(PolicySection::Exec, policy.exec->rules, "process execution");

  if (policy.network) {
    const auto& rules = policy.network->rules;
    for (std::size_t i = 0; i < rules.size(); ++i) {
      const HostPattern::Hostname* name = rules[i].host.as_hostname();
      // `as_hostname` gives null when the host is not a hostname, so `name` is tested before its
      // text is read.
      if (rules[i].action == Action::Allow && name && is_one_of(name->text, {"*", "**", "*.*"})) {
        found.push_back(finding(PolicySection::Network, i, LintSeverity::Warning,
                                fmt::format("allow on {} permits all network access", name->text)));
      }
    }
  }

  if (policy.environment) {
    const EnvironmentRules& env = policy.environment->rules;
    // `env.allow` is optional, so it is tested before the variant inside is examined. An absent
    // deny list and an empty one count the same, and the finding has no position because it
    // concerns the whole section.
    const bool allow_all = env.allow && std::holds_alternative<EnvironmentAllowAll>(*env.allow);
    if (allow_all && (!env.deny || env.deny->empty())) {
      found.push_back(finding(PolicySection::Environment, std::nullopt, LintSeverity::Warning,
                              "allow: all with no deny list exposes all environment variables"));
    }
  }

  if (policy.io_devices) {
    const auto& rules = policy.io_devices->rules;
    for (std::size_t i = 0; i < rules.size(); ++i) {
      const std::string& cls = rules[i].class_name;
      if (rules[i].action == Action::Allow && is_one_of(cls, {"*", "**", "*.*"})) {
        found.push_back(finding(PolicySection::IoDevices, i, LintSeverity::Warning,
                                fmt::format("allow on {} permits all IOKit device access", cls)));
      }
    }
  }
  return found;
}

std::vector<LintDiagnostic> SymlinkOnDiskLint::check(const Policy& policy) const {
  std::vector<LintDiagnostic> found;
  for_path_sections(policy, [&](PolicySection section, const auto& rules) {
    for (std::size_t i = 0; i < rules.size(); ++i) {
      const std::string& path = rules[i].path;
      // Paths with a star, dollar or tilde are not looked up, since the disk would be searched for
      // those literal characters.
      if (mentions_any(path, "*$~")) continue;
      if (auto target = check_symlink(path)) {
        found.push_back(finding(
            section, i, LintSeverity::Warning,
            fmt::format("{} is a symlink to {} — rule may not match as expected", path, *target)));
      }
    }
  });
  return found;
}

std::size_t SymlinkOnDiskLint::fix(Policy& policy) const {
  std::size_t changed = 0;
  for_path_sections(policy, [&](PolicySection, auto& rules) {
    for (auto& rule : rules) {
      // Relative paths are left alone because their canonical form would depend on the directory
      // the command runs in. `check` has no such condition, so a relative link can be reported and
      // still remain after the fix.
      if (!rule.path.starts_with('/') || mentions_any(rule.path, "*$~")) continue;
      auto canonical = canonical_text(rule.path);
      // This reaches further than `check`, which looks at the final component: for "/link/file",
      // where "/link" is a linked directory, nothing is reported but the path is rewritten. A path
      // that does not exist stays as it is.
      if (canonical && *canonical != rule.path) {
        rule.path = std::move(*canonical);
        ++changed;
      }
    }
  });
  return changed;
}

}  // namespace tarn::policy::commands
