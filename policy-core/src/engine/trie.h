#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/inline_vector.h"
#include "engine/packed_wildcard.h"
#include "engine/path_places.h"
#include "engine/segment.h"
#include "engine/text_hash.h"
#include "engine/text_map.h"
#include "engine/trie_arena.h"
#include "engine/wildcard_index.h"
#include "types/enums.h"

namespace tarn::policy {

// One rule filed in a segment trie; T holds the conditions of its kind. Only what a lookup reads:
// a large policy's rules must stay small to stay in the caches.
template <typename T>
struct TrieRule {
  std::int32_t priority = 0;
  Action action = Action::Allow;
  bool anchored = false;
  T data{};
};

// True when a candidate (priority, action) replaces the best so far: a higher priority, or an
// equal one that denies where the best does not. Otherwise the earlier candidate stays.
constexpr bool outranks(std::int32_t priority, Action action, std::int32_t best_priority,
                        Action best_action) noexcept {
  return priority > best_priority ||
         (priority == best_priority && action == Action::Deny && best_action != Action::Deny);
}

// Rule kinds whose rules at one trie node a lookup can tell apart by one text before their
// conditions are tested opt in with a specialisation giving `kEnabled = true` and
// `static std::optional<std::string_view> of(const T&)`: the text a rule needs (none: any). The
// lookup's condition then offers `std::optional<std::string_view> lookup_key() const`.
template <typename T>
struct RuleKey {
  static constexpr bool kEnabled = false;
};

// The rules of a trie node by their key, each list best first.
struct KeyedRules {
  std::unordered_map<std::string, std::vector<std::uint32_t>, TextHash, std::equal_to<>> by_key;
  std::vector<std::uint32_t> any;
};

// A node of a segment trie. Nodes, and the small tables and rule lists they hold, live in the
// arena of their trie, which must outlive them; a node destroys its descendants.
template <typename T>
struct TrieNode {
  using Children = ChildMap<TrieNode>;
  // A wildcard child and its pattern; both in the arena, the pattern just before the node, so
  // that testing a pattern loads the lines of the node it leads to.
  using Wildcard = std::pair<const PackedWildcard*, TrieNode*>;
  using Wildcards = ArenaArray<Wildcard>;

  // The wildcard children: kept in insertion order; beyond a few, a table of their places by
  // the patterns' hashes for filing, and a segment finds the ones it may match through their
  // texts.
  struct Patterns {
    struct Wide {
      std::vector<std::uint32_t> index;  // place + 1 (0: empty); a power of two, half full
      WildcardIndex lookup;
    };
    Wildcards list;
    std::unique_ptr<Wide> wide;  // beyond kWildcardsScanned

    // The place of `pattern` in `list`; list.size() when it is not there.
    std::size_t find(const WildcardPattern& pattern) const noexcept;
    void index_place(std::size_t place);
    // Calls `visit(child)` for every child whose pattern matches `segment`, in the order the
    // children were made.
    template <typename Visit>
    void for_each_match(std::string_view segment, const Visit& visit) const;
  };
  // The places of `rules`, best first: higher priority, then deny, then insertion order; the
  // first one a lookup accepts is the best of the node. Beyond a few rules of a keyed kind, the
  // rules by key as well.
  struct Ranking {
    ArenaArray<std::uint32_t> ranked;
    std::unique_ptr<KeyedRules> keyed;
  };

  struct Extra {
    Patterns patterns;
    Ranking ranking;
  };

  // What every step of a walk reads comes first; what few nodes have hangs off a pointer, made
  // when first needed, so that a node takes a cache line and a large policy's trie spans as few
  // as it can.
  Children literal_children;
  ArenaArray<TrieRule<T>> rules;  // patterns that end here, in insertion order
  TrieNode* star = nullptr;
  TrieNode* globstar = nullptr;
  // In the arena; none without wildcard children and while the node has at most one rule.
  Extra* extra = nullptr;
  static constexpr std::size_t kRulesScanned = 8;
  static constexpr std::size_t kWildcardsScanned = 8;

  TrieNode() = default;
  TrieNode(TrieNode&& other) noexcept
      : literal_children(std::move(other.literal_children)),
        rules(std::move(other.rules)),
        star(std::exchange(other.star, nullptr)),
        globstar(std::exchange(other.globstar, nullptr)),
        extra(std::exchange(other.extra, nullptr)) {}
  TrieNode& operator=(TrieNode&&) = delete;
  // A pattern of many segments is a chain as deep; destroyed node by node it would take one
  // stack frame per segment, so the descendants are destroyed here one level at a time.
  ~TrieNode();

  // The wildcard children; none when it has none.
  const Patterns* patterns() const noexcept {
    return extra && !extra->patterns.list.empty() ? &extra->patterns : nullptr;
  }
  // The ranking of the rules; none while the node has at most one rule.
  const Ranking* ranking() const noexcept {
    return extra && !extra->ranking.ranked.empty() ? &extra->ranking : nullptr;
  }
  std::span<const Wildcard> wildcards() const noexcept {
    const Patterns* p = patterns();
    if (!p) return {};
    return {p->list.data(), p->list.size()};
  }
  const WildcardIndex* wildcard_lookup() const noexcept {
    const Patterns* p = patterns();
    return p && p->wide ? &p->wide->lookup : nullptr;
  }

  // The child for `segment`, made in `arena` when missing.
  TrieNode& child(Segment&& segment, TrieArena& arena);

  void add_rule(TrieRule<T> rule, TrieArena& arena);

  // Calls `visit(child)` for every wildcard child whose pattern matches `segment`, in the order
  // the children were made.
  template <typename Visit>
  void for_each_matching_wildcard(std::string_view segment, const Visit& visit) const;

 private:
  // Moves the children out to `out`, to be destroyed by the caller, and destroys what the node
  // holds in the arena besides.
  void release(std::vector<TrieNode*>& out) noexcept;
};

// A pattern that may match at any position of a path.
template <typename T>
struct NonAnchoredPattern {
  std::vector<Segment> segments;  // lower-cased
  TrieRule<T> rule;
};

// Where a non-anchored pattern is filed; the key is a literal text of the pattern that every
// path it matches must hold, so a lookup reaches it through that text alone.
struct NonAnchoredFiling {
  enum class Table : std::uint8_t { ByExtension, BySegment, Complex };
  Table table = Table::Complex;
  std::string_view key;  // views the pattern's segments
};
NonAnchoredFiling file_non_anchored(std::span<const Segment> segments) noexcept;

// The extension of a lookup: the text after the last "." of the last segment.
std::optional<std::string_view> lookup_extension(std::span<const std::string_view> path) noexcept;

// Whether `pattern` matches the path from position `start` on; a '**' takes any number of whole
// segments, and the path may go on after the pattern's last segment.
bool matches_at_position(std::span<const Segment> pattern, std::span<const std::string_view> path,
                         std::size_t start) noexcept;

// Whether a non-anchored pattern matches a run of segments anywhere in the path.
bool matches_anywhere(std::span<const Segment> pattern,
                      std::span<const std::string_view> path) noexcept;

// Patterns filed by extension: one-segment suffixes such as '*.rs', consulted only when the
// last segment of a path has their extension. Beyond a few under one extension, a segment finds
// the suffixes it ends with through a trie of them.
template <typename T>
struct ExtensionGroup {
  // '*' and a suffix: a path holds it when any of its segments ends with the suffix.
  struct Pattern {
    const char* suffix = nullptr;  // in the trie's arena
    std::size_t length = 0;
    TrieRule<T> rule;

    std::string_view text() const noexcept { return {suffix, length}; }
  };
  ArenaArray<Pattern> patterns;
  std::unique_ptr<KeyTrie> suffixes;  // the patterns' suffixes, reversed, by place
  static constexpr std::size_t kScanned = 8;

  void add(NonAnchoredPattern<T> pattern, TrieArena& arena);
};

template <typename T>
struct NonAnchoredIndex {
  TextMap<ExtensionGroup<T>> by_extension;  // '*.ext' under 'ext'
  // Every other pattern, in a trie of its own walked from every segment of a path: a match may
  // start anywhere and leave segments after it. Leading and trailing '**' and runs of them
  // change nothing there, so they are filed without them.
  TrieNode<T> anywhere;
  // Patterns too deep for that walk, each of whose steps is a call; matched one by one.
  std::vector<NonAnchoredPattern<T>> long_patterns;
  static constexpr std::size_t kMaxAnywhereDepth = 128;

  void insert(NonAnchoredPattern<T> pattern, TrieArena& arena);
};

// The index of one kind of rules: anchored patterns in a trie of segments, the others in a
// non-anchored index. Built once, then read from any number of threads without locks.
template <typename T>
class SegmentTrie {
 public:
  SegmentTrie() = default;

  // Files a rule under its pattern's segments; every text is lower-cased on the way in, so
  // lookups must pass lower-cased segments too.
  void insert(std::vector<Segment> segments, TrieRule<T> rule);

  // The winning rule among those whose pattern matches `path` and whose data `accepts` (a
  // callable taking const T&): the highest priority, deny winning ties. Allocates nothing for
  // paths of ordinary depth.
  template <typename Accepts>
  const TrieRule<T>* find_best_match(std::span<const std::string_view> path,
                                     const Accepts& accepts) const;

  const TrieNode<T>& root() const noexcept { return root_; }
  static constexpr std::size_t kPrefetchedSegments = 16;
  const NonAnchoredIndex<T>& non_anchored() const noexcept { return non_anchored_; }
  std::size_t arena_bytes() const noexcept { return arena_.reserved(); }

 private:
  TrieArena arena_;  // first made, last destroyed: everything below lives in it
  TrieNode<T> root_;
  NonAnchoredIndex<T> non_anchored_;
};

// ---- implementation -----------------------------------------------------------------------

template <typename T>
TrieNode<T>::~TrieNode() {
  std::vector<TrieNode*> pending;
  release(pending);
  while (!pending.empty()) {
    TrieNode* node = pending.back();
    pending.pop_back();
    node->release(pending);
    node->~TrieNode();
  }
}

template <typename T>
void TrieNode<T>::release(std::vector<TrieNode*>& out) noexcept {
  auto take = [&out](TrieNode*& node) {
    if (node) out.push_back(std::exchange(node, nullptr));
  };
  for (auto& entry : literal_children) take(entry.value);
  if (extra) {
    for (auto& [pattern, node] : extra->patterns.list) take(node);
    std::exchange(extra, nullptr)->~Extra();
  }
  take(star);
  take(globstar);
}

template <typename T>
TrieNode<T>& TrieNode<T>::child(Segment&& segment, TrieArena& arena) {
  if (auto* literal = std::get_if<Segment::Literal>(&segment.value)) {
    return *literal_children.try_emplace(arena, literal->text).first;
  }
  if (segment.is_globstar()) {
    if (!globstar) globstar = arena.make<TrieNode>();
    return *globstar;
  }
  if (std::holds_alternative<Segment::Star>(segment.value)) {
    if (!star) star = arena.make<TrieNode>();
    return *star;
  }
  auto& pattern = std::get<Segment::Wildcard>(segment.value).pattern;
  if (!extra) extra = arena.make<Extra>();
  Patterns* patterns = &extra->patterns;
  Wildcards& list = patterns->list;
  const std::size_t id = patterns->find(pattern);
  if (id == list.size()) {
    Wildcard& made = list.emplace_back(arena, nullptr, nullptr);
    made.first = PackedWildcard::make(pattern, arena);
    made.second = arena.make<TrieNode>();
    if (patterns->wide) {
      patterns->wide->lookup.add(pattern, static_cast<std::uint32_t>(id));
      patterns->index_place(id);
    } else if (list.size() > kWildcardsScanned) {
      patterns->wide = std::make_unique<typename Patterns::Wide>();
      for (std::size_t k = 0; k < list.size(); ++k) {
        patterns->wide->lookup.add(list[k].first->unpack(), static_cast<std::uint32_t>(k));
        patterns->index_place(k);
      }
    }
  }
  return *list[id].second;
}

template <typename T>
std::size_t TrieNode<T>::Patterns::find(const WildcardPattern& pattern) const noexcept {
  if (!wide) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (*list[i].first == pattern) return i;
    }
    return list.size();
  }
  const std::vector<std::uint32_t>& index = wide->index;
  const std::size_t mask = index.size() - 1;
  for (std::size_t i = pattern.hash() & mask; index[i] != 0; i = (i + 1) & mask) {
    if (*list[index[i] - 1].first == pattern) return index[i] - 1;
  }
  return list.size();
}

template <typename T>
void TrieNode<T>::Patterns::index_place(std::size_t place) {
  std::vector<std::uint32_t>& index = wide->index;
  if (2 * (place + 1) > index.size()) {
    std::vector<std::uint32_t> old = std::move(index);
    index.assign(std::max<std::size_t>(32, 2 * old.size()), 0);
    for (const std::uint32_t filed : old) {
      if (filed != 0) index_place(filed - 1);
    }
  }
  const std::size_t mask = index.size() - 1;
  std::size_t i = list[place].first->unpack().hash() & mask;
  while (index[i] != 0) i = (i + 1) & mask;
  index[i] = static_cast<std::uint32_t>(place + 1);
}

// Inserts `place` of `rules` into a list of places kept best first.
template <typename T, typename List, typename Insert>
void insert_ranked(List& list, const ArenaArray<TrieRule<T>>& rules, std::uint32_t place,
                   const Insert& insert) {
  const TrieRule<T>& rule = rules[place];
  auto at = std::upper_bound(list.begin(), list.end(), place, [&](std::uint32_t, std::uint32_t i) {
    return outranks(rule.priority, rule.action, rules[i].priority, rules[i].action);
  });
  insert(at, place);
}

template <typename T>
void TrieNode<T>::add_rule(TrieRule<T> rule, TrieArena& arena) {
  const auto place = static_cast<std::uint32_t>(rules.size());
  rules.emplace_back(arena, std::move(rule));
  if (rules.size() == 1) return;  // a node's only rule needs no ranking
  if (!extra) extra = arena.make<Extra>();
  Ranking* ranking = &extra->ranking;
  if (ranking->ranked.empty()) ranking->ranked.emplace_back(arena, 0);
  ArenaArray<std::uint32_t>& ranked = ranking->ranked;
  insert_ranked(ranked, rules, place, [&](std::uint32_t* at, std::uint32_t i) {
    ranked.insert(arena, static_cast<std::size_t>(at - ranked.begin()), i);
  });
  if constexpr (RuleKey<T>::kEnabled) {
    auto& keyed = ranking->keyed;
    auto file = [this, &keyed](std::uint32_t i) {
      const auto key = RuleKey<T>::of(rules[i].data);
      auto& list = key ? keyed->by_key[std::string(*key)] : keyed->any;
      insert_ranked(list, rules, i, [&list](auto at, std::uint32_t k) { list.insert(at, k); });
    };
    if (keyed) {
      file(place);
    } else if (rules.size() > kRulesScanned) {
      keyed = std::make_unique<KeyedRules>();
      for (std::uint32_t i : ranking->ranked) file(i);
    }
  }
}

template <typename T>
template <typename Visit>
void TrieNode<T>::for_each_matching_wildcard(std::string_view segment, const Visit& visit) const {
  if (const Patterns* p = patterns()) p->for_each_match(segment, visit);
}

template <typename T>
template <typename Visit>
void TrieNode<T>::Patterns::for_each_match(std::string_view segment, const Visit& visit) const {
  const Wildcards& wildcards = list;
  const WildcardIndex* wildcard_lookup = wide ? &wide->lookup : nullptr;
  if (wildcard_lookup == nullptr) {
    for (const auto& [pattern, node] : wildcards) {
      if (pattern->matches(segment)) visit(*node);
    }
    return;
  }
  InlineVector<std::uint32_t, 16> ids;
  wildcard_lookup->candidates(segment, [&ids](std::uint32_t id) { ids.push_back(id); });
  std::sort(ids.begin(), ids.end());
  const auto* end = std::unique(ids.begin(), ids.end());
  for (const auto* id = ids.begin(); id != end; ++id) {
    const auto& [pattern, node] = wildcards[*id];
    if (pattern->matches(segment)) visit(*node);
  }
}

template <typename T>
void ExtensionGroup<T>::add(NonAnchoredPattern<T> pattern, TrieArena& arena) {
  const auto& w = std::get<Segment::Wildcard>(pattern.segments[0].value);
  const std::string_view suffix =
      arena.copy(std::get<WildcardPattern::Suffix>(w.pattern.value).suffix);
  patterns.emplace_back(arena, Pattern{suffix.data(), suffix.size(), std::move(pattern.rule)});
  auto file = [this](std::size_t place) {
    suffixes->insert_reversed(patterns[place].text(), static_cast<std::uint32_t>(place));
  };
  if (suffixes) {
    file(patterns.size() - 1);
  } else if (patterns.size() > kScanned) {
    suffixes = std::make_unique<KeyTrie>();
    for (std::size_t place = 0; place < patterns.size(); ++place) file(place);
  }
}

template <typename T>
void NonAnchoredIndex<T>::insert(NonAnchoredPattern<T> pattern, TrieArena& arena) {
  const NonAnchoredFiling filing = file_non_anchored(pattern.segments);
  if (filing.table == NonAnchoredFiling::Table::ByExtension) {
    by_extension.try_emplace(arena, filing.key).first->add(std::move(pattern), arena);
    return;
  }
  std::vector<Segment> kept;
  for (auto& segment : pattern.segments) {
    const bool globstar = segment.is_globstar();
    if (globstar && (kept.empty() || kept.back().is_globstar())) continue;
    kept.push_back(std::move(segment));
  }
  if (!kept.empty() && kept.back().is_globstar()) kept.pop_back();
  if (kept.size() > kMaxAnywhereDepth) {
    pattern.segments = std::move(kept);
    long_patterns.push_back(std::move(pattern));
    return;
  }
  TrieNode<T>* node = &anywhere;
  for (auto& segment : kept) node = &node->child(std::move(segment), arena);
  node->add_rule(std::move(pattern.rule), arena);
}

template <typename T>
void SegmentTrie<T>::insert(std::vector<Segment> segments, TrieRule<T> rule) {
  for (auto& segment : segments) segment = segment.to_lowercase();
  if (!rule.anchored) {
    non_anchored_.insert(NonAnchoredPattern<T>{std::move(segments), std::move(rule)}, arena_);
    return;
  }
  // A run of more than two '**' is walked exactly as two are (the second only keeps the
  // pattern from matching a path that ends before the run), but each '**' deepens the walk by
  // a call; so longer runs are filed as two.
  TrieNode<T>* node = &root_;
  std::size_t globstars_in_a_row = 0;
  for (auto& segment : segments) {
    globstars_in_a_row = segment.is_globstar() ? globstars_in_a_row + 1 : 0;
    if (globstars_in_a_row > 2) continue;
    node = &node->child(std::move(segment), arena_);
  }
  node->add_rule(std::move(rule), arena_);
}

namespace trie_detail {

// Where the walk below each '**' node began, by node: an open-addressing table that stays in
// place for the few such nodes of an ordinary lookup and grows on the heap beyond them.
class WalkedFrom {
 public:
  // The start recorded for `node`; the largest size_t when it was never walked.
  std::size_t& from(const void* node) {
    if (4 * (count_ + 1) > 3 * capacity()) grow();
    Slot* slots = data();
    const std::size_t mask = capacity() - 1;
    for (std::size_t i = slot_of(node) & mask;; i = (i + 1) & mask) {
      if (slots[i].node == node) return slots[i].from;
      if (slots[i].node == nullptr) {
        slots[i] = Slot{node, static_cast<std::size_t>(-1)};
        ++count_;
        return slots[i].from;
      }
    }
  }

 private:
  struct Slot {
    const void* node = nullptr;
    std::size_t from = 0;
  };
  static constexpr std::size_t kInline = 32;
  static std::size_t slot_of(const void* p) noexcept {
    auto v = reinterpret_cast<std::uintptr_t>(p);
    return static_cast<std::size_t>((v >> 4) * 0x9e3779b97f4a7c15ULL >> 16);
  }
  std::size_t capacity() const noexcept { return heap_.empty() ? kInline : heap_.size(); }
  Slot* data() noexcept { return heap_.empty() ? inline_.data() : heap_.data(); }
  void grow() {
    std::vector<Slot> bigger(2 * capacity());
    const Slot* old = data();
    const std::size_t old_capacity = capacity();
    const std::size_t mask = bigger.size() - 1;
    for (std::size_t k = 0; k < old_capacity; ++k) {
      if (old[k].node == nullptr) continue;
      std::size_t i = slot_of(old[k].node) & mask;
      while (bigger[i].node != nullptr) i = (i + 1) & mask;
      bigger[i] = old[k];
    }
    heap_ = std::move(bigger);
  }

  std::array<Slot, kInline> inline_{};
  std::vector<Slot> heap_;
  std::size_t count_ = 0;
};

// One lookup: the path, the kind's condition and the best candidate so far.
template <typename T, typename Accepts>
class Walk {
 public:
  Walk(std::span<const std::string_view> path, std::span<const std::size_t> hashes,
       const Accepts& accepts)
      : path_(path), hashes_(hashes), accepts_(accepts) {}

  const TrieRule<T>* best() const noexcept { return best_; }

  // Ranks first: a rule that cannot win is not worth its (possibly costly) condition.
  bool could_win(const TrieRule<T>& rule) const noexcept {
    return best_ == nullptr || outranks(rule.priority, rule.action, best_->priority, best_->action);
  }

  void offer(const TrieRule<T>& rule) {
    if (could_win(rule) && accepts_(rule.data)) best_ = &rule;
  }

  // Offers the best rule of `node` that the lookup accepts, if it could win.
  void offer_all(const TrieNode<T>& node) {
    // Most nodes hold one rule: no need to read their ranking.
    if (node.rules.size() == 1) return offer(node.rules.front());
    const auto* ranking = node.ranking();
    if (!ranking) return;  // no rules
    if constexpr (RuleKey<T>::kEnabled) {
      if (const auto& keyed = ranking->keyed) {
        offer_first(node, keyed->any);
        if (const auto key = accepts_.lookup_key()) {
          const auto it = keyed->by_key.find(*key);
          if (it != keyed->by_key.end()) offer_first(node, it->second);
        }
        return;
      }
    }
    offer_first(node, ranking->ranked);
  }

  template <typename Ranked>
  void offer_first(const TrieNode<T>& node, const Ranked& ranked) {
    for (std::uint32_t place : ranked) {
      const TrieRule<T>& rule = node.rules[place];
      if (!could_win(rule)) return;  // nor can any after it
      if (accepts_(rule.data)) {
        best_ = &rule;
        return;
      }
    }
  }

  void offer_non_anchored(const std::vector<NonAnchoredPattern<T>>& patterns) {
    for (const auto& p : patterns) {
      if (could_win(p.rule) && matches_anywhere(p.segments, path_)) offer(p.rule);
    }
  }

  void traverse(const TrieNode<T>& node, std::size_t depth) {
    if (depth == path_.size()) {
      offer_all(node);
      if (node.globstar) offer_all(*node.globstar);
      return;
    }
    descend<kWhole>(node, depth);
  }

  // The trie of non-anchored patterns, walked from every segment.
  void traverse_anywhere(const TrieNode<T>& root) {
    offer_all(root);  // patterns that match every path
    for (std::size_t start = 0; start < path_.size(); ++start) descend<kAnywhere>(root, start);
  }

  // Extension patterns whose suffix some segment of the path ends with.
  void offer_extension_group(const ExtensionGroup<T>& group) {
    if (!group.suffixes) {
      for (const auto& p : group.patterns) {
        if (!could_win(p.rule)) continue;
        for (const std::string_view segment : path_) {
          if (segment.ends_with(p.text())) {
            offer(p.rule);
            break;
          }
        }
      }
      return;
    }
    for (const std::string_view segment : path_) {
      // A suffix that a segment ends with is a match: the pattern is that one segment.
      group.suffixes->suffixes_of(segment,
                                  [&](std::uint32_t place) { offer(group.patterns[place].rule); });
    }
  }

 private:
  // Whether a pattern must cover the path to its end (anchored) or only a run of it.
  static constexpr bool kWhole = false;
  static constexpr bool kAnywhere = true;

  // Reached once a non-anchored pattern's segments are all matched: the rest of the path is free.
  // A node met again from another start has the same rules, whose conditions need no new test.
  void visit_anywhere(const TrieNode<T>& node, std::size_t depth) {
    if (!node.rules.empty()) {
      std::size_t& offered = offered_.from(&node);
      if (offered != 0) {
        offered = 0;
        offer_all(node);
      }
    }
    if (depth < path_.size()) descend<kAnywhere>(node, depth);
  }

  template <bool Anywhere>
  void step(const TrieNode<T>& child, std::size_t next) {
    if constexpr (Anywhere) {
      visit_anywhere(child, next);
    } else {
      traverse(child, next);
    }
  }

  // `g` sits under a '**' that may take the segments from `first` up to any later position.
  template <bool Anywhere>
  void traverse_globstar(const TrieNode<T>& g, std::size_t first) {
    if (!first_visit(g, first)) return;
    // The rules of `g` hold wherever the '**' stops; offering them again changes nothing.
    offer_all(g);
    const std::size_t remaining = path_.size() - first;
    if (remaining > kIndexedWalk && g.literal_children.size() < remaining) {
      // Few literal children and a long rest of the path: each child looks up the places of
      // its text instead of every place looking up its text among the children, which would
      // cost the depth of the path for every '**' node the walk meets.
      for (const auto& entry : g.literal_children) {
        const TrieNode<T>& child = *entry.value;
        // A child that leads only to a '**' is walked in full from its earliest place; a later
        // one would walk below the same '**' from later on, which covers nothing new.
        const bool earliest_only = leads_only_to_globstar<Anywhere>(child);
        for_each_place(entry.key(), entry.tag, first, [&](std::size_t i) {
          step<Anywhere>(child, i + 1);
          return !earliest_only;
        });
      }
      if (g.star || g.patterns() || g.globstar) {
        for (std::size_t i = first; i < path_.size(); ++i) descend_patterns<Anywhere>(g, i);
      }
    } else {
      for (std::size_t i = first; i < path_.size(); ++i) descend<Anywhere>(g, i);
    }
    if (!Anywhere && g.globstar) offer_all(*g.globstar);
  }

  // Whether `node` has no child but a '**', nor rules that only the path's end would offer.
  template <bool Anywhere>
  static bool leads_only_to_globstar(const TrieNode<T>& node) noexcept {
    return node.globstar && node.literal_children.empty() && !node.star && !node.patterns() &&
           (Anywhere || node.rules.empty());
  }

  // Calls `visit(i)` for every place i from `first` on whose segment is `key`, in order, until
  // it returns false. The places are grouped by the tag a child's entry keeps of its text's
  // hash (texts are compared besides).
  template <typename Visit>
  void for_each_place(std::string_view key, std::uint32_t tag, std::size_t first,
                      const Visit& visit) {
    if (!places_.built()) build_places();
    for (const std::uint32_t i : places_.places(tag, first)) {
      if (path_[i] == key && !visit(i)) return;
    }
  }

  // Apart from its caller, which stays small: the tags take a frame of their own.
  [[gnu::noinline]] void build_places() {
    InlineVector<std::size_t, kMaxPathSegments> tags;
    for (const std::size_t hash : hashes_) tags.push_back(slot_table::tag_of(hash));
    places_.build(tags);
  }

  // A walk below a '**' from `first` covers every walk below it from a later position, which
  // would offer the same rules again, later; several '**' in one pattern would otherwise
  // multiply the walks by the path's depth each.
  bool first_visit(const TrieNode<T>& g, std::size_t first) {
    std::size_t& from = globstars_walked_.from(&g);
    if (from <= first) return false;
    from = first;
    return true;
  }

  // Every child of `node` that takes the segment at `i`; a '**' child may also take none.
  template <bool Anywhere>
  void descend(const TrieNode<T>& node, std::size_t i) {
    if (!node.literal_children.empty()) {
      if (const auto* child = node.literal_children.find(path_[i], hashes_[i])) {
        step<Anywhere>(*child, i + 1);
      }
    }
    descend_patterns<Anywhere>(node, i);
  }

  // The children of `node` other than the literal ones.
  template <bool Anywhere>
  void descend_patterns(const TrieNode<T>& node, std::size_t i) {
    const std::string_view segment = path_[i];
    if (node.star) step<Anywhere>(*node.star, i + 1);
    if (const auto* patterns = node.patterns()) {
      patterns->for_each_match(
          segment, [this, i](const TrieNode<T>& child) { step<Anywhere>(child, i + 1); });
    }
    if (node.globstar) traverse_globstar<Anywhere>(*node.globstar, i);
  }

  std::span<const std::string_view> path_;
  std::span<const std::size_t> hashes_;
  const Accepts& accepts_;
  const TrieRule<T>* best_ = nullptr;
  WalkedFrom globstars_walked_;
  WalkedFrom offered_;  // non-anchored nodes whose rules were offered: 0
  // Where each text occurs in the path; made when a long walk below a '**' first needs it.
  static constexpr std::size_t kIndexedWalk = 32;
  PathPlaces places_;
};

}  // namespace trie_detail

template <typename T>
template <typename Accepts>
const TrieRule<T>* SegmentTrie<T>::find_best_match(std::span<const std::string_view> path,
                                                   const Accepts& accepts) const {
  // Each segment is hashed once for every table it meets.
  InlineVector<std::size_t, kMaxPathSegments> hashes;
  for (const std::string_view segment : path) hashes.push_back(text_hash(segment));
  // The tables that every lookup consults whatever the walk meets are asked first, so that in a
  // large policy their misses overlap the walk's own.
  const auto extension = path.empty() ? std::nullopt : lookup_extension(path);
  const std::size_t extension_hash = extension ? text_hash(*extension) : 0;
  if (extension) non_anchored_.by_extension.prefetch(extension_hash);
  if (!path.empty()) root_.literal_children.prefetch(hashes[0]);
  for (std::size_t i = 0; i < path.size() && i < kPrefetchedSegments; ++i) {
    non_anchored_.anywhere.literal_children.prefetch(hashes[i]);
  }
  trie_detail::Walk<T, Accepts> walk(path, hashes, accepts);
  walk.traverse(root_, 0);

  if (extension && !non_anchored_.by_extension.empty()) {
    if (const auto* group = non_anchored_.by_extension.find(*extension, extension_hash)) {
      walk.offer_extension_group(*group);
    }
  }
  walk.traverse_anywhere(non_anchored_.anywhere);
  walk.offer_non_anchored(non_anchored_.long_patterns);
  return walk.best();
}

}  // namespace tarn::policy
