#include "engine/wildcard_index.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

// Many wildcard children under one node are found through their texts; every child whose
// pattern matches a segment must be visited, once, in the order the children were made, exactly
// as scanning them all would.
TEST(WildcardIndex, FindsExactlyTheMatchingChildrenInOrder) {
  std::vector<std::string> patterns;
  for (const auto& p : all_texts("ab*", 1, 6)) {
    if (p.find('*') != std::string::npos && p != "*" && p != "**") patterns.push_back(p);
  }
  TrieNode<int> node;
  std::vector<const TrieNode<int>*> children;
  for (const auto& p : patterns) children.push_back(&node.child(Segment::parse(p)));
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
          if (node.wildcards()[k].second.get() == c) return k;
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
  TrieNode<int> node;
  std::vector<const TrieNode<int>*> children;
  for (const auto& c : cases) children.push_back(&node.child(Segment::parse(c.pattern)));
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

}  // namespace
}  // namespace tarn::policy
