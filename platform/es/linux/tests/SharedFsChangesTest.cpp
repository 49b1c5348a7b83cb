#include "es/linux/SharedFsChanges.h"

#include <sys/syscall.h>

#include <gtest/gtest.h>

#include <map>
#include <utility>
#include <vector>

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

  umasks.changing(11, 10, SYS_umask);  // a thread of process 10
  umasks.changing(21, 20, SYS_umask);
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

// A thread that stays quiet after its change ends it once it is found to have left the call;
// a change told again while its thread was being looked at stays.
TEST(SharedFsChangesTest, AQuietThreadsChangeEndsOnceItHasLeftTheCall) {
  SharedFsChanges cwds;
  cwds.changing(11, 10, SYS_chdir);
  cwds.changing(12, 10, SYS_fchdir);
  cwds.changing(21, 20, SYS_chdir);
  std::map<pid_t, std::pair<pid_t, long>> asked;
  cwds.settleReturned(
      [&](pid_t pid, pid_t tid, long call) {
        asked[tid] = {pid, call};
        return tid == 12;
      },
      100);
  EXPECT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[11], std::make_pair(pid_t{10}, long{SYS_chdir}));
  EXPECT_EQ(asked[12], std::make_pair(pid_t{10}, long{SYS_fchdir}));
  EXPECT_EQ(cwds.moving(), 2u);
  EXPECT_EQ(cwds.stamp(), SharedFsChanges::kUnsettled);

  // Thread 11 changes it again while it is being looked at: the new change stays.
  cwds.settleReturned(
      [&](pid_t, pid_t tid, long) {
        if (tid == 11) cwds.changing(11, 10, SYS_chdir);
        return true;
      },
      100);
  EXPECT_EQ(cwds.moving(), 1u);
  EXPECT_EQ(cwds.stamp(), SharedFsChanges::kUnsettled);

  const auto unsettled = cwds.stamp();
  cwds.settleReturned([](pid_t, pid_t, long) { return false; }, 100);
  EXPECT_EQ(cwds.stamp(), unsettled) << "nothing settled";
  cwds.settleReturned([](pid_t, pid_t, long) { return true; }, 100);
  EXPECT_EQ(cwds.moving(), 0u);
  const auto settled = cwds.stamp();
  EXPECT_NE(settled, SharedFsChanges::kUnsettled);
  cwds.settleReturned(
      [](pid_t, pid_t, long) {
        ADD_FAILURE() << "nothing left to look at";
        return true;
      },
      100);
  EXPECT_TRUE(cwds.holds(settled));
}

// One look takes up where the last left off, so that each pending change is looked at in turn
// however many there are.
TEST(SharedFsChangesTest, EachLookTakesUpWhereTheLastLeftOff) {
  SharedFsChanges umasks;
  for (pid_t tid : {50, 10, 40, 20, 30}) umasks.changing(tid, 1, SYS_umask);
  std::vector<pid_t> asked;
  const auto look = [&](std::size_t limit) {
    umasks.settleReturned(
        [&](pid_t, pid_t tid, long) {
          asked.push_back(tid);
          return tid == 30;
        },
        limit);
  };
  look(2);
  look(2);
  look(2);
  look(3);
  EXPECT_EQ(asked, (std::vector<pid_t>{10, 20, 30, 40, 50, 10, 20, 40, 50}));
  EXPECT_EQ(umasks.moving(), 4u);
}

}  // namespace
}  // namespace tarn::platform
