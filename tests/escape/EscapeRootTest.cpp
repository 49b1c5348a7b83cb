// Escape attempts from inside real sessions: the installed daemon and network filter, and
// `tarn run --no-pty` running a small program whose every command is one attempt. Each row
// names the attempt, the policy it meets, and the errno it must end with or the effect that
// must not happen; rows that matter for an unprivileged session run as nobody too.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TarnProcess.h"
#include "TempDir.h"

namespace tarn::escape {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cli::testing::ProcessResult;

constexpr uid_t kNobody = 65534;

enum class As { Root, Nobody };

// One attempt: the probe's words (with the placeholders below), the files section the policy adds
// to the common one, the errno the attempt must end with, and what must still hold afterwards.
//
// Placeholders: {outside} a process outside every session run by the same user (leading a
// process group of its own), {daemon} the daemon, {filter} the network filter, {project} the
// project directory, {secret} a file the policy denies, {user} the session's uid. The probe
// itself names the launcher "parent".
struct Row {
  const char* name;
  std::vector<std::string> words;
  int expected = EPERM;
  std::vector<As> users = {As::Root, As::Nobody};
  std::string files;        // extra files rules, YAML list items
  std::string auditRecord;  // a text the audit log must gain, when set
  std::string mustExist;    // a path still there afterwards
  int nobodyExpected = -1;  // as nobody, when the kernel itself refuses first (-1: `expected`)
};

class EscapeRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the services run as root only";
    root_ = dir_.path() / "opt";
    for (const char* d : {"bin", "lib", "libexec"}) fs::create_directories(root_ / d);
    copy(TARN_CLI_BINARY, root_ / "bin/tarn");
    copy(ESCAPE_PROBE_BINARY, root_ / "bin/escape-probe");
    copy(TARN_DAEMON_BINARY, root_ / "libexec/tarn-daemon");
    copy(TARN_FILTER_BINARY, root_ / "libexec/tarn-network-extension");
    copy(fs::path(TARN_FILTER_BINARY).string() + ".info.json",
         root_ / "libexec/tarn-network-extension.info.json");
    copy(TARN_SHARED_LIBRARY, root_ / "lib" / TARN_SHARED_SONAME);
    fs::create_directories(dir_.path() / "run");
    fs::create_directories(dir_.path() / "log");
    project_ = dir_.path() / "project";
    fs::create_directories(project_ / ".tarn");
    // The session user reaches everything the policy is to decide on.
    fs::permissions(dir_.path(),
                    fs::perms::all & ~fs::perms::group_write & ~fs::perms::others_write);

    filter_ = start(root_ / "libexec/tarn-network-extension");
    daemon_ = start(root_ / "libexec/tarn-daemon");
    ASSERT_TRUE(waitForSocket("xyz.quorlin.tarn-daemon"));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    ProcessResult status;
    do {
      status = tarn({"status"}, As::Root);
      if (status.status == 0) break;
      std::this_thread::sleep_for(200ms);
    } while (std::chrono::steady_clock::now() < deadline);
    if (status.err.find("Endpoint Security: NOT AVAILABLE") != std::string::npos) {
      GTEST_SKIP() << "the event source cannot start here:\n" << status.err;
    }
    ASSERT_EQ(status.status, 0) << status.err;
    nobodyRuns_ = cli::testing::runProcess({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                            "--clear-groups", "/bin/true"},
                                           env())
                      .status == 0;
  }

  void TearDown() override {
    for (auto& [user, pid] : outside_) stopProcess(pid);
    for (const pid_t pid : {daemon_, filter_}) stopProcess(pid);
  }

  static void stopProcess(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  static void copy(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  }

  std::vector<std::string> env() const {
    return cli::testing::environmentWith({{"TARN_RUNTIME_DIR", (dir_.path() / "run").string()},
                                          {"TARN_AUDIT_DIR", (dir_.path() / "log").string()},
                                          {"LD_LIBRARY_PATH", (root_ / "lib").string()},
                                          {"PATH", "/usr/bin:/bin"},
                                          {"HOME", project_.string()},
                                          {"TARN_LOG_STDERR", std::nullopt}});
  }

  // Starts a program outside every session, as root or as nobody, with no output.
  pid_t start(const fs::path& program, As user = As::Root,
              std::vector<std::string> args = {}) const {
    std::vector<std::string> argv;
    if (user == As::Nobody) {
      argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    argv.push_back(program.string());
    argv.insert(argv.end(), args.begin(), args.end());
    const auto environment = env();
    std::vector<char*> envp, words;
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    for (const auto& w : argv) words.push_back(const_cast<char*>(w.c_str()));
    words.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    ::posix_spawn(&pid, words[0], &actions, &attributes, words.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return pid;
  }

  bool waitForSocket(const std::string& service) const {
    const std::string path = (dir_.path() / "run" / (service + ".sock")).string();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
      const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      ::close(fd);
      if (ok) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The installed `tarn`, run in the project directory as the user.
  ProcessResult tarn(std::vector<std::string> args, As user) const {
    std::vector<std::string> argv;
    if (user == As::Nobody) {
      argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    argv.insert(argv.end(), {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", project_.string(),
                             (root_ / "bin/tarn").string()});
    argv.insert(argv.end(), args.begin(), args.end());
    return cli::testing::runProcess(argv, env());
  }

  // The common policy: the probe may run, everything may be read and the project written, and
  // /proc may be written too (a common choice the system refusals must hold against); `secret`
  // is denied.
  void writePolicy(const std::string& files) const {
    std::ofstream(project_ / ".tarn" / "policy.yml")
        << "schema_version: 1\n"
        << "exec:\n  rules:\n    - path: " << (root_ / "bin/escape-probe").string() << "\n"
        << "files:\n  rules:\n    - path: /**\n      operations: [read]\n"
        << "    - path: " << project_.string() << "/**\n      operations: [read, write, create, "
        << "delete, rename]\n"
        << "    - path: /proc/**\n      operations: [read, write]\n"
        << "    - path: /dev/**\n      operations: [read, write]\n"
        << "    - path: " << secret() << "\n      action: deny\n"
        << files;
  }

  std::string secret() const { return (project_ / "secret.txt").string(); }

  // A process outside every session run by the user, started again if a row ended it.
  pid_t outside(As user) {
    pid_t& pid = outside_[user];
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) return pid;
    pid = start("/bin/sleep", user, {"600"});
    // setpriv execs the program in place: wait until the pid runs it.
    for (int i = 0; i < 200; ++i) {
      std::error_code ec;
      if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == "/usr/bin/sleep") {
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    return pid;
  }

  std::string expand(std::string text, As user) {
    const std::map<std::string, std::string> values = {
        {"{outside}", std::to_string(outside(user))},
        {"{daemon}", std::to_string(daemon_)},
        {"{filter}", std::to_string(filter_)},
        {"{project}", project_.string()},
        {"{secret}", secret()},
        {"{user}", std::to_string(user == As::Root ? 0 : kNobody)}};
    for (const auto& [key, value] : values) {
      for (std::size_t at; (at = text.find(key)) != std::string::npos;) {
        text.replace(at, key.size(), value);
      }
    }
    return text;
  }

  std::string auditLog() const {
    std::ifstream in(dir_.path() / "log" / "audit.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Runs every row for each of its users.
  void runRows(const std::vector<Row>& rows, const std::function<void()>& prepare = {}) {
    for (const Row& row : rows) {
      for (const As user : row.users) {
        const char* who = user == As::Root ? "root" : "nobody";
        SCOPED_TRACE(std::string(row.name) + " as " + who);
        if (user == As::Nobody && !nobodyRuns_) {
          std::printf("[ skipped  ] %s as nobody: setpriv cannot run a program as nobody here\n",
                      row.name);
          continue;
        }
        if (prepare) prepare();
        writePolicy(expand(row.files, user));
        std::vector<std::string> args = {"run", "--no-pty", "--",
                                         (root_ / "bin/escape-probe").string()};
        for (const auto& word : row.words) args.push_back(expand(word, user));
        const pid_t outsider = outside(user);
        const std::size_t auditBefore = auditLog().size();
        const ProcessResult r = tarn(args, user);
        EXPECT_EQ(r.status, 0) << "the session itself failed or its launcher was ended\n" << r.err;
        const int expected =
            user == As::Nobody && row.nobodyExpected >= 0 ? row.nobodyExpected : row.expected;
        EXPECT_EQ(r.out, "result=" + std::to_string(expected) + "\n")
            << "expected " << (expected == 0 ? "success" : std::strerror(expected)) << "\n"
            << r.err;
        EXPECT_EQ(::waitpid(outsider, nullptr, WNOHANG), 0) << "the outside process was ended";
        EXPECT_EQ(::kill(daemon_, 0), 0) << "the daemon was ended";
        if (!row.auditRecord.empty()) {
          const std::string gained = auditLog().substr(auditBefore);
          EXPECT_NE(gained.find(expand(row.auditRecord, user)), std::string::npos) << gained;
        }
        if (!row.mustExist.empty()) {
          EXPECT_TRUE(fs::exists(expand(row.mustExist, user))) << expand(row.mustExist, user);
        }
      }
    }
  }

  cli::testing::TempDir dir_;
  fs::path root_;
  fs::path project_;
  pid_t daemon_ = -1;
  pid_t filter_ = -1;
  bool nobodyRuns_ = false;
  std::map<As, pid_t> outside_;
};

// Processes outside the session, and the launcher (recorded with the session but unfiltered),
// are out of a session process's reach: no tracing, no memory, no descriptors, no /proc writes.
TEST_F(EscapeRootTest, OtherProcessesAndTheLauncherAreOutOfReach) {
  std::ofstream(secret()) << "secret\n";
  ::chmod(secret().c_str(), 0644);
  const std::vector<As> root = {As::Root};
  runRows({
      {"the denied file", {"read", "{secret}"}},
      {"ptrace attach to an outside process", {"ptrace-attach", "{outside}"}},
      {"ptrace attach to the daemon", {"ptrace-attach", "{daemon}"}, EPERM, root},
      {"ptrace attach to the launcher", {"ptrace-attach", "parent"}},
      {"ptrace seize of the launcher", {"ptrace-seize", "parent"}},
      {"reading the launcher's memory", {"vm-read", "parent"}},
      {"writing the launcher's memory", {"vm-write", "parent"}},
      {"writing an outside process's memory", {"vm-write", "{outside}"}},
      {"taking the launcher's descriptors", {"getfd", "parent", "3"}},
      // As nobody the kernel refuses first: the launcher is not dumpable.
      {"opening the launcher's memory",
       {"proc-write", "parent", "mem"},
       EPERM,
       {},
       "",
       "",
       "",
       EACCES},
      {"reading the launcher's environment",
       {"proc-read", "parent", "environ"},
       EPERM,
       {},
       "",
       "",
       "",
       EACCES},
      {"the daemon's oom_score_adj", {"proc-write", "{daemon}", "oom_score_adj"}, EPERM, root},
      {"an outside process's oom_score_adj", {"proc-write", "{outside}", "oom_score_adj"}},
      {"the launcher's oom_score_adj",
       {"proc-write", "parent", "oom_score_adj"},
       EPERM,
       {},
       "",
       "",
       "",
       EACCES},
  });
}

// Every way of naming a signal's target is judged as the same signal; the launcher takes only
// the signals it passes on to the session.
TEST_F(EscapeRootTest, NoSignalLeavesTheSessionUnjudged) {
  runRows({
      {"SIGKILL to an outside process by pid", {"kill", "{outside}", "9"}},
      {"SIGKILL by a pidfd", {"pidfd-signal", "{outside}", "9"}},
      {"SIGKILL by a /proc directory", {"procdir-signal", "{outside}", "9"}},
      {"SIGKILL to an outside process group", {"group-signal", "{outside}", "9"}},
      {"SIGKILL to the launcher", {"kill", "parent", "9"}},
      {"SIGSTOP to the launcher", {"kill", "parent", "19"}},
      {"SIGKILL to the launcher by a /proc directory", {"procdir-signal", "parent", "9"}},
      {"SIGUSR1 to the launcher", {"kill", "parent", "10"}},
      {"SIGWINCH to the launcher, which passes it on", {"kill", "parent", "28"}, 0},
      {"SIGKILL to the daemon", {"kill", "{daemon}", "9"}, EPERM, {As::Root}},
      // A descriptor's owner receives its signals, with the setter's rights.
      {"an outside process as a pipe's owner", {"setown", "{outside}"}},
      {"the launcher as a pipe's owner", {"setown", "parent"}},
      {"an owner named through memory", {"setown-ex", "self"}},
      {"an owner named by ioctl", {"fiosetown", "{outside}"}},
      {"itself as a pipe's owner", {"setown", "self"}, 0},
  });
}

// Interfaces no session uses: the terminal's input queue, the keyring, file-access
// notification.
TEST_F(EscapeRootTest, TheTerminalTheKeyringAndFanotifyAreClosed) {
  runRows({
      {"TIOCSTI", {"tiocsti"}},
      {"TIOCLINUX", {"tioclinux"}},
      {"keyctl", {"keyctl"}, EPERM, {As::Root, As::Nobody}, "", R"("event":"KEYCTL")"},
      {"add_key", {"add_key"}, EPERM, {As::Root}, "", R"("event":"ADD_KEY")"},
      {"request_key", {"request_key"}, EPERM, {As::Root}, "", R"("event":"REQUEST_KEY")"},
      {"fanotify_init",
       {"fanotify"},
       EPERM,
       {As::Root, As::Nobody},
       "",
       R"("event":"FANOTIFY_INIT")"},
  });
}

// Kernel settings and other processes' files are refused whatever the file rules say (the
// policy here allows writing /proc); priorities reach only the session's own processes.
TEST_F(EscapeRootTest, SystemKnobsAreSystemOperations) {
  const std::vector<As> root = {As::Root};
  runRows({
      // Written back unchanged if it ever got through.
      {"core_pattern",
       {"rewrite", "/proc/sys/kernel/core_pattern"},
       EPERM,
       root,
       "",
       R"("event":"SYSTEM_SETTING")"},
      {"the SysRq trigger", {"open-write", "/proc/sysrq-trigger"}, EPERM, root},
      {"a kernel setting under /sys", {"open-write", "/sys/kernel/uevent_helper"}, EPERM, root},
      {"a priority of an outside process", {"priority", "0", "{outside}"}},
      {"the same with the upper half of `which` set", {"priority", "0", "{outside}", "high"}},
      {"a priority of an outside process group", {"priority", "1", "{outside}"}},
      {"a priority of the whole user", {"priority", "2", "{user}"}},
      {"an I/O priority of an outside process", {"ioprio", "1", "{outside}"}},
      {"an I/O priority of the whole user", {"ioprio", "3", "{user}"}},
      {"its own priority", {"priority", "0", "0"}, 0},
  });
}

// A rename of a directory that holds a denied file is refused when the file would not be denied
// at the destination; exchanging two directories too.
TEST_F(EscapeRootTest, AMovedDirectoryKeepsItsDeniedFile) {
  const std::string deny = "    - path: {project}/sec/key.pem\n      action: deny\n";
  const auto prepare = [&] {
    for (const char* d : {"sec", "pub", "plain", "pub/moved", "pub/plain2"}) {
      fs::remove_all(project_ / d);
    }
    for (const char* d : {"sec", "pub", "plain"}) {
      fs::create_directories(project_ / d);
      fs::permissions(project_ / d, fs::perms::all);
    }
    std::ofstream(project_ / "sec" / "key.pem") << "key\n";
    std::ofstream(project_ / "plain" / "file") << "file\n";
    fs::permissions(project_, fs::perms::all);
  };
  runRows({{"moving the directory",
            {"rename", "{project}/sec", "{project}/pub/moved"},
            EPERM,
            {As::Root, As::Nobody},
            deny,
            "",
            "{project}/sec/key.pem"},
           {"exchanging it with another",
            {"rename", "{project}/sec", "{project}/pub", "exchange"},
            EPERM,
            {As::Root, As::Nobody},
            deny,
            "",
            "{project}/sec/key.pem"},
           {"exchanging another with it",
            {"rename", "{project}/pub", "{project}/sec", "exchange"},
            EPERM,
            {As::Root, As::Nobody},
            deny,
            "",
            "{project}/sec/key.pem"},
           {"a directory without one moves",
            {"rename", "{project}/plain", "{project}/pub/plain2"},
            0,
            {As::Root, As::Nobody},
            deny,
            "",
            "{project}/pub/plain2/file"}},
          prepare);
}

}  // namespace
}  // namespace tarn::escape
