/*
 * Checks what decide() returns, given the budget passed to the constructor: a judge's answer
 * stands when it comes in time, and a late answer or a throwing judge gives false. The listener
 * holds no descriptor, so the returned verdict is all that is tested.
 */
#include "es/linux/DecisionDeadlines.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tarn::platform {
namespace {

using namespace std::chrono_literals;

// No listener behind it: answering on its behalf fails quietly, as for a process already gone.
NotifyListener noListener() { return NotifyListener(UniqueFd()); }

TEST(DecisionDeadlinesTest, AnswersInTimeStandAndLateOnesAreDenials) {
  DecisionDeadlines deadlines(100ms);
  const NotifyListener listener = noListener();
  struct Row {
    const char* name;
    bool answer;
    std::chrono::milliseconds takes;
    bool decided;
  };
  // Against the budget of 100ms, "late yes" sleeps 700ms, so its true must come back as false.
  const Row rows[] = {
      {"quick yes", true, 0ms, true},
      {"quick no", false, 0ms, false},
      {"late yes", true, 700ms, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(deadlines.decide(listener, 1,
                               [&] {
                                 std::this_thread::sleep_for(row.takes);
                                 return row.answer;
                               }),
              row.decided);
  }
}

TEST(DecisionDeadlinesTest, AFailingJudgeIsADenial) {
  DecisionDeadlines deadlines(1000ms);
  const NotifyListener listener = noListener();
  // An int is thrown, so catching std::exception alone would not be enough.
  EXPECT_FALSE(deadlines.decide(listener, 1, []() -> bool { throw 1; }));
}

TEST(DecisionDeadlinesTest, DecisionsSideBySideKeepTheirOwnDeadlines) {
  DecisionDeadlines deadlines(300ms);
  const NotifyListener listener = noListener();
  // Starts as true, so the last check fails unless decide() really returned false.
  bool slow = true;
  std::thread late([&] {
    slow = deadlines.decide(listener, 1, [] {
      std::this_thread::sleep_for(900ms);
      return true;
    });
  });
  // Started while the slow one waits: each quick decision has its own fresh budget.
  for (int i = 0; i < 5; ++i) {
    // Five rounds of 100ms outlast the slow call's 300ms, so quick answers are tried before and
    // after it expires.
    EXPECT_TRUE(deadlines.decide(listener, 2 + i, [] { return true; }));
    std::this_thread::sleep_for(100ms);
  }
  // The thread writes `slow` without a lock, so it is read only after the join.
  late.join();
  EXPECT_FALSE(slow);
}

}  // namespace
}  // namespace tarn::platform
