#include "engine/filesystem.h"

#include "logging/logging.h"
#include "precedence/precedence.h"
#include "text/lower_case.h"

namespace tarn::policy {

std::int32_t filesystem_rule_priority(const FilesystemRule& rule) noexcept {
  return filesystem_rule_precedence(rule, RuleSource::root());
}

FilesystemTrie::FilesystemTrie(std::span<const FilesystemRule> rules) {
  for (const auto& rule : rules) {
    PathPattern pattern = parse_path_pattern(rule.path);
    trie_.insert(std::move(pattern.segments),
                 TrieRule<FilesystemRuleData>{rule.path,
                                              filesystem_rule_priority(rule),
                                              rule.action,
                                              pattern.anchored,
                                              {rule.operations}});
  }
}

const TrieRule<FilesystemRuleData>* FilesystemTrie::best_match(
    std::span<const std::string_view> path, FileOperation operation) const {
  const FileOperations wanted = FileOperations::of(operation);
  return trie_.find_best_match(
      path, [wanted](const FilesystemRuleData& data) { return data.operations.contains(wanted); });
}

Decision FilesystemTrie::evaluate(std::string_view path, FileOperation operation) const {
  TARN_LOG(Trace, "FilesystemTrie::evaluate",
           {{"path", std::string(path)}, {"operation", std::string(to_string(operation))}});
  const unicode::LowerCased lower(path);
  SegmentViews segments;
  split_path(lower.view(), segments);
  const auto* winner = best_match(segments, operation);
  if (winner == nullptr) {
    TARN_LOG(Debug, "no matching rule", {{"path", std::string(path)}});
    return Decision::Unknown;
  }
  TARN_LOG(Debug, "best match",
           {{"path", std::string(path)},
            {"pattern", winner->pattern},
            {"specificity", std::to_string(winner->priority)},
            {"action", std::string(debug_string(winner->action))}});
  return decision_of(winner->action);
}

}  // namespace tarn::policy
