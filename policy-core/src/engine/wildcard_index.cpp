#include "engine/wildcard_index.h"

#include <algorithm>

namespace tarn::policy {

std::uint32_t KeyTrie::add_child(std::uint32_t node, unsigned char byte) {
  if (std::uint32_t existing = child(node, byte); existing != kNone) return existing;
  const auto index = static_cast<std::uint32_t>(nodes_.size());
  nodes_.emplace_back();
  auto& children = nodes_[node].children;
  auto at = std::lower_bound(children.begin(), children.end(), byte,
                             [](const auto& entry, unsigned char b) { return entry.first < b; });
  children.insert(at, {byte, index});
  return index;
}

void KeyTrie::insert(std::string_view key, std::uint32_t id) {
  std::uint32_t node = 0;
  for (char c : key) node = add_child(node, static_cast<unsigned char>(c));
  nodes_[node].ids.push_back(id);
}

void KeyTrie::insert_reversed(std::string_view key, std::uint32_t id) {
  std::uint32_t node = 0;
  for (auto it = key.rbegin(); it != key.rend(); ++it) {
    node = add_child(node, static_cast<unsigned char>(*it));
  }
  nodes_[node].ids.push_back(id);
}

void WildcardIndex::add(const WildcardPattern& pattern, std::uint32_t id) {
  // The longest text that a match must start or end with, else one it must hold.
  auto by_ends = [&](std::string_view head, std::string_view tail) {
    if (head.empty() && tail.empty()) {
      always_.push_back(id);
    } else if (head.size() >= tail.size()) {
      prefixes_.insert(head, id);
    } else {
      suffixes_.insert_reversed(tail, id);
    }
  };
  auto by_inner = [&](std::string_view inner) {
    if (inner.empty()) {
      always_.push_back(id);
    } else {
      infixes_.insert(inner, id);
    }
  };
  struct Visitor {
    decltype(by_ends)& ends;
    decltype(by_inner)& inner;
    void operator()(const WildcardPattern::Prefix& p) const { ends(p.prefix, {}); }
    void operator()(const WildcardPattern::Suffix& s) const { ends({}, s.suffix); }
    void operator()(const WildcardPattern::Contains& c) const { inner(c.inner); }
    void operator()(const WildcardPattern::PrefixSuffix& ps) const { ends(ps.prefix, ps.suffix); }
    void operator()(const WildcardPattern::Multi& m) const {
      std::string_view head, tail;
      if (!m.pieces.empty()) head = m.pieces.front();
      if (m.pieces.size() > 1) tail = m.pieces.back();
      if (!head.empty() || !tail.empty()) return ends(head, tail);
      std::string_view longest;
      for (const auto& piece : m.pieces) {
        if (piece.size() > longest.size()) longest = piece;
      }
      inner(longest);
    }
  };
  std::visit(Visitor{by_ends, by_inner}, pattern.value);
}

}  // namespace tarn::policy
