#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/text_map.h"
#include "engine/trie_arena.h"

namespace tarn::policy {
namespace {

struct Node {
  int id = -1;
};

// Children found by text as a std::map finds them, through the growth of the table and with
// texts that are prefixes of one another, empty, or longer than an arena block.
TEST(ChildMap, FindsEveryChildAndKeepsTheirOrder) {
  TrieArena arena;
  ChildMap<Node> map;
  std::map<std::string, int> reference;
  std::vector<std::string> order;
  std::vector<std::string> keys = {"", "a", std::string(20000, 'k')};
  for (int i = 0; i < 3000; ++i) keys.push_back("key" + std::to_string(i));
  for (const auto& key : keys) {
    auto [node, made] = map.try_emplace(arena, key);
    ASSERT_TRUE(made) << key;
    node->id = static_cast<int>(reference.size());
    reference[key] = node->id;
    order.push_back(key);
    // A second insert finds the first.
    auto [again, made_again] = map.try_emplace(arena, key);
    EXPECT_FALSE(made_again);
    EXPECT_EQ(again, node);
    if (reference.size() % 97 == 0 || reference.size() < 20) {
      for (const auto& [k, id] : reference) {
        const Node* found = map.find(k);
        ASSERT_NE(found, nullptr) << k.substr(0, 20) << " at size " << reference.size();
        ASSERT_EQ(found->id, id);
      }
      EXPECT_EQ(map.find("absent"), nullptr);
      EXPECT_EQ(map.find("key"), nullptr);
    }
  }
  ASSERT_EQ(map.size(), keys.size());
  std::size_t i = 0;
  for (const auto& entry : map) {
    EXPECT_EQ(entry.key(), order[i]);
    EXPECT_EQ(entry.value->id, static_cast<int>(i));
    ++i;
  }
  EXPECT_THROW(map.at("nothing"), std::out_of_range);
}

// Elements that own memory survive the array's moves from the arena to the heap and are
// destroyed once, with it (the address sanitizer checks the latter).
TEST(ArenaArray, KeepsElementsAcrossGrowth) {
  TrieArena arena;
  ArenaArray<std::unique_ptr<std::string>> array;
  for (int i = 0; i < 1000; ++i) {
    array.emplace_back(arena, std::make_unique<std::string>(std::to_string(i) + " owned text"));
  }
  ASSERT_EQ(array.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(*array[i], std::to_string(i) + " owned text");

  ArenaArray<std::uint32_t> sorted;
  for (std::uint32_t v : {5u, 1u, 9u, 3u, 7u, 0u, 8u}) {
    std::size_t at = 0;
    while (at < sorted.size() && sorted[at] < v) ++at;
    sorted.insert(arena, at, v);
  }
  EXPECT_EQ(std::vector<std::uint32_t>(sorted.begin(), sorted.end()),
            (std::vector<std::uint32_t>{0, 1, 3, 5, 7, 8, 9}));

  ArenaArray<std::uint32_t> moved = std::move(sorted);
  EXPECT_TRUE(sorted.empty());
  EXPECT_EQ(moved.size(), 7u);
}

// A moved-from arena hands out fresh memory of its own, never the rest of the block it gave away
// (which goes with the other arena).
TEST(TrieArena, AMovedFromArenaStartsAfresh) {
  TrieArena source;
  std::string_view kept = source.copy("kept by the arena it moves to");
  std::string_view after;
  {
    TrieArena taker(std::move(source));
    EXPECT_EQ(source.reserved(), 0u);
    after = source.copy("written after the move");
    EXPECT_EQ(kept, "kept by the arena it moves to");
  }
  // The taker and its blocks are gone; what the source handed out since is its own.
  EXPECT_EQ(after, "written after the move");
  EXPECT_GT(source.reserved(), 0u);

  TrieArena assigned;
  assigned.copy("replaced");
  assigned = std::move(source);
  EXPECT_EQ(after, "written after the move");
  EXPECT_EQ(source.reserved(), 0u);
}

}  // namespace
}  // namespace tarn::policy
