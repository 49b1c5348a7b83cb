#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/decision.h"
#include "engine/trie.h"
#include "types/policy.h"

namespace tarn::policy {

struct ExecRuleData {
  std::optional<std::string> subcommand;
  std::optional<std::vector<ArgSelector>> args;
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
};

}  // namespace tarn::policy
