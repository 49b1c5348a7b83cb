#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tarn::policy {

// Many value patterns of `glob_match` (parsed_argv.h) tested against many texts together.
//
// `glob_match` cuts a pattern into cores (one per place its trailing run of "/" and "*" may end)
// and matches a core greedily: its head at the text's start or just after a "/", each piece
// between stars at its first place after the one before, its tail at the text's end. Here every
// core is a path through a trie of those steps, shared between cores that begin alike, and one
// automaton of all the steps' texts reads each text once: each place where a step's text ends
// moves on the cores waiting for it. So testing k patterns against texts of n bytes costs about
// n, not k times n, and a text the patterns share nothing with costs one pass over its bytes.
class GlobSet {
 public:
  explicit GlobSet(std::span<const std::string_view> patterns);

  // False when the automaton would be too large for its table; callers then test the patterns
  // one by one.
  bool usable() const noexcept { return usable_; }
  std::size_t size() const noexcept { return pattern_count_; }

  // For every pattern k, `out[k]` becomes the greatest i for which glob_match(pattern k,
  // texts[i]) holds, or npos when there is none. `out` holds size() places.
  void last_matches(std::span<const std::string_view> texts, std::span<std::size_t> out) const;

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  // What the place where a text of the automaton ends means.
  struct Roles {
    std::vector<std::uint32_t> heads_at_start;  // first steps whose head is this text
    std::uint32_t head_after_slash = kNone;     // the restarting first step whose head is this
                                                // text without its leading "/"
    // (from step, to step) for the pieces that follow a step with many: a place of the text
    // tests them all. The pieces after other steps wait in their step until it is reached.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pieces;
    bool tail = false;                           // some core ends with this text
    std::vector<std::uint32_t> wholes_at_start;  // star-less cores equal to this text
    std::uint32_t whole_after_slash = kNone;     // the restarting star-less core equal to this
                                                 // text without its leading "/"
  };
  // A node of the trie of steps: a head, then pieces. The cores that end here, by tail.
  struct Step {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ends;  // (tail, end), sorted
    // The few pieces that may follow this step: (text, to step), armed when it is reached.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> next;
  };
  // A step with more pieces after it leaves them to be tested where they are found.
  static constexpr std::size_t kArmedPieces = 4;

  class Builder;
  class Run;

  // The tail of cores that end with "*"; other tails are the ids of their texts.
  static constexpr std::uint32_t kEmptyTail = UINT32_MAX - 1;
  std::uint32_t tail_length(std::uint32_t tail) const noexcept {
    return tail == kEmptyTail ? 0 : text_length_[tail];
  }

  bool usable_ = false;
  std::size_t pattern_count_ = 0;

  // The automaton: per state a row of `1 << shift_` entries, one per byte class; an entry is the
  // next state's row << 1, with the low bit set when some text ends there.
  std::array<std::uint16_t, 256> class_of_{};
  unsigned shift_ = 0;
  std::vector<std::uint32_t> delta_;
  std::vector<std::uint32_t> text_at_;   // per state: the text ending there + 1, or 0
  std::vector<std::uint32_t> out_link_;  // per state: the next shorter suffix state that ends a
                                         // text, or 0
  std::vector<std::uint32_t> text_length_;
  std::vector<Roles> roles_;  // per text

  std::vector<Step> steps_;
  std::uint32_t empty_head_ = kNone;   // the first step of cores that begin with "*"
  bool empty_tail_ = false;            // some core ends with "*"
  std::uint32_t empty_whole_ = kNone;  // the empty star-less core
  std::vector<std::vector<std::uint32_t>> end_patterns_;    // per core end
  std::vector<std::vector<std::uint32_t>> whole_patterns_;  // per star-less core
};

}  // namespace tarn::policy
