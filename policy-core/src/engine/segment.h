#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/inline_vector.h"

namespace tarn::policy {

// A pattern for one segment with at least one '*'. Only '*' is a wildcard; every other byte,
// '?' and '[' included, stands for itself.
struct WildcardPattern {
  struct Prefix {  // 'abc*'
    std::string prefix;
    bool operator==(const Prefix&) const = default;
  };
  struct Suffix {  // '*.rs'
    std::string suffix;
    bool operator==(const Suffix&) const = default;
  };
  struct Contains {  // '*usb*', and '*' alone with an empty inner text
    std::string inner;
    bool operator==(const Contains&) const = default;
  };
  struct PrefixSuffix {  // 'lib*.so'; prefix and suffix never overlap
    std::string prefix;
    std::string suffix;
    bool operator==(const PrefixSuffix&) const = default;
  };
  struct Multi {  // 'a*b*c': the pieces between the stars, empty ones included
    std::vector<std::string> pieces;
    bool operator==(const Multi&) const = default;
  };

  std::variant<Prefix, Suffix, Contains, PrefixSuffix, Multi> value;

  // `text` holds at least one '*'.
  static WildcardPattern parse(std::string_view text);

  bool matches(std::string_view text) const noexcept;
  WildcardPattern to_lowercase() const;
  std::size_t hash() const noexcept;

  bool operator==(const WildcardPattern&) const = default;
};

// Whether `text` matches the pieces of a pattern with a '*' between each two: the first piece
// starts it, the last ends it, the others follow in order between. `piece(i)` gives piece i of
// `n`.
template <typename Piece>
bool pieces_match(std::size_t n, const Piece& piece, std::string_view text) noexcept {
  if (n == 0) return true;
  std::string_view rest = text;
  const std::string_view first = piece(0);
  if (!first.empty()) {
    if (!rest.starts_with(first)) return false;
    rest.remove_prefix(first.size());
  }
  if (n == 1) return true;
  for (std::size_t i = 1; i + 1 < n; ++i) {
    const std::string_view middle = piece(i);
    if (middle.empty()) continue;
    const std::size_t at = rest.find(middle);
    if (at == std::string_view::npos) return false;
    rest.remove_prefix(at + middle.size());
  }
  const std::string_view last = piece(n - 1);
  return last.empty() || rest.ends_with(last);
}

// One path component or host label of a pattern.
struct Segment {
  struct Literal {
    std::string text;
    bool operator==(const Literal&) const = default;
  };
  struct Star {  // any one segment
    bool operator==(const Star&) const = default;
  };
  struct GlobStar {  // zero or more whole segments
    bool operator==(const GlobStar&) const = default;
  };
  struct Wildcard {
    WildcardPattern pattern;
    bool operator==(const Wildcard&) const = default;
  };

  std::variant<Literal, Star, GlobStar, Wildcard> value;

  static Segment parse(std::string_view text);

  bool matches(std::string_view text) const noexcept;
  Segment to_lowercase() const;

  bool is_literal() const noexcept { return std::holds_alternative<Literal>(value); }
  bool is_globstar() const noexcept { return std::holds_alternative<GlobStar>(value); }
  const std::string* literal() const noexcept {
    const auto* l = std::get_if<Literal>(&value);
    return l ? &l->text : nullptr;
  }

  bool operator==(const Segment&) const = default;
};

// The key of a trie node's non-literal children.
struct ChildKey {
  struct Star {
    bool operator==(const Star&) const = default;
  };
  struct GlobStar {
    bool operator==(const GlobStar&) const = default;
  };

  std::variant<Star, GlobStar, WildcardPattern> value;

  // The key of a non-literal segment; nothing for a literal.
  static std::optional<ChildKey> of(const Segment& segment);

  std::size_t hash() const noexcept;
  bool operator==(const ChildKey&) const = default;
};

struct ChildKeyHash {
  std::size_t operator()(const ChildKey& key) const noexcept { return key.hash(); }
};

struct PathPattern {
  std::vector<Segment> segments;
  bool anchored = false;  // the pattern starts with "/"
};

// A path within PATH_MAX (4096 bytes) has at most this many components; a lookup keeps that
// many in place and allocates only for longer paths.
inline constexpr std::size_t kMaxPathSegments = 2048;

// Texts split into segments for one lookup; they view the text that was split.
using SegmentViews = InlineVector<std::string_view, kMaxPathSegments>;

// Whether a file pattern names abstract unix sockets ("@" and what lies under it).
bool names_abstract_socket(std::string_view pattern) noexcept;

PathPattern parse_path_pattern(std::string_view pattern);

// Host labels, top-level label first: '*.corp.lan' gives lan, corp, '*'.
std::vector<Segment> parse_host_pattern(std::string_view pattern);

// The labels of `host`, top-level label first, empty labels dropped; no case folding.
void parse_host_for_matching(std::string_view host, SegmentViews& labels);

// The components of `path` between "/", empty ones dropped.
void split_path(std::string_view path, SegmentViews& components);

}  // namespace tarn::policy
