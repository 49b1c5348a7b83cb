#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "DaemonHarness.h"
#include "SessionListenerHandOff.h"
#include "es/linux/SupervisedLaunch.h"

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
    // Serving once its socket takes connections (the file appears before it listens).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!testing::FrameClient(socketPath()).connected() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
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
  testing::FrameClient client(socketPath());
  ASSERT_TRUE(client.connected());
  EXPECT_EQ((*client.call("pingWithReply:", json::array()))["args"], json::array({true}));
  const auto status = client.call("getStatusWithReply:", json::array());
  ASSERT_TRUE(status);
  // The machine's event source: 0 where seccomp user notification and the proc connector
  // serve, else the code of what failed; then the version and the build number.
  EXPECT_EQ((*status)["args"][1], "0.1.0");
  if ((*status)["args"][0] != 0) {
    // Registration is refused while there is no event source.
    const auto refused =
        client.call(testing::kRegister, {"BIN", nullptr, "/tmp", "/root", "root", "", 1, 0});
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["args"][0], false);
  }
  EXPECT_TRUE(std::filesystem::exists(dir_ / "log" / "audit.log"));

  ::kill(pid, SIGTERM);
  int status_ = 0;
  ASSERT_EQ(::waitpid(pid, &status_, 0), pid);
  EXPECT_TRUE(WIFEXITED(status_));
  EXPECT_EQ(WEXITSTATUS(status_), 0);
}

// A session registered on the daemon's socket and supervised through the listener handed over
// on the same connection: the production event source at work.
TEST_F(TarnDaemonBinaryRootTest, SupervisesTheSessionWhoseListenerItIsHanded) {
  const pid_t pid = start();
  ASSERT_GT(pid, 0);
  testing::FrameClient client(socketPath());
  ASSERT_TRUE(client.connected());
  const auto status = client.call("getStatusWithReply:", json::array());
  ASSERT_TRUE(status);
  const int result = (*status)["args"][0];
  if (result != 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    GTEST_SKIP() << "the event source cannot start here (result " << result << ")";
  }
  const std::string policy = (dir_ / "policy.yml").string();
  std::ofstream(policy) << "schema_version: 1\nfiles:\n  rules:\n    - path: /tmp/**\n"
                           "      operations: [read]\n";
  const auto registered = client.call(
      testing::kRegister, {"HANDOVER", policy, dir_.string(), "/root", "root", "", 1, 0});
  ASSERT_TRUE(registered);
  ASSERT_EQ((*registered)["args"][0], true) << (*registered)["args"][1];

  const auto handOff = [&](std::optional<json>& reply) {
    return [&](platform::UniqueFd listener, pid_t child) {
      reply = client.call(kHandOffSessionListenerSelector, {"HANDOVER", child},
                          std::chrono::seconds(10), listener.get());
      return reply && (*reply)["args"][0] == true;
    };
  };
  platform::SupervisedLaunchSpec spec;
  spec.executable = "/bin/true";
  spec.arguments = {"/bin/true"};
  std::optional<json> first;
  auto launched = platform::launchSupervised(spec, handOff(first));
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["args"], json::array({true, nullptr}));
  // The policy allows no program: the session's first exec is refused by the daemon.
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error(), "exec: Operation not permitted");

  // The session started with the hand-over: this process is its first, and its only owner.
  const auto tracked = client.call("getTrackedProcessesWithSessionId:withReply:", {"HANDOVER"});
  ASSERT_TRUE(tracked);
  EXPECT_TRUE((*tracked)["args"][0].is_string());
  const auto monitored = client.call("getMonitoredPIDsWithReply:", json::array());
  ASSERT_TRUE(monitored);
  const json& pids = (*monitored)["args"][0];
  EXPECT_NE(std::find(pids.begin(), pids.end(), ::getpid()), pids.end()) << pids.dump();
  std::optional<json> second;
  EXPECT_FALSE(platform::launchSupervised(spec, handOff(second)));
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["args"], json::array({false, "The session has already started"}));

  EXPECT_EQ((*client.call("deregisterSessionWithSessionId:withReply:", {"HANDOVER"}))["args"],
            json::array({true}));
  ::kill(pid, SIGTERM);
  int status_ = 0;
  ASSERT_EQ(::waitpid(pid, &status_, 0), pid);
  EXPECT_TRUE(WIFEXITED(status_));
}

// The production source with the daemon's own handlers: the session's policy reads A and not B.
// Then the daemon is killed mid-session, and every supervised call of the tree fails.
TEST_F(TarnDaemonBinaryRootTest, ASessionPolicyDecidesUntilTheDaemonIsKilled) {
  const pid_t pid = start();
  ASSERT_GT(pid, 0);
  const auto kill = [&] {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  };
  testing::FrameClient client(socketPath());
  ASSERT_TRUE(client.connected());
  const auto status = client.call("getStatusWithReply:", json::array());
  ASSERT_TRUE(status);
  if ((*status)["args"][0] != 0) {
    kill();
    GTEST_SKIP() << "the event source cannot start here (result " << (*status)["args"][0] << ")";
  }
  const std::string a = (dir_ / "A").string();
  const std::string b = (dir_ / "B").string();
  std::ofstream(a) << "A content\n";
  std::ofstream(b) << "B content\n";
  const std::string policy = (dir_ / "policy.yml").string();
  std::ofstream(policy) << "schema_version: 1\nfiles:\n  rules:\n    - path: /**\n"
                           "      operations: [read]\n    - path: "
                        << b << "\n      action: deny\nexec:\n  rules:\n    - path: /usr/bin/*\n";
  const auto registered =
      client.call(testing::kRegister, {"KILLED", policy, dir_.string(), "/root", "root", "", 1, 0});
  ASSERT_TRUE(registered);
  ASSERT_EQ((*registered)["args"][0], true) << (*registered)["args"][1];

  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  platform::SupervisedLaunchSpec spec;
  spec.executable = "/bin/sh";
  spec.arguments = {"/bin/sh", "-c",
                    "cat " + a + "; cat " + b + "; echo rc=$?; sleep 1; cat " + a + "; echo rc=$?"};
  spec.standardOutput = out[1];
  const platform::UniqueFd quiet(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  spec.standardError = quiet.get();
  auto launched = platform::launchSupervised(spec, [&](platform::UniqueFd listener, pid_t child) {
    const auto reply = client.call(kHandOffSessionListenerSelector, {"KILLED", child},
                                   std::chrono::seconds(10), listener.get());
    return reply && (*reply)["args"][0] == true;
  });
  ::close(out[1]);
  if (!launched) {
    ::close(out[0]);
    kill();
    FAIL() << launched.error();
  }
  // The first answers come from the live daemon; then it dies.
  std::string output;
  char buffer[256];
  while (output.find("rc=") == std::string::npos) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    output.append(buffer, static_cast<std::size_t>(n));
  }
  kill();
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
    output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  ::waitpid(launched->pid, nullptr, 0);
  // cat of B fails (1); once the daemon is gone sh cannot run cat: its exec (126) or its
  // loader's opens (127) fail with ENOSYS.
  EXPECT_TRUE(output == "A content\nrc=1\nrc=126\n" || output == "A content\nrc=1\nrc=127\n")
      << output;
}

TEST_F(TarnDaemonBinaryRootTest, RefusesToStartWithoutRoot) {
  const auto result = testing::runProgram(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", TARN_DAEMON_BINARY});
  EXPECT_EQ(result.status, 1);
  EXPECT_FALSE(std::filesystem::exists(socketPath()));
}

}  // namespace
}  // namespace tarn::daemon
