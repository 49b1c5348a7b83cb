#include "xpc/XPCInboundBudget.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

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

// The process's resident memory, in bytes.
long residentBytes() {
  long size = 0;
  long resident = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return -1;
  const int read = std::fscanf(statm, "%ld %ld", &size, &resident);
  std::fclose(statm);
  return read == 2 ? resident * ::sysconf(_SC_PAGESIZE) : -1;
}

// The values of a burst of large frames are freed below objects allocated after them, and the
// allocator keeps their pages: a daemon once kept 950 MB after a burst it had served. Once every
// frame is served, they go back to the system.
TEST(XPCInboundBudget, MemoryGoesBackAfterABurst) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps and returns memory its own way";
#endif
  constexpr std::size_t kBurst = 2 * XPCInboundBudget::kTrimAfterBytes;
  constexpr std::size_t kValueBytes = 2048;
  XPCInboundBudget budget;
  ASSERT_TRUE(budget.take(1000, kBurst, [] {}));
  std::vector<std::unique_ptr<char[]>> values;
  values.reserve(kBurst / kValueBytes);
  while (values.size() < kBurst / kValueBytes) {
    values.push_back(std::make_unique<char[]>(kValueBytes));  // zeroed: resident
  }
  // Allocated last, it stays: the heap cannot simply shrink past the burst.
  const auto later = std::move(values.back());
  values.clear();
  const long kept = residentBytes();
  ASSERT_GT(kept, 0);

  budget.giveBack(1000, kBurst);
  EXPECT_GE(kept - residentBytes(), static_cast<long>(kBurst / 2));
}

}  // namespace
}  // namespace tarn::platform
