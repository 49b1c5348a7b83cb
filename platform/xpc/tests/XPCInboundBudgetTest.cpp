#include "xpc/XPCInboundBudget.h"

#include <gtest/gtest.h>

namespace tarn::platform {
namespace {

TEST(XPCInboundBudget, AUserWaitsForItsOwnFramesOnly) {
  XPCInboundBudget budget(100);
  int retriedA = 0;
  int retriedB = 0;
  // The first frame is let in whatever its size; the next only within the account.
  EXPECT_TRUE(budget.take(1000, 150, [] {}));
  EXPECT_FALSE(budget.take(1000, 10, [&] { ++retriedA; }));
  EXPECT_TRUE(budget.take(1001, 60, [] {}));
  EXPECT_TRUE(budget.take(1001, 40, [] {}));
  EXPECT_FALSE(budget.take(1001, 1, [&] { ++retriedB; }));
  EXPECT_TRUE(budget.take(0, 1u << 30, [] {}));  // root is not counted
  EXPECT_EQ(budget.held(0), 0u);

  budget.giveBack(1001, 60);  // user b's waiter only
  EXPECT_EQ(retriedA, 0);
  EXPECT_EQ(retriedB, 1);
  EXPECT_EQ(budget.held(1001), 40u);
  budget.giveBack(1000, 150);
  EXPECT_EQ(retriedA, 1);
  EXPECT_EQ(budget.held(1000), 0u);
  budget.giveBack(1000, 5);  // nothing held: nothing changes
  EXPECT_EQ(budget.held(1000), 0u);
  EXPECT_TRUE(budget.take(1000, 100, [] {}));
}

}  // namespace
}  // namespace tarn::platform
