/*
 * Checks which scheduling policy a thread has inside and after a call made through WakePlacement,
 * and around the answer to an exec. The tests write their own load file and state 8 processors, so
 * the machine's real load does not decide the result. Policies and capabilities are changed on
 * short-lived threads, since both belong to a thread and must not stay on the test runner's. Each
 * thread is joined before its results are read.
 */
#include "es/linux/WakePlacement.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

namespace tarn::platform {
namespace {

// Giving a thread its own policy back after the idle one needs root.
bool root() { return geteuid() == 0; }

class WakePlacementRootTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!root()) GTEST_SKIP() << "needs root";
    char dir[] = "/tmp/tarn-wake-XXXXXX";
    dir_ = mkdtemp(dir);
  }
  void TearDown() override {
    // dir_ is still empty when SetUp skipped, and then there is nothing to remove.
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }
  std::string loadFile(const std::string& text) {
    // The same path every time, truncated on each call, so a placement already built on it meets
    // the new text at its next look.
    const std::string path = dir_ + "/loadavg";
    std::ofstream(path) << text;
    return path;
  }
  std::string dir_;
};

// Runs one call through the placement on a fresh thread: the policy inside it and after it.
std::pair<int, int> policies(WakePlacement& placement) {
  // -1 is no policy, so a call that never ran cannot pass for one that did.
  std::pair<int, int> seen{-1, -1};
  std::thread([&] {
    seen.first = placement.around([] { return sched_getscheduler(0); });
    seen.second = sched_getscheduler(0);
  }).join();
  return seen;
}

TEST_F(WakePlacementRootTest, LowersTheCallOnlyWhileProcessorsAreIdle) {
  struct Row {
    const char* name;
    std::string load;  // empty: no such file
    bool lowered;
  };
  // The deciding count is the number before the slash, the runnable tasks: 4 of 8 still lowers the
  // call, 5 of 8 does not. A load that cannot be read counts as busy.
  const Row rows[] = {
      {"one runnable of eight", "0.10 0.20 0.30 1/412 9876\n", true},
      {"half the processors busy", "3.00 2.00 1.00 4/412 9876\n", true},
      {"more than half busy", "7.00 6.00 5.00 5/412 9876\n", false},
      {"all busy", "9.00 9.00 9.00 12/412 9876\n", false},
      {"unreadable load", "garbage", false},
      {"no load file", "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WakePlacement placement(row.load.empty() ? dir_ + "/none" : loadFile(row.load), 8);
    const auto [inside, after] = policies(placement);
    EXPECT_EQ(inside, row.lowered ? SCHED_IDLE : SCHED_OTHER);
    EXPECT_EQ(after, SCHED_OTHER);
  }
}

TEST_F(WakePlacementRootTest, LooksAtTheLoadAgainOncePerInterval) {
  const std::string path = loadFile("0.10 0.20 0.30 1/412 9876\n");
  WakePlacement placement(path, 8);
  EXPECT_TRUE(placement.idleProcessors());
  loadFile("9.00 9.00 9.00 12/412 9876\n");
  // The first look stays in force for kLookEvery, so the rewritten file counts only after that;
  // the 5 ms are margin.
  std::this_thread::sleep_for(WakePlacement::kLookEvery + std::chrono::milliseconds(5));
  EXPECT_FALSE(placement.idleProcessors());
  EXPECT_EQ(policies(placement).first, SCHED_OTHER);
}

TEST_F(WakePlacementRootTest, LeavesOtherPoliciesAlone) {
  WakePlacement placement(loadFile("0.10 0.20 0.30 1/412 9876\n"), 8);
  int inside = -1, after = -1;
  std::thread([&] {
    sched_param batch{};
    // A failed ASSERT leaves only this lambda. The results then keep their earlier values, and the
    // checks after join fail as well.
    ASSERT_EQ(sched_setscheduler(0, SCHED_BATCH, &batch), 0);
    inside = placement.around([] { return sched_getscheduler(0); });
    after = sched_getscheduler(0);
  }).join();
  // A batch thread is lowered too and gets batch back; a real-time one is never touched.
  EXPECT_EQ(inside, SCHED_IDLE);
  EXPECT_EQ(after, SCHED_BATCH);
  std::thread([&] {
    sched_param rt{};
    // Real-time policies need a priority of at least 1, while batch above takes only 0.
    rt.sched_priority = 1;
    ASSERT_EQ(sched_setscheduler(0, SCHED_FIFO, &rt), 0);
    inside = placement.around([] { return sched_getscheduler(0); });
  }).join();
  EXPECT_EQ(inside, SCHED_FIFO);
}

// Without CAP_SYS_NICE (as root in many containers) a thread cannot leave the idle policy:
// it is never taken.
TEST_F(WakePlacementRootTest, NeverLowersWhereTheThreadCouldNotComeBack) {
  rlimit nice{};
  ASSERT_EQ(getrlimit(RLIMIT_NICE, &nice), 0);
  // RLIMIT_NICE allows nice values down to 20 minus the limit, so 20 permits nice 0. A thread at
  // nice 0 could then leave the idle policy without the capability, and the case would not arise.
  if (nice.rlim_cur == RLIM_INFINITY || nice.rlim_cur >= 20) GTEST_SKIP() << "nice limit allows it";
  const std::string load = loadFile("0.10 0.20 0.30 1/412 9876\n");
  int inside = -1, after = -1;
  std::thread([&] {
    // This thread only: its effective set without CAP_SYS_NICE.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2] = {};
    ASSERT_EQ(syscall(SYS_capget, &header, caps), 0);
    // CAP_SYS_NICE is number 23: word 23 / 32 = 0, bit 23. The placement is built after this, so
    // it never sees the thread with the capability.
    caps[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
    ASSERT_EQ(syscall(SYS_capset, &header, caps), 0);
    WakePlacement placement(load, 8);
    inside = placement.around([] { return sched_getscheduler(0); });
    after = sched_getscheduler(0);
  }).join();
  EXPECT_EQ(inside, SCHED_OTHER);
  EXPECT_EQ(after, SCHED_OTHER);
}

TEST_F(WakePlacementRootTest, AnExecAnswerHoldsTheProcessorUntilTheNextReceive) {
  // Whatever the machine's load: the exec is what must not move.
  WakePlacement placement(loadFile("9.00 9.00 9.00 12/412 9876\n"), 8);
  for (const int own : {SCHED_OTHER, SCHED_BATCH}) {
    SCOPED_TRACE(own);
    int held = -1, released = -1, again = -1;
    std::thread([&] {
      sched_param none{};
      ASSERT_EQ(sched_setscheduler(0, own, &none), 0);
      placement.beforeExecAnswer();
      held = sched_getscheduler(0);
      placement.received();
      released = sched_getscheduler(0);
      // A second receive with no exec answer in between must change nothing.
      placement.received();
      again = sched_getscheduler(0);
    }).join();
    EXPECT_EQ(held, SCHED_FIFO);
    EXPECT_EQ(released, own);
    EXPECT_EQ(again, own);
  }
}

}  // namespace
}  // namespace tarn::platform
