/*
 * Tests ParsedArgv and glob_match, the two pieces behind argument conditions in exec rules. The
 * ParsedArgv tests split command lines into arguments, check how these are sorted into flags,
 * options and positionals, and then run a table of rules through matches_rule. The glob_match
 * tests start with a table of cases and go on to compare it with reference_glob, a simple matcher
 * defined here, over each small case and many random ones. The last test uses long inputs where a
 * slow matcher would show.
 */
#include "engine/parsed_argv.h"

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/random_text.h"

namespace tarn::policy {
namespace {

using Args = std::vector<ArgSelector>;
using Views = std::vector<std::string_view>;

// Cuts at each single space, so two spaces in a row give an empty argument. An empty line gives no
// arguments at all, not one empty argument. The views borrow from the line, which must outlive
// them.
Views split(std::string_view line) {
  Views out;
  std::size_t start = 0;
  while (start <= line.size() && !line.empty()) {
    std::size_t end = line.find(' ', start);
    if (end == std::string_view::npos) end = line.size();
    out.push_back(line.substr(start, end - start));
    // Stepping past the end is what stops the loop: for "git commit", of size 10, start goes 0, 4,
    // 11.
    start = end + 1;
  }
  return out;
}

TEST(ParsedArgv, SortsArgumentsIntoFlagsOptionsAndPositionals) {
  const Views commit = split("git commit -m msg");
  ParsedArgv a(commit);
  // The value "msg" is listed as a positional although it also serves as the value of -m, since
  // the parser can't know which flags take one.
  EXPECT_EQ(Views(a.positionals().begin(), a.positionals().end()), split("git commit msg"));
  EXPECT_TRUE(a.has_short_flag("m"));
  // The index counts the whole argument vector, program name included: git 0, commit 1, -m 2, msg
  // 3.
  EXPECT_EQ(a.option_value_index("m"), 3u);

  // Positions here are tool 0, --force 4, "-" 5, --level 6, "3" 7, -x 8 and "--" 9. Whatever
  // follows the "--" is positional, even -y and --z=1.
  const Views mixed = split("tool --out=a.txt -o=b -abc --force - --level 3 -x -- -y --z=1");
  ParsedArgv b(mixed);
  EXPECT_EQ(Views(b.positionals().begin(), b.positionals().end()), split("tool - 3 -y --z=1"));
  EXPECT_EQ(b.inline_option("out"), "a.txt");
  EXPECT_EQ(b.inline_option("o"), "b");
  EXPECT_FALSE(b.inline_option("z"));  // after "--"
  for (const char* letter : {"a", "b", "c", "x"}) EXPECT_TRUE(b.has_short_flag(letter)) << letter;
  EXPECT_FALSE(b.has_short_flag("y"));
  EXPECT_TRUE(b.has_long_flag("force"));
  EXPECT_TRUE(b.has_long_flag("level"));
  EXPECT_EQ(b.option_value_index("force"), 5u);  // "-" alone looks like a value
  EXPECT_EQ(b.option_value_index("level"), 7u);
  EXPECT_FALSE(b.option_value_index("x"));  // "--" does not
  EXPECT_FALSE(b.option_value_index("a"));  // clusters take no value

  // A later entry for the same name replaces an earlier one, however many there are.
  Views repeated = {"tool"};
  std::vector<std::string> storage;
  // The strings are complete before any view is taken, because growing storage later could move
  // them and leave the views dangling.
  for (int i = 0; i < 40; ++i) storage.push_back("--n=" + std::to_string(i));
  for (const auto& s : storage) repeated.push_back(s);
  repeated.push_back("--n");
  repeated.push_back("last");
  ParsedArgv c(repeated);
  EXPECT_EQ(c.inline_option("n"), "39");
  // 42 is the program, then 40 inline entries at 1 to 40, "--n" at 41 and its value after it.
  // Inline and separate values are kept apart, so neither replaces the other.
  EXPECT_EQ(c.option_value_index("n"), 42u);

  // Clusters are split by characters, not bytes; the empty vector has no positionals.
  const Views unicode = {"tool", "-\u00E9\u00E8"};
  ParsedArgv d(unicode);
  // Each letter takes two bytes in UTF-8, so a split by bytes would find neither.
  EXPECT_TRUE(d.has_short_flag("\u00E9"));
  EXPECT_TRUE(d.has_short_flag("\u00E8"));
  ParsedArgv empty(Views{});
  EXPECT_TRUE(empty.positionals().empty());
}

// One rule against one command line. An empty subcommand or an empty args list sets no condition.
struct RuleCase {
  const char* argv;
  const char* subcommand;
  Args args;
  bool matches;
};

TEST(ParsedArgv, MatchesSubcommandsAndSelectors) {
  // Several selectors are alternatives: "deploy prod" matches the pair --force and prod without
  // having the flag. A sub-command has to be the first positionals after the program, so "git -C
  // /repo status" fails because /repo comes first. A separate value counts in several ways: "--out
  // a.txt" satisfies a flag, an option and a positional selector, whereas "--out=a.txt" is an
  // option only.
  const RuleCase cases[] = {
      {"git commit -m msg", "commit", {}, true},
      {"git commit -m msg", "push", {}, false},
      {"git commit -m msg", "", {ArgOption{"-m", "msg*"}}, true},
      {"git commit -m msg", "", {ArgOption{"-m", "other"}}, false},
      {"git -C /repo status", "status", {}, false},
      {"npm run build", "run build", {}, true},
      {"npm run build", "run  build", {}, true},  // words, not spaces
      {"npm run", "run build", {}, false},
      {"npm", "", {}, true},
      {"", "run", {}, false},
      {"", "", {}, true},
      {"tool --force", "", {ArgFlag{"--force"}}, true},
      {"tool --force", "", {ArgFlag{"-f"}}, false},
      {"tool --force", "", {ArgFlag{"force"}}, true},
      {"tool -rf x", "", {ArgFlag{"-r"}}, true},
      {"tool -rf x", "", {ArgFlag{"-f"}}, true},
      {"tool -rf x", "", {ArgFlag{"-rf"}}, false},
      {"tool --out=a.txt", "", {ArgOption{"--out", "*.txt"}}, true},
      {"tool --out=a.txt", "", {ArgFlag{"--out"}}, false},
      {"tool --out a.txt", "", {ArgOption{"--out", "*.txt"}}, true},
      {"tool --out a.txt", "", {ArgFlag{"--out"}}, true},
      {"tool --out a.txt", "", {ArgAnyPositional{}}, true},
      {"tool --out a.txt", "", {ArgOption{"-out", std::nullopt}}, true},
      {"tool --out", "", {ArgOption{"--out", std::nullopt}}, false},
      {"tool -- -x", "", {ArgFlag{"-x"}}, false},
      {"tool -- -x", "", {ArgPositional{"-x", std::nullopt}}, true},
      {"tool", "", {ArgAny{}}, false},
      {"tool", "", {ArgAnyPositional{}}, false},
      {"tool -v", "", {ArgAny{}}, true},
      {"tool x", "", {ArgAny{}}, true},
      {"tool -v", "", {ArgAnyFlag{}}, true},
      {"tool --a=1", "", {ArgAnyFlag{}}, false},
      {"tool --a=1", "", {ArgAnyOption{}}, true},
      {"tool -v x", "", {ArgAnyOption{}}, true},
      {"tool -v -x", "", {ArgAnyOption{}}, false},
      {"deploy --force", "", {ArgFlag{"--force"}, ArgPositional{"prod", std::nullopt}}, true},
      {"deploy prod", "", {ArgFlag{"--force"}, ArgPositional{"prod", std::nullopt}}, true},
      {"deploy stage", "", {ArgFlag{"--force"}, ArgPositional{"prod", std::nullopt}}, false},
      // Positionals are counted after the sub-command words.
      {"kubectl apply prod", "apply", {ArgPositional{"prod", 0}}, true},
      {"kubectl apply prod", "apply", {ArgPositional{"apply", 0}}, false},
      {"kubectl apply prod", "apply", {ArgPositional{"prod", 1}}, false},
      {"kubectl apply", "apply", {ArgAnyPositional{}}, false},
      {"kubectl apply", "apply", {ArgPositional{"apply", std::nullopt}}, false},
      {"cp a /home/u/src/main.rs", "", {ArgPositional{"src/*.rs", 1}}, true},
      {"git Commit", "commit", {}, false},
      // An index near the top of its range must not wrap around onto a real position.
      {"tool a b", "", {ArgPositional{"*", std::numeric_limits<std::uint64_t>::max()}}, false},
      {"tool a b", "", {ArgPositional{"*", std::numeric_limits<std::uint64_t>::max() - 1}}, false},
      {"", "", {ArgPositional{"*", 0}}, false},
  };
  for (const auto& c : cases) {
    const Views argv = split(c.argv);
    ParsedArgv parsed(argv);
    EXPECT_EQ(parsed.matches_rule(c.subcommand, c.args), c.matches)
        << "'" << c.argv << "' subcommand '" << c.subcommand << "' selectors " << c.args.size();
  }
}

TEST(GlobMatch, OnlyStarIsSpecial) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  const Case cases[] = {
      {"build", "build/", false},
      {"build", "build", true},
      {"/tmp/*", "/var/tmp/x", false},
      {"/tmp/*", "/tmp/a/b", true},
      {"*", "", true},
      {"a", "", false},
      {"", "", true},
      {"", "x", false},
      {"main.rs", "/home/u/src/main.rs", true},
      {"src/*.rs", "/home/u/src/lib.rs", true},
      {"src/", "src", true},
      {"src/*", "src", true},
      {"src/*x", "src", false},
      {"a**b", "axxb", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*c", "abcbd", false},
      {"x?y", "xzy", false},
      {"x?y", "x?y", true},
      {"*.txt", "notes.txt", true},
      {"*.txt", "notes.txt.bak", false},
      {"b", "a/", false},
      {"b", "a/b", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glob_match(c.pattern, c.text), c.matches) << c.pattern << " ~ " << c.text;
  }
}

// The matcher as first described: a greedy match of the whole text with one back-track point,
// then again after each "/" of the text but its last byte. glob_match must agree with it.
bool greedy_whole(std::string_view pattern, std::string_view text) {
  // p and t are the next bytes of pattern and text. star is the position of the latest star, and
  // mark is where in the text the part after it was last tried. Remembering one star is enough,
  // since an earlier one could only delay the same match.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // The star is tested before plain equality, so that a "*" in the text can't use it up as an
      // ordinary byte.
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Lets the latest star take one more byte and retries what follows it. For "a*c" on "abcbd",
      // mark goes from 1 to 2, where c matches, but text remains; it then moves on to 5, the text
      // ends and c is left over, so there is no match. Because mark only grows, the loop ends.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && (pattern[p] == '*' || pattern[p] == '/')) ++p;
  return p == pattern.size();
}

bool reference_glob(std::string_view pattern, std::string_view text) {
  if (greedy_whole(pattern, text)) return true;
  // A leading "/" ties the pattern to the start of the text, so later positions are not tried.
  if (pattern.starts_with('/')) return false;
  // A final "/" is left out because an empty rest would follow it, and the empty pattern would
  // then match "a/". Writing j + 1 also avoids the wrap that size() - 1 would have on an empty
  // text.
  for (std::size_t j = 0; j + 1 < text.size(); ++j) {
    if (text[j] == '/' && greedy_whole(pattern, text.substr(j + 1))) return true;
  }
  return false;
}

// Lists the strings over the alphabet up to max_length, shortest first, by extending each entry
// while the list grows. It walks by index because push_back may reallocate and invalidate
// iterators.
std::vector<std::string> all_strings(std::string_view alphabet, std::size_t max_length) {
  std::vector<std::string> out = {""};
  for (std::size_t begin = 0; begin < out.size(); ++begin) {
    // Entries of full length are not extended, which is what ends the loop.
    if (out[begin].size() == max_length) continue;
    for (char c : alphabet) out.push_back(out[begin] + c);
  }
  return out;
}

TEST(GlobMatch, AgreesWithTheGreedyMatchOnEverySmallCase) {
  // 1365 patterns against 1093 texts, about 1.5 million pairs, so raising either length multiplies
  // the running time by 3 or 4 for each step.
  const auto patterns = all_strings("ab/*", 5);
  const auto texts = all_strings("ab/", 6);
  for (const auto& pattern : patterns) {
    for (const auto& text : texts) {
      ASSERT_EQ(glob_match(pattern, text), reference_glob(pattern, text))
          << "'" << pattern << "' ~ '" << text << "'";
    }
  }
}

// Longer patterns and texts than the exhaustive cases reach: several pieces between stars,
// pieces that recur in the text, heads that follow many slashes.
TEST(GlobMatch, AgreesWithTheGreedyMatchOnLongerRandomCases) {
  // A fixed seed, so each run draws the same cases.
  std::mt19937 random(1214);
  auto draw = [&](std::string_view alphabet, std::size_t max_length) {
    return testing::random_text(random, alphabet, max_length);
  };
  for (int i = 0; i < 200000; ++i) {
    const std::string pattern = draw("ab/**", 10);
    const std::string text = draw("aab/", 24);
    ASSERT_EQ(glob_match(pattern, text), reference_glob(pattern, text))
        << "'" << pattern << "' ~ '" << text << "'";
  }
}

// A crafted argument with a "/" every few bytes: linear in its length, and still right.
TEST(GlobMatch, LongArgumentsWithManySlashes) {
  std::string text;
  while (text.size() < 128 * 1024) text += "src/";
  // The head "src/" fits after nearly every slash but ".rs" never follows, which would make a
  // matcher that restarts at each slash scan the rest again and again.
  EXPECT_FALSE(glob_match("src/*.rs", text));
  EXPECT_FALSE(glob_match("s*x", text));
  // The pattern's closing "/" may go unused, and the star takes the remainder.
  EXPECT_TRUE(glob_match("src/*/", text));
  text += "main.rs";
  EXPECT_TRUE(glob_match("src/*.rs", text));
  EXPECT_TRUE(glob_match("main.rs", text));
  // Fails although the text ends in "/main.rs", because a leading "/" allows a match only from the
  // first byte.
  EXPECT_FALSE(glob_match("/main.rs", text));
  // The head needs 300 x's in a row right after a slash: 301 are enough, with the star taking the
  // last, and 299 are not.
  const std::string long_pattern = std::string(300, 'x') + "*";
  EXPECT_TRUE(glob_match(long_pattern, "/a/" + std::string(301, 'x')));
  EXPECT_FALSE(glob_match(long_pattern, "/a/" + std::string(299, 'x')));
  // A long head met first where no "/" precedes it, then just after one.
  const std::string twice = "q" + std::string(301, 'x') + "/" + std::string(300, 'x');
  // The first run of x's begins after q, where no match may start, so the search has to go on to
  // the run after the "/", which has exactly 300.
  EXPECT_TRUE(glob_match(long_pattern, twice));
  EXPECT_EQ(glob_match(long_pattern, twice), reference_glob(long_pattern, twice));
  // No y occurs in the text, so a head found in the right place must not be enough by itself.
  EXPECT_FALSE(glob_match(long_pattern + "y", twice));
}

}  // namespace
}  // namespace tarn::policy
