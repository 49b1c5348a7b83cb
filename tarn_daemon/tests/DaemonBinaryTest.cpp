#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "DaemonHarness.h"

namespace tarn::daemon {
namespace {

using nlohmann::json;

// The executable itself: start-up as root, its socket and audit directory from the environment,
// and its end on SIGTERM.
class TarnDaemonBinaryRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon runs as root only";
    char pattern[] = "/tmp/tarn-daemon-bin-XXXXXX";
    dir_ = ::mkdtemp(pattern);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  pid_t start() {
    const std::string runtime = "TARN_RUNTIME_DIR=" + (dir_ / "run").string();
    const std::string audit = "TARN_AUDIT_DIR=" + (dir_ / "log").string();
    char* argv[] = {const_cast<char*>(TARN_DAEMON_BINARY), nullptr};
    char* envp[] = {const_cast<char*>(runtime.c_str()), const_cast<char*>(audit.c_str()),
                    const_cast<char*>("TARN_LOG_STDERR=0"), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, TARN_DAEMON_BINARY, nullptr, nullptr, argv, envp) != 0) return 0;
    return pid;
  }

  std::string socketPath() const {
    return (dir_ / "run" / "xyz.quorlin.tarn-daemon.sock").string();
  }

  std::filesystem::path dir_;
};

TEST_F(TarnDaemonBinaryRootTest, ServesStatusAndEndsOnSigterm) {
  const pid_t pid = start();
  ASSERT_GT(pid, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(socketPath()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  testing::FrameClient client(socketPath());
  ASSERT_TRUE(client.connected());
  EXPECT_EQ((*client.call("pingWithReply:", json::array()))["args"], json::array({true}));
  const auto status = client.call("getStatusWithReply:", json::array());
  ASSERT_TRUE(status);
  // No event source on this build: a non-zero result, the version and the build number.
  EXPECT_NE((*status)["args"][0], 0);
  EXPECT_EQ((*status)["args"][1], "0.1.0");
  // Registration is refused while there is no event source.
  const auto refused =
      client.call(testing::kRegister, {"BIN", nullptr, "/tmp", "/root", "root", "", 1, 0});
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["args"][0], false);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "log" / "audit.log"));

  ::kill(pid, SIGTERM);
  int status_ = 0;
  ASSERT_EQ(::waitpid(pid, &status_, 0), pid);
  EXPECT_TRUE(WIFEXITED(status_));
  EXPECT_EQ(WEXITSTATUS(status_), 0);
}

TEST_F(TarnDaemonBinaryRootTest, RefusesToStartWithoutRoot) {
  const auto result = testing::runProgram(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", TARN_DAEMON_BINARY});
  EXPECT_EQ(result.status, 1);
  EXPECT_FALSE(std::filesystem::exists(socketPath()));
}

}  // namespace
}  // namespace tarn::daemon
