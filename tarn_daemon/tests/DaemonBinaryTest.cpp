#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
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
namespace fs = std::filesystem;

// Set in the copy of this program that plays the installation's command-line program: the test
// directory of the run that started it.
constexpr const char* kClientSide = "TARN_DAEMON_TEST_INSTALLED_CLIENT";

// A hard link where the file system allows one, else a copy: either is the same program.
void place(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  if (ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// The executable itself: start-up as root, its socket and audit directory from the environment,
// its peer check, and its end on SIGTERM.
//
// The daemon admits only this installation's own programs. Each test lays out an installation
// in its directory (the shared library in lib/, this test program as bin/tarn), starts the
// daemon on that library, and runs its client half in the copy at bin/tarn: the test's body,
// which tells the two halves apart by clientSide().
class TarnDaemonBinaryRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon runs as root only";
    if (const char* given = std::getenv(kClientSide)) {
      dir_ = given;
      clientSide_ = true;
      return;
    }
    char pattern[] = "/tmp/tarn-daemon-bin-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    fs::create_directories(dir_ / "lib");
    fs::create_directories(dir_ / "bin");
    place(TARN_SHARED_LIBRARY, dir_ / "lib" / "libTarnShared.so.0");
    place(fs::read_symlink("/proc/self/exe"), dir_ / "bin" / "tarn");
  }
  void TearDown() override {
    if (clientSide_ || dir_.empty()) return;
    if (daemon_ > 0) {
      ::kill(daemon_, SIGKILL);
      ::waitpid(daemon_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  bool clientSide() const { return clientSide_; }

  // The daemon on the installation's library; serving once its socket takes connections.
  pid_t start() {
    const std::string library = "LD_LIBRARY_PATH=" + (dir_ / "lib").string();
    const std::string runtime = "TARN_RUNTIME_DIR=" + (dir_ / "run").string();
    const std::string audit = "TARN_AUDIT_DIR=" + (dir_ / "log").string();
    char* argv[] = {const_cast<char*>(TARN_DAEMON_BINARY), nullptr};
    char* envp[] = {const_cast<char*>(library.c_str()), const_cast<char*>(runtime.c_str()),
                    const_cast<char*>(audit.c_str()), const_cast<char*>("TARN_LOG_STDERR=0"),
                    nullptr};
    if (::posix_spawn(&daemon_, TARN_DAEMON_BINARY, nullptr, nullptr, argv, envp) != 0) return 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!testing::FrameClient(socketPath()).connected() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return daemon_;
  }

  // Runs this test's client half as the installation's program; its failures become ours.
  void runClientSide() {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    ::setenv(kClientSide, dir_.c_str(), 1);
    const auto result = testing::runProgram(
        {(dir_ / "bin" / "tarn").string(),
         std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()});
    ::unsetenv(kClientSide);
    EXPECT_EQ(result.status, 0) << result.output;
  }

  // SIGTERM ends the daemon normally.
  void stop() {
    ::kill(daemon_, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(daemon_, &status, 0), daemon_);
    daemon_ = 0;
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }

  std::string socketPath() const {
    return (dir_ / "run" / "xyz.quorlin.tarn-daemon.sock").string();
  }

  fs::path dir_;
  bool clientSide_ = false;
  pid_t daemon_ = 0;
};

TEST_F(TarnDaemonBinaryRootTest, ServesStatusAndEndsOnSigterm) {
  if (clientSide()) {
    testing::FrameClient client(socketPath());
    ASSERT_TRUE(client.connected());
    const auto ping = client.call("pingWithReply:", json::array());
    ASSERT_TRUE(ping);
    EXPECT_EQ((*ping)["args"], json::array({true}));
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
    return;
  }
  ASSERT_GT(start(), 0);
  runClientSide();
  // A program of no installation is refused before its first call is read.
  EXPECT_FALSE(testing::callFromOtherProcess(socketPath(), "pingWithReply:", json::array()));
  EXPECT_TRUE(fs::exists(dir_ / "log" / "audit.log"));
  stop();
}

// A session registered on the daemon's service and supervised through the listener handed over
// by its owner: the production event source at work.
TEST_F(TarnDaemonBinaryRootTest, SupervisesTheSessionWhoseListenerItIsHanded) {
  if (!clientSide()) {
    ASSERT_GT(start(), 0);
    runClientSide();
    stop();
    return;
  }
  testing::FrameClient client(socketPath());
  ASSERT_TRUE(client.connected());
  const auto status = client.call("getStatusWithReply:", json::array());
  ASSERT_TRUE(status);
  const int result = (*status)["args"][0];
  if (result != 0) GTEST_SKIP() << "the event source cannot start here (result " << result << ")";
  const std::string policy = (dir_ / "policy.yml").string();
  std::ofstream(policy) << "schema_version: 1\nfiles:\n  rules:\n    - path: /tmp/**\n"
                           "      operations: [read]\n";
  const auto registered = client.call(
      testing::kRegister, {"HANDOVER", policy, dir_.string(), "/root", "root", "", 1, 0});
  ASSERT_TRUE(registered);
  ASSERT_EQ((*registered)["args"][0], true) << (*registered)["args"][1];

  // As the command-line program does, on a connection of its own.
  const auto handOff = [&](std::optional<json>& reply) {
    return [&](platform::UniqueFd listener, pid_t child) {
      testing::FrameClient own(socketPath());
      reply = own.call(kHandOffSessionListenerSelector, {"HANDOVER", child},
                       std::chrono::seconds(10), listener.get());
      return reply && reply->contains("args") && (*reply)["args"][0] == true;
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
}

TEST_F(TarnDaemonBinaryRootTest, RefusesToStartWithoutRoot) {
  if (clientSide()) return;
  const auto result = testing::runProgram(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", TARN_DAEMON_BINARY});
  EXPECT_EQ(result.status, 1);
  EXPECT_FALSE(fs::exists(socketPath()));
}

}  // namespace
}  // namespace tarn::daemon
