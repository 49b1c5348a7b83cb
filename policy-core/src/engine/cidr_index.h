#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "types/enums.h"
#include "types/ip_address.h"

namespace tarn::policy {

// Address-block rules of one family in a binary trie of their blocks with single-child chains
// collapsed: each node is a block or a fork between two, and the child taken is the address's
// bit just after the node's prefix. A question walks only the nodes on its address's path, so
// it costs the nesting depth of the blocks it meets (at most the family's width, about log2 of
// the block count for unrelated blocks), not the number of blocks or of prefix lengths in use.
//
// `Rule` needs `priority` (signed 32-bit) and `action`. Built once, then read from any number of
// threads.
template <typename Rule>
class CidrIndex {
 public:
  // `address` is the block's address as written (host bits are ignored), `prefix` at most the
  // family's width.
  void insert(const IpAddress& address, unsigned prefix, Rule rule);

  // Calls `offer(rule)` for every rule whose block holds `ip` and which `accepts(rule)` may pick,
  // skipping rules that cannot outrank `best` (priority, action) as `could_win` tells.
  template <typename CouldWin, typename Accepts, typename Offer>
  void find(const IpAddress& ip, const CouldWin& could_win, const Accepts& accepts,
            const Offer& offer) const;

  std::size_t size() const noexcept { return size_; }

  // Nodes a question for `ip` visits: for tests that bound the work of a question.
  std::size_t nodes_on_path(const IpAddress& ip) const noexcept;

 private:
  // 128 bits as two words, the first byte of the address highest.
  struct Key {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    bool operator==(const Key&) const = default;
  };
  static constexpr std::uint32_t kNone = ~std::uint32_t{0};
  struct Node {
    Key key;  // the prefix's bits; the rest zero
    std::uint32_t prefix = 0;
    std::array<std::uint32_t, 2> child{kNone, kNone};
    std::uint32_t bucket = kNone;  // a fork between blocks has no rules
    std::int32_t max_priority = 0;
  };
  // Rules of one block, best first: higher priority, then deny before allow, then policy order.
  using Bucket = std::vector<Rule>;

  static Key key_of(const IpAddress& ip) noexcept;
  static Key mask_of(unsigned prefix) noexcept;
  static Key masked(Key k, Key mask) noexcept { return {k.high & mask.high, k.low & mask.low}; }
  static unsigned bit(const Key& k, unsigned i) noexcept {
    return i < 64 ? static_cast<unsigned>(k.high >> (63 - i)) & 1u
                  : static_cast<unsigned>(k.low >> (127 - i)) & 1u;
  }
  // The length of the prefix that `a` and `b` share, at most `limit`.
  static unsigned common_length(const Key& a, const Key& b, unsigned limit) noexcept {
    const std::uint64_t high = a.high ^ b.high;
    const unsigned common =
        high != 0 ? static_cast<unsigned>(std::countl_zero(high))
                  : 64 + static_cast<unsigned>(std::countl_zero(a.low ^ b.low));  // 128 if equal
    return std::min(common, limit);
  }
  static bool holds(const Node& node, const Key& key) noexcept {
    return masked(key, mask_of(node.prefix)) == node.key;
  }

  std::uint32_t make_node(const Key& key, unsigned prefix);
  // The node of the block (`key` with host bits cleared, `prefix`), made when missing.
  std::uint32_t block_node(std::uint32_t& root, const Key& key, unsigned prefix);

  std::vector<Node> nodes_;
  std::vector<Bucket> buckets_;
  std::array<std::uint32_t, 2> roots_{kNone, kNone};  // one trie per family
  std::size_t size_ = 0;
};

// ---- implementation -----------------------------------------------------------------------

template <typename Rule>
typename CidrIndex<Rule>::Key CidrIndex<Rule>::key_of(const IpAddress& ip) noexcept {
  Key k;
  const auto& b = ip.bytes();
  for (std::size_t i = 0; i < 8; ++i) k.high = (k.high << 8) | b[i];
  for (std::size_t i = 8; i < 16; ++i) k.low = (k.low << 8) | b[i];
  return k;  // IPv4 keeps its four bytes at the top and zeros below
}

template <typename Rule>
typename CidrIndex<Rule>::Key CidrIndex<Rule>::mask_of(unsigned prefix) noexcept {
  Key m;
  if (prefix >= 64) {
    m.high = ~std::uint64_t{0};
    m.low = prefix >= 128 ? ~std::uint64_t{0} : ~(~std::uint64_t{0} >> (prefix - 64));
  } else if (prefix > 0) {
    m.high = ~(~std::uint64_t{0} >> prefix);
  }
  return m;
}

template <typename Rule>
std::uint32_t CidrIndex<Rule>::make_node(const Key& key, unsigned prefix) {
  Node node;
  node.key = masked(key, mask_of(prefix));
  node.prefix = prefix;
  nodes_.push_back(node);
  return static_cast<std::uint32_t>(nodes_.size() - 1);
}

template <typename Rule>
std::uint32_t CidrIndex<Rule>::block_node(std::uint32_t& root, const Key& key, unsigned prefix) {
  // `link` is where the current node hangs: a root or a child slot. Indices, not references:
  // making a node may move the others.
  std::uint32_t* link = &root;
  std::uint32_t parent = kNone;
  unsigned side = 0;
  auto relink = [&](std::uint32_t to) {
    if (parent == kNone) {
      root = to;
    } else {
      nodes_[parent].child[side] = to;
    }
  };
  while (true) {
    if (*link == kNone) {
      const std::uint32_t made = make_node(key, prefix);
      relink(made);
      return made;
    }
    const std::uint32_t at = *link;
    const Key here = nodes_[at].key;
    const unsigned here_prefix = nodes_[at].prefix;
    const unsigned common = common_length(key, here, std::min(prefix, here_prefix));
    if (common == here_prefix && common == prefix) return at;
    if (common == here_prefix) {
      // The block lies inside this node's: go on down the side its next bit names.
      parent = at;
      side = bit(key, here_prefix);
      link = &nodes_[at].child[side];
      continue;
    }
    if (common == prefix) {
      // The block holds this node: it takes its place, with the node below it.
      const std::uint32_t made = make_node(key, prefix);
      nodes_[made].child[bit(here, prefix)] = at;
      relink(made);
      return made;
    }
    // They part after `common` bits: a fork takes the node's place, with both below it.
    const std::uint32_t fork = make_node(key, common);
    const std::uint32_t made = make_node(key, prefix);
    nodes_[fork].child[bit(here, common)] = at;
    nodes_[fork].child[bit(key, common)] = made;
    relink(fork);
    return made;
  }
}

template <typename Rule>
void CidrIndex<Rule>::insert(const IpAddress& address, unsigned prefix, Rule rule) {
  const std::uint32_t at =
      block_node(roots_[static_cast<std::size_t>(address.family())], key_of(address), prefix);
  Node& node = nodes_[at];
  if (node.bucket == kNone) {
    node.bucket = static_cast<std::uint32_t>(buckets_.size());
    node.max_priority = rule.priority;
    buckets_.emplace_back();
  }
  node.max_priority = std::max(node.max_priority, rule.priority);
  Bucket& bucket = buckets_[node.bucket];
  // Kept sorted so that the first rule a question accepts is the best of its block.
  auto it = std::find_if(bucket.begin(), bucket.end(), [&](const Rule& r) {
    return rule.priority > r.priority ||
           (rule.priority == r.priority && rule.action == Action::Deny && r.action != Action::Deny);
  });
  bucket.insert(it, std::move(rule));
  ++size_;
}

template <typename Rule>
template <typename CouldWin, typename Accepts, typename Offer>
void CidrIndex<Rule>::find(const IpAddress& ip, const CouldWin& could_win, const Accepts& accepts,
                           const Offer& offer) const {
  const Key key = key_of(ip);
  const unsigned width = ip.max_prefix();
  for (std::uint32_t at = roots_[static_cast<std::size_t>(ip.family())]; at != kNone;) {
    const Node& node = nodes_[at];
    // Below a node that does not hold the address, no node does.
    if (!holds(node, key)) return;
    // A deny at the block's best priority is the most any of its rules could bring.
    if (node.bucket != kNone && could_win(node.max_priority, Action::Deny)) {
      for (const Rule& rule : buckets_[node.bucket]) {
        if (!could_win(rule.priority, rule.action)) break;
        if (accepts(rule)) {
          offer(rule);
          break;
        }
      }
    }
    if (node.prefix >= width) return;
    at = node.child[bit(key, node.prefix)];
  }
}

template <typename Rule>
std::size_t CidrIndex<Rule>::nodes_on_path(const IpAddress& ip) const noexcept {
  const Key key = key_of(ip);
  std::size_t visited = 0;
  for (std::uint32_t at = roots_[static_cast<std::size_t>(ip.family())]; at != kNone;) {
    const Node& node = nodes_[at];
    ++visited;
    if (!holds(node, key) || node.prefix >= ip.max_prefix()) break;
    at = node.child[bit(key, node.prefix)];
  }
  return visited;
}

}  // namespace tarn::policy
