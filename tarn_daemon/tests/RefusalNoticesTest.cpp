#include "RefusalNotices.h"

#include <gtest/gtest.h>

namespace tarn::daemon {
namespace {

using namespace std::chrono_literals;

// While the filter is down every connect of a session is refused alike: one line a second for
// each kind, saying how many were not told; other kinds and other sessions are told apart.
TEST(RefusalNotices, OneOfAKindASecond) {
  RefusalNotices notices;
  const auto t0 = RefusalNotices::Clock::time_point{} + 100s;
  struct Step {
    const char* session;
    const char* why;
    std::chrono::milliseconds at;
    std::optional<std::size_t> told;
  };
  const Step steps[] = {
      {"S", "unreachable", 0ms, 0},
      {"S", "unreachable", 10ms, std::nullopt},
      {"S", "unreachable", 999ms, std::nullopt},
      {"S", "refused", 20ms, 0},      // another kind
      {"T", "unreachable", 30ms, 0},  // another session
      {"S", "unreachable", 1000ms, 2},
      {"S", "unreachable", 1500ms, std::nullopt},
      {"S", "unreachable", 5000ms, 1},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(notices.admit(s.session, s.why, t0 + s.at), s.told)
        << s.session << " " << s.why << " at " << s.at.count();
  }
}

// Many sessions and kinds cost a bounded table: the oldest kinds are forgotten.
TEST(RefusalNotices, TheTableIsBounded) {
  RefusalNotices notices;
  const auto t0 = RefusalNotices::Clock::time_point{} + 100s;
  for (std::size_t i = 0; i < 3 * RefusalNotices::kMaxKinds; ++i) {
    EXPECT_EQ(notices.admit("S" + std::to_string(i), "x", t0 + std::chrono::milliseconds(i)), 0u);
  }
  // The first was forgotten: within its second it is told again, as a new kind.
  EXPECT_EQ(notices.admit("S0", "x", t0 + 500ms), 0u);
  // The last is remembered.
  const std::string last = "S" + std::to_string(3 * RefusalNotices::kMaxKinds - 1);
  EXPECT_EQ(notices.admit(last, "x", t0 + 3100ms), std::nullopt);
}

}  // namespace
}  // namespace tarn::daemon
