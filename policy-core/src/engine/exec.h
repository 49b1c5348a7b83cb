#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/decision.h"
#include "engine/glob_set.h"
#include "engine/trie.h"
#include "types/policy.h"

namespace tarn::policy {

struct ExecRuleData {
  std::optional<std::string> subcommand;
  std::optional<std::vector<ArgSelector>> args;
  // Beside `args`: for a selector with a value pattern (positional, or option with a value),
  // its pattern's number among the trie's `PatternSets`; kNotInSet for every other selector.
  std::vector<std::uint32_t> in_set;
  static constexpr std::uint32_t kNotInSet = UINT32_MAX;
};

// The value patterns of the exec rules, in sets whose patterns are tested together, against all
// the positionals of an exec or against one argument, when a rule first needs one of them. A set
// holds a bounded number of patterns, so an exec pays only for the sets its rules meet.
struct PatternSets {
  std::vector<std::unique_ptr<const GlobSet>> sets;
  // Per pattern: its set and its place there; kNotInSet for one too large for any set, which
  // is tested alone.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> place;
};

// Many rules on one program are told apart by their sub-command: a rule with one needs the
// first positional after the program name to be its first word.
template <>
struct RuleKey<ExecRuleData> {
  static constexpr bool kEnabled = true;
  static std::optional<std::string_view> of(const ExecRuleData& data) noexcept;
};

// The compiled `exec` rules.
class ExecTrie {
 public:
  explicit ExecTrie(std::span<const ExecRule> rules);

  // The executable path is compared after full Unicode lower-casing; `argv` is the whole
  // vector of the new process, program name first, matched byte for byte.
  Decision evaluate(std::string_view path, std::span<const std::string_view> argv) const;

 private:
  SegmentTrie<ExecRuleData> trie_;
  PatternSets pattern_sets_;
};

}  // namespace tarn::policy
