/*
 * Compiles class-name rules into separate stores by the shape of their pattern and decides a class
 * name from the highest-ranking match. The constructor fills the stores, keeping one winner per
 * exact text, trie node and catch-all, then records the greatest priority among the patterns.
 * Evaluation uses that bound to answer from an exact rule alone where it can, and otherwise offers
 * the matches of each store to one running best. Both contests go through ClassRule::yields_to, so
 * building and lookup rank rules alike.
 */
#include "engine/io_device.h"

#include <algorithm>
#include <limits>

#include "logging/logging.h"
#include "precedence/precedence.h"

namespace tarn::policy {

std::int32_t io_device_rule_priority(const IoDeviceRule& rule) noexcept {
  return io_device_rule_precedence(rule, RuleSource::root());
}

bool ClassRule::yields_to(const ClassRule& challenger) const noexcept {
  if (challenger.priority != priority) return challenger.priority > priority;
  // Deny at 5 keeps its place against Allow at 5 but loses it to Allow at 6. Two rules equal in
  // both respects yield to the newcomer.
  return challenger.action == Action::Deny || action == Action::Allow;
}

ByteTrieNode::~ByteTrieNode() {
  std::vector<std::unique_ptr<ByteTrieNode>> pending;
  auto release_children = [&pending](ByteTrieNode& node) {
    for (auto& [byte, child] : node.children) {
      // Moving a child out leaves a null entry in the map. The popped node's own destructor
      // repeats this walk, skips those nulls and so goes no deeper.
      if (child) pending.push_back(std::move(child));
    }
  };
  release_children(*this);
  while (!pending.empty()) {
    std::unique_ptr<ByteTrieNode> node = std::move(pending.back());
    pending.pop_back();
    release_children(*node);
  }
}

std::optional<std::int32_t> ByteTrieNode::best_descendant_specificity() const {
  std::optional<std::int32_t> best;
  std::vector<const ByteTrieNode*> pending = {this};
  while (!pending.empty()) {
    const ByteTrieNode* node = pending.back();
    pending.pop_back();
    // Only the maximum counts, so the visiting order is free. The optional keeps an empty subtree
    // apart from one whose best priority is the lowest integer.
    if (node->rule && (!best || node->rule->priority > *best)) best = node->rule->priority;
    for (const auto& [byte, child] : node->children) pending.push_back(child.get());
  }
  return best;
}

void IoDeviceTrie::compete(std::optional<ClassRule>& slot, ClassRule rule) {
  if (!slot || slot->yields_to(rule)) slot = std::move(rule);
}

IoDeviceTrie::IoDeviceTrie(std::span<const IoDeviceRule> rules) {
  for (const auto& rule : rules) {
    ClassRule compiled{rule.class_name, io_device_rule_priority(rule), rule.action};
    const std::string& text = rule.class_name;
    if (text == "*") {
      compete(catch_all_, std::move(compiled));
    } else if (text.find('*') == std::string::npos) {
      // `compiled` goes in as a copy, so it is still whole for the comparison when the text is
      // already present.
      auto [it, inserted] = exact_.try_emplace(text, compiled);
      if (!inserted && it->second.yields_to(compiled)) it->second = std::move(compiled);
    } else {
      WildcardPattern pattern = WildcardPattern::parse(text);
      if (const auto* p = std::get_if<WildcardPattern::Prefix>(&pattern.value)) {
        prefixes_.insert(p->prefix, std::move(compiled));
      } else if (const auto* s = std::get_if<WildcardPattern::Suffix>(&pattern.value)) {
        // Stored back to front because evaluate walks from the name's last byte: the suffix "bus"
        // is filed under "sub".
        suffixes_.insert(std::string(s->suffix.rbegin(), s->suffix.rend()), std::move(compiled));
      } else {
        contains_.push_back({std::move(compiled), std::move(pattern)});
      }
    }
  }

  // With no patterns the bound stays at the lowest integer, so an exact rule of greater priority
  // answers without a search.
  std::int32_t max = std::numeric_limits<std::int32_t>::min();
  for (const ByteTrie* trie : {&prefixes_, &suffixes_}) {
    if (auto best = trie->root().best_descendant_specificity()) max = std::max(max, *best);
  }
  for (const auto& c : contains_) max = std::max(max, c.rule.priority);
  if (catch_all_) max = std::max(max, catch_all_->priority);
  max_pattern_priority_ = max;
}

Decision IoDeviceTrie::evaluate(std::string_view class_name) const {
  TARN_LOG(Trace, "IoDeviceTrie::evaluate", {{"class", std::string(class_name)}});
  const ClassRule* exact = nullptr;
  if (auto it = exact_.find(class_name); it != exact_.end()) {
    // On a tie with the bound only Deny may return early: an exact Allow at 10 must still meet a
    // pattern Deny at 10, which would replace it. The bound also counts patterns that do not match
    // this name, so failing the test only means searching on.
    exact = &it->second;
    // An exact rule that no pattern can outrank answers alone.
    if (exact->priority > max_pattern_priority_ ||
        (exact->priority == max_pattern_priority_ && exact->action == Action::Deny)) {
      TARN_LOG(Debug, "exact match",
               {{"class", std::string(class_name)},
                {"pattern", exact->pattern},
                {"action", std::string(debug_string(exact->action))}});
      return decision_of(exact->action);
    }
  }

  // Among candidates equal in priority and action the one collected last wins.
  const ClassRule* best = nullptr;
  auto offer = [&](const ClassRule& candidate) {
    if (best == nullptr || best->yields_to(candidate)) best = &candidate;
  };

  if (exact) offer(*exact);
  const ByteTrieNode* node = &prefixes_.root();
  // Each node reached stands for one prefix of the name, up to the whole name, and its rule
  // competes by priority, not length. A missing byte ends the walk, since no longer stored prefix
  // can match; rules already offered stand.
  for (char c : class_name) {
    auto it = node->children.find(static_cast<unsigned char>(c));
    if (it == node->children.end()) break;
    node = it->second.get();
    if (node->rule) offer(*node->rule);
  }
  node = &suffixes_.root();
  for (auto it_c = class_name.rbegin(); it_c != class_name.rend(); ++it_c) {
    const char c = *it_c;
    auto it = node->children.find(static_cast<unsigned char>(c));
    if (it == node->children.end()) break;
    node = it->second.get();
    if (node->rule) offer(*node->rule);
  }
  for (const auto& c : contains_) {
    if (c.pattern.matches(class_name)) offer(c.rule);
  }
  if (catch_all_) offer(*catch_all_);

  if (best == nullptr) {
    TARN_LOG(Debug, "no matching rule", {{"class", std::string(class_name)}});
    return Decision::Unknown;
  }
  TARN_LOG(Debug, "best match",
           {{"class", std::string(class_name)},
            {"pattern", best->pattern},
            {"action", std::string(debug_string(best->action))}});
  return decision_of(best->action);
}

}  // namespace tarn::policy
