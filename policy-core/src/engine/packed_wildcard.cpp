/*
 * Packs a WildcardPattern into one arena block and reads it back. The block holds the object, then
 * one 32-bit length per text, then the bytes of the texts with nothing between them. No offsets
 * are stored, so readers find a text by adding up the lengths before it. Writing, comparing and
 * unpacking all rely on the one text order that texts_of sets, so a change to that order has to
 * reach each of them.
 */
#include "engine/packed_wildcard.h"

#include <new>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace tarn::policy {
namespace {

// Kind is cast straight from the variant's index, so both lists must keep the same order. This
// checks that Multi is still at index 4.
static_assert(std::is_same_v<std::variant_alternative_t<4, decltype(WildcardPattern::value)>,
                             WildcardPattern::Multi>);

// The texts of `pattern` in the order the packed form keeps them.
std::vector<std::string_view> texts_of(const WildcardPattern& pattern) {
  // The views point into `pattern`, which must outlive the result.
  struct Visitor {
    std::vector<std::string_view> operator()(const WildcardPattern::Prefix& p) const {
      return {p.prefix};
    }
    std::vector<std::string_view> operator()(const WildcardPattern::Suffix& s) const {
      return {s.suffix};
    }
    std::vector<std::string_view> operator()(const WildcardPattern::Contains& c) const {
      return {c.inner};
    }
    std::vector<std::string_view> operator()(const WildcardPattern::PrefixSuffix& ps) const {
      return {ps.prefix, ps.suffix};
    }
    std::vector<std::string_view> operator()(const WildcardPattern::Multi& m) const {
      return {m.pieces.begin(), m.pieces.end()};
    }
  };
  return std::visit(Visitor{}, pattern.value);
}

}  // namespace

const PackedWildcard* PackedWildcard::make(const WildcardPattern& pattern, TrieArena& arena) {
  const std::vector<std::string_view> texts = texts_of(pattern);
  std::size_t bytes = sizeof(PackedWildcard) + texts.size() * sizeof(std::uint32_t);
  for (const std::string_view text : texts) bytes += text.size();
  // The lengths start right behind the object, whose own alignment already suits them because it
  // holds a std::uint32_t.
  void* at = arena.allocate(bytes, alignof(PackedWildcard));
  auto* packed = ::new (at) PackedWildcard(static_cast<Kind>(pattern.value.index()),
                                           static_cast<std::uint32_t>(texts.size()));
  auto* lengths = reinterpret_cast<std::uint32_t*>(packed + 1);
  char* out = reinterpret_cast<char*>(lengths + texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    lengths[i] = static_cast<std::uint32_t>(texts[i].size());
    // An empty text adds no bytes; its zero length alone records it.
    if (!texts[i].empty()) std::memcpy(out, texts[i].data(), texts[i].size());
    out += texts[i].size();
  }
  return packed;
}

template <typename Visit>
void PackedWildcard::for_each_piece(const Visit& visit) const {
  const char* text = texts();
  for (std::uint32_t i = 0; i < count_; ++i) {
    visit(std::string_view(text, lengths()[i]));
    text += lengths()[i];
  }
}

bool PackedWildcard::multi_matches(std::string_view text) const noexcept {
  // The pieces are asked for in order, so each is found from the one before.
  std::size_t next = 0;
  const char* at = texts();
  // `next` and `at` last across calls, so each length is added once per match. Asking for an
  // earlier piece would pair its length with the bytes of a later one.
  auto piece = [&](std::size_t i) {
    for (; next < i; ++next) at += lengths()[next];
    return std::string_view(at, lengths()[i]);
  };
  return pieces_match(count_, piece, text);
}

bool PackedWildcard::operator==(const WildcardPattern& pattern) const noexcept {
  if (static_cast<std::size_t>(kind_) != pattern.value.index()) return false;
  const std::vector<std::string_view> texts = texts_of(pattern);
  // Two Multi patterns may differ in their number of pieces; equal counts also keep texts[i++] in
  // range below.
  if (texts.size() != count_) return false;
  std::size_t i = 0;
  bool same = true;
  for_each_piece([&](std::string_view piece) { same = same && piece == texts[i++]; });
  return same;
}

WildcardPattern PackedWildcard::unpack() const {
  std::vector<std::string> pieces;
  for_each_piece([&](std::string_view piece) { pieces.emplace_back(piece); });
  // Indexing pieces is in range because make stored one text for the first three kinds and two for
  // PrefixSuffix.
  switch (kind_) {
    case Kind::Prefix:
      return {WildcardPattern::Prefix{std::move(pieces[0])}};
    case Kind::Suffix:
      return {WildcardPattern::Suffix{std::move(pieces[0])}};
    case Kind::Contains:
      return {WildcardPattern::Contains{std::move(pieces[0])}};
    case Kind::PrefixSuffix:
      return {WildcardPattern::PrefixSuffix{std::move(pieces[0]), std::move(pieces[1])}};
    case Kind::Multi:
      break;
  }
  return {WildcardPattern::Multi{std::move(pieces)}};
}

}  // namespace tarn::policy
