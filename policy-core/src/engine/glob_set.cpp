#include "engine/glob_set.h"

#include <algorithm>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>

namespace tarn::policy {

namespace {

// The automaton's table may hold this many entries (4 bytes each); a larger set of patterns is
// tested pattern by pattern instead.
constexpr std::size_t kMaxTableEntries = std::size_t{1} << 21;

}  // namespace

class GlobSet::Builder {
 public:
  explicit Builder(GlobSet& set) : set_(set) {}

  // Files every core of pattern `k`: the places where glob_match may cut it, as it does.
  void add_pattern(std::string_view pattern, std::uint32_t k) {
    const bool restarts = !pattern.starts_with('/');
    std::size_t run = pattern.size();
    while (run > 0 && (pattern[run - 1] == '/' || pattern[run - 1] == '*')) --run;
    for (std::size_t cut = run; cut <= pattern.size(); ++cut) {
      add_core(pattern.substr(0, cut), restarts, k);
      if (cut > run && pattern[cut - 1] == '*') break;
    }
  }

  void build_automaton() {
    // Bytes that some text holds get a class each; every other byte shares class 0.
    std::size_t classes = 1;
    for (const std::string& text : texts_) {
      for (const char c : text) {
        auto& cls = set_.class_of_[static_cast<unsigned char>(c)];
        if (cls == 0) cls = static_cast<std::uint16_t>(classes++);
      }
    }
    unsigned shift = 0;
    while ((std::size_t{1} << shift) < classes) ++shift;
    const std::size_t width = std::size_t{1} << shift;
    std::size_t states = 1;
    for (const std::string& text : texts_) states += text.size();
    if (states * width > kMaxTableEntries) return;  // an upper bound; not usable

    // The trie of the texts, in the table: 0 is "no child" (the root is nobody's child).
    std::vector<std::uint32_t> next(width, 0);
    std::vector<std::uint32_t> text_at(1, 0);
    auto cell = [&](std::uint32_t state, std::uint32_t cls) -> std::uint32_t& {
      return next[(std::size_t{state} << shift) + cls];
    };
    for (std::uint32_t id = 0; id < texts_.size(); ++id) {
      std::uint32_t state = 0;
      for (const char c : texts_[id]) {
        const std::uint32_t cls = set_.class_of_[static_cast<unsigned char>(c)];
        if (cell(state, cls) == 0) {
          const auto made = static_cast<std::uint32_t>(text_at.size());
          text_at.push_back(0);
          next.resize(next.size() + width, 0);
          cell(state, cls) = made;
        }
        state = cell(state, cls);
      }
      text_at[state] = id + 1;
    }

    // Breadth first: each state's failure is the longest proper suffix that is a state; its
    // missing moves are its failure's, already complete.
    const std::size_t count = text_at.size();
    std::vector<std::uint32_t> failure(count, 0);
    std::vector<std::uint32_t> out_link(count, 0);
    std::vector<std::uint32_t> order;
    order.reserve(count);
    for (std::uint32_t cls = 0; cls < width; ++cls) {
      if (const std::uint32_t child = cell(0, cls); child != 0) order.push_back(child);
    }
    for (std::size_t at = 0; at < order.size(); ++at) {
      const std::uint32_t state = order[at];
      const std::uint32_t fail = failure[state];
      out_link[state] = text_at[fail] != 0 ? fail : out_link[fail];
      for (std::uint32_t cls = 0; cls < width; ++cls) {
        std::uint32_t& move = cell(state, cls);
        if (move != 0) {
          failure[move] = cell(fail, cls);
          order.push_back(move);
        } else {
          move = cell(fail, cls);
        }
      }
    }

    for (std::uint32_t& move : next) {
      const bool ends = text_at[move] != 0 || out_link[move] != 0;
      move = (move << shift) << 1 | (ends ? 1 : 0);
    }
    set_.shift_ = shift;
    set_.delta_ = std::move(next);
    set_.text_at_ = std::move(text_at);
    set_.out_link_ = std::move(out_link);
    set_.text_length_.reserve(texts_.size());
    for (const std::string& text : texts_) {
      set_.text_length_.push_back(static_cast<std::uint32_t>(text.size()));
    }
    for (auto& step : set_.steps_) std::sort(step.ends.begin(), step.ends.end());
    std::vector<std::size_t> fan_out(set_.steps_.size(), 0);
    for (const Roles& roles : set_.roles_) {
      for (const auto& [from, to] : roles.pieces) ++fan_out[from];
    }
    for (std::uint32_t id = 0; id < set_.roles_.size(); ++id) {
      auto& pieces = set_.roles_[id].pieces;
      std::erase_if(pieces, [&](const std::pair<std::uint32_t, std::uint32_t>& piece) {
        if (fan_out[piece.first] > kArmedPieces) return false;
        set_.steps_[piece.first].next.emplace_back(id, piece.second);
        return true;
      });
    }
    set_.usable_ = true;
  }

 private:
  void add_core(std::string_view core, bool restarts, std::uint32_t k) {
    const std::size_t first_star = core.find('*');
    if (first_star == std::string_view::npos) {
      set_.whole_patterns_[whole(core, restarts)].push_back(k);
      return;
    }
    const std::size_t last_star = core.rfind('*');
    std::uint32_t step = first_step(core.substr(0, first_star), restarts);
    std::string_view middle = core.substr(first_star + 1, last_star - first_star);
    while (!middle.empty()) {
      const std::size_t star = middle.find('*');
      const std::string_view piece = middle.substr(0, star);
      middle.remove_prefix(star + 1);
      if (!piece.empty()) step = piece_step(step, piece);
    }
    set_.end_patterns_[end(step, core.substr(last_star + 1))].push_back(k);
  }

  std::uint32_t text(std::string_view t) {
    auto [it, made] = text_ids_.try_emplace(std::string(t), 0);
    if (made) {
      it->second = static_cast<std::uint32_t>(texts_.size());
      texts_.emplace_back(t);
      set_.roles_.emplace_back();
    }
    return it->second;
  }

  std::uint32_t new_step() {
    set_.steps_.emplace_back();
    return static_cast<std::uint32_t>(set_.steps_.size() - 1);
  }

  std::uint32_t first_step(std::string_view head, bool restarts) {
    if (head.empty()) {
      if (set_.empty_head_ == kNone) set_.empty_head_ = new_step();
      return set_.empty_head_;
    }
    auto [it, made] = first_steps_.try_emplace({std::string(head), restarts}, 0);
    if (made) {
      it->second = new_step();
      set_.roles_[text(head)].heads_at_start.push_back(it->second);
      if (restarts) set_.roles_[text("/" + std::string(head))].head_after_slash = it->second;
    }
    return it->second;
  }

  std::uint32_t piece_step(std::uint32_t from, std::string_view piece) {
    const std::uint32_t id = text(piece);
    auto [it, made] = piece_steps_.try_emplace({from, id}, 0);
    if (made) {
      it->second = new_step();
      set_.roles_[id].pieces.emplace_back(from, it->second);
    }
    return it->second;
  }

  std::uint32_t end(std::uint32_t step, std::string_view tail) {
    std::uint32_t tail_id = kEmptyTail;
    if (tail.empty()) {
      set_.empty_tail_ = true;
    } else {
      tail_id = text(tail);
      set_.roles_[tail_id].tail = true;
    }
    auto [it, made] = ends_.try_emplace({step, tail_id}, 0);
    if (made) {
      it->second = static_cast<std::uint32_t>(set_.end_patterns_.size());
      set_.end_patterns_.emplace_back();
      set_.steps_[step].ends.emplace_back(tail_id, it->second);
    }
    return it->second;
  }

  std::uint32_t whole(std::string_view core, bool restarts) {
    if (core.empty()) restarts = true;  // only the empty text holds it, from its start
    auto [it, made] = wholes_.try_emplace({std::string(core), restarts}, 0);
    if (made) {
      it->second = static_cast<std::uint32_t>(set_.whole_patterns_.size());
      set_.whole_patterns_.emplace_back();
      if (core.empty()) {
        // Only the empty text ends with it at its start; no "/" precedes the end of a text.
        set_.empty_whole_ = it->second;
      } else {
        set_.roles_[text(core)].wholes_at_start.push_back(it->second);
        if (restarts) set_.roles_[text("/" + std::string(core))].whole_after_slash = it->second;
      }
    }
    return it->second;
  }

  GlobSet& set_;
  std::vector<std::string> texts_;
  std::unordered_map<std::string, std::uint32_t> text_ids_;
  std::map<std::pair<std::string, bool>, std::uint32_t> first_steps_;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> piece_steps_;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> ends_;
  std::map<std::pair<std::string, bool>, std::uint32_t> wholes_;
};

GlobSet::GlobSet(std::span<const std::string_view> patterns) : pattern_count_(patterns.size()) {
  Builder builder(*this);
  for (std::size_t k = 0; k < patterns.size(); ++k) {
    builder.add_pattern(patterns[k], static_cast<std::uint32_t>(k));
  }
  builder.build_automaton();
}

// One call of last_matches: where each step was reached in the current text, and which core ends
// and patterns are settled. Texts are read from the last, so a pattern is settled by the first
// text it matches.
class GlobSet::Run {
 public:
  Run(const GlobSet& set, std::span<std::size_t> out)
      : set_(set),
        out_(out),
        reached_in_(set.steps_.size(), 0),
        reached_at_(set.steps_.size(), 0),
        quiet_in_(set.roles_.size(), 0),
        armed_in_(set.roles_.size(), 0),
        armed_head_(set.roles_.size(), 0),
        end_done_(set.end_patterns_.size(), false),
        whole_done_(set.whole_patterns_.size(), false),
        unsettled_(set.pattern_count_) {
    std::fill(out_.begin(), out_.end(), std::string_view::npos);
  }

  bool settled() const noexcept { return unsettled_ == 0; }

  void read(std::string_view text, std::size_t index, std::uint32_t stamp) {
    text_ = text;
    index_ = index;
    stamp_ = stamp;
    reached_with_ends_.clear();
    end_tails_.clear();
    armed_.clear();
    if (set_.empty_head_ != kNone) reach(set_.empty_head_, 0);
    if (text.empty() && set_.empty_whole_ != kNone) settle_whole(set_.empty_whole_);

    const std::uint32_t* delta = set_.delta_.data();
    const auto* class_of = set_.class_of_.data();
    const unsigned shift = set_.shift_;
    std::uint32_t row = 0;
    for (std::size_t e = 0; e < text.size(); ++e) {
      const std::uint32_t move = delta[row + class_of[static_cast<unsigned char>(text[e])]];
      row = move >> 1;
      if ((move & 1) != 0) [[unlikely]] {
        std::uint32_t state = row >> shift;
        if (set_.text_at_[state] == 0) state = set_.out_link_[state];
        for (; state != 0; state = set_.out_link_[state]) {
          const std::uint32_t id = set_.text_at_[state] - 1;
          if (quiet_in_[id] != stamp || e + 1 == text.size()) found(id, e);
        }
      }
    }

    if (set_.empty_tail_) end_tails_.push_back(kEmptyTail);
    for (const std::uint32_t step : reached_with_ends_) {
      const auto& ends = set_.steps_[step].ends;
      for (const std::uint32_t tail : end_tails_) {
        const auto it = std::lower_bound(ends.begin(), ends.end(), std::pair{tail, 0u});
        if (it == ends.end() || it->first != tail || end_done_[it->second]) continue;
        // The pieces must lie before the tail: glob_match searches them in the text without it.
        if (reached_at_[step] + set_.tail_length(tail) > text.size()) continue;
        end_done_[it->second] = true;
        settle(set_.end_patterns_[it->second]);
      }
    }
  }

 private:
  // Text `id` of the automaton ends at byte `e` of the text.
  void found(std::uint32_t id, std::size_t e) {
    const std::size_t after = e + 1;
    const Roles& roles = set_.roles_[id];
    const std::size_t start = after - set_.text_length_[id];
    // Only the first place of a text can be its start.
    if (start == 0) {
      for (const std::uint32_t step : roles.heads_at_start) reach(step, after);
    }
    // The first "/" followed by the head; a later one leaves the rest less room.
    if (roles.head_after_slash != kNone && reached_in_[roles.head_after_slash] != stamp_) {
      reach(roles.head_after_slash, after);
    }
    // Until a step arms it again, a later place of this text changes nothing but at its end;
    // unless a piece below is left waiting, or a step reached here arms this text again.
    quiet_in_[id] = stamp_;
    // The first place of a piece after the step before it ends.
    bool pending = false;
    for (const auto& [from, to] : roles.pieces) {
      if (reached_in_[to] == stamp_) continue;
      if (reached_in_[from] == stamp_ && reached_at_[from] <= start) {
        reach(to, after);
      } else {
        pending = true;
      }
    }
    if (armed_in_[id] == stamp_) {
      for (std::uint32_t i = armed_head_[id]; i != 0;) {
        const Armed armed = armed_[i - 1];  // a copy: reaching may arm more
        i = armed.next;
        if (reached_in_[armed.to] == stamp_) continue;
        if (reached_at_[armed.from] <= start) {
          reach(armed.to, after);
        } else {
          pending = true;  // this place overlaps the step before
        }
      }
    }
    if (pending) quiet_in_[id] = 0;
    if (after == text_.size()) {
      if (roles.tail) end_tails_.push_back(id);
      if (start == 0) {
        for (const std::uint32_t whole : roles.wholes_at_start) settle_whole(whole);
      }
      if (roles.whole_after_slash != kNone) settle_whole(roles.whole_after_slash);
    }
  }

  void reach(std::uint32_t step, std::size_t at) {
    reached_in_[step] = stamp_;
    reached_at_[step] = static_cast<std::uint32_t>(at);
    const Step& s = set_.steps_[step];
    if (!s.ends.empty()) reached_with_ends_.push_back(step);
    for (const auto& [id, to] : s.next) {
      const std::uint32_t head = armed_in_[id] == stamp_ ? armed_head_[id] : 0;
      armed_.push_back(Armed{step, to, head});
      armed_head_[id] = static_cast<std::uint32_t>(armed_.size());
      armed_in_[id] = stamp_;
      quiet_in_[id] = 0;
    }
  }

  void settle_whole(std::uint32_t whole) {
    if (whole_done_[whole]) return;
    whole_done_[whole] = true;
    settle(set_.whole_patterns_[whole]);
  }

  void settle(const std::vector<std::uint32_t>& patterns) {
    for (const std::uint32_t k : patterns) {
      if (out_[k] != std::string_view::npos) continue;
      out_[k] = index_;
      --unsettled_;
    }
  }

  const GlobSet& set_;
  std::span<std::size_t> out_;
  std::vector<std::uint32_t> reached_in_;  // the stamp of the text in which a step was reached
  std::vector<std::uint32_t> reached_at_;  // where it was reached: just after its text
  // Per text of the automaton: the stamp of the text in which a place where it ends changes
  // nothing (but at the end) until a step arms it again.
  std::vector<std::uint32_t> quiet_in_;
  // The pieces armed by reached steps, per text of the automaton: a list through `armed_`,
  // valid when `armed_in_` holds the current stamp.
  struct Armed {
    std::uint32_t from;
    std::uint32_t to;
    std::uint32_t next;  // place + 1 in armed_ of the text's next armed piece; 0 ends the list
  };
  std::vector<std::uint32_t> armed_in_;
  std::vector<std::uint32_t> armed_head_;
  std::vector<Armed> armed_;
  std::vector<bool> end_done_;
  std::vector<bool> whole_done_;
  std::size_t unsettled_;
  std::vector<std::uint32_t> reached_with_ends_;
  std::vector<std::uint32_t> end_tails_;  // the tails the current text ends with
  std::string_view text_;
  std::size_t index_ = 0;
  std::uint32_t stamp_ = 0;
};

void GlobSet::last_matches(std::span<const std::string_view> texts,
                           std::span<std::size_t> out) const {
  Run run(*this, out);
  std::uint32_t stamp = 0;
  for (std::size_t i = texts.size(); i-- > 0 && !run.settled();) {
    run.read(texts[i], i, ++stamp);
  }
}

}  // namespace tarn::policy
