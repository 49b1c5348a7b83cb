#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/decision.h"
#include "engine/trie.h"
#include "types/enums.h"
#include "types/policy.h"

namespace tarn::policy {

struct FilesystemRuleData {
  FileOperations operations;
  std::uint32_t rule = 0;  // the rule's place in the policy, for diagnostics
};

// The compiled `files` rules.
class FilesystemTrie {
 public:
  explicit FilesystemTrie(std::span<const FilesystemRule> rules);

  // Paths are compared after full Unicode lower-casing of both sides.
  Decision evaluate(std::string_view path, FileOperation operation) const;

  // The first path that moving the tree at `from` to `to` (absolute paths) would carry out of a
  // deny rule naming it beneath `from`: some operation the rule denies there is not denied at
  // the same place under `to`. A wildcard in the rule's part beneath `from` is judged by a
  // sample path it matches (each run of '*' read as one name). Nothing when none would.
  std::optional<std::string> move_escapes_deny(std::string_view from, std::string_view to) const;

  // The winning rule for an already lower-cased, split path.
  const TrieRule<FilesystemRuleData>* best_match(std::span<const std::string_view> path,
                                                 FileOperation operation) const;

 private:
  // The pattern of rule `place` as the policy holds it.
  std::string_view pattern(std::uint32_t place) const noexcept;

  struct DenyRule {
    std::string pattern;  // lower-cased
    FileOperations operations;
  };

  SegmentTrie<FilesystemRuleData> trie_;
  std::vector<DenyRule> deny_rules_;  // the absolute deny rules, for moved directories
  // The rules' patterns one after another, kept apart from the index that lookups read.
  std::string pattern_text_;
  std::vector<std::uint32_t> pattern_ends_;
};

// The priority of a file rule in the project's own policy.
std::int32_t filesystem_rule_priority(const FilesystemRule& rule) noexcept;

}  // namespace tarn::policy
