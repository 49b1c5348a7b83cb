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

// A frame is counted as it costs once decoded: 64 connections of one user sending frames of
// 65,000 tiny values once held 30 MB each beside a budget that counted their 130 KB of text.
TEST(XPCInboundBudget, FramesCountWhatTheyCostDecoded) {
  constexpr std::size_t kValues = 64 * 1024;
  struct Case {
    std::size_t bytes;
    std::size_t cost;
  };
  const Case cases[] = {
      // A value takes at least two bytes of text.
      {2000, 2000 + 1001 * XPCInboundBudget::kDecodedValueBytes},
      // No more values than a frame may carry, however long its text.
      {16u << 20, (16u << 20) + kValues * XPCInboundBudget::kDecodedValueBytes},
  };
  for (const Case& c : cases) EXPECT_EQ(XPCInboundBudget::costOf(c.bytes, kValues), c.cost);
  // Such frames fill a user's budget after a few, not after hundreds.
  XPCInboundBudget budget;
  int admitted = 0;
  while (budget.take(1000, XPCInboundBudget::costOf(2 * kValues, kValues), [] {})) ++admitted;
  EXPECT_LE(admitted, 10);
}

}  // namespace
}  // namespace tarn::platform
