/*
 * Runs a table of names and patterns through matches_pattern to pin how it treats stars, case and
 * empty strings.
 */
#include "engine/env_pattern.h"

#include <gtest/gtest.h>

namespace tarn::policy {
namespace {

TEST(MatchesPattern, ByteExactAndCaseSensitive) {
  struct Case {
    const char* name;
    const char* pattern;
    bool matches;
  };
  // A star works as a wildcard at either end of the pattern; inside it is an ordinary byte, so
  // "A*B" matches only the name "A*B".
  const Case cases[] = {
      {"PATH", "PA*", true},
      {"PATH", "pa*", false},
      {"X", "*X*", true},
      {"Y", "*X*", false},
      {"", "", true},
      {"A", "", false},
      {"", "*", true},
      {"ANY", "**", true},
      {"MY_TOKEN", "*TOKEN", true},
      {"TOKEN_X", "*TOKEN", false},
      {"PATH", "PATH", true},
      {"PATHS", "PATH", false},
      {"A*B", "A*B", true},
      {"AXB", "A*B", false},
      {"*", "**", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches_pattern(c.name, c.pattern), c.matches) << c.name << " ~ " << c.pattern;
  }
}

}  // namespace
}  // namespace tarn::policy
