#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "engine/segment.h"
#include "engine/trie_arena.h"

namespace tarn::policy {

// A wildcard pattern as a trie walk tests it: its kind, then the lengths of its texts, then the
// texts, in one piece of the trie's arena just before the node it leads to. Testing it reads a
// line or two that the node shares, where a WildcardPattern would take two lines of its own.
class PackedWildcard {
 public:
  // A copy of `pattern` in `arena`.
  static const PackedWildcard* make(const WildcardPattern& pattern, TrieArena& arena);

  bool matches(std::string_view text) const noexcept {
    switch (kind_) {
      case Kind::Prefix:
        return text.starts_with(first());
      case Kind::Suffix:
        return text.ends_with(first());
      case Kind::Contains:
        return lengths()[0] == 0 || text.find(first()) != std::string_view::npos;
      case Kind::PrefixSuffix: {
        const std::string_view prefix = first();
        const std::string_view suffix(prefix.data() + prefix.size(), lengths()[1]);
        return text.size() >= prefix.size() + suffix.size() && text.starts_with(prefix) &&
               text.ends_with(suffix);
      }
      case Kind::Multi:
        return multi_matches(text);
    }
    return false;
  }

  bool operator==(const WildcardPattern& pattern) const noexcept;
  WildcardPattern unpack() const;

 private:
  // In the order of WildcardPattern's alternatives.
  enum class Kind : std::uint8_t { Prefix, Suffix, Contains, PrefixSuffix, Multi };

  PackedWildcard(Kind kind, std::uint32_t count) : kind_(kind), count_(count) {}

  const std::uint32_t* lengths() const noexcept {
    return reinterpret_cast<const std::uint32_t*>(this + 1);
  }
  const char* texts() const noexcept { return reinterpret_cast<const char*>(lengths() + count_); }
  std::string_view first() const noexcept { return {texts(), lengths()[0]}; }
  bool multi_matches(std::string_view text) const noexcept;
  template <typename Visit>
  void for_each_piece(const Visit& visit) const;

  Kind kind_;
  std::uint32_t count_;  // of texts
};

}  // namespace tarn::policy
