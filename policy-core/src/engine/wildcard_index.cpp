/*
 * Builds the tries that narrow a segment down to the wildcard patterns it could match.
 * WildcardIndex::add picks one text per pattern and files the id under it as a prefix, a reversed
 * suffix or an infix, or in always_ when there is no text to use. Both insert forms end in
 * insert_bytes, which walks from the root, adds missing edges and appends the id to the last
 * node's list. Hashing and probing here must stay in step with child() and walk() in the header,
 * or lookups miss keys.
 */
#include "engine/wildcard_index.h"

#include <algorithm>

namespace tarn::policy {

template <typename Bytes>
void KeyTrie::insert_bytes(const Bytes& bytes, std::uint32_t id) {
  std::uint32_t node = 0;
  std::uint64_t hash = kSeed;
  std::size_t last = 0;  // the slot of the edge into `node`
  for (const char c : bytes) {
    hash = step(hash, static_cast<unsigned char>(c));
    // This comes before the slot is computed, because grow moves the edges and changes the mask.
    // An empty table fails the test (2 > 0) and gets 16 slots; with 8 edges in place the next byte
    // (18 > 16) doubles them, even if its edge exists. The free slots are what ends a probe.
    if (2 * (edge_count_ + 1) > edges_.size()) grow();
    const std::size_t mask = edges_.size() - 1;
    const std::uint32_t key = key_of(hash);
    std::size_t i = slot_of(key);
    while (edges_[i].child != kNone && !(edges_[i].hash == key && edges_[i].parent == node)) {
      i = (i + 1) & mask;
    }
    if (edges_[i].child == kNone) {
      // The new node's number is the size of first_ before the push below. The root holds entry 0,
      // so a child is never 0, the mark of an empty slot.
      edges_[i] = Edge{key, node, static_cast<std::uint32_t>(first_.size())};
      first_.push_back(kNoLink);
      ++edge_count_;
    }
    node = edges_[i].child & ~kHasIds;
    last = i;
  }
  const auto link = static_cast<std::uint32_t>(links_.size());
  links_.push_back(Link{id, kNoLink});
  // The pointer may lead into links_, so it is taken only after the push_back above, which can
  // move that vector.
  std::uint32_t* tail = &first_[node];
  while (*tail != kNoLink) tail = &links_[*tail].next;
  *tail = link;
  longest_ = std::max(longest_, static_cast<std::size_t>(bytes.size()));
  // Mark the edge into `node`: a walk reads the ids of a node only when its edge says so.
  if (node != 0) edges_[last].child |= kHasIds;
}

void KeyTrie::grow() {
  std::vector<Edge> old = std::move(edges_);
  edges_.assign(old.empty() ? 16 : 2 * old.size(), Edge{});
  const std::size_t mask = edges_.size() - 1;
  for (const Edge& e : old) {
    if (e.child == kNone) continue;
    // Slots depend on the table size, so each edge is placed anew; kHasIds travels along in child.
    std::size_t i = slot_of(e.hash);
    while (edges_[i].child != kNone) i = (i + 1) & mask;
    edges_[i] = e;
  }
}

void KeyTrie::insert(std::string_view key, std::uint32_t id) { insert_bytes(key, id); }

void KeyTrie::insert_reversed(std::string_view key, std::uint32_t id) {
  insert_bytes(std::string(key.rbegin(), key.rend()), id);
}

void WildcardIndex::add(const WildcardPattern& pattern, std::uint32_t id) {
  // The longest text that a match must start or end with, else one it must hold.
  auto by_ends = [&](std::string_view head, std::string_view tail) {
    if (head.empty() && tail.empty()) {
      always_.push_back(id);
    } else if (head.size() >= tail.size()) {
      // Only the longer end is filed, and a tie goes to the prefix: 'ab*cde' is filed under its
      // suffix, as 'edc'.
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
      // Open at both ends, as with the pieces '', 'foo', 'ba', '': the longest piece, 'foo', is
      // filed as an infix.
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
