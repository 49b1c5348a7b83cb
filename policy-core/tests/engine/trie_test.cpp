#include "engine/trie.h"

#include <functional>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/small_stack.h"
#include "text/lower_case.h"

namespace tarn::policy {
namespace {

struct Data {
  int id = 0;
  bool accepted = true;
};

struct RuleSpec {
  const char* pattern;
  std::int32_t priority = 70;
  Action action = Action::Allow;
  bool accepted = true;
};

SegmentTrie<Data> build(const std::vector<RuleSpec>& specs) {
  SegmentTrie<Data> trie;
  int id = 0;
  for (const auto& spec : specs) {
    PathPattern p = parse_path_pattern(spec.pattern);
    trie.insert(std::move(p.segments),
                TrieRule<Data>{spec.priority, spec.action, p.anchored, Data{id++, spec.accepted}});
  }
  return trie;
}

const TrieRule<Data>* lookup(const SegmentTrie<Data>& trie, std::string_view path) {
  unicode::LowerCased lower(path);
  SegmentViews segments;
  split_path(lower.view(), segments);
  return trie.find_best_match(segments, [](const Data& d) { return d.accepted; });
}

struct MatchCase {
  const char* pattern;
  const char* path;
  bool matches;
};

TEST(SegmentTrie, MatchesOnePattern) {
  const MatchCase cases[] = {
      // Anchored patterns cover the whole path.
      {"/a/**", "/a", true},
      {"/a/**", "/a/b", true},
      {"/a/**", "/a/b/c", true},
      {"/a/**", "/b", false},
      {"/a/*", "/a/b", true},
      {"/a/*", "/a", false},
      {"/a/*", "/a/b/c", false},
      {"/a/**/z", "/a/z", true},
      {"/a/**/z", "/a/b/c/z", true},
      {"/a/**/z", "/a/b/c", false},
      {"/**", "/", true},
      {"/**", "/x/y", true},
      {"/", "/", true},
      {"/", "/a", false},
      {"/usr/bin", "/usr/bin/ls", false},
      {"/usr/bin", "/usr/bin/", true},
      {"/a/*.rs", "/a/main.rs", true},
      {"/a/*.rs", "/a/b/main.rs", false},
      {"/a/**/*.rs", "/a/main.rs", true},
      {"/a/**/*.rs", "/a/x/y/main.rs", true},
      {"/a/**/b/**", "/a/x/b", true},
      {"/a/**/b/**", "/a/b/c/d", true},
      {"/a/**/b/**", "/a/c/d", false},
      // A second '**' in a row keeps the pattern from matching where the path ends first.
      {"/a/**/**", "/a", false},
      {"/a/**/**", "/a/b", true},
      {"/a/**/**/**", "/a", false},
      {"/a/**/**/**", "/a/b", true},
      {"/a/**/**/**/z", "/a/z", true},
      {"/a/**/**/**/z", "/a/b/c/z", true},
      {"/A/README", "/a/readme", true},
      {"/lib*.so/x", "/libc.so/x", true},
      // Non-anchored patterns match any run of segments.
      {"node_modules/**", "/p/node_modules", true},
      {"node_modules/**", "/p/node_modules/x", true},
      {"node_modules/**", "/node_modules/a/b", true},
      {"node_modules/**", "/p/node_module", false},
      {"*.rs", "/src/main.rs", true},
      {"*.rs", "/src/main.rs.bak", false},
      {"*.rs", "/x.rs/main.c", false},  // only the last segment's extension is looked up
      {"*.tar.gz", "/d/a.tar.gz", true},
      {"*.tar.gz", "/d/a.gz", false},
      {"*.", "/d/a.", true},
      {"**", "/", true},
      {"**", "/a/b", true},
      {"", "/", true},
      {"", "/a", true},
      {".git", "/repo/.git/config", true},
      {".git", "/repo/.github", false},
      {"src/*.rs", "/home/u/src/main.rs/extra", true},
      {"src/*.rs", "/home/u/src/x/main.rs", false},
      {"**/.git", "/r/.git", true},
      {"**/node_modules/**", "/a/node_modules/b", true},
      {"a/*/c", "/x/a/b/c/d", true},
      {"a/*/c", "/x/a/c", false},
      {"*/bin", "/usr/bin", true},
  };
  for (const auto& c : cases) {
    auto trie = build({{c.pattern}});
    EXPECT_EQ(lookup(trie, c.path) != nullptr, c.matches) << c.pattern << " ~ " << c.path;
  }
}

TEST(SegmentTrie, FilesNonAnchoredPatterns) {
  using Table = NonAnchoredFiling::Table;
  struct Case {
    const char* pattern;
    Table table;
    const char* key;
  };
  const Case cases[] = {
      {"", Table::Complex, ""},
      {"*.rs", Table::ByExtension, "rs"},
      {"*.tar.gz", Table::ByExtension, "gz"},
      {"*.", Table::ByExtension, ""},
      {"*rs", Table::Complex, ""},
      {"node_modules", Table::BySegment, "node_modules"},
      {"node_modules/**", Table::BySegment, "node_modules"},
      {"build/**/x", Table::BySegment, "build"},
      {"**/.git", Table::BySegment, ".git"},
      {"**/node_modules/**", Table::BySegment, "node_modules"},
      {"*/**/logs", Table::BySegment, "logs"},
      {"**/a/b", Table::Complex, ""},
      {"src/*.rs", Table::Complex, ""},
      {"**", Table::Complex, ""},
      {"*", Table::Complex, ""},
      {"**/*.rs", Table::Complex, ""},
  };
  for (const auto& c : cases) {
    PathPattern p = parse_path_pattern(c.pattern);
    NonAnchoredFiling filing = file_non_anchored(p.segments);
    EXPECT_EQ(filing.table, c.table) << c.pattern;
    EXPECT_EQ(filing.key, c.key) << c.pattern;
  }
}

// A whole-path matcher written independently of the trie, as the reference for anchored
// patterns: '**' takes zero or more segments.
bool whole_match(std::span<const Segment> pattern, std::span<const std::string_view> path) {
  if (pattern.empty()) return path.empty();
  if (pattern[0].is_globstar()) {
    for (std::size_t i = 0; i <= path.size(); ++i) {
      if (whole_match(pattern.subspan(1), path.subspan(i))) return true;
    }
    return false;
  }
  return !path.empty() && pattern[0].matches(path[0]) &&
         whole_match(pattern.subspan(1), path.subspan(1));
}

// The non-anchored match as first described: the rest of the pattern after a '**' is tried at
// every later position, from every start position.
bool reference_at(std::span<const Segment> pattern, std::span<const std::string_view> path,
                  std::size_t p) {
  for (std::size_t k = 0; k < pattern.size(); ++k) {
    if (pattern[k].is_globstar()) {
      if (k + 1 == pattern.size()) return true;
      for (std::size_t i = p; i <= path.size(); ++i) {
        if (reference_at(pattern.subspan(k + 1), path, i)) return true;
      }
      return false;
    }
    if (p >= path.size() || !pattern[k].matches(path[p])) return false;
    ++p;
  }
  return true;
}

bool reference_anywhere(std::span<const Segment> pattern, std::span<const std::string_view> path) {
  for (std::size_t start = 0; start <= path.size(); ++start) {
    if (reference_at(pattern, path, start)) return true;
  }
  return false;
}

// Every combination of a few segment kinds against every short path: the index must reach each
// non-anchored pattern wherever it matches, and the anchored trie must agree with the reference.
TEST(SegmentTrie, ReachesEveryPatternThatMatches) {
  const std::vector<std::string> pieces = {"a",  ".git", "x.tar.gz", "*",
                                           "**", "*.gz", "*.tar.gz", "a*b"};
  const std::vector<std::string> words = {"a", "ab", ".git", "x.tar.gz", "y.gz"};

  std::vector<std::string> patterns;
  std::function<void(std::string, int)> grow = [&](std::string prefix, int depth) {
    if (depth == 0) return;
    for (const auto& piece : pieces) {
      std::string p = prefix.empty() ? piece : prefix + "/" + piece;
      patterns.push_back(p);
      grow(p, depth - 1);
    }
  };
  grow("", 3);

  std::vector<std::vector<std::string_view>> paths = {{}};
  for (int depth = 0; depth < 4; ++depth) {
    const std::size_t n = paths.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (paths[i].size() != static_cast<std::size_t>(depth)) continue;
      for (const auto& w : words) {
        auto longer = paths[i];
        longer.push_back(w);
        paths.push_back(longer);
      }
    }
  }

  const auto accept_all = [](const Data&) { return true; };
  for (const auto& text : patterns) {
    for (const bool anchored : {false, true}) {
      const std::string pattern = anchored ? "/" + text : text;
      // Two trailing globstars are a case of their own at the end of a path; skip them here.
      if (anchored && text.ends_with("**/**")) continue;
      auto trie = build({{pattern.c_str()}});
      const std::vector<Segment> segments = parse_path_pattern(pattern).segments;
      const NonAnchoredFiling filing = file_non_anchored(segments);
      for (const auto& path : paths) {
        const bool found = trie.find_best_match(path, accept_all) != nullptr;
        if (anchored) {
          EXPECT_EQ(found, whole_match(segments, path)) << pattern;
        } else if (filing.table == NonAnchoredFiling::Table::ByExtension) {
          // Reached whenever the file name itself fits, and never for a path it cannot match.
          if (segments[0].matches(path.empty() ? "" : path.back()) && !path.empty()) {
            EXPECT_TRUE(found) << pattern;
          }
          if (found) {
            EXPECT_TRUE(matches_anywhere(segments, path)) << pattern;
          }
        } else {
          EXPECT_EQ(found, matches_anywhere(segments, path)) << pattern;
        }
        if (!anchored) {
          ASSERT_EQ(matches_anywhere(segments, path), reference_anywhere(segments, path))
              << pattern;
          for (std::size_t start = 0; start <= path.size(); ++start) {
            ASSERT_EQ(matches_at_position(segments, path, start),
                      reference_at(segments, path, start))
                << pattern << " from " << start;
          }
        }
      }
    }
  }
}

// The winner (priority, action) that matching each pattern alone and ranking the matches gives.
std::optional<std::pair<std::int32_t, Action>> expected_winner(
    const std::vector<RuleSpec>& specs, std::span<const std::string_view> path) {
  std::optional<std::pair<std::int32_t, Action>> expected;
  for (const auto& spec : specs) {
    const PathPattern p = parse_path_pattern(spec.pattern);
    const NonAnchoredFiling filing = file_non_anchored(p.segments);
    bool matches;
    if (p.anchored) {
      matches = whole_match(p.segments, path);
    } else if (filing.table == NonAnchoredFiling::Table::ByExtension) {
      // Only consulted when the last segment has the pattern's extension.
      const auto extension = lookup_extension(path);
      matches = extension && *extension == filing.key && reference_anywhere(p.segments, path);
    } else {
      matches = reference_anywhere(p.segments, path);
    }
    if (!matches || !spec.accepted) continue;
    if (!expected || outranks(spec.priority, spec.action, expected->first, expected->second)) {
      expected = std::pair{spec.priority, spec.action};
    }
  }
  return expected;
}

void expect_winner(const SegmentTrie<Data>& trie, const std::vector<RuleSpec>& specs,
                   std::span<const std::string_view> path, const std::string& context) {
  const auto expected = expected_winner(specs, path);
  const auto* winner = trie.find_best_match(path, [](const Data& d) { return d.accepted; });
  std::string shown;
  for (auto segment : path) shown += "/" + std::string(segment);
  ASSERT_EQ(winner != nullptr, expected.has_value()) << context << " " << shown;
  if (winner != nullptr) {
    ASSERT_EQ(winner->priority, expected->first) << context << " " << shown;
    ASSERT_EQ(winner->action, expected->second) << context << " " << shown;
  }
}

// Many patterns in one trie share nodes, tables and the walk's bookkeeping; the winner must
// still be the one that matching every pattern alone and ranking the matches gives.
TEST(SegmentTrie, ManyPatternsTogetherAgreeWithMatchingEachAlone) {
  const std::vector<std::string> pieces = {"a", "b", "*", "**", "*.gz", "a*", "*b"};
  std::vector<std::string> texts;
  std::function<void(std::string, int)> grow = [&](std::string prefix, int depth) {
    if (depth == 0) return;
    for (const auto& piece : pieces) {
      std::string p = prefix.empty() ? piece : prefix + "/" + piece;
      texts.push_back(p);
      grow(p, depth - 1);
    }
  };
  grow("", 3);
  // Enough suffixes under one extension for them to be looked up by suffix.
  const std::vector<std::string> suffixes = {"*.gz",    "*.x.gz",  "*.y.gz",  "*.a.gz", "*.b.gz",
                                             "*..gz",   "*.ab.gz", "*.ba.gz", "*.z.gz", "*.b.b.gz",
                                             "*.gz.gz", "*a.gz",   "*b.gz"};

  std::vector<std::vector<std::string_view>> paths = {{}};
  const std::vector<std::string> words = {"a", "b", "ab", "x.gz", "a.b.gz", "ba"};
  for (int depth = 0; depth < 4; ++depth) {
    const std::size_t n = paths.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (paths[i].size() != static_cast<std::size_t>(depth)) continue;
      for (const auto& w : words) {
        auto longer = paths[i];
        longer.push_back(w);
        paths.push_back(longer);
      }
    }
  }

  // Each round files a few dozen patterns, so that every one of them gets to decide now and
  // then; every other round adds all the suffixes of one extension.
  std::mt19937 random(5);
  for (int round = 0; round < 40; ++round) {
    std::vector<std::string> patterns;  // owns the texts that specs point at
    for (int i = 0; i < 30; ++i) {
      const std::string& text = texts[random() % texts.size()];
      const bool anchored = random() % 2 == 0;
      if (anchored && text.ends_with("**/**")) continue;  // a case of its own, above
      patterns.push_back(anchored ? "/" + text : text);
    }
    if (round % 2 == 0) patterns.insert(patterns.end(), suffixes.begin(), suffixes.end());
    std::vector<RuleSpec> specs;
    for (const auto& p : patterns) {
      specs.push_back({p.c_str(), static_cast<std::int32_t>(random() % 50),
                       random() % 2 ? Action::Allow : Action::Deny, random() % 5 != 0});
    }
    auto trie = build(specs);
    for (const auto& path : paths) {
      expect_winner(trie, specs, path, "round " + std::to_string(round));
    }
  }
}

// Below a '**' with few literal children a long rest of the path is searched by text instead of
// place by place; deep paths through several '**' must reach the same winners.
TEST(SegmentTrie, DeepPathsBelowGlobstarsAgreeWithMatchingEachAlone) {
  const std::vector<const char*> patterns = {
      "/**/a/**/b", "/x/**/a*",   "/**/c/*",   "/**/a/b/**",     "/**/ab/**/c/**/x", "/**/b",
      "**/b/**/c",  "**/ab/*/a",  "a/**/x",    "*/c/**/b*",      "/**/*b/**/a",      "/x/**",
      "**/c/**/ab", "/**/a/**/a", "**/x/*/ab", "/**/x/**/x/**/c"};
  const std::vector<std::string> words = {"a", "b", "c", "x", "ab"};
  std::mt19937 random(11);
  for (int round = 0; round < 30; ++round) {
    std::vector<RuleSpec> specs;
    for (const char* p : patterns) {
      if (random() % 3 == 0) continue;
      specs.push_back({p, static_cast<std::int32_t>(random() % 40),
                       random() % 2 ? Action::Allow : Action::Deny, random() % 6 != 0});
    }
    auto trie = build(specs);
    for (int q = 0; q < 20; ++q) {
      std::vector<std::string_view> path;
      const std::size_t depth = 30 + random() % 60;
      for (std::size_t i = 0; i < depth; ++i) path.push_back(words[random() % words.size()]);
      expect_winner(trie, specs, path, "round " + std::to_string(round));
    }
  }
}

TEST(SegmentTrie, HighestPriorityWinsAndDenyWinsTies) {
  struct Case {
    const char* name;
    std::vector<RuleSpec> rules;
    const char* path;
    int winner;  // index of the winning rule, -1 for none
  };
  const Case cases[] = {
      {"deny wins a tie", {{"/p/**", 70, Action::Allow}, {"/p/x", 70, Action::Deny}}, "/p/x", 1},
      {"deny wins a tie inserted first",
       {{"/p/x", 70, Action::Deny}, {"/p/**", 70, Action::Allow}},
       "/p/x",
       0},
      {"higher allow beats deny",
       {{"/p/**", 71, Action::Allow}, {"/p/x", 70, Action::Deny}},
       "/p/x",
       0},
      {"first of equals stays",
       {{"/p/x", 70, Action::Allow}, {"/p/x", 70, Action::Allow}},
       "/p/x",
       0},
      {"negative priorities compare signed",
       {{"/p/x", -5, Action::Deny}, {"**", -4, Action::Allow}},
       "/p/x",
       1},
      {"non-anchored beats anchored",
       {{"/p/x", 70, Action::Allow}, {"x", 80, Action::Deny}},
       "/p/x",
       1},
      {"complex beats extension",
       {{"*.rs", 70, Action::Allow}, {"**", 90, Action::Deny}},
       "/a.rs",
       1},
      {"rejected data is no candidate",
       {{"/p/x", 90, Action::Deny, false}, {"/p/**", 10}},
       "/p/x",
       1},
      {"the only match rejected", {{"/p/x", 90, Action::Allow, false}}, "/p/x", -1},
      {"no match", {{"/p/x"}}, "/q", -1},
  };
  for (const auto& c : cases) {
    auto trie = build(c.rules);
    const auto* winner = lookup(trie, c.path);
    EXPECT_EQ(winner ? winner->data.id : -1, c.winner) << c.name;
  }
}

TEST(SegmentTrie, SharedChildrenKeepEveryRule) {
  auto trie = build({{"/a/*.rs", 70}, {"/a/*.RS", 80, Action::Deny}, {"/a/*.md", 90}});
  // Both '*.rs' patterns file under one child once lower-cased.
  EXPECT_EQ(trie.root().literal_children.at("a")->wildcards().size(), 2u);
  const auto* winner = lookup(trie, "/a/main.rs");
  ASSERT_NE(winner, nullptr);
  EXPECT_EQ(winner->data.id, 1);
}

// A deep path must not make the lookup offer one rule over and over: a segment that recurs
// must not try the patterns filed under it once per repeat (each try scans the path), and the
// walk must not try every way of spreading the path over a pattern's '**'s. Either grows with a
// power of the depth.
TEST(SegmentTrie, DeepPathsOfferEachRuleOnce) {
  struct Case {
    const char* pattern;
    const char* piece;
    int depth;
    const char* last;
  };
  const Case cases[] = {
      {"src/**", "/src", 500, ""},
      {"/**/a/**/a/**/x", "/a", 60, "/x"},
  };
  for (const auto& c : cases) {
    auto trie = build({{c.pattern, 70, Action::Allow, false}});
    std::string deep;
    for (int i = 0; i < c.depth; ++i) deep += c.piece;
    deep += c.last;
    SegmentViews segments;
    split_path(deep, segments);
    int conditions_tested = 0;
    const auto* winner = trie.find_best_match(segments, [&](const Data& d) {
      ++conditions_tested;
      return d.accepted;
    });
    EXPECT_EQ(winner, nullptr) << c.pattern;
    EXPECT_EQ(conditions_tested, 1) << c.pattern;
  }
}

// A policy may hold absurdly long patterns; compiling, matching and dropping them must not take
// a stack frame per segment or per '**'.
TEST(SegmentTrie, LongPatternsNeedNoDeepStack) {
  constexpr int kSegments = 20000;
  std::string anchored;
  std::string globstars;
  std::string run;
  for (int i = 0; i < kSegments; ++i) {
    anchored += "/a";
    globstars += "a/**/";
    run += "/**";
  }
  globstars += "b";
  run += "/z";
  testing::run_on_small_stack(512 * 1024, [&] {
    auto trie = build({{anchored.c_str()}, {globstars.c_str()}, {run.c_str()}});
    EXPECT_EQ(lookup(trie, "/a/a/a/b/a"), nullptr);
    EXPECT_NE(lookup(trie, "/a/a/z"), nullptr);
    std::string deep;
    for (int i = 0; i < kSegments; ++i) deep += "/a/x";
    EXPECT_NE(lookup(trie, deep + "/b"), nullptr);
    EXPECT_EQ(lookup(trie, deep), nullptr);
  });
}

}  // namespace
}  // namespace tarn::policy
