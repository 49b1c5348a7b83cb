/*
 * Follows terminal output byte by byte to know which screen is in use, what the main screen's
 * current line holds and how the cursor was set. feed runs a state machine: ordinary bytes go
 * straight to append, while an escape sequence collects in sequence_ until endSequence interprets
 * it and returns to ground. The state lasts between calls, so pieces must come in order.
 */
#include "ScreenTracker.h"

#include <algorithm>
#include <charconv>
#include <initializer_list>

namespace tarn::cli {
namespace {

constexpr char kEscape = '\x1b';
// Longer escape sequences (a window title, say) are followed, not kept.
constexpr std::size_t kSequenceLimit = 256;

// Whether the modes of "CSI ? Pm h" or "l" name one of `wanted`.
bool namesMode(std::string_view parameters, std::initializer_list<int> wanted) {
  while (!parameters.empty()) {
    const auto end = parameters.find(';');
    const auto mode = parameters.substr(0, end);
    int value = 0;
    const auto [rest, error] = std::from_chars(mode.data(), mode.data() + mode.size(), value);
    // The whole parameter must be a number: in "1;25" first 1 and then 25 is tried, while an empty
    // or partly numeric one is skipped.
    if (error == std::errc{} && rest == mode.data() + mode.size() &&
        std::find(wanted.begin(), wanted.end(), value) != wanted.end()) {
      return true;
    }
    if (end == std::string_view::npos) break;
    parameters.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

std::optional<std::string_view> ScreenTracker::currentLine() const {
  if (main_.overflow) return std::nullopt;
  return std::string_view(main_.text);
}

void ScreenTracker::append(std::string_view bytes, bool plain, bool moves) {
  if (alternate_) return;
  if (main_.overflow || main_.text.size() + bytes.size() > kLineLimit) {
    // Text is dropped and overflow set, which lasts until a line end starts a new Line: 2048 bytes
    // fit, one more does not.
    main_ = Line{{}, false, true, true};
    return;
  }
  main_.text += bytes;
  main_.plain = main_.plain && plain;
  main_.moved = main_.moved || moves;
}

void ScreenTracker::endSequence(char final) {
  state_ = State::ground;
  std::string sequence = std::move(sequence_);
  sequence_.clear();
  // feed stops storing at the limit, so a sequence of this size may lack bytes and is not
  // interpreted.
  if (sequence.size() >= kSequenceLimit) {
    // Cut short: the line cannot be drawn again.
    if (!alternate_) main_ = Line{{}, false, true, true};
    return;
  }
  const bool csi = sequence.size() >= 2 && sequence[1] == '[';
  if (csi && (final == 'h' || final == 'l') && sequence.size() > 3 && sequence[2] == '?') {
    // Drops the three leading bytes and the final one: "ESC[?25h" has 6 bytes, which leaves the 2
    // of "25".
    const auto modes = std::string_view(sequence).substr(3, sequence.size() - 4);
    if (namesMode(modes, {25})) cursorShown_ = final == 'h';
    if (namesMode(modes, {47, 1047, 1049})) {
      alternate_ = final == 'h';
      // The switch itself is not kept in the line, so drawing the line again cannot change
      // screens.
      return;
    }
  }
  // "CSI Ps SP q": the cursor's shape.
  if (csi && final == 'q' && sequence.size() >= 4 && sequence[sequence.size() - 2] == ' ') {
    // "ESC[4 q" has 5 bytes, which leaves "4"; "ESC[ q" leaves nothing and resets the style to "".
    const auto style = std::string_view(sequence).substr(2, sequence.size() - 4);
    if (style.find_first_not_of("0123456789") == std::string_view::npos && style.size() <= 2) {
      cursorStyle_ = style;
    }
  }
  // Colours, modes, erasures and window titles leave the cursor where it is.
  const bool string =
      sequence.size() >= 2 && std::string_view("]P_^X").find(sequence[1]) != std::string_view::npos;
  const bool stays =
      string || (csi && std::string_view("mhlKJt").find(final) != std::string_view::npos);
  append(sequence, stays, !stays);
}

std::optional<std::size_t> ScreenTracker::feed(std::string_view bytes) {
  std::optional<std::size_t> lastLineStart;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    const auto byte = static_cast<unsigned char>(c);
    const bool wasAlternate = alternate_;
    // Inside a string sequence a newline is content instead. Here the state returns to ground, so
    // the switch below handles this same byte as the line end.
    if (c == '\n' && (state_ == State::escape || state_ == State::csi)) {
      // A line end inside a sequence ends the line all the same: what came before is kept.
      append(sequence_, false, true);
      sequence_.clear();
      state_ = State::ground;
    }
    switch (state_) {
      case State::ground:
        if (c == kEscape) {
          state_ = State::escape;
          sequence_.assign(1, c);
        } else if (c == '\n') {
          if (!alternate_) main_ = Line{};
        } else {
          // Tabs, carriage returns and other control bytes make the line not plain; bytes from
          // 0x80 up, as in UTF-8 text, do not.
          append(std::string_view(&bytes[i], 1), byte >= 0x20 && byte != 0x7f, true);
        }
        break;
      case State::escape:
        if (sequence_.size() < kSequenceLimit) sequence_ += c;
        if (sequence_.size() == 2 && c == '[') {
          state_ = State::csi;
        } else if (sequence_.size() == 2 &&
                   (c == ']' || c == 'P' || c == '_' || c == '^' || c == 'X')) {
          state_ = State::string;
        } else if (byte < 0x20 || byte > 0x2f) {
          endSequence(c);  // intermediates (0x20-0x2f) go on; anything else ends it
        }
        break;
      case State::csi:
        if (sequence_.size() < kSequenceLimit) sequence_ += c;
        if (byte >= 0x40 && byte <= 0x7e) {
          endSequence(c);
        } else if (byte < 0x20 || byte > 0x3f) {
          endSequence(c);  // not a sequence after all: kept as it came
        }
        break;
      case State::string:
      case State::stringEscape:
        if (sequence_.size() < kSequenceLimit) sequence_ += c;
        if (c == '\a' || (state_ == State::stringEscape && c == '\\')) {
          endSequence(c);
        } else {
          // A string ends at BEL or at ESC followed by a backslash, so an ESC is remembered for
          // one byte.
          state_ = c == kEscape ? State::stringEscape : State::string;
        }
        break;
    }
    // wasAlternate covers the byte that ends the switch back, when the main line left behind was
    // at its start. For "ab\ncd" the result is 3.
    const bool lineStart =
        !alternate_ && state_ == State::ground && atLineStart() && (c == '\n' || wasAlternate);
    if (lineStart) lastLineStart = i + 1;
  }
  return lastLineStart;
}

}  // namespace tarn::cli
