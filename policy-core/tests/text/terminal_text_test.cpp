/*
 * Runs each input through terminal_text in its default form and with LineBreaks::Keep, and
 * compares both results with the table.
 */
#include "text/terminal_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarn::policy::unicode {
namespace {

TEST(TerminalText, Table) {
  // U+FFFD in UTF-8. It stands in for a whole refused code point, so the two bytes of U+009B give
  // one mark, as does the single byte 0xFF.
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string one_line;
    std::string lines;
  };
  // The columns differ in the "a\nb" row alone: Keep spares the line feed, while a carriage return
  // is replaced in both forms.
  const std::vector<Case> cases = {
      {"plain text, ümlaut 漢字", "plain text, ümlaut 漢字", "plain text, ümlaut 漢字"},
      {"tab\tkept", "tab\tkept", "tab\tkept"},
      {"\x1b[31mred", r + "[31mred", r + "[31mred"},
      {"a\nb", "a" + r + "b", "a\nb"},
      {"over\rwrite", "over" + r + "write", "over" + r + "write"},
      {std::string("nul\0x", 5), "nul" + r + "x", "nul" + r + "x"},
      {"del\x7f", "del" + r, "del" + r},
      {"c1 \xC2\x9B"
       "2J",
       "c1 " + r + "2J", "c1 " + r + "2J"},  // CSI as one code point
      {"bad \xFF utf8", "bad " + r + " utf8", "bad " + r + " utf8"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(terminal_text(c.in), c.one_line) << c.in;
    EXPECT_EQ(terminal_text(c.in, LineBreaks::Keep), c.lines) << c.in;
  }
}

}  // namespace
}  // namespace tarn::policy::unicode
