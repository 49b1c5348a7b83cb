#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/decision.h"
#include "engine/segment.h"
#include "engine/text_hash.h"
#include "types/enums.h"
#include "types/policy.h"

namespace tarn::policy {

struct ClassRule {
  std::string pattern;
  std::int32_t priority = 0;
  Action action = Action::Allow;

  // Whether `challenger` takes the place of this rule where only one can be kept: a higher
  // priority, or an equal one unless the newcomer allows where this one denies.
  bool yields_to(const ClassRule& challenger) const noexcept;
};

struct ContainsRule {
  ClassRule rule;
  WildcardPattern pattern;
};

struct ByteTrieNode {
  std::optional<ClassRule> rule;
  std::map<unsigned char, std::unique_ptr<ByteTrieNode>> children;

  ByteTrieNode() = default;
  ByteTrieNode(ByteTrieNode&&) = default;
  ByteTrieNode& operator=(ByteTrieNode&&) = delete;
  // A long class pattern is a chain of one node per byte: released (or searched) node by node
  // it would take one stack frame per byte, so both walk with a list of their own instead.
  ~ByteTrieNode();

  // The greatest priority stored at or below this node; nothing for an empty subtree.
  std::optional<std::int32_t> best_descendant_specificity() const;
};

// Rules keyed by byte strings, for class prefixes (and suffixes, stored reversed).
class ByteTrie {
 public:
  template <typename Bytes>
  void insert(const Bytes& bytes, ClassRule rule);

  const ByteTrieNode& root() const noexcept { return root_; }

 private:
  ByteTrieNode root_;
};

// The compiled `io_devices` rules. Classes match byte for byte, case included.
class IoDeviceTrie {
 public:
  explicit IoDeviceTrie(std::span<const IoDeviceRule> rules);

  Decision evaluate(std::string_view class_name) const;

 private:
  void compete(std::optional<ClassRule>& slot, ClassRule rule);

  std::unordered_map<std::string, ClassRule, TextHash, std::equal_to<>> exact_;
  ByteTrie prefixes_;
  ByteTrie suffixes_;
  std::vector<ContainsRule> contains_;
  std::optional<ClassRule> catch_all_;
  std::int32_t max_pattern_priority_;
};

// The priority of an I/O-device rule in the project's own policy.
std::int32_t io_device_rule_priority(const IoDeviceRule& rule) noexcept;

template <typename Bytes>
void ByteTrie::insert(const Bytes& bytes, ClassRule rule) {
  ByteTrieNode* node = &root_;
  for (char c : bytes) {
    auto& child = node->children[static_cast<unsigned char>(c)];
    if (!child) child = std::make_unique<ByteTrieNode>();
    node = child.get();
  }
  if (!node->rule || node->rule->yields_to(rule)) node->rule = std::move(rule);
}

}  // namespace tarn::policy
