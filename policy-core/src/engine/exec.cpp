#include "engine/exec.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <variant>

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
  ArgvCondition(std::span<const std::string_view> argv, const PatternSets& pattern_sets)
      : argv_(argv), pattern_sets_(pattern_sets) {}

  bool operator()(const ExecRuleData& data) const {
    const std::string_view subcommand = data.subcommand ? std::string_view(*data.subcommand) : "";
    const std::span<const ArgSelector> args =
        data.args ? std::span<const ArgSelector>(*data.args) : std::span<const ArgSelector>();
    const Known known(*this, data);
    return parsed().matches_rule(subcommand, args, data.in_set.empty() ? nullptr : &known);
  }

  // The first positional after the program name, which a rule's first sub-command word must be.
  std::optional<std::string_view> lookup_key() const {
    const auto positionals = parsed().positionals();
    if (positionals.size() < 2) return std::nullopt;
    return positionals[1];
  }

 private:
  // A rule's value patterns answered from their sets.
  class Known final : public KnownPatterns {
   public:
    Known(const ArgvCondition& condition, const ExecRuleData& data)
        : condition_(condition), data_(data) {}
    std::optional<std::size_t> last_match(std::size_t selector) const override {
      const std::uint32_t k = data_.in_set[selector];
      if (k == ExecRuleData::kNotInSet) return std::nullopt;
      return condition_.last_positional_match(k);
    }
    std::optional<bool> matches(std::size_t selector, std::string_view value) const override {
      const std::uint32_t k = data_.in_set[selector];
      if (k == ExecRuleData::kNotInSet) return std::nullopt;
      return condition_.value_matches(k, value);
    }

   private:
    const ArgvCondition& condition_;
    const ExecRuleData& data_;
  };

  const ParsedArgv& parsed() const {
    if (!parsed_) parsed_.emplace(argv_);
    return *parsed_;
  }

  // The greatest index of a positional after the program name that pattern `k` of the sets
  // matches; npos when none does. Every pattern of its set is tested on the set's first call.
  std::size_t last_positional_match(std::uint32_t k) const {
    const std::uint32_t set = pattern_sets_.place[k].first;
    if (last_matches_.empty()) last_matches_.assign(pattern_sets_.place.size(), kUntested);
    const std::uint32_t first = pattern_sets_.first[set];
    if (last_matches_[first] == kUntested) {
      const GlobSet& patterns = *pattern_sets_.sets[set];
      const auto positionals = parsed().positionals();
      const std::span<std::size_t> out(last_matches_.data() + first, patterns.size());
      patterns.last_matches(positionals.empty() ? positionals : positionals.subspan(1), out);
      for (std::size_t& last : out) {
        if (last != std::string_view::npos) ++last;
      }
    }
    return last_matches_[k];
  }

  // Whether pattern `k` of the sets matches `value`, an argument of the vector. Every pattern of
  // its set is tested against an argument on the first call for that argument and set.
  bool value_matches(std::uint32_t k, std::string_view value) const {
    const auto [set, place] = pattern_sets_.place[k];
    auto [it, added] = values_.try_emplace(ValueKey{set, value.data(), value.size()});
    if (added) {
      const GlobSet& patterns = *pattern_sets_.sets[set];
      it->second.resize(patterns.size());
      patterns.last_matches(std::span<const std::string_view>(&value, 1), it->second);
    }
    return it->second[place] == 0;
  }

  std::span<const std::string_view> argv_;
  const PatternSets& pattern_sets_;
  mutable std::optional<ParsedArgv> parsed_;
  // Per pattern of the sets, once its set is tested: the answer of last_positional_match.
  static constexpr std::size_t kUntested = std::string_view::npos - 1;
  mutable std::vector<std::size_t> last_matches_;
  // Per set and argument (by where its text lies), once tested: 0 where a pattern matches it.
  struct ValueKey {
    std::uint32_t set;
    const char* data;
    std::size_t size;
    bool operator==(const ValueKey&) const = default;
  };
  struct ValueKeyHash {
    std::size_t operator()(const ValueKey& key) const noexcept {
      return std::hash<const char*>{}(key.data) ^ (std::size_t{key.set} << 40) ^ key.size;
    }
  };
  mutable std::unordered_map<ValueKey, std::vector<std::size_t>, ValueKeyHash> values_;
};

// A set holds this many patterns at most; fewer when their automaton would be too large.
constexpr std::size_t kPatternsPerSet = 256;

// Files patterns [begin, end) in sets, halving a range whose automaton would be too large.
void add_sets(PatternSets& out, std::span<const std::string_view> patterns, std::size_t begin,
              std::size_t end) {
  if (begin == end) return;
  auto set = std::make_unique<GlobSet>(patterns.subspan(begin, end - begin));
  if (!set->usable()) {
    if (end - begin == 1) return;  // stays kNotInSet
    const std::size_t middle = begin + (end - begin) / 2;
    add_sets(out, patterns, begin, middle);
    add_sets(out, patterns, middle, end);
    return;
  }
  const auto number = static_cast<std::uint32_t>(out.sets.size());
  for (std::size_t k = begin; k < end; ++k) {
    out.place[k] = {number, static_cast<std::uint32_t>(k - begin)};
  }
  out.sets.push_back(std::move(set));
  out.first.push_back(static_cast<std::uint32_t>(begin));
}

PatternSets make_pattern_sets(std::span<const std::string_view> patterns) {
  PatternSets out;
  out.place.assign(patterns.size(), {ExecRuleData::kNotInSet, ExecRuleData::kNotInSet});
  for (std::size_t begin = 0; begin < patterns.size(); begin += kPatternsPerSet) {
    add_sets(out, patterns, begin, std::min(patterns.size(), begin + kPatternsPerSet));
  }
  return out;
}

// The value pattern of a selector: a positional's, or an option's value pattern.
const std::string* value_pattern(const ArgSelector& selector) {
  if (const auto* positional = std::get_if<ArgPositional>(&selector))
    return &positional->positional;
  if (const auto* option = std::get_if<ArgOption>(&selector); option && option->value) {
    return &*option->value;
  }
  return nullptr;
}

}  // namespace

ExecTrie::ExecTrie(std::span<const ExecRule> rules) {
  // The distinct value patterns, and where each selector's is.
  std::vector<std::string_view> patterns;
  std::unordered_map<std::string_view, std::uint32_t> places;
  std::vector<std::vector<std::uint32_t>> in_set(rules.size());
  for (std::size_t r = 0; r < rules.size(); ++r) {
    if (!rules[r].args) continue;
    for (const ArgSelector& selector : *rules[r].args) {
      const std::string* pattern = value_pattern(selector);
      if (pattern == nullptr) {
        in_set[r].push_back(ExecRuleData::kNotInSet);
        continue;
      }
      const auto [it, added] =
          places.try_emplace(*pattern, static_cast<std::uint32_t>(patterns.size()));
      if (added) patterns.push_back(*pattern);
      in_set[r].push_back(it->second);
    }
  }
  pattern_sets_ = make_pattern_sets(patterns);
  for (auto& selectors : in_set) {
    for (std::uint32_t& k : selectors) {
      if (k != ExecRuleData::kNotInSet && pattern_sets_.place[k].first == ExecRuleData::kNotInSet) {
        k = ExecRuleData::kNotInSet;
      }
    }
  }

  for (std::size_t r = 0; r < rules.size(); ++r) {
    const ExecRule& rule = rules[r];
    PathPattern pattern = parse_path_pattern(rule.path);
    trie_.insert(std::move(pattern.segments),
                 TrieRule<ExecRuleData>{
                     exec_rule_precedence(rule, RuleSource::root()), rule.action, pattern.anchored,
                     ExecRuleData{rule.subcommand, rule.args, std::move(in_set[r])}});
  }
}

Decision ExecTrie::evaluate(std::string_view path, std::span<const std::string_view> argv) const {
  const unicode::LowerCased lower(path);
  SegmentViews segments;
  split_path(lower.view(), segments);
  const ArgvCondition condition(argv, pattern_sets_);
  const auto* winner = trie_.find_best_match(segments, condition);
  return winner ? decision_of(winner->action) : Decision::Unknown;
}

}  // namespace tarn::policy
