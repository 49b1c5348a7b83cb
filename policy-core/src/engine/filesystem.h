#pragma once

#include <span>
#include <string_view>

#include "engine/decision.h"
#include "engine/trie.h"
#include "types/enums.h"
#include "types/policy.h"

namespace tarn::policy {

struct FilesystemRuleData {
  FileOperations operations;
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
  SegmentTrie<FilesystemRuleData> trie_;
};

// The priority of a file rule in the project's own policy.
std::int32_t filesystem_rule_priority(const FilesystemRule& rule) noexcept;

}  // namespace tarn::policy
