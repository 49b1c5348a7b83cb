#include "engine/exec.h"

#include <optional>

#include "engine/parsed_argv.h"
#include "precedence/precedence.h"
#include "text/lower_case.h"

namespace tarn::policy {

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
  // Parsed when the first candidate needs it: most programs meet no rule at all.
  std::optional<ParsedArgv> parsed;
  const auto* winner = trie_.find_best_match(segments, [&](const ExecRuleData& data) {
    if (!parsed) parsed.emplace(argv);
    const std::string_view subcommand = data.subcommand ? std::string_view(*data.subcommand) : "";
    const std::span<const ArgSelector> args =
        data.args ? std::span<const ArgSelector>(*data.args) : std::span<const ArgSelector>();
    return parsed->matches_rule(subcommand, args);
  });
  return winner ? decision_of(winner->action) : Decision::Unknown;
}

}  // namespace tarn::policy
