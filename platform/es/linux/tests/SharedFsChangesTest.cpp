#include "es/linux/SharedFsChanges.h"

#include <gtest/gtest.h>

namespace tarn::platform {
namespace {

// A stamp holds until a change is told; none is given while one may be under way, which ends
// when its thread is seen in another call or its process ends.
TEST(SharedFsChangesTest, AStampHoldsUntilAChangeAndNoneIsGivenWhileOneIsUnderWay) {
  SharedFsChanges umasks;
  const auto first = umasks.stamp();
  EXPECT_TRUE(umasks.holds(first));
  umasks.callOf(10);
  EXPECT_TRUE(umasks.holds(first)) << "calls alone change nothing";

  umasks.changing(11, 10);  // a thread of process 10
  umasks.changing(21, 20);
  EXPECT_EQ(umasks.stamp(), SharedFsChanges::kUnsettled);
  EXPECT_FALSE(umasks.holds(first));
  EXPECT_FALSE(umasks.holds(SharedFsChanges::kUnsettled));
  umasks.callOf(10);
  EXPECT_EQ(umasks.moving(), 2u) << "another thread of the process";
  umasks.callOf(11);
  EXPECT_EQ(umasks.stamp(), SharedFsChanges::kUnsettled) << "process 20's still under way";
  umasks.processGone(20);
  EXPECT_EQ(umasks.moving(), 0u);
  const auto settled = umasks.stamp();
  EXPECT_NE(settled, SharedFsChanges::kUnsettled);
  EXPECT_NE(settled, first);
  EXPECT_TRUE(umasks.holds(settled));
  umasks.processGone(20);
  EXPECT_TRUE(umasks.holds(settled)) << "nothing left to settle";
}

}  // namespace
}  // namespace tarn::platform
