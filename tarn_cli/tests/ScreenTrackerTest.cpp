/*
 * Feeds terminal output to a ScreenTracker in pieces, as reads from a terminal may deliver it, and
 * checks what it reports. The tests cover the main screen's current line, the switch to and from
 * the alternate screen, and the cursor's visibility and shape. Each case starts with a new
 * tracker, because state carries over from piece to piece and a sequence may begin in one and end
 * in the next.
 */
#include "ScreenTracker.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarn::cli {
namespace {

// Each case feeds its pieces in order and reads the state after the last.
TEST(ScreenTrackerTest, FollowsTheAlternateScreenAndTheCurrentLine) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool alternate;
    bool atLineStart;
    std::optional<std::string> line;  // absent: not kept
    bool plain;
    // An offset into that piece, just past its last line end on the main screen: "out\n$ " gives
    // 4. Absent when the piece holds no such place.
    std::optional<std::size_t> lastLineStart;  // of the last piece
  };
  // Colours and bracketed paste leave a line plain; a carriage return or a cursor movement does
  // not, though its bytes are still kept. Bytes on the alternate screen count for nothing. When
  // less leaves, the main line is empty again, so the offset is 8, the length of the leaving
  // sequence, and the sequence after it joins the line without moving it off its start. A line end
  // inside a title is part of the title, but inside a bracket sequence it ends the line. One byte
  // over the limit drops the line until the next line end.
  const Case cases[] = {
      {"nothing yet", {""}, false, true, "", true, std::nullopt},
      {"a prompt", {"out\n$ "}, false, false, "$ ", true, 4},
      {"a coloured prompt",
       {"\x1b[1;32mme\x1b[0m$ "},
       false,
       false,
       "\x1b[1;32mme\x1b[0m$ ",
       true,
       std::nullopt},
      {"bracketed paste before the prompt",
       {"\x1b[?2004h$ "},
       false,
       false,
       "\x1b[?2004h$ ",
       true,
       std::nullopt},
      {"a carriage return", {"50%\r60%"}, false, false, "50%\r60%", false, std::nullopt},
      {"a cursor movement", {"ab\x1b[2D"}, false, false, "ab\x1b[2D", false, std::nullopt},
      {"less enters", {"less f\r\n\x1b[?1049h\x1b[22;0;0t\x1b[H~"}, true, true, "", true, 8},
      {"less leaves at the line start it left",
       {"$ less f\r\n", "\x1b[?1049h\x1b[Hpage\n~\n", "\x1b[?1049l\x1b[23;0;0t"},
       false,
       true,
       "\x1b[23;0;0t",
       true,
       8},
      {"the older mode number", {"\x1b[?1047h", "text\n"}, true, true, "", true, std::nullopt},
      {"several modes in one sequence", {"\x1b[?1;1049h"}, true, true, "", true, std::nullopt},
      {"a sequence split across pieces",
       {"$ \x1b[?10", "49h", "full", "\x1b[?104", "9l"},
       false,
       false,
       "$ ",
       true,
       std::nullopt},
      {"a title that holds a line end",
       {"\x1b]0;a\nb\x07$ "},
       false,
       false,
       "\x1b]0;a\nb\x07$ ",
       true,
       std::nullopt},
      {"a line end inside a sequence ends the line", {"\x1b[1\nok"}, false, false, "ok", true, 4},
      {"a line longer than kept",
       {std::string(ScreenTracker::kLineLimit + 1, 'x')},
       false,
       false,
       std::nullopt,
       false,
       std::nullopt},
      {"a long line ended",
       {std::string(ScreenTracker::kLineLimit + 1, 'x') + "\n"},
       false,
       true,
       "",
       true,
       ScreenTracker::kLineLimit + 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScreenTracker screen;
    std::optional<std::size_t> last;
    // Only the last piece's result is kept, so an offset found in an earlier piece must not show
    // up in it.
    for (const auto& piece : c.pieces) last = screen.feed(piece);
    EXPECT_EQ(screen.alternateScreen(), c.alternate);
    EXPECT_EQ(screen.atLineStart(), c.atLineStart);
    const auto line = screen.currentLine();
    // The line is copied into a string so that both sides are optionals of the same type.
    EXPECT_EQ(line ? std::optional<std::string>(std::string(*line)) : std::nullopt, c.line);
    EXPECT_EQ(screen.plainLine(), c.plain);
    EXPECT_EQ(last, c.lastLineStart);
  }
}

// The main screen's line is what it was before the full-screen program, and the program's own
// line end after the child's line leaves the cursor at a line start.
TEST(ScreenTrackerTest, TheMainScreensLineOutlivesTheAlternateScreen) {
  ScreenTracker screen;
  screen.feed("$ vi");
  screen.feed("\x1b[?1049h");
  // Still false on the alternate screen: the answer is about "$ vi" on the main screen, not about
  // where the full-screen program's cursor is.
  EXPECT_FALSE(screen.atLineStart());
  screen.feed("\n\n\x1b[?1049l");
  EXPECT_EQ(std::string(*screen.currentLine()), "$ vi");
  screen.lineEndedByProgram();
  EXPECT_TRUE(screen.atLineStart());
}

// The cursor the child left, which the program gives back after a prompt of its own hid it.
TEST(ScreenTrackerTest, FollowsTheCursorTheChildSets) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool shown;
    // The parameter text of the shape sequence, so "\x1b[5 q" gives "5"; empty when no shape is in
    // force.
    std::string style;
  };
  // Visibility and shape are followed separately, and neither depends on which screen is active.
  // Each mode in a list is compared whole: 25 is found in "1049;25", while 251 is not taken for
  // it. A shape needs a single parameter and the space before the q, so "1;2 q" and "?25q" change
  // nothing.
  const Case cases[] = {
      {"nothing yet", {""}, true, ""},
      {"hidden", {"\x1b[?25l"}, false, ""},
      {"hidden, then shown", {"\x1b[?25l", "x\x1b[?25h"}, true, ""},
      {"among other modes", {"\x1b[?1049;25l"}, false, ""},
      {"split across pieces", {"\x1b[?2", "5l"}, false, ""},
      {"inside a full-screen program", {"\x1b[?1049h\x1b[?25l"}, false, ""},
      {"a shape", {"\x1b[5 q"}, true, "5"},
      {"the terminal's own shape again", {"\x1b[5 q", "\x1b[ q"}, true, ""},
      {"not a shape", {"\x1b[1;2 q", "\x1b[?25q"}, true, ""},
      {"other modes", {"\x1b[?2004l\x1b[?251l"}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScreenTracker screen;
    for (const auto& piece : c.pieces) screen.feed(piece);
    EXPECT_EQ(screen.cursorShown(), c.shown);
    EXPECT_EQ(screen.cursorStyle(), c.style);
  }
}

}  // namespace
}  // namespace tarn::cli
