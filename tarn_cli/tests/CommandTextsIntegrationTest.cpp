/*
 * Runs the real command-line program and compares its exit status, standard output and standard
 * error with exact texts. The fixture gives each test a temporary directory for home, runtime and
 * audit files, and check() runs a table of cases against it. Tests of the maintenance commands
 * depend on the user they run as and skip themselves where they cannot work. The follow test
 * starts the program by hand, because it must append to the log while the command is still
 * running, and uses /proc to see how far the command has read.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "TarnProcess.h"
#include "TempDir.h"

namespace tarn::cli {
namespace {

using namespace std::chrono_literals;
using testing::environmentWith;
using testing::runTarn;

// The commands' own texts and statuses with no daemon reachable and an audit directory of the
// test's own.
class CommandTextsIntegrationTest : public ::testing::Test {
 protected:
  // Only the audit directory is made. The runtime directory named in env() is left out, so there
  // is no daemon to find there.
  void SetUp() override { std::filesystem::create_directories(auditDir()); }
  std::filesystem::path auditDir() const { return dir_.path() / "log"; }
  // HOME lies in the temporary directory, which holds no version cache; an update banner would
  // otherwise come before the exact error texts. The fixed PATH keeps the caller's own out of the
  // tests.
  std::vector<std::string> env() const {
    return environmentWith({{"TARN_RUNTIME_DIR", (dir_.path() / "run").string()},
                            {"TARN_AUDIT_DIR", auditDir().string()},
                            {"HOME", dir_.path().string()},
                            {"PATH", "/usr/bin:/bin"},
                            {"TARN_LOG_STDERR", std::nullopt}});
  }
  // Appends, and creates the file if needed. The stream is a temporary, so the text is written out
  // and the file closed by the end of the statement.
  void writeAudit(const std::string& name, const std::string& text) const {
    std::ofstream(auditDir() / name, std::ios::app) << text;
  }

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // exact, unless `errPrefix`
    std::string out = "";
    bool errPrefix = false;
  };
  void check(const std::vector<Case>& cases) const {
    for (const auto& c : cases) {
      std::string line;
      for (const auto& a : c.args) line += a + " ";
      const auto r = runTarn(c.args, env());
      EXPECT_EQ(r.status, c.status) << line << "\n" << r.err;
      if (c.errPrefix) {
        // A search from position 0 backwards can match only at the start. An empty `err` therefore
        // accepts any text, which the cases use where only the status matters.
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << line << "\n" << r.err;
      } else {
        EXPECT_EQ(r.err, c.err) << line;
      }
      EXPECT_EQ(r.out, c.out) << line;
    }
  }

  testing::TempDir dir_;
};

TEST_F(CommandTextsIntegrationTest, SessionCommandsRefuseBeforeContactingAnything) {
  // Status 1 is a refusal by the command itself and 64 a usage error. The \xff case gives an id
  // that is not valid UTF-8.
  check({
      {{"run"}, 1, "No command specified\n"},
      {{"observe", "--verbose"}, 1, "No command specified\n"},
      {{"observe", "--terminal-prompts", "--", "true"}, 64, "", "", true},
      {{"run", "--id", "\xff", "--", "true"}, 64, "", "", true},
      {{"run", "--policy"}, 64, "", "", true},
      // The health check comes first: with no daemon the report and status 1.
      {{"run", "--", "true"}, 1, "Version: unknown\n", "", true},
  });
}

TEST_F(CommandTextsIntegrationTest, TestCommands) {
  // A case that ends with this text got through parsing and the command's own checks, and failed
  // only on connecting. The cases with status 64 stop before that.
  const std::string noDaemon =
      "Failed to connect to daemon. Is tarn-daemon running? (tarn status)\n";
  check({
      {{"test", "exec"}, 1, "No command specified\n"},
      {{"test", "exec", "   "}, 1, "No command specified: the command is only spaces\n"},
      {{"test", "exec", "no-such-command-xyz"}, 1, "Command not found: no-such-command-xyz\n"},
      {{"test", "exec", "--", "/bin/ls", "-l"}, 1, noDaemon},
      {{"test", "file", "read", "/etc/hosts"}, 1, noDaemon},
      {{"test", "network", "example.test:80", "--ui"}, 1, noDaemon},
      {{"test", "io_device", "IOAccelDevice"}, 1, noDaemon},
      {{"test", "environment", "HOME"}, 1, noDaemon},
      {{"test", "file", "chmod", "/etc/hosts"}, 64, "", "", true},
      {{"test", "file", "read"}, 64, "", "", true},
      {{"test", "network", "--transport", "sctp", "host"}, 64, "", "", true},
      {{"test", "network", "--direction", "sideways", "host"}, 64, "", "", true},
      {{"test", "environment", "A", "B"}, 64, "", "", true},
  });
}

// Usage errors a user meets: the words as typed, the sub-command meant, counts with their range
// in plain digits, an option missing its value; a group's usage line starts with "tarn".
TEST_F(CommandTextsIntegrationTest, UsageErrorsSayWhatWasMeant) {
  const std::string more = "Run with --help for more information.\n";
  // The upper bound is 2^64 - 1. The cases try one step outside each end, -1 and
  // 18446744073709551616, as well as a word that is no number.
  const std::string range = " is not a whole number from 0 to 18446744073709551615\n";
  // `zzzzzz` is near no sub-command, so its message has no suggestion line.
  check({
      {{"inti"},
       64,
       "The following argument was not expected: inti\nDid you mean 'init'?\n" + more},
      {{"chek", "a", "b"},
       64,
       "The following arguments were not expected: chek a b\nDid you mean 'check'?\n" + more},
      {{"auth", "lgin"},
       64,
       "The following argument was not expected: lgin\nDid you mean 'login'?\n" + more},
      {{"zzzzzz"}, 64, "The following argument was not expected: zzzzzz\n" + more},
      {{"logs", "-l", "abc"}, 64, "--lines: Value abc" + range + more},
      {{"search", "--limit", "-1", "x"}, 64, "--limit: Value -1" + range + more},
      {{"logs", "-l", "18446744073709551616"},
       64,
       "--lines: Value 18446744073709551616" + range + more},
      {{"test", "exec", "ls", "--policy"}, 64, "--policy: 1 required TEXT missing\n" + more},
  });
  // A group without a sub-command is no error: status 0, with the help on standard output.
  const auto group = runTarn({"auth"}, env());
  EXPECT_EQ(group.status, 0);
  EXPECT_NE(group.out.find("\nUsage: tarn auth [OPTIONS] [SUBCOMMAND]\n"), std::string::npos)
      << group.out;
}

TEST_F(CommandTextsIntegrationTest, QueryAndMaintenance) {
  // The extra word after `restart-ne` is refused by the parser, before the check for root, so the
  // result is the same for every user.
  check({
      {{"query", "ABC123"}, 1, "No data returned (session may not exist)\n"},
      {{"query"}, 64, "", "", true},
      {{"restart-ne", "now"}, 64, "", "", true},
  });
}

TEST_F(CommandTextsIntegrationTest, MaintenanceCommandsNeedRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "dropping to another user needs root";
  if (!std::filesystem::exists("/usr/bin/setpriv")) GTEST_SKIP() << "no setpriv";
  for (const std::string name : {"restart-ne", "uninstall-ne"}) {
    // setpriv replaces itself with the program, so the status and the error text are the program's
    // own. It accepts a change of group only together with a choice about the supplementary
    // groups, here to clear them.
    const auto r = testing::runProcess({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                        "--clear-groups", TARN_CLI_BINARY, name},
                                       env());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, name + " requires root privileges\n");
  }
}

// As root, with no filter service installed beside this build: no filter to stop or remove is
// no failure; restart-ne still shows the logs (or says why it cannot), status 0.
TEST_F(CommandTextsIntegrationTest, MaintenanceCommandsWithNoFilterRunning) {
  if (::geteuid() != 0) GTEST_SKIP() << "the maintenance commands run as root only";
  const auto restart = runTarn({"restart-ne"}, env());
  EXPECT_EQ(restart.status, 0) << restart.err;
  // Both outcomes are accepted because showing the logs depends on the machine the test runs on.
  EXPECT_TRUE(restart.err.empty() || restart.err.starts_with("Failed to show logs: "))
      << restart.err;
  check({{{"uninstall-ne"}, 0, ""}});
}

TEST_F(CommandTextsIntegrationTest, Logs) {
  const std::string dir = auditDir().string();
  // The directory exists but is empty, which gives the message about missing logs.
  check({{{"logs"},
          1,
          "Error: No audit logs found in " + dir +
              "\n  Logs are created when the daemon runs and makes policy decisions.\n"}});
  // From here on there is a log to show but none to follow, since `--follow` needs audit.log
  // itself.
  writeAudit("audit.1.log", R"({"session_id":"OLD","decision":"deny"})"
                            "\n");
  check({
      {{"logs", "--follow"}, 1, "No active log file to follow (audit.log does not exist)\n"},
      {{"logs", "-l", "-5"}, 64, "", "", true},
      {{"logs", "--lines", "x"}, 64, "", "", true},
  });
  writeAudit("audit.log", R"({"session_id":"ABC123","decision":"allow"})"
                          "\n"
                          R"({"session_id":"ABC123","decision":"deny"})"
                          "\n"
                          R"({"decision":"deny"})"
                          "\n");
  check({
      {{"logs", "-l", "0"},
       0,
       "",
       R"({"session_id":"OLD","decision":"deny"})"
       "\n"
       R"({"session_id":"ABC123","decision":"allow"})"
       "\n"
       R"({"session_id":"ABC123","decision":"deny"})"
       "\n"
       R"({"decision":"deny"})"
       "\n"},
      {{"logs", "--session", "ABC123", "--denials"},
       0,
       "",
       R"({"session_id":"ABC123","decision":"deny"})"
       "\n"},
      {{"logs", "--lines", "1", "--denials"},
       0,
       "",
       R"({"decision":"deny"})"
       "\n"},
  });
}

// Whether process `pid` has read `file` up to `size` bytes: the offset of its descriptor of it,
// waited for up to 20 s.
bool readUpTo(pid_t pid, const std::filesystem::path& file, std::uintmax_t size) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  const std::string dir = "/proc/" + std::to_string(pid);
  while (std::chrono::steady_clock::now() < deadline) {
    // With an error code, a process that has already gone gives an empty listing instead of an
    // exception, and the loop runs on to its deadline.
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator(dir + "/fd", ec)) {
      std::error_code linkError;
      // A descriptor can be closed between the listing and this call; the path is then empty and
      // matches nothing. The links hold absolute paths, so `file` must be given as one.
      if (std::filesystem::read_symlink(fd.path(), linkError) != file) continue;
      std::ifstream info(dir + "/fdinfo/" + fd.path().filename().string());
      std::string key;
      std::uintmax_t position = 0;
      // fdinfo starts with a line such as `pos: 120`, the offset of the next read. An offset of at
      // least `size` means that everything up to there was read.
      if (info >> key >> position && key == "pos:" && position >= size) return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// `logs --follow`: records appended after the start, filtered, a record written in two pieces
// printed whole, and Ctrl+C ending the command with status 0.
TEST_F(CommandTextsIntegrationTest, LogsFollow) {
  // This record would pass both filters, so its absence from the output shows that following
  // starts at the end of the file.
  writeAudit("audit.log", R"({"session_id":"ABC123","decision":"deny","old":true})"
                          "\n");
  int out[2];
  // Both ends close on exec. The copy that dup2 makes as descriptor 1 does not inherit that flag,
  // so the program keeps only its standard output.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  auto environment = env();
  // Made before the fork: the test process has threads, so its child may not allocate.
  std::vector<char*> envp;
  // The pointers refer to the strings in `environment`, which must stay unchanged until the exec.
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    // execve takes pointers to non-const characters but does not write through them. The array is
    // on the stack, so nothing is allocated in the child.
    char* argv[] = {const_cast<char*>(TARN_CLI_BINARY),
                    const_cast<char*>("logs"),
                    const_cast<char*>("--follow"),
                    const_cast<char*>("--session"),
                    const_cast<char*>("ABC123"),
                    const_cast<char*>("--denials"),
                    nullptr};
    ::execve(TARN_CLI_BINARY, argv, envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // The command ends with the test, however the test ends.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      // Zero means already waited for, and a failed fork gives -1. Passed on to kill, 0 would
      // signal the test's own process group and -1 every process it may signal.
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{child};
  const auto log = auditDir() / "audit.log";
  // It reads from the end of the file.
  ASSERT_TRUE(readUpTo(child, log, std::filesystem::file_size(log)));
  // The cut after 20 bytes falls inside the session id, right after `"ABC12`, so the first piece
  // cannot be decoded or filtered by itself.
  const std::string wanted = R"({"session_id":"ABC123","decision":"deny","n":2})";
  // Two whole records that must not be printed, one for its session and one for its decision,
  // followed by the first piece of the wanted one.
  writeAudit("audit.log", R"({"session_id":"OTHER","decision":"deny"})"
                          "\n"
                          R"({"session_id":"ABC123","decision":"allow"})"
                          "\n" +
                              wanted.substr(0, 20));
  // The follower reads the first piece on its own.
  ASSERT_TRUE(readUpTo(child, log, std::filesystem::file_size(log)));
  writeAudit("audit.log", wanted.substr(20) + "\n");

  std::string printed;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (printed.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    // Waits at most 100 ms at a time, so the deadline is checked again even when nothing arrives.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    // The parent has closed its own writing end, so a result of 0 means that the command closed
    // its output, normally by ending.
    if (n <= 0) break;
    printed.append(buffer, static_cast<std::size_t>(n));
  }
  ::kill(child, SIGINT);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The child has been waited for and its number may be given to another process, so the Reaper
  // must not signal it.
  reaper.pid = 0;
  ::close(out[0]);
  // The exact comparison also rules out the old record, the other session's and the allowed one
  // ahead of it.
  EXPECT_EQ(printed, wanted + "\n");
  // Fails if SIGINT killed the command: it has to catch the signal and return by itself.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tarn::cli
