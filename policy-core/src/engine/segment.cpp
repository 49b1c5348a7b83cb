/*
 * Turns rule patterns into segments, and looked-up paths and hosts into plain views, then matches,
 * lower-cases and hashes what the patterns became. Both sides are split by the same helper and
 * drop empty pieces, so that segment and text line up. Host labels are reversed on both sides,
 * which puts the rightmost label first. A change to splitting or order on one side must be made on
 * the other too.
 */
#include "engine/segment.h"

#include <algorithm>
#include <functional>

#include "text/lower_case.h"

namespace tarn::policy {
namespace {

// The old seed is shifted into the sum, so the order of the values counts: pieces "a", "b" are
// mixed differently from "b", "a".
void hash_combine(std::size_t& seed, std::size_t v) noexcept {
  seed ^= v + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

std::size_t hash_text(std::string_view text) noexcept {
  return std::hash<std::string_view>{}(text);
}

bool has_star(std::string_view text) noexcept { return text.find('*') != std::string_view::npos; }

// Calls `piece` for each piece of `text` between `separator`s, empty pieces included.
template <typename F>
void for_each_piece(std::string_view text, char separator, F&& piece) {
  // A text with n separators gives n + 1 pieces, so an empty text still gives one empty piece, and
  // "a**b" split at '*' gives "a", "" and "b".
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      piece(text.substr(start));
      return;
    }
    piece(text.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace

// Picks the simplest form that the stars allow, so that common patterns need only a prefix, suffix
// or substring test. "a*" becomes a Prefix, "*a" a Suffix, "a*b" a PrefixSuffix and "*a*" a
// Contains, while "a*b*c" stays a Multi of three pieces. "*" and "**" both end as a Contains with
// empty text, which matches everything.
WildcardPattern WildcardPattern::parse(std::string_view text) {
  std::vector<std::string> pieces;
  for_each_piece(text, '*', [&](std::string_view piece) { pieces.emplace_back(piece); });

  if (pieces.size() == 2) {
    std::string& a = pieces[0];
    std::string& b = pieces[1];
    if (!a.empty() && b.empty()) return {Prefix{std::move(a)}};
    if (a.empty() && !b.empty()) return {Suffix{std::move(b)}};
    if (a.empty() && b.empty()) return {Contains{}};
    return {PrefixSuffix{std::move(a), std::move(b)}};
  }
  if (pieces.size() == 3 && pieces[0].empty() && pieces[2].empty()) {
    return {Contains{std::move(pieces[1])}};
  }
  // Text without a star becomes a Prefix, which accepts longer texts too. Segment::parse makes
  // such text a Literal and does not come here.
  if (pieces.size() == 1) return {Prefix{std::move(pieces[0])}};
  return {Multi{std::move(pieces)}};
}

bool WildcardPattern::matches(std::string_view text) const noexcept {
  struct Visitor {
    std::string_view text;
    bool operator()(const Prefix& p) const noexcept { return text.starts_with(p.prefix); }
    bool operator()(const Suffix& s) const noexcept { return text.ends_with(s.suffix); }
    bool operator()(const Contains& c) const noexcept {
      return c.inner.empty() || text.find(c.inner) != std::string_view::npos;
    }
    bool operator()(const PrefixSuffix& ps) const noexcept {
      // The size test keeps prefix and suffix from sharing bytes: "ab*ba" must not match "aba",
      // which starts with "ab" and ends with "ba" but has 3 bytes where 4 are needed.
      return text.size() >= ps.prefix.size() + ps.suffix.size() && text.starts_with(ps.prefix) &&
             text.ends_with(ps.suffix);
    }
    bool operator()(const Multi& m) const noexcept {
      // PackedWildcard::multi_matches uses the same pieces_match, so the packed and unpacked forms
      // of a pattern give the same answer.
      return pieces_match(
          m.pieces.size(), [&m](std::size_t i) -> std::string_view { return m.pieces[i]; }, text);
    }
  };
  return std::visit(Visitor{text}, value);
}

// Lowers each text on its own and keeps the alternative, so the places of the stars do not move
// and nothing is parsed again.
WildcardPattern WildcardPattern::to_lowercase() const {
  struct Visitor {
    WildcardPattern operator()(const Prefix& p) const {
      return {Prefix{unicode::to_lowercase(p.prefix)}};
    }
    WildcardPattern operator()(const Suffix& s) const {
      return {Suffix{unicode::to_lowercase(s.suffix)}};
    }
    WildcardPattern operator()(const Contains& c) const {
      return {Contains{unicode::to_lowercase(c.inner)}};
    }
    WildcardPattern operator()(const PrefixSuffix& ps) const {
      return {PrefixSuffix{unicode::to_lowercase(ps.prefix), unicode::to_lowercase(ps.suffix)}};
    }
    WildcardPattern operator()(const Multi& m) const {
      Multi out;
      out.pieces.reserve(m.pieces.size());
      for (const auto& piece : m.pieces) out.pieces.push_back(unicode::to_lowercase(piece));
      return {std::move(out)};
    }
  };
  return std::visit(Visitor{}, value);
}

std::size_t WildcardPattern::hash() const noexcept {
  // Starting from the index mixes in the kind, so that Prefix "a" and Suffix "a" start from
  // different seeds.
  std::size_t h = value.index();
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Prefix>) {
          hash_combine(h, hash_text(v.prefix));
        } else if constexpr (std::is_same_v<V, Suffix>) {
          hash_combine(h, hash_text(v.suffix));
        } else if constexpr (std::is_same_v<V, Contains>) {
          hash_combine(h, hash_text(v.inner));
        } else if constexpr (std::is_same_v<V, PrefixSuffix>) {
          hash_combine(h, hash_text(v.prefix));
          hash_combine(h, hash_text(v.suffix));
        } else {
          hash_combine(h, v.pieces.size());
          for (const auto& piece : v.pieces) hash_combine(h, hash_text(piece));
        }
      },
      value);
  return h;
}

Segment Segment::parse(std::string_view text) {
  // Both exact tests must come before has_star, which is true for these texts as well and would
  // turn them into ordinary wildcards. "a**" is such a wildcard, not a GlobStar.
  if (text == "**") return {GlobStar{}};
  if (text == "*") return {Star{}};
  if (has_star(text)) return {Wildcard{WildcardPattern::parse(text)}};
  return {Literal{std::string(text)}};
}

bool Segment::matches(std::string_view text) const noexcept {
  if (const auto* l = std::get_if<Literal>(&value)) return l->text == text;
  if (const auto* w = std::get_if<Wildcard>(&value)) return w->pattern.matches(text);
  // Star and GlobStar accept whatever single segment they are given; that a GlobStar may span
  // several is not decided here.
  return true;
}

Segment Segment::to_lowercase() const {
  if (const auto* l = std::get_if<Literal>(&value))
    return {Literal{unicode::to_lowercase(l->text)}};
  if (const auto* w = std::get_if<Wildcard>(&value)) return {Wildcard{w->pattern.to_lowercase()}};
  // Star and GlobStar hold no text to lower.
  return *this;
}

std::optional<ChildKey> ChildKey::of(const Segment& segment) {
  if (std::holds_alternative<Segment::Star>(segment.value)) return ChildKey{Star{}};
  if (std::holds_alternative<Segment::GlobStar>(segment.value)) return ChildKey{GlobStar{}};
  if (const auto* w = std::get_if<Segment::Wildcard>(&segment.value)) return ChildKey{w->pattern};
  // A Literal has no ChildKey, so callers must handle the empty result by filing literals in
  // another way.
  return std::nullopt;
}

std::size_t ChildKey::hash() const noexcept {
  // Star and GlobStar differ by index alone; only a wildcard adds the hash of its pattern.
  std::size_t h = value.index();
  if (const auto* w = std::get_if<WildcardPattern>(&value)) hash_combine(h, w->hash());
  return h;
}

// The "@" must be a whole first component: "@/x" qualifies, "@x" does not.
bool names_abstract_socket(std::string_view pattern) noexcept {
  return pattern == "@" || pattern.starts_with("@/");
}

PathPattern parse_path_pattern(std::string_view pattern) {
  PathPattern out;
  if (pattern.empty()) return out;
  // An abstract unix name is judged as a path under "@", a root of its own: a pattern that names
  // one is anchored there, so that it never matches a run of some file's path.
  out.anchored = pattern.front() == '/' || names_abstract_socket(pattern);
  // The leading slash may go only now, since `anchored` has been read from it.
  if (pattern.front() == '/') pattern.remove_prefix(1);
  if (!pattern.empty() && pattern.back() == '/') pattern.remove_suffix(1);
  // "/" ends here, anchored and without segments.
  if (pattern.empty()) return out;
  for_each_piece(pattern, '/', [&](std::string_view piece) {
    if (!piece.empty()) out.segments.push_back(Segment::parse(piece));
  });
  return out;
}

// "*.b.c" becomes "c", "b", Star, so patterns with the same ending share their first segments. A
// trailing dot leaves no segment.
std::vector<Segment> parse_host_pattern(std::string_view pattern) {
  std::vector<Segment> out;
  for_each_piece(pattern, '.', [&](std::string_view label) {
    if (!label.empty()) out.push_back(Segment::parse(label));
  });
  std::reverse(out.begin(), out.end());
  return out;
}

void parse_host_for_matching(std::string_view host, SegmentViews& labels) {
  const std::size_t first = labels.size();
  for_each_piece(host, '.', [&](std::string_view label) {
    if (!label.empty()) labels.push_back(label);
  });
  // Only the labels added by this call are reversed; whatever the caller already had in `labels`
  // stays in place.
  std::reverse(labels.begin() + first, labels.end());
}

// Appends without clearing `components`. The views point into `path`, which must outlive them, and
// "/a//b/" adds just "a" and "b".
void split_path(std::string_view path, SegmentViews& components) {
  for_each_piece(path, '/', [&](std::string_view piece) {
    if (!piece.empty()) components.push_back(piece);
  });
}

}  // namespace tarn::policy
