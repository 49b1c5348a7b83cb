#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "SupervisorFixture.h"

namespace tarn::platform::testing {
namespace {

class LinuxEventSourceRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sup.unavailable().empty()) GTEST_SKIP() << sup.unavailable();
  }
  RunResult probe(std::vector<std::string> args) {
    args.insert(args.begin(), Supervisor::probe());
    return sup.run(args);
  }
  Supervisor sup;
  TempDir dir;
};

TEST_F(LinuxEventSourceRootTest, AllowedOpenReadsTheRealFile) {
  std::string f = dir.file("hello", "hello world");
  auto r = probe({"cat", f});
  EXPECT_EQ(r.launchError, "");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "hello world");
  EXPECT_TRUE(sup.sawEvent(SyscallEventKind::Open, f));
  EXPECT_TRUE(sup.sawEvent(SyscallEventKind::Exec, ""));
}

}  // namespace
}  // namespace tarn::platform::testing
