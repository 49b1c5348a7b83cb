#include "engine/glob_set.h"

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/parsed_argv.h"

namespace tarn::policy {
namespace {

// What testing every pattern against every text gives.
std::vector<std::size_t> one_by_one(const std::vector<std::string_view>& patterns,
                                    const std::vector<std::string_view>& texts) {
  std::vector<std::size_t> last(patterns.size(), std::string_view::npos);
  for (std::size_t k = 0; k < patterns.size(); ++k) {
    for (std::size_t i = texts.size(); i-- > 0;) {
      if (glob_match(patterns[k], texts[i])) {
        last[k] = i;
        break;
      }
    }
  }
  return last;
}

std::vector<std::size_t> together(const std::vector<std::string_view>& patterns,
                                  const std::vector<std::string_view>& texts) {
  const GlobSet set(patterns);
  EXPECT_TRUE(set.usable());
  std::vector<std::size_t> last(patterns.size(), 7);
  set.last_matches(texts, last);
  return last;
}

std::string shown(const std::vector<std::string_view>& texts) {
  std::string out;
  for (auto t : texts) out += " '" + std::string(t) + "'";
  return out;
}

TEST(GlobSet, FindsTheLastTextEachPatternMatches) {
  const std::vector<std::string_view> patterns = {
      "main.rs", "src/*.rs", "/tmp/*", "*", "", "src/", "a*b*c", "*.txt", "b", "/", "a**b", "x?y",
  };
  const std::vector<std::string_view> texts = {
      "/home/u/src/main.rs", "src/lib.rs", "/tmp/a/b", "aXbYbZc", "", "notes.txt", "a/b", "src",
  };
  const std::vector<std::size_t> npos = {std::string_view::npos};
  EXPECT_EQ(together(patterns, texts), one_by_one(patterns, texts));
  EXPECT_EQ(together(patterns, {}), one_by_one(patterns, {}));
  // Each pattern alone, and no pattern at all.
  for (const auto pattern : patterns) {
    EXPECT_EQ(together({pattern}, texts), one_by_one({pattern}, texts)) << pattern;
  }
  EXPECT_TRUE(together({}, texts).empty());
}

// Every set of two short patterns over a small alphabet against every short text: heads after
// a "/", pieces that overlap, tails that pieces must not reach into, and the trailing runs of
// "/" and "*" that glob_match cuts.
TEST(GlobSet, AgreesWithTestingEachPatternOnEverySmallCase) {
  std::vector<std::string> patterns = {""};
  for (std::size_t at = 0; at < patterns.size() && patterns[at].size() < 4; ++at) {
    for (const char c : std::string_view("ab/*")) patterns.push_back(patterns[at] + c);
  }
  std::vector<std::string> texts = {""};
  for (std::size_t at = 0; at < texts.size() && texts[at].size() < 5; ++at) {
    for (const char c : std::string_view("ab/")) texts.push_back(texts[at] + c);
  }
  std::vector<std::string_view> all_texts(texts.begin(), texts.end());
  std::mt19937 random(3);
  for (std::size_t k = 0; k < patterns.size(); ++k) {
    const std::vector<std::string_view> pair = {patterns[k], patterns[random() % patterns.size()]};
    for (const auto& text : texts) {
      const std::vector<std::string_view> one = {text};
      ASSERT_EQ(together(pair, one), one_by_one(pair, one))
          << "'" << pair[0] << "', '" << pair[1] << "' ~ '" << text << "'";
    }
    ASSERT_EQ(together(pair, all_texts), one_by_one(pair, all_texts))
        << "'" << pair[0] << "', '" << pair[1] << "'";
  }
}

// Many patterns that share heads, pieces and tails, against lists of texts drawn to meet them.
TEST(GlobSet, AgreesWithTestingEachPatternOnRandomSets) {
  std::mt19937 random(1215);
  auto draw = [&](std::string_view alphabet, std::size_t max_length) {
    std::string out(random() % (max_length + 1), ' ');
    for (char& c : out) c = alphabet[random() % alphabet.size()];
    return out;
  };
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::string> pattern_texts;
    const std::size_t pattern_count = 1 + random() % 30;
    for (std::size_t k = 0; k < pattern_count; ++k) {
      if (round % 2 == 0) {
        pattern_texts.push_back(draw("aab/***", 10));
        continue;
      }
      // Few heads and pieces, so that many patterns go on from the same step in many ways.
      const std::vector<std::string> heads = {"", "a", "b/", "/a"};
      const std::vector<std::string> pieces = {"a", "b", "ab", "ba", "/a", "aa"};
      std::string pattern = heads[random() % heads.size()];
      for (std::size_t m = random() % 4; m > 0; --m) pattern += "*" + pieces[random() % 6];
      pattern += "*" + draw("ab/*", 2);
      pattern_texts.push_back(pattern);
    }
    std::vector<std::string> text_texts;
    const std::size_t text_count = random() % 8;
    for (std::size_t i = 0; i < text_count; ++i) text_texts.push_back(draw("aab/", 24));
    const std::vector<std::string_view> patterns(pattern_texts.begin(), pattern_texts.end());
    const std::vector<std::string_view> texts(text_texts.begin(), text_texts.end());
    std::string shown_patterns;
    for (auto p : patterns) shown_patterns += " '" + std::string(p) + "'";
    ASSERT_EQ(together(patterns, texts), one_by_one(patterns, texts))
        << shown_patterns << " ~" << shown(texts);
  }
}

// A text the patterns share nothing with, and one that meets every head and piece but the last,
// must not cost the patterns times the bytes; the answers stay those of glob_match.
TEST(GlobSet, LongTextsAndManyPatterns) {
  std::vector<std::string> pattern_texts;
  for (int k = 0; k < 200; ++k) pattern_texts.push_back("src/*a*b" + std::to_string(k) + "*.rs");
  pattern_texts.push_back("*");
  const std::vector<std::string_view> patterns(pattern_texts.begin(), pattern_texts.end());
  std::string shared;
  while (shared.size() < 128 * 1024) shared += "src/a";
  shared += "x.rs";
  const std::string hit = "src/a/b17/c.rs";
  const std::vector<std::string_view> texts = {shared, hit, shared, "zzz"};
  const auto last = together(patterns, texts);
  EXPECT_EQ(last, one_by_one(patterns, texts));
  EXPECT_EQ(last[17], 1u);
  EXPECT_EQ(last[200], 3u);
  EXPECT_EQ(last[18], std::string_view::npos);
}

}  // namespace
}  // namespace tarn::policy
