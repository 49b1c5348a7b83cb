/*
 * Builds an index from the hashes of a path's segments and asks it at which places a given text
 * occurs, from a given place onward. The answers are compared first with a hand-written table and
 * then with a plain scan of random paths. Since the index receives only hashes, both tests go
 * through a helper that compares the real texts before a place counts.
 */
#include "engine/path_places.h"

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/text_map.h"

namespace tarn::policy {
namespace {

// Two different texts may share a hash, so a returned place is only a candidate until path[i] is
// compared. The order of the places is kept, so the comparisons also require ascending order.
std::vector<std::uint32_t> found(const PathPlaces& places, std::span<const std::string_view> path,
                                 std::string_view text, std::size_t first) {
  std::vector<std::uint32_t> out;
  for (const std::uint32_t i : places.places(text_hash(text), first)) {
    if (path[i] == text) out.push_back(i);
  }
  return out;
}

TEST(PathPlaces, FindsEveryPlaceOfATextFromAPlaceOn) {
  const std::vector<std::string_view> path = {"a", "b", "a", "c", "a", "b"};
  std::vector<std::size_t> hashes;
  for (auto segment : path) hashes.push_back(text_hash(segment));
  PathPlaces places;
  EXPECT_FALSE(places.built());
  // An index that has not been built answers with no places.
  EXPECT_TRUE(places.places(text_hash("a"), 0).empty());
  places.build(hashes);
  ASSERT_TRUE(places.built());

  struct Case {
    std::string_view text;
    std::size_t first;
    std::vector<std::uint32_t> expected;
  };
  // The start is inclusive: "a" from 4 still finds place 4, while from 5 it finds nothing. Starts
  // at or past the end, such as 6 and 99 for six segments, give an empty answer.
  const Case cases[] = {
      {"a", 0, {0, 2, 4}}, {"a", 1, {2, 4}}, {"a", 4, {4}}, {"a", 5, {}},
      {"b", 0, {1, 5}},    {"b", 2, {5}},    {"c", 0, {3}}, {"c", 4, {}},
      {"d", 0, {}},        {"", 0, {}},      {"a", 6, {}},  {"b", 99, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(found(places, path, c.text, c.first), c.expected) << c.text << " from " << c.first;
  }
}

// Deep paths of few distinct texts, beyond the places kept in place, against a plain scan.
TEST(PathPlaces, AgreesWithScanningThePath) {
  const std::vector<std::string> words = {"a", "b", "c", "x", "ab", "ba", ""};
  // The fixed seed makes a failing round repeatable.
  std::mt19937 random(5);
  for (int round = 0; round < 20; ++round) {
    std::vector<std::string_view> path;
    const std::size_t depth = random() % 3000;
    for (std::size_t i = 0; i < depth; ++i) path.push_back(words[random() % words.size()]);
    std::vector<std::size_t> hashes;
    for (auto segment : path) hashes.push_back(text_hash(segment));
    PathPlaces places;
    places.build(hashes);
    for (const auto& word : words) {
      // The start may equal depth, one past the last segment, where the scan finds nothing. The
      // empty word is looked up like the others, as it can be a segment here.
      const std::size_t first = depth == 0 ? 0 : random() % (depth + 1);
      std::vector<std::uint32_t> expected;
      for (std::size_t i = first; i < depth; ++i) {
        if (path[i] == word) expected.push_back(static_cast<std::uint32_t>(i));
      }
      ASSERT_EQ(found(places, path, word, first), expected) << "round " << round << " " << word;
    }
  }
}

}  // namespace
}  // namespace tarn::policy
