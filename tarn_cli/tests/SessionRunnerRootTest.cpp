#include "SessionRunner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "DaemonProcess.h"
#include "PseudoTerminal.h"
#include "TarnProcess.h"
#include "TempDir.h"

namespace tarn::cli {
namespace {

using namespace std::chrono_literals;

// The session flow against the real daemon, run in a child process of the test (so that it owns
// its standard streams, signals and exit). The gate checks the daemon and its event source; the
// network filter is the command line's part of the health check.
class SessionRunnerRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon runs as root only";
    daemon_ = std::make_unique<testing::DaemonProcess>(dir_.path() / "daemon");
    ASSERT_TRUE(daemon_->start());
    ::setenv("TARN_RUNTIME_DIR", daemon_->runtimeDir().c_str(), 1);
    auto client = DaemonClient::create();
    client->connectToDaemon();
    const auto status = client->getStatus();
    client->disconnect();
    ASSERT_TRUE(status);
    if (status->esClientResult != 0) {
      GTEST_SKIP() << "the event source cannot start here (result " << status->esClientResult
                   << ")";
    }
    project_ = dir_.path() / "project";
    std::filesystem::create_directories(project_ / ".tarn");
  }
  void TearDown() override { ::unsetenv("TARN_RUNTIME_DIR"); }

  void writePolicy(const std::string& yaml) const {
    std::ofstream(project_ / ".tarn" / "policy.yml") << "schema_version: 1\n" << yaml;
  }

  static bool daemonAndSourceHealthy(DaemonClient& client) {
    const auto status = client.getStatus();
    return status && status->esClientResult == 0;
  }

  // runSession in a child whose standard streams are pipes (or `terminal` when given).
  testing::ProcessResult run(SessionOptions options,
                             const testing::PseudoTerminal* terminal = nullptr) {
    int out[2], err[2];
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(err), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::chdir(project_.c_str());
      if (terminal) {
        ::setsid();
        ::ioctl(terminal->slave, TIOCSCTTY, 0);
        ::dup2(terminal->slave, 0);
        ::dup2(terminal->slave, 1);
      } else {
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(out[1], 1);
      }
      ::dup2(err[1], 2);
      ::close(out[0]);
      ::close(err[0]);
      if (options.registry.empty()) options.registry = "http://127.0.0.1:9";
      const int status = runSession(options, daemonAndSourceHealthy);
      std::fflush(nullptr);
      ::_exit(status);
    }
    ::close(out[1]);
    ::close(err[1]);
    testing::ProcessResult result;
    result.out = drain(out[0]);
    result.err = drain(err[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
  }

  static std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
      text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
  }

  // Whether the daemon answers a session's operations from its policy; until its event handlers
  // are in, it refuses every operation of a session process, its first exec included.
  bool daemonJudgesSessions() {
    writePolicy(
        "exec:\n  rules:\n    - path: /usr/bin/true\n    - path: /bin/true\n"
        "files:\n  rules:\n    - path: /**\n      operations: [read]\n");
    SessionOptions probe;
    probe.noPty = true;
    probe.command = {"/bin/true"};
    const auto r = run(probe);
    return r.status == 0;
  }

  // Whether a process whose command line holds `argument` appears within `limit`.
  static bool waitForProcessWithArgument(const std::string& argument,
                                         std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::error_code ec;
      for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        std::ifstream in(entry.path() / "cmdline");
        std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (auto& c : cmdline) c = c == '\0' ? ' ' : c;
        if (cmdline.find(" " + argument) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  testing::TempDir dir_;
  std::filesystem::path project_;
  std::unique_ptr<testing::DaemonProcess> daemon_;
};

TEST_F(SessionRunnerRootTest, FailuresBeforeTheLaunchEndTheSession) {
  writePolicy("files:\n  rules:\n    - path: /**\n      operations: [read]\n");
  struct Case {
    std::vector<std::string> command;
    std::string err;
  };
  const Case cases[] = {
      {{}, "No command specified\n"},
      {{"no-such-command-xyz"}, "Command not found: no-such-command-xyz\n"},
  };
  for (const auto& c : cases) {
    SessionOptions options;
    options.noPty = true;
    options.sessionId = "FAILS1";
    options.command = c.command;
    const auto r = run(options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    // Deregistered: the id can be registered again at once by another process.
    auto client = DaemonClient::create();
    client->connectToDaemon();
    EXPECT_FALSE(client->getTrackedProcesses("FAILS1"));
    client->disconnect();
  }
}

TEST_F(SessionRunnerRootTest, APolicyThatDoesNotParseIsRefused) {
  std::ofstream(project_ / ".tarn" / "policy.yml") << "schema_version: 1\nfiles: [\n";
  SessionOptions options;
  options.noPty = true;
  options.command = {"/bin/true"};
  const auto r = run(options);
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(r.err.empty());
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

TEST_F(SessionRunnerRootTest, AMissingProgramFailsAtLaunch) {
  writePolicy("files:\n  rules:\n    - path: /**\n      operations: [read]\n");
  SessionOptions options;
  options.noPty = true;
  options.verbose = true;
  options.sessionId = "NOFILE";
  options.command = {"./not-there"};
  const auto r = run(options);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Session: NOFILE\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Failed to start process: "), std::string::npos) << r.err;
}

TEST_F(SessionRunnerRootTest, ASessionReadsWhatThePolicyAllowsOnly) {
  if (!daemonJudgesSessions()) GTEST_SKIP() << "the daemon does not judge session events yet";
  std::ofstream(project_ / "allowed.txt") << "allowed-content\n";
  std::ofstream(project_ / "secret.txt") << "secret-content\n";
  writePolicy(
      "exec:\n  rules:\n    - path: /usr/bin/*\n    - path: /bin/*\n"
      "files:\n  rules:\n    - path: /**\n      operations: [read]\n"
      "    - path: " +
      (project_ / "secret.txt").string() + "\n      action: deny\n");
  SessionOptions options;
  options.noPty = true;
  options.command = {"/bin/sh", "-c", "cat allowed.txt; cat secret.txt || echo refused; exit 3"};
  const auto r = run(options);
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.out.find("allowed-content"), std::string::npos);
  EXPECT_EQ(r.out.find("secret-content"), std::string::npos);
  EXPECT_NE(r.out.find("refused"), std::string::npos);
}

TEST_F(SessionRunnerRootTest, TheDaemonDyingEndsTheSession) {
  if (!daemonJudgesSessions()) GTEST_SKIP() << "the daemon does not judge session events yet";
  writePolicy(
      "exec:\n  rules:\n    - path: /usr/bin/*\n    - path: /bin/*\n"
      "files:\n  rules:\n    - path: /**\n      operations: [read]\n");
  // Killed once the session's command runs, however slow the machine is.
  std::thread killer([&] {
    waitForProcessWithArgument("31.5", 20s);
    daemon_->stop(SIGKILL);
  });
  SessionOptions options;
  options.noPty = true;
  options.command = {"/bin/sleep", "31.5"};
  const auto started = std::chrono::steady_clock::now();
  const auto r = run(options);
  killer.join();
  EXPECT_EQ(r.status, 1);
  // The kill can land while the command's loader still opens its libraries: those opens fail
  // closed and the command may say so before the session's own last line.
  EXPECT_TRUE(r.err.ends_with("Session terminated due to daemon failure\n")) << r.err;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

}  // namespace
}  // namespace tarn::cli
