#include "session/git_control.h"

#include <algorithm>

#include "session/override_matching.h"

namespace tarn::policy {
namespace {

constexpr std::string_view kGit = ".git";

// What lies below a git directory (the components after `.git`, or after a submodule's
// `modules/<name>`) that the user's git reads as its configuration or runs as a hook.
bool is_control_below(std::span<const std::string_view> rest) noexcept {
  if (rest.empty()) return false;
  if (rest.front() == "hooks") return rest.size() == 1 || !rest.back().ends_with(".sample");
  if (rest.size() == 1) return rest.front() == "config" || rest.front() == "config.worktree";
  if (rest.front() == "worktrees") return rest.size() == 3 && rest.back() == "config.worktree";
  if (rest.front() == "modules") {
    // A submodule's git directory is modules/<name>, or deeper for a nested one.
    for (std::size_t i = 2; i < rest.size(); ++i) {
      if (rest[i - 1] != "modules" && is_control_below(rest.subspan(i))) return true;
    }
  }
  return false;
}

}  // namespace

bool is_git_control_path(std::span<const std::string_view> components) noexcept {
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (components[i] != kGit) continue;
    // `.git` itself: a new or swapped one brings a configuration of its own.
    if (i + 1 == components.size()) return true;
    if (is_control_below(components.subspan(i + 1))) return true;
  }
  return false;
}

GitControlRules::GitControlRules(const Policy& policy) {
  if (!policy.files) return;
  for (const FilesystemRule& rule : policy.files->rules) {
    if (rule.action != Action::Allow) continue;
    PathPattern pattern = parse_path_pattern(rule.path);
    const bool names_git =
        std::any_of(pattern.segments.begin(), pattern.segments.end(), [](const Segment& s) {
          const std::string* text = s.literal();
          return text != nullptr && *text == kGit;
        });
    if (names_git) rules_.push_back({std::move(pattern), rule.operations});
  }
}

bool GitControlRules::allow(std::span<const std::string_view> components,
                            FileOperation operation) const {
  if (rules_.empty()) return false;
  const auto git = std::find(components.begin(), components.end(), kGit);
  if (git == components.end()) return false;
  const auto first = static_cast<std::size_t>(git - components.begin()) + 1;
  const FileOperations bit = FileOperations::of(operation);
  for (const Rule& rule : rules_) {
    if (!rule.operations.contains(bit)) continue;
    for (std::size_t n = components.size(); n >= first; --n) {
      if (pattern_matches_path(rule.pattern, components.first(n))) return true;
    }
  }
  return false;
}

}  // namespace tarn::policy
