#pragma once

#include <cstdint>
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

  // The winning rule for an already lower-cased, split path.
  const TrieRule<FilesystemRuleData>* best_match(std::span<const std::string_view> path,
                                                 FileOperation operation) const;

 private:
  // The pattern of rule `place` as the policy holds it.
  std::string_view pattern(std::uint32_t place) const noexcept;

  SegmentTrie<FilesystemRuleData> trie_;
  // The rules' patterns one after another, kept apart from the index that lookups read.
  std::string pattern_text_;
  std::vector<std::uint32_t> pattern_ends_;
};

// The priority of a file rule in the project's own policy.
std::int32_t filesystem_rule_priority(const FilesystemRule& rule) noexcept;

}  // namespace tarn::policy
