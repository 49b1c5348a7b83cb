#pragma once

// What the child has drawn on the user's terminal, as far as the program's own notices care:
// whether a full-screen program holds the alternate screen (a notice there would be drawn over
// it), and the main screen's current line (a notice must not split it, and a prompt it would
// hide is drawn again after it). Fed every byte the child writes, in order; an escape sequence
// may be split across pieces.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::cli {

class ScreenTracker {
 public:
  // Takes the next piece of the child's output. Returns the offset just past the last point in
  // it where the main screen was at a line start (after a line end, or back from the alternate
  // screen at one), if there is such a point.
  std::optional<std::size_t> feed(std::string_view bytes);

  bool alternateScreen() const { return alternate_; }
  // The main screen's cursor is at a line start: nothing since the last line end moved it.
  bool atLineStart() const { return !main_.moved && !main_.overflow; }
  // The main screen's current line as the child wrote it, when it was kept whole.
  std::optional<std::string_view> currentLine() const;
  // The current line holds printable text and sequences that move no cursor (colours, modes,
  // titles) only: it fills as many columns as it has characters, at most its number of bytes.
  bool plainLine() const { return main_.plain && !main_.overflow; }
  // The program wrote a line end of its own after the child's line: the line is done with.
  void lineEndedByProgram() { main_ = Line{}; }
  // The cursor as the child last set it: shown unless it hid it, and the parameter of the shape
  // it chose ("" when it chose none: the terminal's own).
  bool cursorShown() const { return cursorShown_; }
  const std::string& cursorStyle() const { return cursorStyle_; }

  // Lines longer than this are not kept for drawing again.
  static constexpr std::size_t kLineLimit = 2048;

 private:
  struct Line {
    std::string text;
    bool plain = true;
    bool moved = false;
    bool overflow = false;
  };
  enum class State { ground, escape, csi, string, stringEscape };

  void append(std::string_view bytes, bool plain, bool moves);
  void endSequence(char final);

  State state_ = State::ground;
  std::string sequence_;  // the escape sequence read so far
  bool alternate_ = false;
  bool cursorShown_ = true;
  std::string cursorStyle_;
  Line main_;  // kept as it was while the alternate screen is in use
};

}  // namespace tarn::cli
