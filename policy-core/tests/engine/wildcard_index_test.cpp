#include "engine/wildcard_index.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/packed_wildcard.h"
#include "engine/trie.h"

namespace tarn::policy {
namespace {

// Plain glob matching where '*' takes any run of bytes, written without the pattern kinds.
bool glob(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern[0] == '*') {
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (glob(pattern.substr(1), text.substr(i))) return true;
    }
    return false;
  }
  return !text.empty() && text[0] == pattern[0] && glob(pattern.substr(1), text.substr(1));
}

// Every text over `alphabet` of `min` to `max` bytes.
std::vector<std::string> all_texts(std::string_view alphabet, std::size_t min, std::size_t max) {
  std::vector<std::string> out;
  std::function<void(std::string)> grow = [&](std::string t) {
    if (t.size() >= min) out.push_back(t);
    if (t.size() == max) return;
    for (char c : alphabet) grow(t + c);
  };
  grow("");
  return out;
}

// The packed copy of every pattern kind answers as the pattern does, on every short text over
// the pattern's bytes and one other, and unpacks to the pattern it was made from.
TEST(PackedWildcard, MatchesAsThePatternDoes) {
  std::vector<std::string> patterns;
  for (const auto& p : all_texts("ab*", 1, 6)) {
    if (p.find('*') != std::string::npos) patterns.push_back(p);
  }
  patterns.push_back("lib*.so");
  patterns.push_back("*" + std::string(300, 'x') + "*");  // texts beyond one byte of length
  const std::vector<std::string> texts = all_texts("abx", 0, 7);
  TrieArena arena;
  for (const auto& text : patterns) {
    const WildcardPattern pattern = WildcardPattern::parse(text);
    const PackedWildcard* packed = PackedWildcard::make(pattern, arena);
    EXPECT_TRUE(*packed == pattern) << text;
    EXPECT_EQ(packed->unpack(), pattern) << text;
    for (const auto& t : texts) {
      ASSERT_EQ(packed->matches(t), pattern.matches(t)) << text << " ~ " << t;
    }
  }
}

TEST(PackedWildcard, TellsPatternsApart) {
  TrieArena arena;
  const char* const texts[] = {"a*", "*a", "*a*", "a*b", "a*b*c", "a*bc", "ab*c", "ab*"};
  for (const char* x : texts) {
    const PackedWildcard* packed = PackedWildcard::make(WildcardPattern::parse(x), arena);
    for (const char* y : texts) {
      EXPECT_EQ(*packed == WildcardPattern::parse(y), std::string_view(x) == y) << x << " " << y;
    }
  }
}

// Many wildcard children under one node are found through their texts; every child whose
// pattern matches a segment must be visited, once, in the order the children were made, exactly
// as scanning them all would.
TEST(WildcardIndex, FindsExactlyTheMatchingChildrenInOrder) {
  std::vector<std::string> patterns;
  for (const auto& p : all_texts("ab*", 1, 6)) {
    if (p.find('*') != std::string::npos && p != "*" && p != "**") patterns.push_back(p);
  }
  TrieArena arena;
  TrieNode<int> node;
  std::vector<const TrieNode<int>*> children;
  for (const auto& p : patterns) children.push_back(&node.child(Segment::parse(p), arena));
  ASSERT_NE(node.wildcard_lookup(), nullptr);

  for (const auto& text : all_texts("ab", 0, 7)) {
    std::vector<const TrieNode<int>*> expected;
    for (std::size_t i = 0; i < patterns.size(); ++i) {
      // Several texts ('a**', 'a*') may share one child.
      if (glob(patterns[i], text) &&
          std::find(expected.begin(), expected.end(), children[i]) == expected.end()) {
        expected.push_back(children[i]);
      }
    }
    std::sort(expected.begin(), expected.end(), [&](const auto* x, const auto* y) {
      auto place = [&](const TrieNode<int>* c) {
        for (std::size_t k = 0; k < node.wildcards().size(); ++k) {
          if (node.wildcards()[k].second == c) return k;
        }
        return node.wildcards().size();
      };
      return place(x) < place(y);
    });
    std::vector<const TrieNode<int>*> visited;
    node.for_each_matching_wildcard(text, [&](const TrieNode<int>& c) { visited.push_back(&c); });
    ASSERT_EQ(visited, expected) << "segment '" << text << "'";
  }
}

// Each way of filing a pattern, with texts that share bytes with the keys but do not match.
TEST(WildcardIndex, FilesEachKindOfPattern) {
  struct Case {
    const char* pattern;
    std::vector<const char*> matching;
    std::vector<const char*> other;
  };
  const std::vector<Case> cases = {
      {"lib*", {"lib", "libc.so"}, {"li", "xlib", ""}},
      {"*.rs", {".rs", "main.rs"}, {"main.rsx", "rs"}},
      {"*usb*", {"usb", "iousbhost"}, {"us", "u-sb"}},
      {"lib*.so", {"lib.so", "libc.so"}, {"lib.s", "libso", "ib.so"}},
      {"ab*ba", {"abba", "ab-ba"}, {"aba"}},
      {"a*b*c", {"abc", "a-b-c", "abbc"}, {"ac", "acb"}},
      {"*a*b*", {"ab", "xaybz"}, {"ba", "b"}},
      {"**x", {"x", "yx"}, {"xy"}},
      {"***", {"", "anything"}, {}},
      {"*é*", {"café"}, {"cafe"}},
  };
  TrieArena arena;
  TrieNode<int> node;
  std::vector<const TrieNode<int>*> children;
  for (const auto& c : cases) children.push_back(&node.child(Segment::parse(c.pattern), arena));
  ASSERT_NE(node.wildcard_lookup(), nullptr);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto visits = [&](const char* text) {
      bool found = false;
      node.for_each_matching_wildcard(
          text, [&](const TrieNode<int>& c) { found = found || &c == children[i]; });
      return found;
    };
    for (const char* text : cases[i].matching) EXPECT_TRUE(visits(text)) << cases[i].pattern;
    for (const char* text : cases[i].other) EXPECT_FALSE(visits(text)) << cases[i].pattern;
  }
}

// The key trie against plain string tests: many keys (its table grows several times), keys that
// share long runs, and texts and keys longer than the stretch a walk prefetches. Ids come back
// shortest key first, in filing order within one key; infixes may repeat an id.
TEST(KeyTrie, FindsExactlyTheKeysATextStartsEndsOrHolds) {
  std::vector<std::string> keys;
  for (const auto& k : all_texts("ab", 1, 6)) keys.push_back(k);
  const std::string run(70, 'a');
  keys.push_back(run);
  keys.push_back(run + "b");
  keys.push_back("b" + run);
  keys.push_back("ab");  // a second id under one key
  KeyTrie prefixes, suffixes, infixes;
  for (std::uint32_t id = 0; id < keys.size(); ++id) {
    prefixes.insert(keys[id], id);
    suffixes.insert_reversed(keys[id], id);
    infixes.insert(keys[id], id);
  }
  auto ordered = [&](auto holds) {
    std::vector<std::uint32_t> ids;
    for (std::size_t length = 1; length <= run.size() + 1; ++length) {
      for (std::uint32_t id = 0; id < keys.size(); ++id) {
        if (keys[id].size() == length && holds(keys[id])) ids.push_back(id);
      }
    }
    return ids;
  };
  std::vector<std::string> texts = all_texts("ab", 0, 7);
  texts.push_back(run);
  texts.push_back(run + "b");
  texts.push_back("b" + run + "ba");
  texts.push_back(std::string(200, 'b'));
  for (const auto& text : texts) {
    std::vector<std::uint32_t> found;
    prefixes.prefixes_of(text, [&](std::uint32_t id) { found.push_back(id); });
    EXPECT_EQ(found, ordered([&](const std::string& k) { return text.starts_with(k); })) << text;
    found.clear();
    suffixes.suffixes_of(text, [&](std::uint32_t id) { found.push_back(id); });
    EXPECT_EQ(found, ordered([&](const std::string& k) { return text.ends_with(k); })) << text;
    found.clear();
    infixes.infixes_of(text, [&](std::uint32_t id) { found.push_back(id); });
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    auto held = ordered([&](const std::string& k) { return text.find(k) != std::string::npos; });
    std::sort(held.begin(), held.end());
    EXPECT_EQ(found, held) << text;
  }
  EXPECT_TRUE(KeyTrie().empty());
  EXPECT_FALSE(prefixes.empty());
}

}  // namespace
}  // namespace tarn::policy
