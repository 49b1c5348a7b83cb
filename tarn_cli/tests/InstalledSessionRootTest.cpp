#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "InstalledServices.h"
#include "PseudoTerminal.h"
#include "TarnProcess.h"
#include "TempDir.h"

namespace tarn::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The whole system as installed: the command, the daemon and the network filter copied into an
// installation root of the test's own (so the filter takes that daemon as its peer), both
// services running, and `tarn` started as a user starts it.
class InstalledSessionRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the services run as root only";
    project_ = dir_.path() / "project";
    fs::create_directories(project_ / ".tarn");
    const std::string failure = services_.start();
    if (services_.unavailable) GTEST_SKIP() << failure;
    ASSERT_EQ(failure, "");
    root_ = services_.root();
  }

  std::vector<std::string> env() const { return services_.env(); }

  // The installed `tarn`, run in the project directory (or in `cwd`).
  testing::ProcessResult tarn(std::vector<std::string> args,
                              std::optional<fs::path> cwd = std::nullopt) const {
    return services_.tarn(args, cwd.value_or(project_));
  }

  void writePolicy(const std::string& yaml) const {
    std::ofstream(project_ / ".tarn" / "policy.yml") << "schema_version: 1\n" << yaml;
  }

  std::string policyFor(const std::string& extraFiles = "") const {
    return "exec:\n  rules:\n    - path: /usr/bin/*\n    - path: /bin/*\n    - path: " +
           (root_ / "bin/tarn").string() +
           "\n"
           "files:\n  rules:\n    - path: /**\n      operations: [read]\n"
           "    - path: /dev/null\n      operations: [read, write]\n" +
           extraFiles;
  }

  testing::TempDir dir_;
  testing::InstalledServices services_{dir_.path()};
  fs::path root_;
  fs::path project_;
};

TEST_F(InstalledSessionRootTest, StatusReportsHealthyServices) {
  const auto r = tarn({"status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("Endpoint Security: ✓\nNetwork Extension: ✓\n"), std::string::npos) << r.err;
  const auto quiet = tarn({"status", "--quiet"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");
  const auto ping = tarn({"ping", "--verbose"});
  EXPECT_EQ(ping.status, 0);
  EXPECT_EQ(ping.err, "Connecting to tarn daemon...\nDaemon is running!\n");
}

TEST_F(InstalledSessionRootTest, AShellReadsTheAllowedFileOnly) {
  std::ofstream(project_ / "allowed.txt") << "allowed-content\n";
  std::ofstream(project_ / "secret.txt") << "secret-content\n";
  writePolicy(
      policyFor("    - path: " + (project_ / "secret.txt").string() + "\n      action: deny\n"));
  const auto r = tarn({"run", "--", "/bin/bash", "-c",
                       "cat allowed.txt; cat secret.txt 2>/dev/null || echo refused; "
                       "(exec 3<>/dev/tcp/127.0.0.1/9) 2>/dev/null && echo reached || echo "
                       "unreachable; exit 3"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.out, "allowed-content\nrefused\nunreachable\n") << r.err;
  // The denial is in the audit log.
  const auto logs = tarn({"logs", "--denials"});
  EXPECT_EQ(logs.status, 0) << logs.err;
  EXPECT_NE(logs.out.find("secret.txt"), std::string::npos) << logs.out << "\nall:\n"
                                                            << tarn({"logs", "-l", "0"}).out;
}

// An operation a rule denies (the policy's own or the one that keeps .tarn unchanged) is named on
// a tarn: line as well, with no word of an agent, which cannot allow it.
TEST_F(InstalledSessionRootTest, ARuleRefusalIsNamedOnTheTerminal) {
  std::ofstream(project_ / "secret.txt") << "secret-content\n";
  writePolicy(policyFor("    - path: " + (project_ / "**").string() +
                        "\n      operations: [read, write]\n    - path: " +
                        (project_ / "secret.txt").string() + "\n      action: deny\n"));
  const auto r = tarn({"run", "--no-pty", "--", "/bin/sh", "-c",
                       "cat secret.txt || echo refused; echo x >> .tarn/policy.yml || echo kept"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "refused\nkept\n") << r.err;
  EXPECT_NE(r.err.find("tarn: refused read " + (project_ / "secret.txt").string() +
                       " (cat): denied by the policy\n"),
            std::string::npos)
      << r.err;
  const std::string policy = "tarn: refused write " + (project_ / ".tarn/policy.yml").string();
  const auto write = r.err.find(policy);
  ASSERT_NE(write, std::string::npos) << r.err;
  EXPECT_NE(r.err.find("): denied by the policy\n", write), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("no agent took"), std::string::npos) << r.err;
}

// A session's connections through the installed daemon and filter: the policy's port is reached,
// another is not and is on record, and observing learns it for the next session.
TEST_F(InstalledSessionRootTest, TheNetworkPolicyDecidesASessionsConnections) {
  const auto listenOnLoopback = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    ::listen(fd, 16);
    socklen_t length = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
    return std::pair(fd, std::to_string(ntohs(at.sin_port)));
  };
  const auto [serverA, portA] = listenOnLoopback();
  const auto [serverB, portB] = listenOnLoopback();
  const auto connectTo = [](const std::string& port, const std::string& label) {
    return "if (exec 3<>/dev/tcp/127.0.0.1/" + port + ") 2>/dev/null; then echo " + label +
           "=ok; else echo " + label + "=refused; fi; ";
  };
  const auto policyFile = [&] {
    std::ifstream in(project_ / ".tarn" / "policy.yml");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  writePolicy(policyFor() + "network:\n  rules:\n    - host: 127.0.0.1\n      ports: [" + portA +
              "]\n");

  const auto run =
      tarn({"run", "--", "/bin/bash", "-c", connectTo(portA, "A") + connectTo(portB, "B")});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "A=ok\nB=refused\n") << run.err;
  // The hosts file names 127.0.0.1: the name the flow was judged by, and the address it went to
  // (the program's name follows when the subshell that connected is still there to be named).
  EXPECT_NE(run.err.find("tarn: refused connection to localhost:" + portB + " at 127.0.0.1"),
            std::string::npos)
      << run.err;
  const auto observed = tarn({"observe", "--", "/bin/bash", "-c", connectTo(portB, "B")});
  EXPECT_EQ(observed.out, "B=ok\n") << observed.err;
  EXPECT_NE(policyFile().find(portB), std::string::npos) << policyFile();
  // On record by now: a session's end flushes the audit log.
  std::ifstream in(services_.auditLog());
  std::stringstream audit;
  audit << in.rdbuf();
  EXPECT_NE(audit.str().find("\"port\":" + portB + ",\"decision\":\"unknown\""), std::string::npos)
      << audit.str();

  const auto again = tarn({"run", "--", "/bin/bash", "-c", connectTo(portB, "B")});
  EXPECT_EQ(again.out, "B=ok\n") << again.err;
  ::close(serverA);
  ::close(serverB);
}

// One listing of a directory is one record in the audit log, however many calls it takes; the
// open of the directory is a record of its own.
TEST_F(InstalledSessionRootTest, AListingIsRecordedOnce) {
  const fs::path listed = project_ / "listed";
  fs::create_directories(listed);
  for (int i = 0; i < 300; ++i)
    std::ofstream(listed / ("a-rather-long-entry-name-" + std::to_string(i)));
  writePolicy(policyFor());
  const auto r = tarn(
      {"run", "--no-pty", "--", "/bin/sh", "-c", "ls -a listed >/dev/null; ls listed | wc -l"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "300\n") << r.err;
  std::ifstream in(services_.auditLog());
  std::size_t records = 0;
  for (std::string line; std::getline(in, line);) {
    records +=
        line.find(R"("event_type":"file","path":")" + listed.string() + "\"") != std::string::npos;
  }
  EXPECT_EQ(records, 4u) << "two programs, each opening and listing the directory once";
}

// The daemon's status is open to a session's own processes.
TEST_F(InstalledSessionRootTest, StatusWorksInsideASession) {
  writePolicy(policyFor());
  const auto r = tarn({"run", "--", (root_ / "bin/tarn").string(), "status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Endpoint Security: ✓\nNetwork Extension: ✓\n"), std::string::npos) << r.err;
}

// `tarn test` outside any session: the project's policy decides, and the answer is one word.
TEST_F(InstalledSessionRootTest, TestCommandsPrintThePolicysDecision) {
  writePolicy(policyFor("    - path: " + (project_ / "secret.txt").string() +
                        "\n      action: deny\n"
                        "network:\n  rules:\n    - host: api.example.test\n      ports: [443]\n"
                        "    - host: localhost\n      ports: [8000]\n"));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const std::string secret = (project_ / "secret.txt").string();
  const Case cases[] = {
      {{"test", "file", "read", "allowed.txt"}, 0, "allow\n", ""},
      {{"test", "file", "read", secret}, 0, "deny\n", ""},
      {{"test", "file", "write", "/nonexistent/new"}, 0, "unknown\n", ""},
      {{"test", "file", "write", "/nonexistent/new", "--ui"},
       1,
       "unknown\n",
       "--ui requires an active sandbox session with a prompt callback\n"},
      {{"test", "exec", "true"}, 0, "allow\n", ""},
      {{"test", "network", "api.example.test"}, 0, "allow\n", ""},
      {{"test", "network", "api.example.test:80"}, 0, "unknown\n", ""},
      // Judged as a session's connect to the address is: by the hosts file's name for it too.
      {{"test", "network", "127.0.0.1:8000"}, 0, "allow\n", ""},
      {{"test", "network", "127.0.0.1:8001"}, 0, "unknown\n", ""},
      {
          {"test", "file", "read", "x", "--policy", "missing.yml"},
          1,
          "",
          "",
      },
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    const auto r = tarn(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    if (c.status == 1 && c.out.empty()) {
      // The policy cannot be read: the core's message, one line.
      EXPECT_NE(r.err.find("missing.yml"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
}

// A command the policy does not let run is named on a tarn: line, as any other refusal is.
TEST_F(InstalledSessionRootTest, ARefusedCommandIsNamed) {
  writePolicy(policyFor());
  const auto r = tarn({"run", "--no-pty", "--", "/usr/sbin/ldconfig", "--version"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("Failed to start process: exec: Operation not permitted\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("tarn: refused exec /usr/sbin/ldconfig (/usr/sbin/ldconfig): the policy "
                       "allows no exec of it"),
            std::string::npos)
      << r.err;
}

// Observing allows what the policy does not know and learns it into the policy file; a file its
// user may read but not change keeps none of it, and `observe` says so and fails, though the
// command ran.
TEST_F(InstalledSessionRootTest, ObserveFailsWhenTheLearnedRulesAreNotWritten) {
  fs::permissions(dir_.path(), fs::perms(0755));
  const fs::path scratch = dir_.path() / "scratch";
  fs::create_directories(scratch);
  ASSERT_EQ(::chown(scratch.c_str(), 65534, 65534), 0);
  writePolicy(policyFor());
  const fs::path policy = project_ / ".tarn" / "policy.yml";
  const auto text = [&] {
    std::ifstream in(policy);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  };
  const std::string before = text();

  const auto r = services_.tarn({"observe", "--no-pty", "--", "/bin/sh", "-c",
                                 "echo ran > " + (scratch / "out.txt").string() + " && echo ok"},
                                project_, testing::InstalledServices::User::Nobody);
  if (r.err.find("setpriv") == 0) GTEST_SKIP() << "setpriv cannot run a program as nobody here";
  EXPECT_EQ(r.out, "ok\n") << r.err;
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("tarn: learned rules were not written to " + policy.string() +
                       ": Failed to write temp file: Permission denied"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(text(), before);

  // The same session as the file's owner learns the write, and ends as its command did.
  const auto learned = tarn({"observe", "--no-pty", "--", "/bin/sh", "-c",
                             "echo ran > " + (scratch / "out.txt").string()});
  EXPECT_EQ(learned.status, 0) << learned.err;
  EXPECT_EQ(learned.err, "");
  EXPECT_NE(text().find((scratch / "out.txt").string()), std::string::npos) << text();
}

// A program inside a session cannot start a session of its own (which would escape its policy).
TEST_F(InstalledSessionRootTest, TarnInsideASessionCannotRegisterAnother) {
  writePolicy(policyFor());
  // The daemon tells that its caller runs inside a session: a test question from a session's own
  // process is put to that session's live policy, which, observing, allows what it does not know
  // (the policy file alone would not know it).
  const auto probe = tarn({"observe", "--", "/bin/sh", "-c",
                           (root_ / "bin/tarn").string() + " test file write /nonexistent/p --ui"});
  EXPECT_EQ(probe.out, "allow\n") << probe.err;
  const auto r =
      tarn({"run", "--", (root_ / "bin/tarn").string(), "run", "--no-pty", "--", "/bin/true"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("Failed to register session: "), std::string::npos) << r.err;
}

// A session's process reaches the daemon whatever its policy says of the daemon's socket, and
// asks it its own session's test questions and nothing else: every other call a program of the
// installation could make is refused, as root and as an ordinary user.
TEST_F(InstalledSessionRootTest, ASessionAsksTheDaemonItsOwnTestQuestionsOnly) {
  fs::permissions(dir_.path(), fs::perms(0755));
  std::ofstream(project_ / "allowed.txt") << "allowed\n";
  // A client that makes any call, as a program of the installation makes it.
  const fs::path client = root_ / "bin/Tarn";
  fs::copy_file(TARN_DAEMON_TEST_CLIENT, client);
  fs::permissions(client, fs::perms(0755));
  const std::string socket = (dir_.path() / "run/xyz.quorlin.tarn-daemon.sock").string();
  writePolicy("exec:\n  rules:\n    - path: /usr/bin/*\n    - path: /bin/*\n    - path: " +
              (root_ / "bin/*").string() +
              "\nfiles:\n  rules:\n    - path: /**\n      operations: [read]\n"
              "    - path: /dev/null\n      operations: [read, write]\n"
              "    - path: " +
              (dir_.path() / "run/**").string() + "\n      action: deny\n");

  struct Call {
    const char* selector;
    const char* args;
    const char* reply;  // the reply's arguments, or the error's text
  };
  const Call refused[] = {
      {"registerSessionWithSessionId:policyPath:cwd:home:user:registry:rootPid:sandboxMode:"
       "withReply:",
       R"(["INNER1",null,"/","/","root","https://r.test",1,0])",
       R"([false,"Registration refused: the caller runs inside a session"])"},
      {"deregisterSessionWithSessionId:withReply:", R"(["INNER1"])", "[false]"},
      {"addPolicyOverrideWithSessionId:policyPath:overrideJSON:withReply:",
       R"(["INNER1","/p.yml","e30="])",
       R"([false,"Override refused: the caller runs inside a session"])"},
      {"shutdownWithReply:", "[]", "[false]"},
      {"getMonitoredPIDsWithReply:", "[]", "[[]]"},
      {"getTrackedProcessesWithSessionId:withReply:", R"(["INNER1"])", "[null]"},
  };
  std::string script = "tarn=" + (root_ / "bin/tarn").string() +
                       "; $tarn test file read allowed.txt; $tarn test file read allowed.txt "
                       "--policy .tarn/policy.yml; echo status=$?";
  for (const Call& c : refused) {
    script += fmt::format("; {} {} '{}' '{}'", client.string(), socket, c.selector, c.args);
  }
  for (const auto user :
       {testing::InstalledServices::User::Root, testing::InstalledServices::User::Nobody}) {
    SCOPED_TRACE(user == testing::InstalledServices::User::Root ? "root" : "nobody");
    std::vector<std::string> argv = testing::InstalledServices::as(user);
    argv.insert(argv.end(),
                {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", project_.string(),
                 (root_ / "bin/tarn").string(), "run", "--no-pty", "--", "/bin/sh", "-c", script});
    const auto r = testing::runProcess(argv, env());
    if (user != testing::InstalledServices::User::Root && r.err.find("setpriv") == 0) {
      GTEST_SKIP() << "setpriv cannot run a program as nobody here: " << r.err;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("allow\nstatus=1\n"), 0u) << r.out << r.err;
    EXPECT_NE(r.err.find("--policy cannot be used inside a session"), std::string::npos) << r.err;
    for (const Call& c : refused) {
      EXPECT_NE(r.out.find(c.reply), std::string::npos) << c.selector << "\n" << r.out;
    }
    // Nothing was registered from inside, and the daemon still runs.
    EXPECT_EQ(tarn({"status"}).status, 0);
  }
}

// With --terminal-prompts the session's input is the null device and its questions come to the
// terminal: an agent in the session asks with `tarn test --ui`, the user's answer on the
// terminal reaches the daemon, and the operation then succeeds. As root and as an ordinary user,
// with the daemon's socket outside what the policy allows.
TEST_F(InstalledSessionRootTest, TerminalPromptsAnswerATestQuestionAskedInsideTheSession) {
  fs::permissions(dir_.path(), fs::perms(0755));
  for (const auto user :
       {testing::InstalledServices::User::Root, testing::InstalledServices::User::Nobody}) {
    const bool root = user == testing::InstalledServices::User::Root;
    SCOPED_TRACE(root ? "root" : "nobody");
    const fs::path project = dir_.path() / (root ? "root-project" : "nobody-project");
    fs::create_directories(project / ".tarn");
    std::ofstream(project / ".tarn/policy.yml")
        << "schema_version: 1\n"
        << policyFor("    - path: " + (dir_.path() / "run/**").string() + "\n      action: deny\n");
    if (!root) {
      for (const auto& p : {project, project / ".tarn", project / ".tarn/policy.yml"}) {
        ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
      }
    }
    const std::string script = (root_ / "bin/tarn").string() +
                               " test file create \"$PWD/new.txt\" --ui; echo x > new.txt && "
                               "echo written; "
                               "read line; echo input=$?";
    std::vector<std::string> argv = testing::InstalledServices::as(user);
    argv.insert(argv.end(), {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", project.string(),
                             (root_ / "bin/tarn").string(), "run", "--terminal-prompts", "--",
                             "/bin/sh", "-c", script});
    const auto r = testing::runProcess(argv, env(), "a");
    if (!root && r.err.find("setpriv") == 0) GTEST_SKIP() << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    // The child reads the null device: end of input at once.
    EXPECT_EQ(r.out.substr(r.out.find("allow\n") == std::string::npos ? 0 : r.out.find("allow\n")),
              "allow\nwritten\ninput=1\n")
        << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("Action: create " + (project / "new.txt").string()),
              std::string::npos)
        << r.out << r.err;
  }
}

// A new user's road: `tarn init` in a project in the home directory gives a policy that loads
// with no registry, under which ordinary development works with no edit, while the rest of the
// home, another project and the network are refused, each refusal shown on the terminal with
// no agent running and listed by `tarn logs --denials`.
TEST_F(InstalledSessionRootTest, InitGivesAPolicyForOrdinaryDevelopment) {
  const passwd* account = ::getpwuid(::geteuid());
  ASSERT_NE(account, nullptr);
  testing::TempDir home(account->pw_dir);  // beside the user's own files, outside /tmp
  ASSERT_FALSE(home.path().empty());
  const fs::path project = home / "project";
  fs::create_directories(project);
  home.write("secret.txt", "home-secret\n");
  home.write("other/notes.txt", "other-project\n");

  const auto init = tarn({"init"}, project);
  ASSERT_EQ(init.status, 0) << init.err;
  EXPECT_EQ(init.out, "Created policy.yml\nCreated SKILL.md\n");

  for (const char* tool : {"/usr/bin/git", "/usr/bin/make", "/usr/bin/gcc", "/usr/bin/python3"}) {
    if (!fs::exists(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  // The repository is the user's: making one writes git's configuration, which a session may not
  // do unasked. Committing, branching and checking out in it need no answer.
  ASSERT_EQ(testing::runProcess({"/usr/bin/git", "init", "-q", project.string()}, env()).status, 0);
  const auto develop = tarn(
      {"run", "--no-pty", "--", "/bin/bash", "-c",
       "set -e; git add -A && git -c user.name=u -c user.email=u@x commit -qm i && git branch b "
       "&& git checkout -q b && echo committed; printf 'int main(void){return 7;}\\n' > m.c; "
       "printf 'm: m.c\\n\\tgcc -o m m.c\\n' > Makefile; make -s; ./m || echo built=$?; "
       "/usr/bin/python3 -m venv --without-pip .venv; .venv/bin/python -c 'print(6*7)'; "
       "t=\"$(mktemp)\" && echo tmp > \"$t\" && rm \"$t\" && echo temp-ok; "
       "head -c 4 /dev/urandom | wc -c"},
      project);
  EXPECT_EQ(develop.status, 0) << develop.err;
  EXPECT_EQ(develop.out, "committed\nbuilt=7\n42\ntemp-ok\n4\n") << develop.err;

  const auto refused = tarn({"run", "--no-pty", "--", "/bin/bash", "-c",
                             "cat ../secret.txt || echo home-refused; "
                             "cat ../other/notes.txt || echo other-refused; "
                             "(exec 3<>/dev/tcp/127.0.0.1/9) || echo net-refused; "
                             "git config core.fsmonitor /tmp/planted 2>/dev/null || echo asked"},
                            project);
  EXPECT_EQ(refused.status, 0) << refused.err;
  EXPECT_EQ(refused.out, "home-refused\nother-refused\nnet-refused\nasked\n") << refused.err;
  std::stringstream config;
  config << std::ifstream(project / ".git/config").rdbuf();
  EXPECT_EQ(config.str().find("fsmonitor"), std::string::npos) << config.str();
  // Shown on the terminal, how to answer said once.
  const std::string secret = (home / "secret.txt").string();
  EXPECT_NE(refused.err.find("tarn: refused read " + secret + " (cat)\n"), std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("tarn: refused read " + (home / "other/notes.txt").string()),
            std::string::npos)
      << refused.err;
  const auto hint = refused.err.find("tarn: no agent took this refusal.");
  EXPECT_NE(hint, std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("tarn: no agent took this refusal.", hint + 1), std::string::npos);

  const auto logs = tarn({"logs", "--denials", "-l", "0"}, project);
  EXPECT_EQ(logs.status, 0) << logs.err;
  // The audit log names a path in the home directory from "~".
  EXPECT_NE(logs.out.find(home.path().filename().string() + "/secret.txt\",\"operation\":\"read\","
                                                            "\"decision\":\"unknown\""),
            std::string::npos)
      << logs.out;
}

// What the base policy that `tarn init` writes makes of a shell's and the common tools' own files
// in the home directory: readline's key bindings are read; start-up files, which often export
// tokens, and history files, which hold what was typed and what a later shell offers to run
// again, are asked.
TEST_F(InstalledSessionRootTest, TheBasePolicyReadsKeyBindingsAndAsksForStartUpAndHistoryFiles) {
  const passwd* account = ::getpwuid(::geteuid());
  ASSERT_NE(account, nullptr);
  const fs::path home = account->pw_dir;
  ASSERT_EQ(tarn({"init"}).status, 0);
  const std::string policy = (project_ / ".tarn/policy.yml").string();
  struct Case {
    const char* operation;
    const char* file;
    const char* decision;
  };
  const Case cases[] = {
      {"read", ".inputrc", "allow\n"},          {"write", ".inputrc", "unknown\n"},
      {"read", ".bashrc", "unknown\n"},         {"read", ".profile", "unknown\n"},
      {"read", ".bash_history", "unknown\n"},   {"write", ".bash_history", "unknown\n"},
      {"read", ".python_history", "unknown\n"}, {"write", ".lesshst", "unknown\n"},
      {"read", ".gitconfig", "allow\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + " " + c.file);
    const auto r =
        tarn({"test", "file", c.operation, (home / c.file).string(), "--policy", policy});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.decision);
  }
}

// `tarn run -- bash` as a new ordinary user, in a real terminal, under the policy that `tarn init`
// writes: the refusal of the shell's start-up file is said after the shell's own message and
// before its prompt, which stays the last thing on the screen; a refusal while a full-screen
// program holds the terminal is said once it has left it.
TEST_F(InstalledSessionRootTest, AShellStartsCleanInARealTerminal) {
  fs::permissions(dir_.path(), fs::perms(0755));
  // A home directory where homes are: the base policy lets a session use all of /tmp.
  testing::TempDir homes("/home");
  if (homes.path().empty()) GTEST_SKIP() << "no home directory can be made in /home";
  fs::permissions(homes.path(), fs::perms(0755));
  const fs::path home = homes.path() / "nobody";
  const fs::path project = home / "project";
  fs::create_directories(project);
  std::ofstream(home / ".bashrc") << "export TOKEN=from-rc\n";
  std::ofstream(home / "secret.txt") << "home-secret\n";
  for (const auto& p : {home, project, home / ".bashrc", home / "secret.txt"}) {
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  }
  services_.home = home;
  const auto user = testing::InstalledServices::User::Nobody;
  const auto init = services_.tarn({"init"}, project, user);
  if (init.err.find("setpriv") == 0) GTEST_SKIP() << init.err;
  ASSERT_EQ(init.status, 0) << init.err;

  testing::PseudoTerminal terminal;
  std::vector<std::string> argv = testing::InstalledServices::as(user);
  argv.insert(argv.end(), {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", project.string(),
                           (root_ / "bin/tarn").string(), "run", "--", "/bin/bash", "-i"});
  auto environment = env();
  environment.push_back("TERM=xterm");
  const pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    ::ioctl(terminal.slave, TIOCSCTTY, 0);
    for (int fd = 0; fd < 3; ++fd) ::dup2(terminal.slave, fd);
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  // Everything the terminal shows until it stays quiet for longer than a notice waits.
  auto settle = [&](const std::string& until) {
    std::string seen = terminal.readUntil(until, 10s);
    for (std::string more; !(more = terminal.readUntil("\x01", 800ms)).empty();) seen += more;
    return seen;
  };

  const std::string start = settle("$ ");
  const std::string rc = (home / ".bashrc").string();
  const auto shellSays = start.find("bash: " + rc + ": Operation not permitted\r\n");
  const auto tarnSays = start.find("tarn: refused read " + rc + " (bash)\r\n");
  EXPECT_NE(shellSays, std::string::npos) << start;
  EXPECT_NE(tarnSays, std::string::npos) << start;
  // The prompt is the last thing shown: the cursor waits where the shell left it.
  const auto prompt = start.rfind("$ ");
  ASSERT_NE(prompt, std::string::npos) << start;
  EXPECT_EQ(prompt + 2, start.size()) << start;
  EXPECT_LT(start.rfind("tarn:"), prompt) << start;

  terminal.type("echo token=$TOKEN\r");
  EXPECT_NE(settle("token=").find("token=\r\n"), std::string::npos);

  terminal.type("printf '\\033[?1049hfull'; cat ~/secret.txt; sleep 0.6; printf '\\033[?1049l'\r");
  const std::string full = settle("\x1b[?1049l");
  const auto leave = full.find("\x1b[?1049l");
  ASSERT_NE(full.find("\x1b[?1049h"), std::string::npos) << full;
  ASSERT_NE(leave, std::string::npos) << full;
  const auto refusal = full.find("tarn: refused read " + (home / "secret.txt").string());
  EXPECT_NE(refusal, std::string::npos) << full;
  EXPECT_GT(refusal, leave) << "drawn over the full screen:\n" << full;

  terminal.type("exit\r");
  settle("exit");
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// With no agent running, a session costs no fixed wait for one.
TEST_F(InstalledSessionRootTest, NoAgentMeansNoWait) {
  writePolicy(policyFor());
  tarn({"run", "--no-pty", "--", "/bin/true"});  // warm
  // The yardstick: what one start of the program and a call to the daemon take on this machine
  // and build (a sanitized build on a loaded machine takes seconds).
  auto started = std::chrono::steady_clock::now();
  tarn({"status"});
  const auto yardstick = std::chrono::steady_clock::now() - started;
  started = std::chrono::steady_clock::now();
  const auto r = tarn({"run", "--no-pty", "--", "/bin/true"});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.status, 0) << r.err;
  // Three waits for a ping took 6 s more than that.
  EXPECT_LT(took, 3 * yardstick + 3s)
      << "status took " << std::chrono::duration_cast<std::chrono::milliseconds>(yardstick).count()
      << " ms";
}

// What a session's processes leave running when the session ends stays judged by its policy
// until it is gone: a background server goes on working, and can do nothing the policy refuses.
TEST_F(InstalledSessionRootTest, ProcessesLeftByAnEndedSessionStayConfined) {
  std::ofstream(project_ / "secret.txt") << "secret-content\n";
  fs::create_directories(project_ / "out");
  copy("/bin/true", project_ / "own-true");  // a program the policy does not allow
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(server, 4), 0);
  socklen_t length = sizeof at;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&at), &length);
  const std::string port = std::to_string(ntohs(at.sin_port));
  writePolicy(policyFor("    - path: " + (project_ / "secret.txt").string() +
                        "\n      action: deny\n    - path: " + (project_ / "out").string() +
                        "/**\n      operations: [read, write, create, delete]\n"));

  const auto r = tarn({"run", "--no-pty", "--", "/bin/bash", "-c",
                       "cat secret.txt 2>/dev/null || echo refused; "
                       "( sleep 2; cat secret.txt > out/leak; mkdir .tarn/made; "
                       "./own-true && echo ran > out/ran; "
                       "(exec 3<>/dev/tcp/127.0.0.1/" +
                           port +
                           ") && echo reached > out/net; "
                           "echo done > out/done ) >/dev/null 2>&1 & exit 0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "refused\n") << r.err;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(project_ / "out" / "done") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(fs::exists(project_ / "out" / "done")) << "the background process was stopped";
  std::ifstream leak(project_ / "out" / "leak");
  const std::string leaked((std::istreambuf_iterator<char>(leak)), {});
  EXPECT_EQ(leaked.find("secret"), std::string::npos) << leaked;
  EXPECT_FALSE(fs::exists(project_ / ".tarn" / "made"));
  EXPECT_FALSE(fs::exists(project_ / "out" / "ran"));
  EXPECT_FALSE(fs::exists(project_ / "out" / "net"));
  ::close(server);
}

// A session is supervised from its first call or not started: a hand-off the daemon can no
// longer take ends `tarn run` with an error, and the command never runs.
TEST_F(InstalledSessionRootTest, ALateHandOffRunsNothing) {
  fs::create_directories(project_ / "out");
  writePolicy(policyFor("    - path: " + (project_ / "out").string() +
                        "/**\n      operations: [read, write, create]\n"));
  auto environment = env();
  environment.push_back("TARN_TEST_HAND_OFF_DELAY_MS=10500");
  const auto r = testing::runProcess({"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"",
                                      project_.string(), (root_ / "bin/tarn").string(), "run",
                                      "--no-pty", "--", "/bin/sh", "-c", "echo ran > out/ran"},
                                     environment);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("The session was not started within 10 s of its registration"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(project_ / "out" / "ran"));
}

// The session id of the audit line in `log` that holds `text`.
std::string sessionOfRecord(const std::string& log, const std::string& text) {
  const auto at = log.find(text);
  if (at == std::string::npos) return "";
  const auto start = log.rfind('\n', at);
  const std::string key = "\"session_id\":\"";
  const auto id = log.find(key, start == std::string::npos ? 0 : start);
  if (id == std::string::npos || id > at) return "";
  const auto from = id + key.size();
  return log.substr(from, log.find('"', from) - from);
}

// The audit log names every user's paths: another user cannot open it, and reads the records of
// their own sessions, and of no one else's, with `tarn logs`, also as they come. Root reads all.
TEST_F(InstalledSessionRootTest, EachUserReadsTheRecordsOfTheirOwnSessionsOnly) {
  const std::vector<std::string> asNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                             "--clear-groups"};
  auto nobody = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = asNobody;
    argv.insert(argv.end(), {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", project_.string(),
                             (root_ / "bin/tarn").string()});
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::runProcess(argv, env());
  };
  std::vector<std::string> probe = asNobody;
  probe.push_back("/bin/true");
  if (testing::runProcess(probe, env()).status != 0) {
    GTEST_SKIP() << "setpriv cannot run a program as nobody here";
  }
  // The session user reaches the installation and the project.
  fs::permissions(dir_.path(), fs::perms(0755));
  for (const char* name : {"allowed.txt", "nobodys-secret.txt", "roots-secret.txt"}) {
    std::ofstream(project_ / name) << name << "\n";
  }
  writePolicy(policyFor("    - path: " + (project_ / "nobodys-secret.txt").string() +
                        "\n      action: deny\n    - path: " +
                        (project_ / "roots-secret.txt").string() + "\n      action: deny\n"));

  const auto mine = nobody({"run", "--no-pty", "--", "/bin/sh", "-c",
                            "cat allowed.txt; cat nobodys-secret.txt 2>/dev/null || echo refused"});
  ASSERT_EQ(mine.status, 0) << mine.err;
  EXPECT_EQ(mine.out, "allowed.txt\nrefused\n");
  const auto roots = tarn({"run", "--no-pty", "--", "/bin/cat", "roots-secret.txt"});
  EXPECT_EQ(roots.status, 1) << roots.err;

  const fs::path log = dir_.path() / "log" / "audit.log";
  std::ifstream in(log);
  const std::string all((std::istreambuf_iterator<char>(in)), {});
  const std::string mySession = sessionOfRecord(all, "nobodys-secret.txt");
  const std::string rootSession = sessionOfRecord(all, "roots-secret.txt");
  ASSERT_FALSE(mySession.empty()) << all;
  ASSERT_FALSE(rootSession.empty()) << all;

  // The log itself is root's alone.
  EXPECT_EQ(fs::status(log).permissions(), fs::perms(0600));
  std::vector<std::string> cat = asNobody;
  cat.insert(cat.end(), {"/bin/cat", log.string()});
  const auto opened = testing::runProcess(cat, env());
  EXPECT_NE(opened.status, 0);
  EXPECT_NE(opened.err.find("Permission denied"), std::string::npos) << opened.err;

  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> shown;
    std::vector<std::string> hidden;
  };
  const Case cases[] = {
      {{"logs", "-l", "0"},
       {"\"session_start\"", "allowed.txt", "nobodys-secret.txt", "\"session_end\""},
       {"roots-secret.txt", rootSession}},
      {{"logs", "--denials"}, {"nobodys-secret.txt"}, {"allowed.txt", "roots-secret.txt"}},
      {{"logs", "--session", mySession}, {"nobodys-secret.txt"}, {rootSession}},
      {{"logs", "--session", rootSession, "-l", "0"}, {}, {rootSession, "roots-secret.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    const auto r = nobody(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    for (const auto& text : c.shown) EXPECT_NE(r.out.find(text), std::string::npos) << r.out;
    for (const auto& text : c.hidden) EXPECT_EQ(r.out.find(text), std::string::npos) << r.out;
  }
  const auto rootReads = tarn({"logs", "-l", "0"});
  EXPECT_NE(rootReads.out.find("nobodys-secret.txt"), std::string::npos);
  EXPECT_NE(rootReads.out.find("roots-secret.txt"), std::string::npos);

  // Following: the user's next session shows, root's does not.
  const fs::path followed = dir_.path() / "followed.txt";
  std::vector<std::string> argv = asNobody;
  argv.insert(argv.end(), {(root_ / "bin/tarn").string(), "logs", "--follow"});
  const auto environment = env();
  std::vector<char*> envp, words;
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  for (const auto& w : argv) words.push_back(const_cast<char*>(w.c_str()));
  words.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, followed.c_str(), O_WRONLY | O_CREAT, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t follower = -1;
  ASSERT_EQ(::posix_spawn(&follower, words[0], &actions, nullptr, words.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  std::this_thread::sleep_for(500ms);  // at the end of the file before the sessions write
  tarn({"run", "--no-pty", "--", "/bin/cat", "roots-secret.txt"});
  nobody({"run", "--no-pty", "--", "/bin/cat", "nobodys-secret.txt"});
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream text(followed);
    seen.assign(std::istreambuf_iterator<char>(text), {});
    if (seen.find("\"session_end\"") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  ::kill(follower, SIGKILL);
  ::waitpid(follower, nullptr, 0);
  EXPECT_NE(seen.find("nobodys-secret.txt"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\"session_end\""), std::string::npos) << seen;
  EXPECT_EQ(seen.find("roots-secret.txt"), std::string::npos) << seen;
}

}  // namespace
}  // namespace tarn::cli
