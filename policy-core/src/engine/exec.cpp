#include "engine/exec.h"

#include <optional>

#include "engine/parsed_argv.h"
#include "precedence/precedence.h"
#include "text/lower_case.h"
#include "text/words.h"

namespace tarn::policy {

std::optional<std::string_view> RuleKey<ExecRuleData>::of(const ExecRuleData& data) noexcept {
  if (!data.subcommand) return std::nullopt;
  std::size_t pos = 0;
  const std::string_view word = unicode::next_word(*data.subcommand, pos);
  if (word.empty()) return std::nullopt;
  return word;
}

namespace {

// The condition of an exec lookup. The argument vector is parsed when the first candidate needs
// it: most programs meet no rule at all.
class ArgvCondition {
 public:
  explicit ArgvCondition(std::span<const std::string_view> argv) : argv_(argv) {}

  bool operator()(const ExecRuleData& data) const {
    const std::string_view subcommand = data.subcommand ? std::string_view(*data.subcommand) : "";
    const std::span<const ArgSelector> args =
        data.args ? std::span<const ArgSelector>(*data.args) : std::span<const ArgSelector>();
    return parsed().matches_rule(subcommand, args);
  }

  // The first positional after the program name, which a rule's first sub-command word must be.
  std::optional<std::string_view> lookup_key() const {
    const auto positionals = parsed().positionals();
    if (positionals.size() < 2) return std::nullopt;
    return positionals[1];
  }

 private:
  const ParsedArgv& parsed() const {
    if (!parsed_) parsed_.emplace(argv_);
    return *parsed_;
  }

  std::span<const std::string_view> argv_;
  mutable std::optional<ParsedArgv> parsed_;
};

}  // namespace

ExecTrie::ExecTrie(std::span<const ExecRule> rules) {
  for (const auto& rule : rules) {
    PathPattern pattern = parse_path_pattern(rule.path);
    trie_.insert(std::move(pattern.segments),
                 TrieRule<ExecRuleData>{rule.path, exec_rule_precedence(rule, RuleSource::root()),
                                        rule.action, pattern.anchored,
                                        ExecRuleData{rule.subcommand, rule.args}});
  }
}

Decision ExecTrie::evaluate(std::string_view path, std::span<const std::string_view> argv) const {
  const unicode::LowerCased lower(path);
  SegmentViews segments;
  split_path(lower.view(), segments);
  const ArgvCondition condition(argv);
  const auto* winner = trie_.find_best_match(segments, condition);
  return winner ? decision_of(winner->action) : Decision::Unknown;
}

}  // namespace tarn::policy
