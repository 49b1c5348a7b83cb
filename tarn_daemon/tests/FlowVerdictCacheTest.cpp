/*
 * Exercises a cache of network verdicts through remember, find and size. A stored verdict comes
 * back only while key, policy generation and time all fit, and a lookup that meets it expired or
 * under another generation erases it. The tests pass their own time points to find, so expiry
 * needs no sleeping.
 */
#include "FlowVerdictCache.h"

#include <gtest/gtest.h>

namespace tarn::daemon {
namespace {

using Clock = FlowVerdictCache::Clock;
using std::chrono::milliseconds;

TEST(FlowVerdictCache, AnEntryServesItsOwnFlowsWhileItStands) {
  FlowVerdictCache cache;
  const auto now = Clock::now();
  const FlowVerdictCache::Key key{"S1", "192.0.2.7", 443, false};
  cache.remember(key, {7, 1, 3, now + milliseconds(500), "api.example.test"});
  struct Case {
    const char* what;
    FlowVerdictCache::Key key;
    std::uint64_t generation;
    Clock::time_point at;
    bool found;
  };
  // The rows share one cache and run in order, so the expired row must come last: its lookup
  // erases the entry. The end is exclusive: with 500 ms of life, 499 still hits and 500 misses.
  const std::vector<Case> cases = {
      {"another session", {"S2", "192.0.2.7", 443, false}, 7, now, false},
      {"another address", {"S1", "192.0.2.8", 443, false}, 7, now, false},
      {"another port", {"S1", "192.0.2.7", 80, false}, 7, now, false},
      {"the other direction", {"S1", "192.0.2.7", 443, true}, 7, now, false},
      {"the same flow", key, 7, now, true},
      {"the same flow again", key, 7, now + milliseconds(499), true},
      {"past its end", key, 7, now + milliseconds(500), false},
  };
  for (const auto& c : cases) {
    const auto found = cache.find(c.key, c.generation, c.at);
    EXPECT_EQ(found.has_value(), c.found) << c.what;
    if (found) {
      EXPECT_EQ(found->reportedHost, "api.example.test") << c.what;
    }
  }
  // Expired, it is gone for good.
  EXPECT_FALSE(cache.find(key, 7, now).has_value());
  EXPECT_EQ(cache.size(), 0u);
}

TEST(FlowVerdictCache, AnotherPolicyGenerationDropsIt) {
  FlowVerdictCache cache;
  const auto now = Clock::now();
  const FlowVerdictCache::Key key{"S1", "192.0.2.7", 443, false};
  cache.remember(key, {7, 1, 3, now + milliseconds(500), std::nullopt});
  // Both lookups use an instant before the entry's end, so only the generation, 8 against the
  // stored 7, causes this miss.
  EXPECT_FALSE(cache.find(key, 8, now).has_value());
  EXPECT_FALSE(cache.find(key, 7, now).has_value()) << "dropped, not kept for the old generation";
}

TEST(FlowVerdictCache, AFullCacheStartsAfresh) {
  FlowVerdictCache cache;
  const auto until = Clock::now() + milliseconds(500);
  for (std::size_t i = 0; i < FlowVerdictCache::kMaxEntries; ++i) {
    // Only the port tells these keys apart, so the size check below needs kMaxEntries to be at
    // most 65536; beyond that the cast wraps to 0.
    cache.remember({"S1", "192.0.2.7", static_cast<std::uint16_t>(i), false},
                   {1, 1, 1, until, std::nullopt});
  }
  EXPECT_EQ(cache.size(), FlowVerdictCache::kMaxEntries);
  // Another verdict for a known flow replaces its entry; a new flow empties the cache.
  cache.remember({"S1", "192.0.2.7", 0, false}, {1, 1, 2, until, std::nullopt});
  EXPECT_EQ(cache.size(), FlowVerdictCache::kMaxEntries);
  cache.remember({"S2", "192.0.2.7", 0, false}, {1, 1, 1, until, std::nullopt});
  EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
}  // namespace tarn::daemon
