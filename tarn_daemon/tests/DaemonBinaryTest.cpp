#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <span>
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
// Set besides when the copy runs as a session's process.
constexpr const char* kSessionSide = "TARN_DAEMON_TEST_SESSION_PROCESS";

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
      sessionSide_ = std::getenv(kSessionSide) != nullptr;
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
  bool sessionSide() const { return sessionSide_; }

  // The daemon on the installation's library; serving once its socket takes connections.
  pid_t start() {
    if (!testing::spawnInstalledDaemon(TARN_DAEMON_BINARY, dir_, daemon_)) return 0;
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

  // Registers root's session `id` on a policy of this text, the test directory its cwd.
  void registerSession(testing::FrameClient& client, const std::string& id,
                       const std::string& policyText) const {
    const std::string policy = (dir_ / "policy.yml").string();
    std::ofstream(policy) << policyText;
    const auto registered =
        client.call(testing::kRegister, {id, policy, dir_.string(), "/root", "root", "", 1, 0});
    ASSERT_TRUE(registered);
    ASSERT_EQ((*registered)["args"][0], true) << (*registered)["args"][1];
  }

  // Hands session `id`'s listener over as the command-line program does, on a connection of its
  // own.
  platform::ListenerHandOff handOver(const std::string& id) const {
    return [this, id](platform::UniqueFd listener, pid_t child) {
      testing::FrameClient own(socketPath());
      const auto reply = own.call(kHandOffSessionListenerSelector, {id, child},
                                  std::chrono::seconds(10), listener.get());
      return reply && reply->contains("args") && (*reply)["args"][0] == true;
    };
  }

  fs::path dir_;
  bool clientSide_ = false;
  bool sessionSide_ = false;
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
      return;
    }
    // A session whose start record the daemon still holds in its buffer when it is stopped.
    const std::string policy = (dir_ / "policy.yml").string();
    std::ofstream(policy) << "schema_version: 1\n";
    const auto registered =
        client.call(testing::kRegister, {"SIGTERM1", policy, "/tmp", "/root", "root", "", 1, 0});
    ASSERT_TRUE(registered);
    EXPECT_EQ((*registered)["args"][0], true) << (*registered)["args"][1];
    std::ofstream(dir_ / "registered");
    return;
  }
  ASSERT_GT(start(), 0);
  runClientSide();
  // A program of no installation is refused before its first call is read.
  EXPECT_FALSE(testing::callFromOtherProcess(socketPath(), "pingWithReply:", json::array()));
  EXPECT_TRUE(fs::exists(dir_ / "log" / "audit.log"));
  auto audit = [&] {
    std::ifstream in(dir_ / "log" / "audit.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  if (fs::exists(dir_ / "registered")) {
    // A batch that is not full is written within a second all the same: a follower of the log
    // sees the newest record, and a daemon that dies loses a second's records at most.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (audit().find(R"("session_id":"SIGTERM1")") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(audit().find(R"("session_id":"SIGTERM1")"), std::string::npos) << audit();
  }
  stop();
  // SIGTERM writes out what the audit log still buffered.
  if (fs::exists(dir_ / "registered")) {
    std::ifstream in(dir_ / "log" / "audit.log");
    const std::string audit((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(audit.find(R"("session_id":"SIGTERM1")"), std::string::npos) << audit;
  }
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
  ASSERT_NO_FATAL_FAILURE(registerSession(
      client, "HANDOVER",
      "schema_version: 1\nfiles:\n  rules:\n    - path: /tmp/**\n      operations: [read]\n"));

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

// The production source with the daemon's own handlers: the session's policy reads A and not B.
// Then the daemon is killed mid-session, and every supervised call of the tree fails.
TEST_F(TarnDaemonBinaryRootTest, ASessionPolicyDecidesUntilTheDaemonIsKilled) {
  constexpr const char* kDaemonPid = "TARN_DAEMON_TEST_DAEMON_PID";
  if (!clientSide()) {
    const pid_t daemon = start();
    ASSERT_GT(daemon, 0);
    ::setenv(kDaemonPid, std::to_string(daemon).c_str(), 1);
    runClientSide();
    ::unsetenv(kDaemonPid);
    return;
  }
  const char* given = std::getenv(kDaemonPid);
  ASSERT_NE(given, nullptr);
  // Killed, and gone once its pidfd reports the exit: its descriptors are closed by then.
  const platform::UniqueFd daemon(static_cast<int>(::syscall(SYS_pidfd_open, std::atoi(given), 0)));
  ASSERT_TRUE(daemon);
  const auto kill = [&] {
    ::syscall(SYS_pidfd_send_signal, daemon.get(), SIGKILL, nullptr, 0);
    pollfd exited{daemon.get(), POLLIN, 0};
    ::poll(&exited, 1, 10'000);
  };
  testing::FrameClient client(socketPath());
  ASSERT_TRUE(client.connected());
  const auto status = client.call("getStatusWithReply:", json::array());
  ASSERT_TRUE(status);
  const int result = (*status)["args"][0];
  if (result != 0) GTEST_SKIP() << "the event source cannot start here (result " << result << ")";
  const std::string a = (dir_ / "A").string();
  const std::string b = (dir_ / "B").string();
  std::ofstream(a) << "A content\n";
  std::ofstream(b) << "B content\n";
  ASSERT_NO_FATAL_FAILURE(registerSession(
      client, "KILLED",
      "schema_version: 1\nfiles:\n  rules:\n    - path: /**\n      operations: [read]\n"
      "    - path: " +
          b + "\n      action: deny\nexec:\n  rules:\n    - path: /usr/bin/*\n"));

  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  platform::SupervisedLaunchSpec spec;
  spec.executable = "/bin/sh";
  spec.arguments = {"/bin/sh", "-c",
                    "cat " + a + "; cat " + b + "; echo rc=$?; sleep 1; cat " + a + "; echo rc=$?"};
  spec.standardOutput = out[1];
  const platform::UniqueFd quiet(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  spec.standardError = quiet.get();
  auto launched = platform::launchSupervised(spec, handOver("KILLED"));
  ::close(out[1]);
  if (!launched) {
    ::close(out[0]);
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

// A session's own process is no outsider to the daemon, although the event source makes its
// connects itself (the kernel then names the daemon as the peer): it may ask for the status, not
// start sessions, add overrides, hand over listeners or shut the daemon down; and the sockets of
// the installation's other services are refused to it.
TEST_F(TarnDaemonBinaryRootTest, ASessionsProcessIsKnownForOne) {
  if (!clientSide()) {
    ASSERT_GT(start(), 0);
    runClientSide();
    stop();
    return;
  }
  const std::string agent = (dir_ / "run" / "xyz.quorlin.tarn.agent.sock").string();
  const std::string filter =
      (dir_ / "run" / "group.xyz.quorlin.tarn.TarnNetworkExtension.1.sock").string();
  const auto connectTo = [](const std::string& path) {
    const platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
  };
  if (sessionSide()) {
    testing::FrameClient daemon(socketPath());
    ASSERT_TRUE(daemon.connected());
    EXPECT_EQ((*daemon.call("pingWithReply:", json::array()))["args"], json::array({true}));
    EXPECT_EQ((*daemon.call("getStatusWithReply:", json::array()))["args"][0], 0);
    EXPECT_EQ((*daemon.call(testing::kRegister,
                            {"NESTED", nullptr, "/tmp", "/root", "root", "", 1, 0}))["args"],
              json::array({false, "Registration refused: the caller runs inside a session"}));
    const std::uint8_t data[] = {'{', '}'};
    EXPECT_EQ((*daemon.call("addPolicyOverrideWithSessionId:policyPath:overrideJSON:withReply:",
                            {"INSIDE", (dir_ / "policy.yml").string(),
                             platform::encodeBase64(std::span<const std::uint8_t>(data))}))["args"],
              json::array({false, "Override refused: the caller runs inside a session"}));
    const platform::UniqueFd any(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_EQ((*daemon.call(kHandOffSessionListenerSelector, {"INSIDE", ::getpid()},
                            std::chrono::seconds(10), any.get()))["args"],
              json::array({false, "Only the session's owner may hand over its listener"}));
    EXPECT_EQ((*daemon.call("shutdownWithReply:", json::array()))["args"], json::array({false}));
    EXPECT_EQ(connectTo(agent), EACCES);
    EXPECT_EQ(connectTo(filter), EACCES);
    return;
  }

  testing::FrameClient client(socketPath());
  ASSERT_TRUE(client.connected());
  const int result = (*client.call("getStatusWithReply:", json::array()))["args"][0];
  if (result != 0) GTEST_SKIP() << "the event source cannot start here (result " << result << ")";
  // The other services' sockets, as they lie beside the daemon's.
  const auto agentSocket = testing::listeningSocket(agent);
  const auto filterSocket = testing::listeningSocket(filter);
  const std::string self = (dir_ / "bin" / "tarn").string();
  ASSERT_NO_FATAL_FAILURE(registerSession(
      client, "INSIDE",
      "schema_version: 1\nfiles:\n  rules:\n    - path: /**\n      operations: [read]\n"
      "exec:\n  rules:\n    - path: " +
          self + "\n"));

  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  platform::SupervisedLaunchSpec spec;
  spec.executable = self;
  spec.arguments = {self,
                    std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()};
  spec.standardOutput = out[1];
  ::setenv(kSessionSide, "1", 1);
  auto launched = platform::launchSupervised(spec, handOver("INSIDE"));
  ::unsetenv(kSessionSide);
  ::close(out[1]);
  std::string output;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
    output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  ASSERT_TRUE(launched) << launched.error();
  int status = -1;
  ::waitpid(launched->pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;

  // The shutdown was refused before it touched anything: the owner's connection lives on.
  EXPECT_EQ((*client.call("pingWithReply:", json::array()))["args"], json::array({true}));
  // Each refused socket was reported to the session's program and audited.
  std::set<std::string> noticed;
  while (auto message = client.oneway(std::chrono::seconds(2))) {
    const auto& args = (*message)["args"];
    if (!args.is_array() || args.size() != 2 || !args[1].is_string()) continue;
    const auto bytes = platform::decodeBase64(args[1].get<std::string>());
    if (!bytes) continue;
    const auto denial = json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (denial.contains("file")) noticed.insert(denial["file"]["_0"]["path"].get<std::string>());
    if (noticed.size() == 2) break;
  }
  EXPECT_EQ(noticed, (std::set<std::string>{agent, filter}));
  EXPECT_EQ((*client.call("deregisterSessionWithSessionId:withReply:", {"INSIDE"}))["args"],
            json::array({true}));
  std::ifstream log(dir_ / "log" / "audit.log");
  std::set<std::string> audited;
  for (std::string line; std::getline(log, line);) {
    const auto record = json::parse(line, nullptr, false);
    if (record.is_object() && record.value("event", "") == "UIPC_CONNECT" &&
        record.value("session_id", "") == "INSIDE") {
      audited.insert(record.value("target", ""));
    }
  }
  EXPECT_EQ(audited, (std::set<std::string>{agent, filter}));
}

TEST_F(TarnDaemonBinaryRootTest, RefusesToStartWithoutRoot) {
  if (clientSide()) return;
  // Its standard error as the output read.
  const auto result =
      testing::runProgram({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh",
                           "-c", "exec \"$0\" 2>&1", TARN_DAEMON_BINARY});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, "tarn-daemon: must run as root\n");
  EXPECT_FALSE(fs::exists(socketPath()));
}

}  // namespace
}  // namespace tarn::daemon
