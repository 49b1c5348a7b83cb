/*
 * Compiles the file rules into a trie and answers which decision a path and operation get. The
 * constructor also keeps the pattern texts for log messages and a list of absolute deny rules.
 * That list serves the check on moving a directory, which builds sample paths at the source and
 * the destination and puts both through the same evaluation as any other path.
 */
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
    // Each entry is the end of one rule's text, so "/a" and "/bc" give 2 and 5, and pattern(1) is
    // the 3 bytes from 2. The entries must stay in rule order, since a rule's place indexes them.
    pattern_ends_.push_back(static_cast<std::uint32_t>(pattern_text_.size()));
  }
  pattern_text_.shrink_to_fit();
  for (std::uint32_t place = 0; place < rules.size(); ++place) {
    const FilesystemRule& rule = rules[place];
    if (rule.action == Action::Deny && !rule.path.empty() && rule.path.front() == '/') {
      deny_rules_.push_back({std::string(unicode::LowerCased(rule.path).view()), rule.operations});
    }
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
  // The operation is part of the match condition, so a rule that does not list it cannot win for
  // this path.
  return trie_.find_best_match(
      path, [wanted](const FilesystemRuleData& data) { return data.operations.contains(wanted); });
}

namespace {

// A path the pattern part matches: each run of '*' becomes one name.
std::string sample_of(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '*') {
      out.push_back(pattern[i]);
      continue;
    }
    out.push_back('x');
    while (i + 1 < pattern.size() && pattern[i + 1] == '*') ++i;
  }
  return out;
}

}  // namespace

std::optional<std::string> FilesystemTrie::move_escapes_deny(std::string_view from,
                                                             std::string_view to) const {
  if (deny_rules_.empty()) return std::nullopt;
  const unicode::LowerCased lower_from(from);
  std::string_view source = lower_from.view();
  while (source.size() > 1 && source.back() == '/') source.remove_suffix(1);
  // An empty path or the root alone is not checked.
  if (source.size() <= 1) return std::nullopt;
  for (const DenyRule& rule : deny_rules_) {
    const std::string_view pattern = rule.pattern;
    // The rule must name something strictly below the source: for "/a", "/a/b" counts, but "/a",
    // "/a/" and "/ab" do not.
    if (pattern.size() <= source.size() + 1 || pattern.substr(0, source.size()) != source ||
        pattern[source.size()] != '/') {
      continue;
    }
    const std::string beneath = sample_of(pattern.substr(source.size()));
    const std::string at_source = std::string(source) + beneath;
    const std::string at_destination = std::string(to) + beneath;
    for (std::uint8_t bit = 1; bit <= FileOperations::RENAME; bit <<= 1) {
      if ((rule.operations.bits() & bit) == 0) continue;
      // The bit's position is the operation's number: bit 4 is operation 2.
      const auto operation = static_cast<FileOperation>(__builtin_ctz(bit));
      // Both places are evaluated against all the rules, since another rule may win over this one
      // at the source or deny the destination as well. Unknown at the destination counts as an
      // escape.
      if (evaluate(at_source, operation) == Decision::Deny &&
          evaluate(at_destination, operation) != Decision::Deny) {
        return at_source;
      }
    }
  }
  return std::nullopt;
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
    // No match stays distinct from Deny, so the caller has to decide what it means.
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
