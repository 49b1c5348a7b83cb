#include "engine/filesystem.h"

#include "logging/logging.h"
#include "precedence/precedence.h"
#include "text/lower_case.h"

namespace tarn::policy {

std::int32_t filesystem_rule_priority(const FilesystemRule& rule) noexcept {
  return filesystem_rule_precedence(rule, RuleSource::root());
}

FilesystemTrie::FilesystemTrie(std::span<const FilesystemRule> rules) {
  pattern_ends_.reserve(rules.size());
  for (const auto& rule : rules) {
    pattern_text_ += rule.path;
    pattern_ends_.push_back(static_cast<std::uint32_t>(pattern_text_.size()));
  }
  pattern_text_.shrink_to_fit();
  for (std::uint32_t place = 0; place < rules.size(); ++place) {
    const FilesystemRule& rule = rules[place];
    PathPattern pattern = parse_path_pattern(rule.path);
    trie_.insert(std::move(pattern.segments),
                 TrieRule<FilesystemRuleData>{filesystem_rule_priority(rule),
                                              rule.action,
                                              pattern.anchored,
                                              {rule.operations, place}});
  }
}

std::string_view FilesystemTrie::pattern(std::uint32_t place) const noexcept {
  const std::uint32_t begin = place == 0 ? 0 : pattern_ends_[place - 1];
  return std::string_view(pattern_text_).substr(begin, pattern_ends_[place] - begin);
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
            {"pattern", std::string(pattern(winner->data.rule))},
            {"specificity", std::to_string(winner->priority)},
            {"action", std::string(debug_string(winner->action))}});
  return decision_of(winner->action);
}

}  // namespace tarn::policy
