/*
 * Checks how next_word and count_words split text at Unicode white space.
 */
#include "text/words.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarn::policy::unicode {
namespace {

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  // The calls share pos, which next_word has to advance for the loop to move on. An empty word
  // marks the end of the text.
  for (auto w = next_word(text, pos); !w.empty(); w = next_word(text, pos)) out.emplace_back(w);
  return out;
}

TEST(Words, SplitAtUnicodeWhiteSpace) {
  EXPECT_EQ(words("workflow run"), (std::vector<std::string>{"workflow", "run"}));
  // No-break space (U+00A0) and ideographic space (U+3000) separate words too.
  EXPECT_EQ(words("  a \t b\u00A0c\u3000 "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(words(""), std::vector<std::string>{});
  EXPECT_EQ(words(" \u2003 "), std::vector<std::string>{});
  EXPECT_EQ(count_words("workflow  run"), 2u);
  EXPECT_EQ(count_words("   "), 0u);
}

}  // namespace
}  // namespace tarn::policy::unicode
