#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/segment.h"

namespace tarn::policy {

// A trie of byte strings, each key carrying the ids filed under it. Its edges sit in one table
// found by the hash of the key bytes up to the edge, so that the table slots of every step of a
// walk are known before the walk reads any of them: a large trie's misses along one text then
// overlap. An edge is told apart by its parent node and that hash (one step of the hash cannot map
// two bytes to one value), so a lookup never takes a wrong edge.
class KeyTrie {
 public:
  KeyTrie() : first_(1, kNoLink) {}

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

  bool empty() const noexcept { return edge_count_ == 0 && first_[0] == kNoLink; }

 private:
  struct Edge {
    // The high half of the hash of the key bytes up to and including this edge's byte. Two
    // edges from one parent differ there: the hash of the bytes before is the same, and one
    // step moves hashes of different bytes at least 2^40 - 2^17 apart.
    std::uint32_t hash = 0;
    std::uint32_t parent = 0;  // node
    std::uint32_t child = 0;   // node, with kHasIds; 0: an empty slot (the root is no child)
  };
  static constexpr std::uint32_t kNone = 0;
  static constexpr std::uint32_t kHasIds = 0x80000000U;
  static constexpr std::uint64_t kSeed = 0xcbf29ce484222325ULL;
  static constexpr std::size_t kPrefetched = 64;

  static std::uint64_t step(std::uint64_t hash, unsigned char byte) noexcept {
    return (hash ^ byte) * 0x100000001b3ULL;
  }
  static std::uint32_t key_of(std::uint64_t hash) noexcept {
    return static_cast<std::uint32_t>(hash >> 32);
  }
  std::size_t slot_of(std::uint32_t key) const noexcept {
    return static_cast<std::size_t>((key * 0x9e3779b97f4a7c15ULL) >> 32) & (edges_.size() - 1);
  }
  void prefetch(std::uint64_t hash) const noexcept {
    __builtin_prefetch(&edges_[slot_of(key_of(hash))]);
  }
  // The child of `node` whose edge hash is `hash`, with kHasIds; kNone when there is none.
  std::uint32_t child(std::uint32_t node, std::uint64_t hash) const noexcept {
    if (edges_.empty()) return kNone;
    const std::size_t mask = edges_.size() - 1;
    const std::uint32_t key = key_of(hash);
    for (std::size_t i = slot_of(key);; i = (i + 1) & mask) {
      const Edge& e = edges_[i];
      if (e.child == kNone) return kNone;
      if (e.hash == key && e.parent == node) return e.child;
    }
  }
  template <typename Found>
  void found_at(std::uint32_t child, const Found& found) const {
    if (child & kHasIds) ids_of(child & ~kHasIds, found);
  }
  template <typename Found>
  void ids_of(std::uint32_t node, const Found& found) const {
    for (std::uint32_t l = first_[node]; l != kNoLink; l = links_[l].next) found(links_[l].id);
  }
  // Walks the bytes that `at(i)` gives for i below `n`, reporting the ids on the way.
  template <typename At, typename Found>
  void walk(std::size_t n, const At& at, const Found& found) const;
  template <typename Bytes>
  void insert_bytes(const Bytes& bytes, std::uint32_t id);
  void grow();

  std::vector<Edge> edges_;  // a power of two, at most half full; empty without edges
  std::size_t edge_count_ = 0;
  std::size_t longest_ = 0;  // the longest key's bytes: no walk goes deeper
  // The ids of each node, in the order they were filed: a list through `links_`. Most nodes
  // have none, and few more than one.
  struct Link {
    std::uint32_t id = 0;
    std::uint32_t next = 0;
  };
  static constexpr std::uint32_t kNoLink = UINT32_MAX;
  std::vector<std::uint32_t> first_;  // by node, the root is node 0: its first link
  std::vector<Link> links_;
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

template <typename At, typename Found>
void KeyTrie::walk(std::size_t n, const At& at, const Found& found) const {
  ids_of(0, found);
  n = std::min(n, longest_);
  if (n == 0) return;
  // The first step alone: its few edges stay in the caches, and most texts go no further. A
  // text that does has the slots of its next steps loaded at once.
  std::uint64_t hash = step(kSeed, at(0));
  std::uint32_t next = child(0, hash);
  if (next == kNone) return;
  found_at(next, found);
  std::uint32_t node = next & ~kHasIds;
  std::array<std::uint64_t, kPrefetched> hashes;
  const std::size_t ahead = std::min(n, kPrefetched);
  hashes[0] = hash;
  for (std::size_t i = 1; i < ahead; ++i) {
    hashes[i] = step(hashes[i - 1], at(i));
    prefetch(hashes[i]);
  }
  for (std::size_t i = 1; i < n; ++i) {
    hash = i < ahead ? hashes[i] : step(hash, at(i));
    next = child(node, hash);
    if (next == kNone) return;
    found_at(next, found);
    node = next & ~kHasIds;
  }
}

template <typename Found>
void KeyTrie::prefixes_of(std::string_view text, const Found& found) const {
  walk(
      text.size(), [text](std::size_t i) { return static_cast<unsigned char>(text[i]); }, found);
}

template <typename Found>
void KeyTrie::suffixes_of(std::string_view text, const Found& found) const {
  const std::size_t n = text.size();
  walk(
      n, [text, n](std::size_t i) { return static_cast<unsigned char>(text[n - 1 - i]); }, found);
}

template <typename Found>
void KeyTrie::infixes_of(std::string_view text, const Found& found) const {
  if (edges_.empty()) return;
  for (std::size_t start = 0; start < text.size(); ++start) {
    std::uint32_t node = 0;
    std::uint64_t hash = kSeed;
    const std::size_t end = start + std::min(text.size() - start, longest_);
    for (std::size_t i = start; i < end; ++i) {
      hash = step(hash, static_cast<unsigned char>(text[i]));
      const std::uint32_t next = child(node, hash);
      if (next == kNone) break;
      found_at(next, found);
      node = next & ~kHasIds;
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
