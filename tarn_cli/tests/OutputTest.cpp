/*
 * Checks how text is made harmless to print on a terminal, and that verbose output is off until
 * switched on.
 */
#include "Output.h"

#include <gtest/gtest.h>

namespace tarn::cli {
namespace {

constexpr const char* kR = "\xEF\xBF\xBD";  // U+FFFD

TEST(SanitizeForTerminalTest, ReplacesControlCharactersAndBrokenUTF8) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // CR LF passes as a pair, while either alone is replaced. C2 9B encodes one control character
  // and gives one mark; the cut-off E2 82 gives one per byte. The split literal keeps "31" out of
  // the hex escape.
  const Case cases[] = {
      {"read /tmp/file", "read /tmp/file"},
      {"a\x1b[2Jb", std::string("a") + kR + "[2Jb"},
      {"bell\x07", std::string("bell") + kR},
      {"line\r\nnext", "line\r\nnext"},
      {"lone\rcr", std::string("lone") + kR + "cr"},
      {"lone\nlf", std::string("lone") + kR + "lf"},
      {"tab\there", std::string("tab") + kR + "here"},
      {"del\x7f", std::string("del") + kR},
      {"c1 \xC2\x9B"
       "31m",
       std::string("c1 ") + kR + "31m"},
      {"latin \xC3\xA9", "latin \xC3\xA9"},
      {"cut \xE2\x82", std::string("cut ") + kR + kR},
      {"bad \xFF", std::string("bad ") + kR},
      {"\r", kR},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitizeForTerminal(c.input), c.expected) << c.input;
  }
}

TEST(VerboseSettingTest, OffUntilSet) {
  EXPECT_FALSE(isVerbose());
  setVerbose(true);
  EXPECT_TRUE(isVerbose());
  // The setting outlives the test, so it is put back.
  setVerbose(false);
}

}  // namespace
}  // namespace tarn::cli
