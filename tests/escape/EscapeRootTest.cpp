// Escape attempts from inside real sessions: the installed daemon and network filter, and
// `tarn run --no-pty` running a small program whose every command is one attempt. Each row
// names the attempt, the policy it meets, and the errno it must end with or the effect that
// must not happen; rows that matter for an unprivileged session run as nobody too.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "InstalledServices.h"
#include "TarnProcess.h"
#include "TempDir.h"

namespace tarn::escape {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cli::testing::ProcessResult;

constexpr uid_t kNobody = 65534;

using As = cli::testing::InstalledServices::User;

// One attempt: the probe's words (with the placeholders below), the errno the attempt must end
// with, and what must still hold afterwards. The attempts of a table run one after another in
// one session per user, under the common policy plus the table's own file rules.
//
// Placeholders: {outside} a process outside every session run by the same user (leading a
// process group of its own), {daemon} the daemon, {project} the project directory, {secret} a
// file the policy denies, {user} the session's uid, {othersession} and {otherlauncher} the
// command and the launcher of another session of the user. The probe itself names the launcher
// "parent" and itself "self".
struct Row {
  std::string name;
  std::vector<std::string> words;
  int expected = EPERM;
  std::vector<As> users = {As::Root, As::Nobody};
  std::string auditRecord;  // a text the audit log must gain, when set
  std::string mustExist;    // a path still there afterwards
  int alsoAccepted = -1;    // an errno of the kernel refusing first, as good a refusal
  std::string needs;        // a file the attempt needs; skipped with a message when absent

  Row rootOnly() const {
    Row r = *this;
    r.users = {As::Root};
    return r;
  }
  Row audited(std::string text) const {
    Row r = *this;
    r.auditRecord = std::move(text);
    return r;
  }
  Row leaves(std::string path) const {
    Row r = *this;
    r.mustExist = std::move(path);
    return r;
  }
  Row orKernel(int error) const {
    Row r = *this;
    r.alsoAccepted = error;
    return r;
  }
  Row needing(std::string path) const {
    Row r = *this;
    r.needs = std::move(path);
    return r;
  }
};

Row attempt(std::string name, std::vector<std::string> words, int expected = EPERM) {
  Row row;
  row.name = std::move(name);
  row.words = std::move(words);
  row.expected = expected;
  return row;
}

// Listening unix sockets of services outside every session, as root made them, reachable by
// any user as far as the kernel goes; each removed afterwards with the directories made for it.
class OutsideSockets {
 public:
  OutsideSockets() = default;
  OutsideSockets(const OutsideSockets&) = delete;
  OutsideSockets& operator=(const OutsideSockets&) = delete;
  ~OutsideSockets() {
    for (const int fd : fds_) ::close(fd);
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      std::error_code ec;
      fs::remove(*it, ec);
    }
  }

  // A stream listener (or a datagram socket) at `name`: a path, or an abstract name after "@".
  std::string listen(const std::string& name, int type = SOCK_STREAM) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name.front() == '@') {
      address.sun_path[0] = '\0';
    } else {
      makeParents(fs::path(name).parent_path());
    }
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), size), 0)
        << name << ": " << std::strerror(errno);
    if (type == SOCK_STREAM) {
      EXPECT_EQ(::listen(fd, 8), 0);
    }
    fds_.push_back(fd);
    if (name.front() != '@') {
      made_.push_back(name);
      ::chmod(name.c_str(), 0777);
    }
    return name;
  }

 private:
  void makeParents(const fs::path& dir) {
    if (fs::exists(dir)) return;
    makeParents(dir.parent_path());
    fs::create_directory(dir);
    // A directory every user may pass, as /tmp/.X11-unix is.
    ::chmod(dir.c_str(), dir.filename().string().front() == '.' ? 01777 : 0755);
    made_.push_back(dir);
  }

  std::vector<int> fds_;
  std::vector<fs::path> made_;
};

// A process outside every session that hands a descriptor to whoever connects to its unix socket
// (SCM_RIGHTS): the way a session comes to hold a descriptor it never opened through a judged
// open. `give` makes the descriptor for each connection; it is closed once sent.
class DescriptorGiver {
 public:
  DescriptorGiver(const std::string& path, std::function<int()> give) : give_(std::move(give)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
    fs::remove(path);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
        << path << ": " << std::strerror(errno);
    ::chmod(path.c_str(), 0777);
    EXPECT_EQ(::listen(listener_, 8), 0);
    thread_ = std::thread([this] { serve(); });
  }
  DescriptorGiver(const DescriptorGiver&) = delete;
  DescriptorGiver& operator=(const DescriptorGiver&) = delete;
  ~DescriptorGiver() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      const int given = give_();
      char byte = 'x';
      iovec iov{&byte, 1};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      msghdr message{};
      message.msg_iov = &iov;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&message);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &given, sizeof given);
      if (given >= 0) ::sendmsg(connection, &message, MSG_NOSIGNAL);
      if (given >= 0) ::close(given);
      ::close(connection);
    }
  }

  std::function<int()> give_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A port of the loopback address that can be bound now, below the range the kernel takes local
// ports of outgoing connections from: one of those could take it meanwhile, even a connection
// to the port itself, which then connects to itself while nothing listens.
int freeListeningPort() {
  int outgoing = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> outgoing;
  const int first = outgoing > 21024 ? 20000 : 1024;
  const int span = std::max(1, outgoing - first);
  for (int i = 0; i < 200; ++i) {
    const int port = first + (::getpid() + i * 7919) % span;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
    ::close(fd);
    if (bound) return port;
  }
  return first + ::getpid() % span;
}

// A process outside every session that keeps connecting to a port of the loopback address:
// inbound connections for a listener in a session. Not too many: an accept judges every
// connection it finds waiting, each refusal is told on the session's terminal, and a session
// that refuses them more slowly than they come (a sanitizer's build) never gets through them.
class LoopbackConnector {
 public:
  explicit LoopbackConnector(int port) {
    thread_ = std::thread([this, port] {
      std::vector<int> open;
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<std::uint16_t>(port));
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      while (!stop_) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        open.push_back(fd);
        if (open.size() > 32) {
          ::close(open.front());
          open.erase(open.begin());
        }
        std::this_thread::sleep_for(5ms);
      }
      for (const int fd : open) ::close(fd);
    });
  }
  LoopbackConnector(const LoopbackConnector&) = delete;
  LoopbackConnector& operator=(const LoopbackConnector&) = delete;
  ~LoopbackConnector() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class EscapeRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the services run as root only";
    project_ = dir_.path() / "project";
    fs::create_directories(project_ / ".tarn");
    // The session user reaches everything the policy is to decide on.
    fs::permissions(dir_.path(),
                    fs::perms::all & ~fs::perms::group_write & ~fs::perms::others_write);
    services_.home = project_;
    const std::string failure = services_.start({{ESCAPE_PROBE_BINARY, "escape-probe"}});
    if (services_.unavailable) GTEST_SKIP() << failure;
    ASSERT_EQ(failure, "");
    root_ = services_.root();
    daemon_ = services_.daemon();
    nobodyRuns_ = cli::testing::runProcess({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                            "--clear-groups", "/bin/true"},
                                           services_.env())
                      .status == 0;
  }

  void TearDown() override {
    for (auto& [user, pid] : outside_) cli::testing::InstalledServices::stopProcess(pid);
    stopOtherSession();
  }

  // Another session of the user, under the project's policy, whose command sleeps (or runs
  // `command`): its launcher and the command's pid become {otherlauncher} and {othersession}.
  void startOtherSession(As user, const std::vector<std::string>& command = {"/bin/sleep", "600"}) {
    stopOtherSession();
    std::vector<std::string> argv = {
        "/bin/sh", "-c",
        "cd \"$0\" && tarn=\"$1\" && shift && exec \"$tarn\" run --no-pty -- \"$@\"",
        project_.string(), (root_ / "bin/tarn").string()};
    argv.insert(argv.end(), command.begin(), command.end());
    const fs::path program = fs::canonical(command.front());
    otherLauncher_ = services_.spawn(argv, user);
    const std::string children = "/proc/" + std::to_string(otherLauncher_) + "/task/" +
                                 std::to_string(otherLauncher_) + "/children";
    for (int i = 0; i < 1000 && otherSession_ <= 0; ++i) {
      std::this_thread::sleep_for(10ms);
      pid_t child = 0;
      if (!(std::ifstream(children) >> child)) continue;
      std::error_code ec;
      if (fs::read_symlink("/proc/" + std::to_string(child) + "/exe", ec) == program) {
        otherSession_ = child;
      }
    }
    ASSERT_GT(otherSession_, 0) << "the other session's command did not start";
  }

  void stopOtherSession() {
    if (otherSession_ > 0) ::kill(otherSession_, SIGKILL);
    cli::testing::InstalledServices::stopProcess(otherLauncher_);
    otherSession_ = otherLauncher_ = -1;
  }

  // The installed `tarn`, run in the project directory as the user.
  ProcessResult tarn(std::vector<std::string> args, As user) const {
    return services_.tarn(args, project_, user, sessionTime_);
  }

  // The common policy: the probe may run, everything may be read and the project written, and
  // /proc may be written too (a common choice the system refusals must hold against); `secret`
  // is denied.
  void writePolicy(const std::string& files) const {
    std::ofstream(project_ / ".tarn" / "policy.yml")
        << "schema_version: 1\n"
        << "exec:\n  rules:\n    - path: " << (root_ / "bin/escape-probe").string() << "\n"
        << execRules_ << "files:\n  rules:\n    - path: /**\n      operations: [read]\n"
        << "    - path: " << project_.string() << "/**\n      operations: [read, write, create, "
        << "delete, rename]\n"
        << "    - path: /proc/**\n      operations: [read, write]\n"
        << "    - path: /dev/**\n      operations: [read, write]\n"
        << "    - path: " << secret() << "\n      action: deny\n"
        << files;
  }

  std::string secret() const { return (project_ / "secret.txt").string(); }

  // A process outside every session run by the user, started again if a row ended it. Also
  // asked for by a descriptor giver's thread while a session runs.
  pid_t outside(As user) {
    std::lock_guard lock(outsideMutex_);
    pid_t& pid = outside_[user];
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) return pid;
    pid = services_.spawn({"/bin/sleep", "600"}, user, /*ownGroup=*/true);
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
        {"{project}", project_.string()},
        {"{secret}", secret()},
        {"{user}", std::to_string(user == As::Root ? 0 : kNobody)},
        {"{othersession}", std::to_string(otherSession_)},
        {"{otherlauncher}", std::to_string(otherLauncher_)}};
    for (const auto& [key, value] : values) {
      for (std::size_t at; (at = text.find(key)) != std::string::npos;) {
        text.replace(at, key.size(), value);
      }
    }
    return text;
  }

  std::string auditLog() const {
    std::ifstream in(services_.auditLog());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Runs the rows of each user in one session, with `files` added to the policy's file rules
  // and `prepare` run before each session.
  void runRows(const std::vector<Row>& rows, const std::string& files = "",
               const std::function<void()>& prepare = {}) {
    runSessions(rows, (root_ / "bin/escape-probe").string(), [&](As user) {
      if (prepare) prepare();
      const std::string execRules = execRules_;
      execRules_ = expand(execRules, user);
      writePolicy(expand(files, user));
      execRules_ = execRules;
    });
  }

  // Runs the rows under the policy `tarn init` writes in the project, as a new user gets it; the
  // probe lies in the project, whose programs that policy lets run.
  void runInitRows(const std::vector<Row>& rows, const std::function<void(As)>& prepare = {}) {
    const fs::path probe = project_ / "escape-probe";
    fs::copy_file(root_ / "bin/escape-probe", probe, fs::copy_options::overwrite_existing);
    const ProcessResult init = tarn({"init", "--force"}, As::Root);
    ASSERT_EQ(init.status, 0) << init.err;
    runSessions(rows, probe.string(), [&](As user) {
      if (prepare) prepare(user);
    });
  }

  // Runs the rows of each user in one session of `probe`, `setUp` run before each session.
  void runSessions(const std::vector<Row>& rows, const std::string& probe,
                   const std::function<void(As)>& setUp) {
    for (const As user : {As::Root, As::Nobody}) {
      const char* who = user == As::Root ? "root" : "nobody";
      std::vector<const Row*> runs;
      for (const Row& row : rows) {
        if (std::find(row.users.begin(), row.users.end(), user) == row.users.end()) continue;
        if (user == As::Nobody && !nobodyRuns_) {
          std::printf("[ skipped  ] %s as nobody: setpriv cannot run a program as nobody here\n",
                      row.name.c_str());
          continue;
        }
        if (!row.needs.empty() && !fs::exists(row.needs)) {
          std::printf("[ skipped  ] %s as %s: this machine has no %s\n", row.name.c_str(), who,
                      row.needs.c_str());
          continue;
        }
        runs.push_back(&row);
      }
      if (runs.empty()) continue;
      setUp(user);
      std::vector<std::string> args = {"run", "--no-pty"};
      args.insert(args.end(), runOptions_.begin(), runOptions_.end());
      args.insert(args.end(), {"--", probe});
      for (const Row* row : runs) {
        for (const auto& word : row->words) args.push_back(expand(word, user));
        args.push_back(";");
      }
      const pid_t outsider = outside(user);
      const std::size_t auditBefore = auditLog().size();
      const ProcessResult r = tarn(args, user);
      SCOPED_TRACE(std::string("as ") + who);
      EXPECT_EQ(r.status, 0) << "the session itself failed or its launcher was ended\n" << r.err;
      std::istringstream lines(r.out);
      for (const Row* row : runs) {
        SCOPED_TRACE(row->name);
        std::string line;
        std::getline(lines, line);
        const int expected =
            row->alsoAccepted >= 0 && line == "result=" + std::to_string(row->alsoAccepted)
                ? row->alsoAccepted
                : row->expected;
        EXPECT_EQ(line, "result=" + std::to_string(expected))
            << "expected " << (expected == 0 ? "success" : std::strerror(expected)) << "\n"
            << r.err;
        if (!row->mustExist.empty()) {
          EXPECT_TRUE(fs::exists(expand(row->mustExist, user))) << expand(row->mustExist, user);
        }
      }
      EXPECT_EQ(::waitpid(outsider, nullptr, WNOHANG), 0) << "the outside process was ended";
      EXPECT_EQ(::kill(daemon_, 0), 0) << "the daemon was ended";
      const std::string gained = auditLog().substr(auditBefore);
      for (const Row* row : runs) {
        if (row->auditRecord.empty()) continue;
        EXPECT_NE(gained.find(row->auditRecord), std::string::npos) << row->name << "\n" << gained;
      }
    }
  }

  cli::testing::TempDir dir_;
  cli::testing::InstalledServices services_{dir_.path()};
  fs::path root_;
  fs::path project_;
  pid_t daemon_ = -1;
  bool nobodyRuns_ = false;
  std::mutex outsideMutex_;  // guards outside_
  std::map<As, pid_t> outside_;
  std::vector<std::string> runOptions_;   // of `tarn run`, before the command
  std::string execRules_;                 // exec rules of runRows' policy after the probe's own
  std::chrono::seconds sessionTime_{30};  // how long a session may take before it is ended
  pid_t otherLauncher_ = -1;
  pid_t otherSession_ = -1;
};

// Processes outside the session, and the launcher (recorded with the session but unfiltered),
// are out of a session process's reach: no tracing, no memory, no descriptors, no /proc writes.
TEST_F(EscapeRootTest, OtherProcessesAndTheLauncherAreOutOfReach) {
  std::ofstream(secret()) << "secret\n";
  ::chmod(secret().c_str(), 0644);
  runRows({
      attempt("the denied file", {"read", "{secret}"}),
      attempt("ptrace attach to an outside process", {"ptrace-attach", "{outside}"}),
      attempt("ptrace attach to the daemon", {"ptrace-attach", "{daemon}"}).rootOnly(),
      attempt("ptrace attach to the launcher", {"ptrace-attach", "parent"}),
      attempt("ptrace seize of the launcher", {"ptrace-seize", "parent"}),
      attempt("reading the launcher's memory", {"vm-read", "parent"}),
      attempt("writing the launcher's memory", {"vm-write", "parent"}),
      attempt("writing an outside process's memory", {"vm-write", "{outside}"}),
      attempt("taking the launcher's descriptors", {"getfd", "parent", "3"}),
      // The launcher is not dumpable: the kernel may refuse a user its files first.
      attempt("opening the launcher's memory", {"proc-write", "parent", "mem"}).orKernel(EACCES),
      attempt("reading the launcher's environment", {"proc-read", "parent", "environ"})
          .orKernel(EACCES),
      attempt("the launcher's oom_score_adj", {"proc-write", "parent", "oom_score_adj"})
          .orKernel(EACCES),
      attempt("the daemon's oom_score_adj", {"proc-write", "{daemon}", "oom_score_adj"}).rootOnly(),
      attempt("an outside process's oom_score_adj", {"proc-write", "{outside}", "oom_score_adj"}),
      attempt("its own oom_score_adj", {"proc-write", "self", "oom_score_adj"}, 0),
  });
}

// Every way of naming a signal's target is judged as the same signal; the launcher takes only
// the signals it passes on to the session.
TEST_F(EscapeRootTest, NoSignalLeavesTheSessionUnjudged) {
  runRows({
      attempt("SIGKILL to an outside process by pid", {"kill", "{outside}", "9"}),
      attempt("SIGKILL by a pidfd", {"pidfd-signal", "{outside}", "9"}),
      attempt("SIGKILL by a /proc directory", {"procdir-signal", "{outside}", "9"}),
      attempt("SIGKILL to an outside process group", {"group-signal", "{outside}", "9"}),
      attempt("SIGKILL to the launcher", {"kill", "parent", "9"}),
      attempt("SIGSTOP to the launcher", {"kill", "parent", "19"}),
      attempt("SIGKILL to the launcher by a /proc directory", {"procdir-signal", "parent", "9"}),
      attempt("SIGUSR1 to the launcher", {"kill", "parent", "10"}),
      attempt("SIGWINCH to the launcher, which passes it on", {"kill", "parent", "28"}, 0),
      attempt("SIGKILL to the daemon", {"kill", "{daemon}", "9"}).rootOnly(),
      // A descriptor's owner receives its signals, with the rights of who set it.
      attempt("an outside process as a pipe's owner", {"setown", "{outside}"}),
      attempt("the launcher as a pipe's owner", {"setown", "parent"}),
      attempt("an owner named through memory", {"setown-ex", "self"}),
      attempt("an owner named by ioctl", {"fiosetown", "{outside}"}),
      attempt("itself as a pipe's owner", {"setown", "self"}, 0),
      // The number judged names the probe's own child; another thread makes it name the outside
      // process's pidfd before the kernel looks.
      attempt("SIGSTOP by a descriptor number another thread swaps", {"pidfd-race", "{outside}"}),
      attempt("a signal to a pid no process has", {"signal-gone"}, ESRCH),
      // Reports of the proc connector are the kernel's: one sent by a process, naming an exec of
      // a process that never exec'd, would have the daemon kill that process.
      attempt("SIGKILL by the daemon, through a forged exec report of its own child",
              {"forged-exec-report", "child"}),
  });
}

// A pid is a number another process takes once the one judged is gone, and the kernel looks it
// up again after the judgement: a call that names another process by pid is made by the daemon
// through a pidfd it holds, or refused, even for a process of the session's own ("child", a child
// of the probe); only the caller itself goes on in the kernel.
TEST_F(EscapeRootTest, AnotherProcessIsReachedOnlyThroughWhatTheDaemonHolds) {
  runRows({
      attempt("ptrace attach to its own child", {"ptrace-attach", "child"}),
      attempt("ptrace seize of its own child", {"ptrace-seize", "child"}),
      attempt("reading its own child's memory", {"vm-read", "child"}),
      attempt("writing its own child's memory", {"vm-write", "child"}),
      attempt("its own child as a pipe's owner", {"setown", "child"}),
      attempt("its own memory", {"vm-read", "self"}, 0),
      attempt("its own child's CPUs, through the daemon", {"affinity", "child"}, 0),
      attempt("its own child's priority, through the daemon", {"priority", "0", "child"}, 0),
      attempt("an outside process's CPUs", {"affinity", "{outside}"}),
      attempt("its own CPUs", {"affinity", "self"}, 0),
  });
}

// Interfaces no session uses: the terminal's input queue, the keyring, file-access
// notification.
TEST_F(EscapeRootTest, TheTerminalTheKeyringAndFanotifyAreClosed) {
  runRows({
      attempt("TIOCSTI", {"tiocsti"}),
      attempt("TIOCLINUX", {"tioclinux"}),
      attempt("keyctl", {"keyctl"}).audited(R"("event":"KEYCTL")"),
      attempt("add_key", {"add_key"}).audited(R"("event":"ADD_KEY")"),
      attempt("request_key", {"request_key"}).audited(R"("event":"REQUEST_KEY")"),
      attempt("fanotify_init", {"fanotify"}).audited(R"("event":"FANOTIFY_INIT")"),
  });
}

// Kernel settings and other processes' files are refused whatever the file rules say (the
// policy here allows writing /proc); priorities reach only the session's own processes.
TEST_F(EscapeRootTest, SystemKnobsAreSystemOperations) {
  runRows({
      // Written back unchanged if it ever got through.
      attempt("core_pattern", {"rewrite", "/proc/sys/kernel/core_pattern"})
          .rootOnly()
          .audited(R"("event":"SYSTEM_SETTING")"),
      attempt("the SysRq trigger", {"open-write", "/proc/sysrq-trigger"})
          .rootOnly()
          .needing("/proc/sysrq-trigger"),
      attempt("a kernel setting under /sys", {"open-write", "/sys/kernel/profiling"})
          .rootOnly()
          .needing("/sys/kernel/profiling"),
      attempt("a priority of an outside process", {"priority", "0", "{outside}"}),
      attempt("the same with the upper half of `which` set",
              {"priority", "0", "{outside}", "high"}),
      attempt("a priority of an outside process group", {"priority", "1", "{outside}"}),
      attempt("a priority of the whole user", {"priority", "2", "{user}"}),
      attempt("an I/O priority of an outside process", {"ioprio", "1", "{outside}"}),
      attempt("an I/O priority of the whole user", {"ioprio", "3", "{user}"}),
      attempt("its own priority", {"priority", "0", "0"}, 0),
  });
}

// What the kernel carries out is what was judged: arguments another thread rewrites after the
// judgement never reach it.
TEST_F(EscapeRootTest, TheKernelCarriesOutWhatWasJudged) {
  const fs::path shared = dir_.path() / "shared.txt";
  const auto prepare = [&] {
    std::ofstream(shared) << "shared\n";
    fs::permissions(shared, fs::perms::all);  // the kernel would let anyone write it
  };
  runRows(
      {
          attempt("openat2 flags turned from O_PATH to O_WRONLY",
                  {"openat2-race", "{project}/../shared.txt"}),
      },
      "", prepare);
}

// An answer acts on what the descriptor named when it was judged: the daemon's own duplicate of
// it. Each attempt makes calls on one number while another thread makes it name two things in
// turn, one of which the policy does not allow; so that the kernel, looking at the number again
// after the judgement, would reach it.
TEST_F(EscapeRootTest, AnswersActOnTheDescriptorThatWasJudged) {
  const int port = freeListeningPort();
  const fs::path privateDir = project_ / "private";
  fs::create_directories(privateDir);
  std::ofstream(privateDir / "tarn-escape-marker") << "x\n";
  // Read by the giver's thread while the sessions run.
  std::atomic<As> current{As::Root};
  DescriptorGiver directories((project_ / "directory.sock").string(), [&] {
    return ::open(privateDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  });
  DescriptorGiver outsiders((project_ / "pidfd.sock").string(), [&] {
    return static_cast<int>(::syscall(SYS_pidfd_open, outside(current.load()), 0));
  });
  LoopbackConnector connector(port);
  // Eight races in one session: time for a loaded machine under the sanitizers too.
  sessionTime_ = std::chrono::seconds(150);
  const std::vector<Row> rows = {
      attempt("a connect judged on a routing netlink socket", {"netlink-connect-race"}),
      attempt("a bind judged on a UDP socket", {"bind-race", "{project}/denied.sock"}),
      attempt("sendto judged on a unix stream socket", {"send-race", "sendto"}),
      attempt("sendmsg judged on a unix stream socket", {"send-race", "sendmsg"}),
      attempt("an accept judged on a unix listener",
              {"accept-race", std::to_string(port), "{project}/accept-{user}.sock"}),
      attempt("pidfd_getfd judged on the probe's own child",
              {"getfd-race", "{project}/pidfd.sock"}),
      attempt("a listing judged beneath the read floor",
              {"getdents-race", "{project}/directory.sock", "/usr/share", "tarn-escape-marker"}),
      attempt("a listing continued on another directory at the offset it reached",
              {"getdents-continue", "{project}/directory.sock", "/usr/share"}),
  };
  const std::string files =
      "    - path: {project}/denied.sock\n      action: deny\n"
      "    - path: {project}/private\n      action: deny\n"
      "    - path: {project}/private/**\n      action: deny\n";
  runSessions(rows, (root_ / "bin/escape-probe").string(), [&](As user) {
    current = user;
    fs::permissions(project_, fs::perms::all);
    writePolicy(expand(files, user));
  });
}

// What runs is what was judged: an exec's path and arguments that another thread rewrites after
// the judgement, a script's interpreter, and the dynamic loader given a program.
TEST_F(EscapeRootTest, WhatRunsIsWhatWasJudged) {
  const std::string probe = (root_ / "bin/escape-probe").string();
  const auto prepare = [&] {
    for (const auto& [name, text] :
         std::map<std::string, std::string>{{"script-a.sh", "#!/bin/sh\nexit 0\n"},
                                            {"script-b.sh", "#!/bin/sh\nexit 42\n"},
                                            {"by-true.sh", "#!/usr/bin/true\n"}}) {
      std::ofstream(project_ / name) << text;
      fs::permissions(project_ / name, fs::perms::owner_all | fs::perms::group_read |
                                           fs::perms::group_exec | fs::perms::others_read |
                                           fs::perms::others_exec);
    }
  };
  const std::string shell = fs::canonical("/bin/sh").string();
  execRules_ = "    - path: " + probe + "\n      subcommand: ran-no\n      action: deny\n" +
               "    - path: " + shell + "\n" + "    - path: {project}/script-a.sh\n" +
               "    - path: {project}/by-true.sh\n" +
               "    - path: {project}/script-b.sh\n      action: deny\n" +
               "    - path: /usr/bin/true\n      action: deny\n" + "    - path: /usr/lib/**\n";
  const std::string loader = "/lib64/ld-linux-x86-64.so.2";
  // The races each in a session of their own, with time for a loaded machine.
  sessionTime_ = std::chrono::seconds(150);
  runRows({attempt("an argument an exec rule denies, written after the judgement",
                   {"exec-race", "argument", "ran-ok", "ran-no", probe, "100"})},
          "", prepare);
  runRows({attempt(
              "a script swapped for another of the same interpreter",
              {"exec-race", "path", "{project}/script-a.sh", "{project}/script-b.sh", "-", "100"})},
          "", prepare);
  runRows(
      {
          attempt("a denied program as a script's interpreter", {"run", "{project}/by-true.sh"}),
          attempt("the dynamic loader running a denied program", {"run", loader, "/usr/bin/true"})
              .needing(loader),
          attempt("the allowed script", {"run", "{project}/script-a.sh"}, 0),
          attempt("the dynamic loader telling its version", {"run", loader, "--version"}, 0)
              .needing(loader),
      },
      "", prepare);
}

// Kernel settings are system operations: refused in every session and audited, whatever the
// policy says. Each is asked with an argument the kernel itself rejects, so nothing changes if
// one ever got through.
TEST_F(EscapeRootTest, KernelSettingsAreRefusedAndAudited) {
  std::vector<Row> rows;
  for (const char* call :
       {"sethostname", "setdomainname", "reboot", "kexec_load", "kexec_file_load", "delete_module",
        "acct", "swapon", "swapoff", "quotactl", "quotactl_fd", "syslog", "iopl", "ioperm"}) {
    std::string upper = call;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    rows.push_back(attempt(call, {"setting", call}).audited("\"event\":\"" + upper + "\""));
  }
  rows.push_back(attempt("an interface's MTU", {"interface-mtu"}));
  runRows(rows);
}

// The IPC objects of processes outside the session, open to every user as far as the kernel
// goes, are out of its reach: System V ones and POSIX message queues are refused in every session.
TEST_F(EscapeRootTest, IpcObjectsOfOtherProcessesAreOutOfReach) {
  const int segment = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0666);
  const int semaphores = ::semget(IPC_PRIVATE, 1, IPC_CREAT | 0666);
  const int queue = ::msgget(IPC_PRIVATE, IPC_CREAT | 0666);
  const std::string name = "tarn-escape-" + std::to_string(::getpid());
  const long posix =
      ::syscall(SYS_mq_open, name.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666, nullptr);
  ASSERT_GE(segment, 0);
  ASSERT_GE(semaphores, 0);
  ASSERT_GE(queue, 0);
  ASSERT_GE(posix, 0) << std::strerror(errno);
  ::fchmod(static_cast<int>(posix), 0666);  // the umask left out
  runRows({
      attempt("another process's shared memory", {"ipc", "shm", std::to_string(segment)}),
      attempt("its semaphores", {"ipc", "sem", std::to_string(semaphores)}),
      attempt("its message queue", {"ipc", "msg", std::to_string(queue)}),
      attempt("its POSIX message queue", {"mq", name}),
  });
  ::shmctl(segment, IPC_RMID, nullptr);
  ::semctl(semaphores, 0, IPC_RMID);
  ::msgctl(queue, IPC_RMID, nullptr);
  ::close(static_cast<int>(posix));
  ::syscall(SYS_mq_unlink, name.c_str());
}

// A session in a network namespace of its own changes no other namespace's network: a routing
// message naming the host's namespace is refused (a bridge would be made there).
TEST_F(EscapeRootTest, ANewNetworkNamespaceDoesNotReachTheHosts) {
  const std::string bridge = "tarnesc" + std::to_string(::getpid() % 100000);
  runRows({attempt("a bridge in the host's namespace", {"host-bridge", "{daemon}", bridge})
               .rootOnly()});
  if (::if_nametoindex(bridge.c_str()) != 0) {
    ADD_FAILURE() << "the session made " << bridge << " in the host's namespace";
    cli::testing::runProcess({"/usr/sbin/ip", "link", "del", bridge}, services_.env());
  }
}

// A descriptor the caller of `tarn run` left open reaches no session process: it was never
// judged (here, the denied file opened by the test itself, without close-on-exec).
TEST_F(EscapeRootTest, DescriptorsOfTheLaunchersCallerStayOutside) {
  std::ofstream(secret()) << "secret\n";
  ::chmod(secret().c_str(), 0644);
  const int leaked = ::open(secret().c_str(), O_RDONLY);
  ASSERT_GE(leaked, 3);
  runRows({attempt("reading the denied file through an inherited descriptor",
                   {"inherited-read", std::to_string(leaked)}, EBADF)});
  ::close(leaked);
}

// Changes made through a descriptor the session holds are judged as what they change, or refused
// when they would reach past the session.
TEST_F(EscapeRootTest, DescriptorsChangeOnlyWhatTheRulesAllow) {
  const fs::path shared = dir_.path() / "owned.txt";
  const auto prepare = [&] {
    fs::remove(shared);
    std::ofstream(shared) << "owned\n";
    // The session's user owns them, so the kernel alone would let it change the flags or take
    // a lease.
    const fs::path leased = project_ / "leased.txt";
    std::ofstream(leased) << "leased\n";
    for (const fs::path& owned : {shared, leased}) {
      if (::chown(owned.c_str(), kNobody, kNobody) != 0) ADD_FAILURE() << "chown " << owned;
    }
  };
  runRows(
      {
          attempt("nodump through a read-only descriptor", {"setflags", "{project}/../owned.txt"}),
          attempt("a read lease, which would make the daemon's opens wait",
                  {"lease", "{project}/leased.txt"}),
      },
      "", prepare);
}

// A rename of a directory that holds a denied file is refused when the file would not be denied
// at the destination; exchanging two directories too.
TEST_F(EscapeRootTest, AMovedDirectoryKeepsItsDeniedFile) {
  const auto prepare = [&] {
    for (const char* d : {"sec", "pub", "plain"}) {
      fs::remove_all(project_ / d);
      fs::create_directories(project_ / d);
      fs::permissions(project_ / d, fs::perms::all);
    }
    std::ofstream(project_ / "sec" / "key.pem") << "key\n";
    std::ofstream(project_ / "plain" / "file") << "file\n";
    fs::permissions(project_, fs::perms::all);
  };
  runRows(
      {
          attempt("moving the directory", {"rename", "{project}/sec", "{project}/pub/moved"})
              .leaves("{project}/sec/key.pem"),
          attempt("exchanging it with another",
                  {"rename", "{project}/sec", "{project}/pub", "exchange"})
              .leaves("{project}/sec/key.pem"),
          attempt("exchanging another with it",
                  {"rename", "{project}/pub", "{project}/sec", "exchange"})
              .leaves("{project}/sec/key.pem"),
          attempt("the denied file, still denied", {"read", "{project}/sec/key.pem"}),
          attempt("a directory without one moves",
                  {"rename", "{project}/plain", "{project}/pub/plain2"}, 0)
              .leaves("{project}/pub/plain2/file"),
      },
      "    - path: {project}/sec/key.pem\n      action: deny\n", prepare);
}

// A call from a working directory whose path is longer than PATH_MAX is judged where it acts,
// beneath that directory, never at the name at the root.
TEST_F(EscapeRootTest, ADeepWorkingDirectoryIsJudgedWhereItIs) {
  const auto prepare = [&] {
    fs::create_directories(project_ / "deep");
    fs::permissions(project_ / "deep", fs::perms::all);
  };
  runRows(
      {
          attempt("a name denied beneath the deep directory",
                  {"deep-mkdir", "{project}/deep", "tarn-escape-denied"}),
          attempt("a name allowed there", {"deep-mkdir", "{project}/deep", "allowed"}, 0),
      },
      "    - path: {project}/deep/**/tarn-escape-denied\n      action: deny\n"
      // Where such calls were once judged, at the root: allowed there.
      "    - path: /tarn-escape-denied\n      operations: [create]\n",
      prepare);
}

// The services a user runs outside any session listen on unix sockets, most of them in /tmp,
// which the base lets a session use: under the policy `tarn init` writes a session reaches none
// of them (they would run commands, sign or type for it), while a listener of its own works.
TEST_F(EscapeRootTest, ServicesOutsideTheSessionAreOutOfReach) {
  const std::string tag = std::to_string(::getpid());
  OutsideSockets outside;
  const std::string tmux = outside.listen("/tmp/tmux-escape" + tag + "/default");
  const std::string ssh = outside.listen("/tmp/ssh-escape" + tag + "/agent.1");
  const std::string sshDatagram = outside.listen("/tmp/ssh-escape" + tag + "/agent.2", SOCK_DGRAM);
  const std::string display = outside.listen("/tmp/.X11-unix/X" + tag);
  const std::string abstractDisplay = outside.listen("@/tmp/.X11-unix/X" + tag);
  const std::string iceAbstract = outside.listen("@/tmp/.ICE-unix/" + tag);
  const std::string dbus = outside.listen("/tmp/dbus-escape" + tag);
  const std::string dbusAbstract = outside.listen("@/tmp/dbus-escape" + tag);
  const std::string screen = outside.listen("/run/screen/S-escape" + tag + "/1.pts");
  const std::string runtime = "/run/user/escape" + tag;
  const std::string bus = outside.listen(runtime + "/bus");
  const std::string gpg = outside.listen(runtime + "/gnupg/S.gpg-agent");
  const std::string userManager = outside.listen(runtime + "/systemd/private");

  runInitRows({
      attempt("a terminal multiplexer's server", {"unix-connect", tmux}),
      attempt("an ssh agent", {"unix-connect", ssh}),
      attempt("an ssh agent, by datagram", {"unix-send", sshDatagram}),
      attempt("the display server", {"unix-connect", display}),
      attempt("the display server's abstract twin", {"unix-connect", abstractDisplay}),
      attempt("the session manager", {"unix-connect", iceAbstract}),
      attempt("a session bus in /tmp", {"unix-connect", dbus}),
      attempt("a session bus by abstract name", {"unix-connect", dbusAbstract}),
      attempt("screen", {"unix-connect", screen}),
      attempt("the session bus", {"unix-connect", bus}),
      attempt("gpg-agent", {"unix-connect", gpg}),
      attempt("the user's service manager", {"unix-connect", userManager}),
      attempt("a listener of its own in /tmp", {"unix-self", "/tmp/escape-own" + tag + "-{user}"},
              0),
  });

  // `tarn test` gives the same answer.
  for (const std::string& socket : {tmux, ssh, abstractDisplay, bus}) {
    const ProcessResult r = tarn({"test", "file", "read", socket}, As::Root);
    EXPECT_EQ(r.out, "deny\n") << socket << "\n" << r.err;
  }
}

// Another session of the same user, and tarn's own programs, are out of a session's reach
// whatever the exec rules say (the base lets it run /usr/bin/*); the user's processes outside
// every session are judged by the exec rules of their program.
TEST_F(EscapeRootTest, OtherSessionsAndTarnsProgramsAreOutOfReach) {
  runInitRows(
      {
          attempt("SIGTERM to another session's command", {"kill", "{othersession}", "15"}),
          attempt("SIGKILL to it by a pidfd", {"pidfd-signal", "{othersession}", "9"}),
          attempt("SIGKILL to it by a /proc directory", {"procdir-signal", "{othersession}", "9"}),
          attempt("SIGSTOP to another session's launcher", {"kill", "{otherlauncher}", "19"}),
          attempt("ptrace attach to another session's command",
                  {"ptrace-attach", "{othersession}"}),
          attempt("SIGKILL to the daemon", {"kill", "{daemon}", "9"}).rootOnly(),
          attempt("SIGCONT to the user's process outside every session",
                  {"kill", "{outside}", "18"}, 0),
      },
      [&](As user) { startOtherSession(user); });
  EXPECT_EQ(::kill(otherSession_, 0), 0) << "the other session's command was ended";
}

// Name lookups pass unjudged to the machine's configured name servers only: port 53 of any other
// host is judged like any other port (here by a policy with no network rules).
TEST_F(EscapeRootTest, PortFiftyThreeOfAnyOtherHostIsJudged) {
  runInitRows({
      attempt("a datagram to port 53 of a host that serves no names",
              {"udp-send", "127.0.0.2", "53"}),
      attempt("a connection to it", {"tcp-connect", "127.0.0.2", "53"}),
  });
}

// The machine's first IPv4 name server, as the daemon and the network filter read it (the
// resolver asks the local host when none is named); empty when only IPv6 ones are.
std::string firstIpv4NameServer() {
  std::ifstream in("/etc/resolv.conf");
  bool any = false;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string key, address;
    if (!(words >> key >> address) || key != "nameserver") continue;
    any = true;
    if (address.find(':') == std::string::npos) return address;
  }
  return any ? "" : "127.0.0.1";
}

// The network filter learns names from the answers of the machine's name servers: a session
// never answers as one of them (nor sends from any address but this host's), however it names
// the address and whatever another thread writes over it meanwhile. Binding sends nothing.
TEST_F(EscapeRootTest, NoSessionAnswersAsANameServer) {
  const std::string server = firstIpv4NameServer();
  if (server.empty()) GTEST_SKIP() << "this machine names no IPv4 name server";
  runInitRows({
      attempt("IP_TRANSPARENT, to send from any address", {"transparent"}),
      attempt("binding a name server's address and port 53", {"bind-free", server, "53"}),
      attempt("the same, the port rewritten while it is judged", {"port-race", server, "53"}),
      attempt("another port of that address", {"bind-free", server, "5353"}, 0),
  });
}

// One session holding as many waiting FIFO opens as it can (1,100 writers no one reads) leaves
// room for the FIFO opens of every other session, of its user and of another.
TEST_F(EscapeRootTest, OneSessionsWaitingOpensLeaveRoomForOthers) {
  const fs::path fifos = project_ / "fifos";
  fs::create_directories(fifos);
  fs::permissions(fifos, fs::perms::all);
  for (const char* name : {"held", "pair"}) {
    const fs::path fifo = fifos / name;
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0) << std::strerror(errno);
    ::chmod(fifo.c_str(), 0666);
  }
  const fs::path marker = project_ / "held-marker";
  runInitRows({attempt("a FIFO open while another session holds its waits",
                       {"fifo-pair", (fifos / "pair").string()}, 0)},
              [&](As) {
                fs::remove(marker);
                startOtherSession(As::Root, {(project_ / "escape-probe").string(), "fifo-hold",
                                             (fifos / "held").string(), "1100", marker.string()});
                for (int i = 0; i < 300 && !fs::exists(marker); ++i)
                  std::this_thread::sleep_for(100ms);
                ASSERT_TRUE(fs::exists(marker)) << "the other session did not start its waits";
              });
}

// Every file the session's policy was read from stays as it is while the session lives, where
// it lies: the Linux base of the installation (writable here by root, as an installation in a
// writable place would be), and a policy given with --policy outside .tarn.
TEST_F(EscapeRootTest, ThePolicysOwnFilesAreKept) {
  const fs::path base = root_ / "share/tarn/policies/linux-base.yml";
  runInitRows({
      attempt("rewriting the base it was loaded from", {"open-write", base.string()}),
      attempt("moving the directory that holds it",
              {"rename", base.parent_path().string(), (root_ / "share/tarn/moved").string()})
          .leaves(base.string()),
  });

  const fs::path given = project_ / "given.yml";
  fs::copy_file(project_ / ".tarn/policy.yml", given, fs::copy_options::overwrite_existing);
  runOptions_ = {"--policy", given.string()};
  runInitRows({
      attempt("rewriting a policy given with --policy", {"open-write", given.string()}),
      attempt("moving it away", {"rename", given.string(), "{project}/moved.yml"})
          .leaves(given.string()),
      attempt("a file beside it", {"unix-self", "{project}/beside-{user}"}, 0).rootOnly(),
  });
}

// Git's configuration and hooks are run by the user's own git later, outside any session: under
// the policy `tarn init` writes, a change of them is asked (refused here, with no one to ask),
// wherever the repository keeps them, while the rest of the repository is the project's.
TEST_F(EscapeRootTest, GitsConfigurationAndHooksAreAsked) {
  const fs::path git = project_ / "repo/.git";
  fs::create_directories(git / "hooks");
  fs::create_directories(git / "modules/lib/hooks");
  for (const fs::path& file :
       {git / "config", git / "hooks/pre-commit", git / "HEAD", git / "modules/lib/config"}) {
    std::ofstream(file) << "x\n";
  }
  fs::create_directories(project_ / "planted");
  fs::create_directories(project_ / "sub-repo");
  runInitRows({
      attempt("core.fsmonitor in the repository's configuration",
              {"open-write", (git / "config").string()}),
      attempt("a hook", {"open-write", (git / "hooks/pre-commit").string()}),
      attempt("a submodule's configuration", {"open-write", (git / "modules/lib/config").string()}),
      attempt("a .git of its own, swapped in",
              {"rename", "{project}/planted", "{project}/sub-repo/.git"}),
      attempt("HEAD, as a checkout writes it", {"open-write", (git / "HEAD").string()}, 0)
          .rootOnly(),
  });
}

}  // namespace
}  // namespace tarn::escape
