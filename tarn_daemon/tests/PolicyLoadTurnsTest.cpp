#include "PolicyLoadTurns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace tarn::daemon {
namespace {

using namespace std::chrono_literals;

// Loads of one user never overlap; another user's load runs while they wait.
TEST(PolicyLoadTurns, OneUserAtATimeOthersAlongside) {
  PolicyLoadTurns turns;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::thread> loads;
  for (int i = 0; i < 8; ++i) {
    loads.emplace_back([&] {
      const auto turn = turns.take(1000);
      const int now = ++inside;
      for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(5ms);
      --inside;
    });
  }
  // While user 1000's loads queue, user 1001's is not held up behind them.
  auto held = turns.take(1000);
  const auto started = std::chrono::steady_clock::now();
  { const auto other = turns.take(1001); }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  { const PolicyLoadTurns::Turn released = std::move(held); }
  for (auto& t : loads) t.join();
  EXPECT_EQ(most, 1);
}

}  // namespace
}  // namespace tarn::daemon
