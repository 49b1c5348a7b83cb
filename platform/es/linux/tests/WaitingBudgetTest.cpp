// Waiting opens are bounded per session and per user as well as in total, so that one session,
// or one user's sessions, cannot take the room every other session's waiting opens share.

#include <gtest/gtest.h>

#include "es/linux/WaitingOpens.h"

namespace tarn::platform {
namespace {

using B = WaitingBudget;

// Takes `count` opens for `owner`; how many were counted.
unsigned takeMany(WaitingBudget& budget, const WaitingOwner& owner, unsigned count) {
  unsigned taken = 0;
  for (unsigned i = 0; i < count; ++i) taken += budget.take(owner) ? 1 : 0;
  return taken;
}

TEST(WaitingBudget, EachSessionAndEachUserHasAShare) {
  WaitingBudget budget;
  struct Step {
    const char* what;
    WaitingOwner owner;
    unsigned asked;
    unsigned counted;
  };
  const Step steps[] = {
      {"a session up to its share", {1, 1000}, B::kMaxPerSession + 10, B::kMaxPerSession},
      {"another session of the same user", {2, 1000}, B::kMaxPerSession, B::kMaxPerSession},
      {"a third session of that user, over the user's share", {3, 1000}, 1, 0},
      {"another user's session", {4, 1001}, 1, 1},
      {"a session whose user is not told: its session's share",
       {5, std::nullopt},
       B::kMaxPerSession + 1,
       B::kMaxPerSession},
  };
  for (const Step& s : steps) EXPECT_EQ(takeMany(budget, s.owner, s.asked), s.counted) << s.what;
  static_assert(2 * B::kMaxPerSession >= B::kMaxPerUser);

  // An open that ends gives its room back to its session and its user, once.
  budget.giveBack({1, 1000});
  EXPECT_TRUE(budget.take({1, 1000}));
  EXPECT_FALSE(budget.take({1, 1000}));
  EXPECT_FALSE(budget.take({3, 1000}));
}

TEST(WaitingBudget, TheTotalHoldsOverEveryUser) {
  WaitingBudget budget;
  unsigned counted = 0;
  int session = 0;
  for (uid_t user = 2000; counted < B::kMaxTotal; ++user) {
    for (unsigned n = 0; n < B::kMaxPerUser / B::kMaxPerSession; ++n) {
      counted += takeMany(budget, {++session, user}, B::kMaxPerSession);
    }
  }
  EXPECT_EQ(budget.total(), B::kMaxTotal);
  EXPECT_FALSE(budget.take({++session, 9999}));
  budget.giveBack({1, 2000});
  EXPECT_TRUE(budget.take({++session, 9999}));
}

}  // namespace
}  // namespace tarn::platform
