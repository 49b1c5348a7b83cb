/*
 * Checks how pattern texts for paths, hosts and wildcards are split into segments, and which texts
 * those segments match. A pattern is cut into segments, and each becomes a literal, a star, a
 * globstar or a wildcard whose shape depends on where its stars stand. Paths keep their order,
 * while host labels are reversed. Expected values are mostly built directly from the segment
 * types, so the parser is not compared with itself.
 */
#include "engine/segment.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarn::policy {
namespace {

using WP = WildcardPattern;

Segment literal(std::string text) { return {Segment::Literal{std::move(text)}}; }
Segment star() { return {Segment::Star{}}; }
Segment globstar() { return {Segment::GlobStar{}}; }
Segment wildcard(WP pattern) { return {Segment::Wildcard{std::move(pattern)}}; }

// Outside the four simple shapes, a text is cut at every star, so n stars give n + 1 pieces: "***"
// gives four empty ones. The first piece must begin the text and the last must end it, and an
// empty piece there leaves that end free. Both "*" and "**" become Contains with an empty text,
// which matches everything.
TEST(WildcardPattern, ParsesIntoTheFiveShapes) {
  struct Case {
    const char* text;
    WP expected;
  };
  const Case cases[] = {
      {"abc*", {WP::Prefix{"abc"}}},
      {"*.rs", {WP::Suffix{".rs"}}},
      {"*usb*", {WP::Contains{"usb"}}},
      {"*", {WP::Contains{""}}},
      {"**", {WP::Contains{""}}},
      {"lib*.so", {WP::PrefixSuffix{"lib", ".so"}}},
      {"a*b*c", {WP::Multi{{"a", "b", "c"}}}},
      {"*a*b", {WP::Multi{{"", "a", "b"}}}},
      {"a**", {WP::Multi{{"a", "", ""}}}},
      {"*a*a", {WP::Multi{{"", "a", "a"}}}},
      {"***", {WP::Multi{{"", "", "", ""}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(WP::parse(c.text), c.expected) << c.text;
}

// Pieces may touch but never overlap: "ab*ba" needs at least four characters, so "aba" fails and
// "abba" passes. In "abcc", "a*bc*c" takes a, then bc, then the final c; "abc" has no c left for
// the end. Case counts here.
TEST(WildcardPattern, Matches) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  const Case cases[] = {
      {"abc*", "abcdef", true},     {"abc*", "abc", true},          {"abc*", "xabc", false},
      {"*.rs", "main.rs", true},    {"*.rs", "main.rs.bak", false}, {"*.rs", ".rs", true},
      {"*usb*", "IOusbHost", true}, {"*usb*", "USB", false},        {"*", "", true},
      {"**", "anything", true},     {"lib*.so", "libc.so", true},   {"lib*.so", "lib.so", true},
      {"ab*ba", "aba", false},      {"ab*ba", "abba", true},        {"a**", "a", true},
      {"a**", "abc", true},         {"a**", "ba", false},           {"*a*a", "aa", true},
      {"*a*a", "xaya", true},       {"*a*a", "a", false},           {"a*b*c", "abc", true},
      {"a*b*c", "axbyc", true},     {"a*b*c", "acb", false},        {"a*bc*c", "abcc", true},
      {"a*bc*c", "abc", false},  // the last piece cannot reuse what a middle piece took
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WP::parse(c.pattern).matches(c.text), c.matches) << c.pattern << " ~ " << c.text;
  }
}

TEST(Segment, ParsesAndMatches) {
  // A segment that is only "*" or "**" gets a kind of its own and does not become a Contains
  // wildcard, as it would in WildcardPattern::parse.
  EXPECT_EQ(Segment::parse("**"), globstar());
  EXPECT_EQ(Segment::parse("*"), star());
  EXPECT_EQ(Segment::parse("*.rs"), wildcard({WP::Suffix{".rs"}}));
  EXPECT_EQ(Segment::parse(""), literal(""));
  // Only '*' is a wildcard.
  EXPECT_EQ(Segment::parse("file?.txt"), literal("file?.txt"));
  EXPECT_EQ(Segment::parse("[abc]"), literal("[abc]"));
  EXPECT_TRUE(Segment::parse("[abc]").matches("[abc]"));
  EXPECT_FALSE(Segment::parse("[abc]").matches("a"));
  EXPECT_FALSE(Segment::parse("file?.txt").matches("file1.txt"));
  // A star accepts an empty text as well.
  EXPECT_TRUE(star().matches(""));
  EXPECT_TRUE(globstar().matches("x"));
  // A long text takes the same path as a short one.
  const std::string long_text = std::string(40, 'a') + "*";
  EXPECT_EQ(Segment::parse(long_text), wildcard({WP::Prefix{std::string(40, 'a')}}));
}

// Lower-casing reaches every piece of a wildcard, goes beyond ASCII (É becomes é), and leaves
// empty pieces and the kind of segment as they were.
TEST(Segment, LowerCasesEveryText) {
  EXPECT_EQ(literal("README").to_lowercase(), literal("readme"));
  EXPECT_EQ(wildcard({WP::Suffix{".RS"}}).to_lowercase(), wildcard({WP::Suffix{".rs"}}));
  EXPECT_EQ(wildcard({WP::PrefixSuffix{"Lib", ".SO"}}).to_lowercase(),
            wildcard({WP::PrefixSuffix{"lib", ".so"}}));
  EXPECT_EQ(wildcard({WP::Multi{{"A", "", "\u00C9"}}}).to_lowercase(),
            wildcard({WP::Multi{{"a", "", "\u00E9"}}}));
  EXPECT_EQ(star().to_lowercase(), star());
  EXPECT_EQ(globstar().to_lowercase(), globstar());
}

TEST(ChildKey, EqualityAndHashFollowTheAlternativeAndTexts) {
  // Dereferencing is valid only for texts with a star, because a literal segment has no key.
  const auto key = [](const char* text) { return *ChildKey::of(Segment::parse(text)); };
  EXPECT_FALSE(ChildKey::of(literal("a")));
  EXPECT_EQ(key("*.rs"), key("*.rs"));
  // Equal keys must have equal hashes. Nothing is required of the hashes of unequal keys, since
  // those may collide.
  EXPECT_EQ(key("*.rs").hash(), key("*.rs").hash());
  EXPECT_NE(key("*.rs"), key(".rs*"));  // same text, other alternative
  EXPECT_NE(key("*"), key("**"));
  EXPECT_NE(key("a*b*c"), key("a*b*c*"));
  EXPECT_EQ(key("a*b*c").hash(), key("a*b*c").hash());
}

// A leading slash anchors a pattern, and so does a first component that is exactly "@"; "@x" is an
// ordinary name and does not. Empty components are dropped, so "//" gives the same result as "/".
TEST(PathPattern, SplitsIntoSegments) {
  struct Case {
    const char* pattern;
    std::vector<Segment> segments;
    bool anchored;
  };
  const Case cases[] = {
      {"/usr/bin/**", {literal("usr"), literal("bin"), globstar()}, true},
      {"node_modules/", {literal("node_modules")}, false},
      {"**/*.rs", {globstar(), wildcard({WP::Suffix{".rs"}})}, false},
      {"/", {}, true},
      {"", {}, false},
      {"a//b", {literal("a"), literal("b")}, false},
      {"//", {}, true},
      // Abstract unix names lie under a root of their own.
      {"@/tmp/.X11-unix/**",
       {literal("@"), literal("tmp"), literal(".X11-unix"), globstar()},
       true},
      {"@", {literal("@")}, true},
      {"@x/**", {literal("@x"), globstar()}, false},
  };
  for (const auto& c : cases) {
    PathPattern p = parse_path_pattern(c.pattern);
    EXPECT_EQ(p.segments, c.segments) << c.pattern;
    EXPECT_EQ(p.anchored, c.anchored) << c.pattern;
  }
}

// With the top-level label first, the wildcard at the left of a host pattern comes last, after the
// fixed labels. One trailing dot makes no difference.
TEST(HostPattern, LabelsTopLevelFirst) {
  EXPECT_EQ(parse_host_pattern("*.corp.lan"),
            (std::vector{literal("lan"), literal("corp"), star()}));
  EXPECT_EQ(parse_host_pattern("**.corp.lan"),
            (std::vector{literal("lan"), literal("corp"), globstar()}));
  EXPECT_EQ(parse_host_pattern("api-*.corp.lan"),
            (std::vector{literal("lan"), literal("corp"), wildcard({WP::Prefix{"api-"}})}));
  EXPECT_EQ(parse_host_pattern("corp.lan."), parse_host_pattern("corp.lan"));

  SegmentViews labels;
  // The empty label between two dots is dropped and the case is kept, so "API" comes back in
  // capitals.
  parse_host_for_matching("API.corp..lan.", labels);
  EXPECT_EQ(std::vector<std::string_view>(labels.begin(), labels.end()),
            (std::vector<std::string_view>{"lan", "corp", "API"}));
}

TEST(SplitPath, DropsEmptyComponentsAndSpillsPastTheInlineSize) {
  SegmentViews parts;
  split_path("//a/b//c/", parts);
  EXPECT_EQ(std::vector<std::string_view>(parts.begin(), parts.end()),
            (std::vector<std::string_view>{"a", "b", "c"}));

  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "/d" + std::to_string(i);
  SegmentViews many;
  split_path(deep, many);
  // Stops the test on a wrong size, since the lines below index up to 99.
  ASSERT_EQ(many.size(), 100u);
  EXPECT_EQ(many[0], "d0");
  EXPECT_EQ(many[99], "d99");
}

}  // namespace
}  // namespace tarn::policy
