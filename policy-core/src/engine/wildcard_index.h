#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/segment.h"

namespace tarn::policy {

// A trie of byte strings, each key carrying the ids filed under it.
class KeyTrie {
 public:
  KeyTrie() : nodes_(1) {}

  void insert(std::string_view key, std::uint32_t id);
  void insert_reversed(std::string_view key, std::uint32_t id);

  // Calls `found(id)` for every key that `text` starts with (`prefixes_of`), ends with
  // (`suffixes_of`, keys inserted reversed), or holds anywhere (`infixes_of`; an id may come
  // more than once).
  template <typename Found>
  void prefixes_of(std::string_view text, const Found& found) const;
  template <typename Found>
  void suffixes_of(std::string_view text, const Found& found) const;
  template <typename Found>
  void infixes_of(std::string_view text, const Found& found) const;

  bool empty() const noexcept { return nodes_.size() == 1 && nodes_[0].ids.empty(); }

 private:
  struct Node {
    std::vector<std::pair<unsigned char, std::uint32_t>> children;  // sorted by byte
    std::vector<std::uint32_t> ids;
  };
  static constexpr std::uint32_t kNone = 0;  // the root is nobody's child

  std::uint32_t child(std::uint32_t node, unsigned char byte) const noexcept;
  std::uint32_t add_child(std::uint32_t node, unsigned char byte);

  std::vector<Node> nodes_;
};

// The wildcard patterns side by side under one trie node, filed by a text that every segment
// they match must start with, end with or hold, so that a segment meets only the patterns that
// share text with it: the cost of a lookup grows with the segment, not with the patterns.
class WildcardIndex {
 public:
  // Files pattern `id`; ids are the patterns' places in their node, counted from 0.
  void add(const WildcardPattern& pattern, std::uint32_t id);

  // Calls `candidate(id)` for every pattern that may match `text` (each at least once; the
  // caller tests it): every pattern that matches is among them.
  template <typename Candidate>
  void candidates(std::string_view text, const Candidate& candidate) const;

 private:
  KeyTrie prefixes_;
  KeyTrie suffixes_;
  KeyTrie infixes_;
  std::vector<std::uint32_t> always_;  // no text to file under: '*', '**', 'a**'-like forms
};

// ---- implementation -----------------------------------------------------------------------

inline std::uint32_t KeyTrie::child(std::uint32_t node, unsigned char byte) const noexcept {
  const auto& children = nodes_[node].children;
  if (children.size() > 8) {
    auto it = std::lower_bound(children.begin(), children.end(), byte,
                               [](const auto& entry, unsigned char b) { return entry.first < b; });
    return it != children.end() && it->first == byte ? it->second : kNone;
  }
  for (const auto& [b, index] : children) {
    if (b == byte) return index;
    if (b > byte) break;
  }
  return kNone;
}

template <typename Found>
void KeyTrie::prefixes_of(std::string_view text, const Found& found) const {
  std::uint32_t node = 0;
  for (std::size_t i = 0;; ++i) {
    for (std::uint32_t id : nodes_[node].ids) found(id);
    if (i == text.size()) return;
    node = child(node, static_cast<unsigned char>(text[i]));
    if (node == kNone) return;
  }
}

template <typename Found>
void KeyTrie::suffixes_of(std::string_view text, const Found& found) const {
  std::uint32_t node = 0;
  for (std::size_t i = text.size();; --i) {
    for (std::uint32_t id : nodes_[node].ids) found(id);
    if (i == 0) return;
    node = child(node, static_cast<unsigned char>(text[i - 1]));
    if (node == kNone) return;
  }
}

template <typename Found>
void KeyTrie::infixes_of(std::string_view text, const Found& found) const {
  for (std::size_t start = 0; start < text.size(); ++start) {
    std::uint32_t node = child(0, static_cast<unsigned char>(text[start]));
    for (std::size_t i = start + 1; node != kNone; ++i) {
      for (std::uint32_t id : nodes_[node].ids) found(id);
      if (i == text.size()) break;
      node = child(node, static_cast<unsigned char>(text[i]));
    }
  }
}

template <typename Candidate>
void WildcardIndex::candidates(std::string_view text, const Candidate& candidate) const {
  for (std::uint32_t id : always_) candidate(id);
  prefixes_.prefixes_of(text, candidate);
  suffixes_.suffixes_of(text, candidate);
  if (!infixes_.empty()) infixes_.infixes_of(text, candidate);
}

}  // namespace tarn::policy
