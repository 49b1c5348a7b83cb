#include "SessionRunner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DaemonProcess.h"
#include "PseudoTerminal.h"
#include "RecordingAgent.h"
#include "SessionChildArguments.h"
#include "TarnProcess.h"
#include "TempDir.h"

namespace tarn::cli {
namespace {

using namespace std::chrono_literals;

// The session flow against the real daemon, run in a child process of the test (so that it owns
// its standard streams, signals and exit). The session child's gate checks the daemon and its
// event source; the network filter is the command line's part of the health check.
class SessionRunnerRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon runs as root only";
    daemon_ = std::make_unique<testing::DaemonProcess>(dir_.path() / "daemon");
    ASSERT_TRUE(daemon_->start()) << daemon_->failure;
    ::setenv("TARN_RUNTIME_DIR", daemon_->runtimeDir().c_str(), 1);
    agent_ = std::make_unique<testing::AgentStandIn>();
    ASSERT_TRUE(agent_->serving());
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

  struct Spawned {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
    std::string errSeen;  // what waitForError has read so far
  };

  // The session in a child whose standard streams are pipes (or `terminal` when given). The
  // child execs the session child at once: the test process has threads, and a lock one of them
  // holds at the fork would stay held in a copy that went on to run the session itself.
  // `ignored`: signals the session's caller ignores, as `nohup` leaves them.
  Spawned spawn(SessionOptions options, const testing::PseudoTerminal* terminal = nullptr,
                const std::vector<int>& ignored = {}) {
    if (options.registry.empty()) options.registry = "http://127.0.0.1:9";
    // Everything the child uses is made here: between the fork and the exec it may only make
    // async-signal-safe calls, and allocation is not one.
    std::vector<std::string> words = testing::sessionChildArguments(options);
    words.insert(words.begin(), TARN_SESSION_CHILD_BINARY);
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const std::string directory = project_.string();
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(null, 0);
    const pid_t child = ::fork();
    if (child == 0) {
      if (::chdir(directory.c_str()) != 0) ::_exit(126);
      if (terminal) {
        ::setsid();
        ::ioctl(terminal->slave, TIOCSCTTY, 0);
        ::dup2(terminal->slave, 0);
        ::dup2(terminal->slave, 1);
      } else {
        ::dup2(null, 0);
        ::dup2(out[1], 1);
      }
      ::dup2(err[1], 2);
      // Only the three streams reach the session: a leaked pipe end would keep the test reading
      // until the last process of the session (an orphan too) is gone.
      ::close_range(3, ~0U, 0);
      sigset_t none;
      ::sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      for (const int sig : ignored) ::signal(sig, SIG_IGN);
      ::execve(argv[0], argv.data(), environ);
      ::_exit(127);
    }
    ::close(null);
    ::close(out[1]);
    ::close(err[1]);
    return Spawned{child, out[0], err[0], {}};
  }

  // Reads the child's standard error until `text` appears or `limit` passes.
  static bool waitForError(Spawned& s, const std::string& text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (s.errSeen.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{s.err, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(s.err, buffer, sizeof buffer);
      if (n <= 0) return false;
      s.errSeen.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  static testing::ProcessResult finish(Spawned& s) {
    testing::ProcessResult result;
    result.out = drain(s.out);
    result.err = s.errSeen + drain(s.err);
    int status = 0;
    ::waitpid(s.pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
  }

  testing::ProcessResult run(SessionOptions options,
                             const testing::PseudoTerminal* terminal = nullptr) {
    auto spawned = spawn(std::move(options), terminal);
    return finish(spawned);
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

  // Whether a process whose command line is `words` exactly appears within `limit` (the session
  // child's own command line holds the command's words too).
  static bool waitForProcessRunning(const std::vector<std::string>& words,
                                    std::chrono::milliseconds limit) {
    std::string wanted;
    for (const auto& word : words) wanted.append(word).push_back('\0');
    // Processes come and go while /proc is read: nothing here may throw (this runs on a thread).
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::error_code ec;
      for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
           it.increment(ec)) {
        const int fd = ::open((it->path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        std::string cmdline;
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
          cmdline.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        if (cmdline == wanted) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  testing::TempDir dir_;
  std::filesystem::path project_;
  std::unique_ptr<testing::DaemonProcess> daemon_;
  std::unique_ptr<testing::AgentStandIn> agent_;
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

// On a terminal of its own, so that the command runs behind the proxy: the command is killed,
// the program ends with 1, and the terminal comes back as it was.
TEST_F(SessionRunnerRootTest, TheDaemonDyingEndsTheSession) {
  writePolicy(
      "exec:\n  rules:\n    - path: /usr/bin/*\n    - path: /bin/*\n"
      "files:\n  rules:\n    - path: /**\n      operations: [read]\n");
  testing::PseudoTerminal terminal;
  termios before{};
  ASSERT_EQ(::tcgetattr(terminal.slave, &before), 0);
  // Killed once the session's command runs, however slow the machine is.
  std::thread killer([&] {
    waitForProcessRunning({"/bin/sleep", "31.5"}, 20s);
    // Past its start-up (a call refused while it loads would end it first, with 127).
    std::this_thread::sleep_for(500ms);
    daemon_->stop(SIGKILL);
  });
  SessionOptions options;
  options.command = {"/bin/sleep", "31.5"};
  const auto started = std::chrono::steady_clock::now();
  auto session = spawn(options, &terminal);
  const auto r = finish(session);
  killer.join();
  EXPECT_EQ(r.status, 1);
  // The kill can land while the command's loader still opens its libraries: those opens fail
  // closed and the command may say so before the session's own last line.
  EXPECT_TRUE(r.err.ends_with("Session terminated due to daemon failure\n")) << r.err;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  termios after{};
  ASSERT_EQ(::tcgetattr(terminal.slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
}

// The command's own policy: the system's programs and the tarn command may run, every file may
// be read.
std::string basePolicy() {
  const std::string binDir = std::filesystem::path(TARN_CLI_BINARY).parent_path().string();
  return "exec:\n  rules:\n    - path: /usr/bin/*\n    - path: /bin/*\n    - path: " + binDir +
         "/tarn\n"
         "files:\n  rules:\n    - path: /**\n      operations: [read]\n"
         "    - path: /dev/null\n      operations: [read, write]\n";
}

TEST_F(SessionRunnerRootTest, ADeniedPortIsNotReached) {
  writePolicy(basePolicy());
  SessionOptions options;
  options.noPty = true;
  options.command = {"/bin/bash", "-c",
                     "(exec 3<>/dev/tcp/127.0.0.1/9) 2>/dev/null && echo reached || echo refused"};
  const auto r = run(options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "refused\n");
}

// What the agent hears of a session: its start with the agent name, policy type and mode, each
// undecided operation of `run` (none of `observe`), and its end with the reason and the count.
TEST_F(SessionRunnerRootTest, TheAgentHearsOfEachSession) {
  writePolicy(basePolicy() + "    - path: " + (project_ / "secret.txt").string() +
              "\n      action: deny\n");
  std::ofstream(project_ / "secret.txt") << "secret\n";
  struct Case {
    const char* id;
    bool observe;
    bool overwriteDenied;
    std::vector<std::string> command;
    int status;
    std::string out;
    std::string start;     // the session start as the agent hears it
    std::string end;       // the session end, without duration and count
    bool denialForwarded;  // an undecided write went to the agent
  };
  // The notice of the refused write reaches the program while the command still runs.
  const std::string write = "echo x > new.txt 2>/dev/null || echo refused; /bin/sleep 1; ";
  const Case cases[] = {
      {"AGENTRUN",
       false,
       false,
       {"/bin/sh", "-c", write + "exit 3"},
       3,
       "refused\n",
       "start AGENTRUN sh file sandbox",
       "end AGENTRUN error",
       true},
      {"AGENTOBS",
       true,
       false,
       {"/bin/sh", "-c", write + "cat secret.txt || true"},
       0,
       "",
       "start AGENTOBS sh file observe",
       "end AGENTOBS normal",
       false},
      {"AGENTOVR",
       true,
       true,
       {"/bin/sh", "-c", "cat secret.txt"},
       0,
       "secret\n",
       "start AGENTOVR sh file observe_overwrite",
       "end AGENTOVR normal",
       false},
      {"AGENTNONE",
       false,
       false,
       {"no-such-command-xyz"},
       1,
       "",
       "start AGENTNONE no-such-command-xyz file sandbox",
       "end AGENTNONE command_not_found",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    SessionOptions options;
    options.noPty = true;
    options.sessionId = c.id;
    options.observe = c.observe;
    options.overwriteDenied = c.overwriteDenied;
    options.command = c.command;
    const auto r = run(options);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    // The end reaches the agent as the program exits: wait for it rather than race it.
    const std::string endPrefix = "end " + std::string(c.id) + " ";
    const auto ended = [&](const std::vector<std::string>& seen) {
      return std::any_of(seen.begin(), seen.end(),
                         [&](const std::string& call) { return call.rfind(endPrefix, 0) == 0; });
    };
    for (const auto deadline = std::chrono::steady_clock::now() + 10s;
         !ended(agent_->agent->calls()) && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(10ms);
    }
    const auto calls = agent_->agent->calls();
    const auto has = [&](const std::string& prefix) {
      return std::any_of(calls.begin(), calls.end(),
                         [&](const std::string& call) { return call.rfind(prefix, 0) == 0; });
    };
    EXPECT_TRUE(has(c.start)) << ::testing::PrintToString(calls);
    EXPECT_EQ(has("denial " + std::string(c.id)), c.denialForwarded)
        << ::testing::PrintToString(calls);
    // The end: "end ID <seconds> <reason> <count>".
    const auto end = std::find_if(calls.begin(), calls.end(), [&](const std::string& call) {
      return call.rfind(endPrefix, 0) == 0;
    });
    ASSERT_NE(end, calls.end()) << ::testing::PrintToString(calls);
    std::istringstream fields(*end);
    std::string word, id, reason;
    std::uint64_t seconds = 0, count = 0;
    fields >> word >> id >> seconds >> reason >> count;
    EXPECT_EQ(word + " " + id + " " + reason, c.end) << *end;
    EXPECT_LT(seconds, 60u);
    // The program itself is one of the session's processes once its command has started (a
    // process that has just exited may still be counted: exits are seen after the fact).
    if (c.status == 1) {
      EXPECT_EQ(count, 0u) << *end;
    } else {
      EXPECT_GE(count, 1u) << *end;
    }
  }
}

// Another process's memory, environment and open files are not a session's to read through
// procfs, whatever the file rules allow; its own are.
TEST_F(SessionRunnerRootTest, ProcfsLeadsToNoProcessOutsideTheSession) {
  writePolicy(basePolicy());
  const std::string outsider = std::to_string(::getpid());
  const auto tries = [](const std::string& what, const std::string& command) {
    return command + " >/dev/null 2>&1 && echo '" + what + "' || echo 'no " + what + "'; ";
  };
  SessionOptions options;
  options.noPty = true;
  options.command = {"/bin/sh", "-c",
                     tries("environ", "cat /proc/" + outsider + "/environ") +
                         tries("cwd", "ls /proc/" + outsider + "/cwd/") +
                         tries("fd", "cat /proc/" + outsider + "/fd/0") +
                         tries("own environ", "cat /proc/self/environ") +
                         tries("own cwd", "ls /proc/self/cwd/")};
  const auto r = run(options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "no environ\nno cwd\nno fd\nown environ\nown cwd\n");
}

// `tarn test --ui` inside a session: the daemon asks the session's own program, which asks on
// its terminal; "a" typed there allows.
TEST_F(SessionRunnerRootTest, ATestPromptIsAnsweredOnTheSessionsTerminal) {
  writePolicy(basePolicy());
  testing::PseudoTerminal terminal;
  SessionOptions options;
  options.command = {TARN_CLI_BINARY, "test", "file", "write", (project_ / "unknown.txt").string(),
                     "--ui"};
  auto session = spawn(options, &terminal);
  ASSERT_TRUE(waitForError(session, "Choice [A/D]: ", 20s)) << session.errSeen;
  EXPECT_NE(session.errSeen.find(" wants to perform the following:\r\nAction: "), std::string::npos)
      << session.errSeen;
  terminal.type("a");
  std::string shown = terminal.readUntil("allow", 20s);
  const auto r = finish(session);
  EXPECT_NE(shown.find("allow"), std::string::npos) << shown;
  EXPECT_EQ(r.status, 0) << r.err;
  // Nothing asks the terminal for a reply that would reach the child as typed input.
  shown += terminal.readUntil("\x1b[5n", 200ms);
  EXPECT_EQ(shown.find("\x1b[5n"), std::string::npos);
}

TEST_F(SessionRunnerRootTest, ObserveLearnsWhatItAllows) {
  writePolicy(basePolicy());
  SessionOptions options;
  options.observe = true;
  options.noPty = true;
  options.command = {"/bin/sh", "-c", "echo learned > learned.txt && cat learned.txt"};
  const auto r = run(options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "learned\n");
  std::ifstream in(project_ / ".tarn" / "policy.yml");
  const std::string policy((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(policy.find("learned.txt"), std::string::npos) << policy;
}

// A child that outlives the session's command is listed, not signalled, and counted.
TEST_F(SessionRunnerRootTest, AProcessThatOutlivesItsParentIsListed) {
  writePolicy(basePolicy());
  SessionOptions options;
  options.noPty = true;
  options.verbose = true;
  // The command ends once its child runs sleep: that exec is one of the session's operations,
  // so the daemon knows the child by then (forks alone are reported after the fact).
  options.command = {"/bin/sh", "-c",
                     "/bin/sleep 30.25 </dev/null >/dev/null 2>&1 & "
                     "while [ \"$(cat /proc/$!/comm)\" != sleep ]; do :; done; exit 0"};
  const auto r = run(options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("1 process(es) still running in session\n  PID "), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Session deregistered\n"), std::string::npos) << r.err;
  // Still there: the session ended without waiting for it or signalling it.
  const auto listed = r.err.find("  PID ");
  ASSERT_NE(listed, std::string::npos) << r.err;
  const pid_t orphan = static_cast<pid_t>(std::stol(r.err.substr(listed + 6)));
  EXPECT_EQ(::kill(orphan, 0), 0) << "the orphan was signalled";
  ::kill(orphan, SIGKILL);
}

// Without a proxied terminal, interrupts that reach the program are passed on as SIGINT twice;
// the third within 0.5 s of the one before kills the command.
TEST_F(SessionRunnerRootTest, TheThirdQuickInterruptKillsTheCommand) {
  writePolicy(basePolicy());
  SessionOptions options;
  options.noPty = true;
  options.verbose = true;
  options.command = {"/bin/bash", "-c",
                     "trap 'echo caught' INT; echo ready >&2; while :; do /bin/sleep 0.1; done"};
  auto session = spawn(options);
  ASSERT_TRUE(waitForError(session, "ready", 20s)) << session.errSeen;
  for (int i = 0; i < 3; ++i) {
    ::kill(session.pid, SIGINT);
    std::this_thread::sleep_for(100ms);
  }
  const auto r = finish(session);
  EXPECT_EQ(r.status, SIGKILL) << r.err;
  EXPECT_NE(r.err.find("Press Ctrl+C again to force kill\nForce killing process...\n"),
            std::string::npos)
      << r.err;
}

// An interactive shell on the proxied terminal behaves as in any terminal: it has job control,
// Ctrl+C interrupts the foreground job and not the shell (however often it is typed), Ctrl+Z
// stops it, what was typed while the session started is not lost, and the session ends with
// the shell's status; the terminal comes back as it was.
TEST_F(SessionRunnerRootTest, AShellOnTheProxiedTerminalHasJobControl) {
  writePolicy(basePolicy() +
              "    - path: /dev/pts/**\n      operations: [read, write]\n"
              "    - path: /dev/tty\n      operations: [read, write]\n");
  testing::PseudoTerminal terminal;
  termios before{};
  ASSERT_EQ(::tcgetattr(terminal.slave, &before), 0);
  SessionOptions options;
  options.command = {"/bin/bash", "--norc", "--noprofile", "-i"};
  auto session = spawn(options, &terminal);
  // A failed step leaves no shell behind: the session is killed unless it ended.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{session.pid};
  // Typed before the shell (or the session) is up.
  terminal.type("PS1='P''> '; echo early-$((6*7))\n");
  std::string seen = terminal.readUntil("early-42", 20s);
  ASSERT_NE(seen.find("early-42"), std::string::npos) << seen << session.errSeen;
  seen += terminal.readUntil("P> ", 5s);

  terminal.type("/bin/sleep 30\n");
  std::this_thread::sleep_for(500ms);
  for (int i = 0; i < 3; ++i) {
    terminal.type("\x03");
    std::this_thread::sleep_for(100ms);
  }
  terminal.type("echo status-$?\n");
  seen += terminal.readUntil("status-130", 10s);
  EXPECT_NE(seen.find("status-130"), std::string::npos) << seen;

  terminal.type("/bin/sleep 31\n");
  std::this_thread::sleep_for(500ms);
  // Ctrl-Z typed before the shell gave the terminal to the job reaches only the shell, which
  // ignores it: type it again until the job stops.
  for (int i = 0; i < 10 && seen.find("Stopped") == std::string::npos; ++i) {
    terminal.type("\x1a");
    seen += terminal.readUntil("Stopped", 1s);
  }
  seen += terminal.readUntil("P> ", 10s);
  // The stopped job is gone before the shell is asked to exit (it would refuse once otherwise).
  terminal.type("jobs; kill -KILL %1; wait %1; echo jobs-done\n");
  seen += terminal.readUntil("jobs-done\r\n", 10s);
  EXPECT_NE(seen.find("Stopped"), std::string::npos) << seen;

  seen += terminal.readUntil("P> ", 10s);
  terminal.type("exit 5\n");
  // Bounded: a shell that did not take the exit fails the test instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  const auto ended = [&] {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(session.pid), &info, WEXITED | WNOHANG | WNOWAIT) ==
               0 &&
           info.si_pid != 0;
  };
  // A shell that still counts a stopped job refuses the first exit and takes the second, as
  // in any terminal.
  bool askedAgain = false;
  while (!ended() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    if (!askedAgain && std::chrono::steady_clock::now() > deadline - 18s) {
      askedAgain = true;
      if (!ended()) terminal.type("exit 5\n");
    }
  }
  ASSERT_TRUE(ended()) << seen;
  reaper.pid = 0;
  const auto r = finish(session);
  seen += terminal.readUntil("\x1b[5n", 200ms);
  EXPECT_EQ(r.status, 5) << r.err << seen;
  EXPECT_EQ(seen.find("no job control"), std::string::npos) << seen;
  termios after{};
  ASSERT_EQ(::tcgetattr(terminal.slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
}

// The session's terminal is judged by the name a process used: with a /dev/tty rule and none
// for /dev/pts, an interactive shell starts and writes to /dev/tty with no refusal at all.
TEST_F(SessionRunnerRootTest, AShellOnTheProxiedTerminalNeedsOnlyADevTtyRule) {
  writePolicy(basePolicy() + "    - path: /dev/tty\n      operations: [read, write]\n");
  testing::PseudoTerminal terminal;
  SessionOptions options;
  options.sessionId = "TTYONLY";
  options.command = {"/bin/bash", "--norc", "--noprofile", "-i"};
  auto session = spawn(options, &terminal);
  terminal.type("unset HISTFILE; echo tty-$((6*7)) > /dev/tty && exit 4\n");
  const std::string seen = terminal.readUntil("tty-42", 20s);
  if (seen.find("tty-42") == std::string::npos) ::kill(session.pid, SIGKILL);
  const auto r = finish(session);
  EXPECT_EQ(r.status, 4) << r.err << seen;
  EXPECT_NE(seen.find("tty-42"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("tarn: refused"), std::string::npos) << seen;
  const auto calls = agent_->agent->calls();
  EXPECT_FALSE(std::any_of(calls.begin(), calls.end(), [](const std::string& call) {
    return call.rfind("denial TTYONLY", 0) == 0;
  })) << ::testing::PrintToString(calls);
}

// SIGTERM sent to the program goes on to the command and does not end the program by itself:
// the program ends with the command's status.
TEST_F(SessionRunnerRootTest, SigtermIsPassedToTheCommand) {
  writePolicy(basePolicy());
  SessionOptions options;
  options.noPty = true;
  options.command = {"/bin/bash", "-c",
                     "trap 'echo got-term; exit 7' TERM; echo ready >&2; "
                     "while :; do /bin/sleep 0.1; done"};
  auto session = spawn(options);
  ASSERT_TRUE(waitForError(session, "ready", 20s)) << session.errSeen;
  ::kill(session.pid, SIGTERM);
  const auto r = finish(session);
  EXPECT_EQ(r.status, 7) << r.err;
  EXPECT_EQ(r.out, "got-term\n");
}

// A signal the program's caller ignored (`nohup tarn run`, a script's background job) stays
// ignored in the command, and reaching the program it is not passed on; the others keep their
// default action in the command.
TEST_F(SessionRunnerRootTest, SignalsTheCallerIgnoredStayIgnored) {
  writePolicy(basePolicy());
  const auto bit = [](int sig) { return 1ULL << (sig - 1); };
  for (const auto& ignored : std::vector<std::vector<int>>{{SIGHUP}, {SIGHUP, SIGINT, SIGTERM}}) {
    SessionOptions options;
    options.noPty = true;
    options.command = {"/bin/bash", "-c",
                       "grep -E '^Sig(Ign|Blk)' /proc/self/status; echo ready >&2; "
                       "/bin/sleep 1.5; echo survived"};
    auto session = spawn(options, nullptr, ignored);
    ASSERT_TRUE(waitForError(session, "ready", 20s)) << session.errSeen;
    for (const int sig : ignored) ::kill(session.pid, sig);
    const auto r = finish(session);
    EXPECT_EQ(r.status, 0) << r.err;
    // The command's, as /proc shows them, of the signals the program takes.
    unsigned long long blocked = ~0ULL, sigIgn = 0;
    ASSERT_EQ(std::sscanf(r.out.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx\n", &blocked, &sigIgn), 2)
        << r.out;
    EXPECT_EQ(blocked, 0u);
    unsigned long long expected = 0;
    for (const int sig : ignored) expected |= bit(sig);
    EXPECT_EQ(sigIgn & (bit(SIGHUP) | bit(SIGINT) | bit(SIGTERM) | bit(SIGWINCH)), expected)
        << r.out;
    EXPECT_NE(r.out.find("survived\n"), std::string::npos) << r.out;
  }
}

// An environment value that is not UTF-8 cannot cross to the policy core unaltered: the run is
// refused with the variable's name before anything starts.
TEST_F(SessionRunnerRootTest, AnEnvironmentValueThatIsNotUTF8IsRefused) {
  writePolicy(basePolicy());
  ::setenv("TARN_TEST_NOT_UTF8", "\xff\xfe", 1);
  SessionOptions options;
  options.noPty = true;
  options.command = {"/bin/true"};
  const auto r = run(options);
  ::unsetenv("TARN_TEST_NOT_UTF8");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Failed to decode environment: the variable TARN_TEST_NOT_UTF8 is not valid UTF-8\n");
}

}  // namespace
}  // namespace tarn::cli
