#pragma once

// Git's own configuration and hooks: what the user's git runs later, outside any session
// (`core.fsmonitor`, `core.pager`, a hook, a filter). A session that could write them would have
// the user run its commands; a change of them is left to the user (asked) unless a rule names
// the place itself.

#include <span>
#include <string_view>
#include <vector>

#include "engine/segment.h"
#include "types/policy.h"

namespace tarn::policy {

// Whether the path (as components) is a repository's `.git` entry itself, its configuration
// (`config`, `config.worktree`, a linked worktree's or a submodule's), or its hooks directory
// and what lies in it (hook samples, which git never runs, aside).
bool is_git_control_path(std::span<const std::string_view> components) noexcept;

// The allow rules of a policy that name a `.git` directory in so many words: only they, not a
// wider rule such as the project's `./**`, decide a change of git's configuration and hooks.
class GitControlRules {
 public:
  explicit GitControlRules(const Policy& policy);
  // Whether one of those rules allows `operation` on the path, itself or through a directory
  // of it at or below the `.git` named.
  bool allow(std::span<const std::string_view> components, FileOperation operation) const;

 private:
  struct Rule {
    PathPattern pattern;
    FileOperations operations;
  };
  std::vector<Rule> rules_;
};

}  // namespace tarn::policy
