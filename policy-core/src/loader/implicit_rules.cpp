/*
 * Extends a merged policy with read rules derived from its allowed exec paths. It gathers those
 * paths, drops the ones that a file rule already names, works out the parent directories and only
 * then appends. A path counts as named when the text is identical, whatever the action of that
 * file rule, so an explicit deny on the same path also keeps the implicit rule away.
 */
#include "loader/implicit_rules.h"

#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "logging/logging.h"
#include "precedence/precedence.h"

namespace tarn::policy {
namespace {

// Ranks with an allow rule of the root policy that reads the same path.
constexpr std::int32_t kImplicitRuleBase = 60;

// The path without its last component; empty when there is none.
std::string parent_path(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  // "/usr/bin/git" is cut at offset 8 and gives "/usr/bin"; "/git" leaves nothing before the slash
  // and gives "/"; "git" has no slash and gives an empty string.
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.ends_with('/')) parent.remove_suffix(1);
  if (parent.empty()) return "/";
  return std::string(parent);
}

SourcedFilesystemRule read_rule(const std::string& path) {
  const std::int32_t priority = kImplicitRuleBase + path_specificity(path);
  FilesystemRule rule;
  rule.path = path;
  rule.operations = FileOperations(FileOperations::READ);
  rule.action = Action::Allow;
  rule.precedence = priority;
  return {std::move(rule), priority};
}

}  // namespace

void add_implicit_file_rules(MergedPolicy& merged) {
  std::vector<std::string_view> exec_paths;
  for (const SourcedExecRule& r : merged.exec) {
    if (r.rule.action == Action::Allow && !r.rule.path.starts_with("**/")) {
      exec_paths.push_back(r.rule.path);
    }
  }
  // These views point into merged.files, so they must not be used once rules are appended there,
  // as growth can move the strings.
  std::unordered_set<std::string_view> existing;
  for (const SourcedFilesystemRule& r : merged.files) existing.insert(r.rule.path);

  // Several exec rules may name one program (by sub-command or arguments); it needs one rule.
  std::vector<std::string> direct;
  std::unordered_set<std::string_view> direct_seen;
  for (std::string_view path : exec_paths) {
    if (!existing.contains(path) && direct_seen.insert(path).second) direct.emplace_back(path);
  }
  // The ordered set drops repeated parents and makes the order of the appended rules independent
  // of the order of the exec rules.
  std::set<std::string> parents;
  for (std::string_view path : exec_paths) {
    if (path.ends_with("/**")) continue;
    std::string parent = parent_path(path);
    if (!parent.empty() && parent != "/") parents.insert(std::move(parent));
  }
  std::erase_if(parents, [&](const std::string& p) { return existing.contains(p); });

  if (direct.empty() && parents.empty()) return;
  TARN_LOG(Debug, "Adding implicit file read rules for exec paths and parent directories",
           {{"exec_count", std::to_string(direct.size())},
            {"parent_count", std::to_string(parents.size())}});
  for (const std::string& path : direct) merged.files.push_back(read_rule(path));
  for (const std::string& path : parents) merged.files.push_back(read_rule(path));
}

}  // namespace tarn::policy
