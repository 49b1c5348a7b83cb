#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "types/enums.h"
#include "types/ip_address.h"

namespace tarn::policy {

// Address-block rules of one family, filed by prefix length: one hash table per length in use,
// keyed by the block's address with the host bits cleared. A question costs one probe per
// length in use (at most 33 or 129), however many blocks there are.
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

 private:
  // 128 bits as two words, the first byte of the address highest.
  struct Key {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      std::uint64_t h = k.high * 0x9e3779b97f4a7c15ULL ^ (k.low + 0x7f4a7c159e3779b9ULL);
      return static_cast<std::size_t>(h ^ (h >> 29));
    }
  };
  // Rules of one block, best first: higher priority, then deny before allow, then policy order.
  using Bucket = std::vector<Rule>;
  struct Level {
    unsigned prefix = 0;
    Key mask;
    std::int32_t max_priority = 0;
    std::unordered_map<Key, Bucket, KeyHash> blocks;
  };

  static Key key_of(const IpAddress& ip) noexcept;
  static Key mask_of(unsigned prefix) noexcept;
  static Key masked(Key k, Key mask) noexcept { return {k.high & mask.high, k.low & mask.low}; }

  // Longest prefix first; one list per family.
  std::array<std::vector<Level>, 2> levels_;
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
void CidrIndex<Rule>::insert(const IpAddress& address, unsigned prefix, Rule rule) {
  auto& levels = levels_[static_cast<std::size_t>(address.family())];
  auto it = std::find_if(levels.begin(), levels.end(),
                         [prefix](const Level& l) { return l.prefix <= prefix; });
  if (it == levels.end() || it->prefix != prefix) {
    Level level;
    level.prefix = prefix;
    level.mask = mask_of(prefix);
    level.max_priority = rule.priority;
    it = levels.insert(it, std::move(level));
  }
  it->max_priority = std::max(it->max_priority, rule.priority);
  Bucket& bucket = it->blocks[masked(key_of(address), it->mask)];
  // Kept sorted so that the first rule a question accepts is the best of its block.
  auto at = std::find_if(bucket.begin(), bucket.end(), [&](const Rule& r) {
    return rule.priority > r.priority ||
           (rule.priority == r.priority && rule.action == Action::Deny && r.action != Action::Deny);
  });
  bucket.insert(at, std::move(rule));
  ++size_;
}

template <typename Rule>
template <typename CouldWin, typename Accepts, typename Offer>
void CidrIndex<Rule>::find(const IpAddress& ip, const CouldWin& could_win, const Accepts& accepts,
                           const Offer& offer) const {
  const auto& levels = levels_[static_cast<std::size_t>(ip.family())];
  if (levels.empty()) return;
  const Key key = key_of(ip);
  for (const Level& level : levels) {
    // A deny at the level's best priority is the most any of its rules could bring.
    if (!could_win(level.max_priority, Action::Deny)) continue;
    auto it = level.blocks.find(masked(key, level.mask));
    if (it == level.blocks.end()) continue;
    for (const Rule& rule : it->second) {
      if (!could_win(rule.priority, rule.action)) break;
      if (accepts(rule)) {
        offer(rule);
        break;
      }
    }
  }
}

}  // namespace tarn::policy
