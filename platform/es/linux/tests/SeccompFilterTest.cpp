#include "es/linux/SeccompFilter.h"

#include <gtest/gtest.h>

#include "es/linux/SignalNumbers.h"

namespace tarn::platform {
namespace {

TEST(SeccompFilterTest, BuildsAProgram) {
  auto program = buildSessionFilter();
  ASSERT_TRUE(program) << program.error();
  EXPECT_GT(program->instructions.size(), 50u);
}

TEST(SignalNumbersTest, TranslatesToPolicyNumbering) {
  struct Case {
    int linux;
    int policy;
  } cases[] = {{SIGHUP, 1},   {SIGKILL, 9},   {SIGBUS, 10},  {SIGUSR1, 30},
               {SIGUSR2, 31}, {SIGCHLD, 20},  {SIGCONT, 19}, {SIGSTOP, 17},
               {SIGTSTP, 18}, {SIGSYS, 12},   {SIGTERM, 15}, {SIGURG, 16},
               {SIGIO, 23},   {SIGWINCH, 28}, {SIGPWR, 130}, {SIGRTMIN + 1, SIGRTMIN + 101}};
  for (const auto& c : cases) EXPECT_EQ(toPolicySignal(c.linux), c.policy) << c.linux;
}

}  // namespace
}  // namespace tarn::platform
