#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

#include "SupervisorFixture.h"
#include "es/linux/CallContext.h"
#include "es/linux/SupervisedLaunch.h"

namespace tarn::platform::testing {
namespace {

using Kind = SyscallEventKind;

int listenTcp(int& port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(s, 4096);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return s;
}

int listenUnix(const std::string& path) {
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(s, 16);
  return s;
}

class LinuxEventSourceRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sup.unavailable().empty()) GTEST_SKIP() << sup.unavailable();
    vars["{dir}"] = dir.path();
    dir.file("allowed", "allowed content");
    dir.file("secret", "secret content");
    dir.sub("sub");
    dir.sub("secretdir");
    dir.file("secretdir/inner", "inner");
    setxattr((dir.path() + "/allowed").c_str(), "user.tag", "v", 1, 0);
    unixServer = listenUnix(dir.path() + "/sock");
    tcpOk = listenTcp(portOk);
    tcpBad = listenTcp(portBad);
    vars["{port_ok}"] = std::to_string(portOk);
    vars["{port_bad}"] = std::to_string(portBad);
    outside = fork();
    if (outside == 0) {
      setpgid(0, 0);  // a process group of its own, which only it is in
      // Its descriptor 0 is named by a row: open whatever the test's own input is. It lives
      // until the tear-down kills it, however slow the run.
      if (int in = open("/dev/null", O_RDONLY); in >= 0 && in != 0) dup2(in, 0);
      execl("/bin/sleep", "sleep", "3600", nullptr);
      _exit(1);
    }
    vars["{outside}"] = std::to_string(outside);
  }
  void TearDown() override {
    if (outside > 0) {
      kill(outside, SIGKILL);
      waitpid(outside, nullptr, 0);
    }
    for (int fd : {unixServer, tcpOk, tcpBad}) {
      if (fd >= 0) close(fd);
    }
  }
  std::string expand(std::string s) const {
    for (const auto& [k, v] : vars) {
      for (std::size_t at; (at = s.find(k)) != std::string::npos;) s.replace(at, k.size(), v);
    }
    return s;
  }
  void expectOpensJudgedWhereTheyLead(const TempDir& dir);

  RunResult probe(std::vector<std::string> args) {
    for (auto& a : args) a = expand(a);
    args.insert(args.begin(), Supervisor::probe());
    return sup.run(args);
  }

  Supervisor sup;
  TempDir dir;
  std::map<std::string, std::string> vars;
  int unixServer = -1, tcpOk = -1, tcpBad = -1, portOk = 0, portBad = 0;
  pid_t outside = -1;
};

// Tests that hand a pid on at once (as root, through ns_last_pid) have the machine's next pids
// given again: run alone, so that no other test's processes share a pid within a clock tick.
class SessionPidHandOnRootTest : public LinuxEventSourceRootTest {};

// One row per event kind: the command, what the policy denies, the errno the command sees and
// the event the daemon is asked about.
struct Row {
  const char* name;
  std::vector<std::string> command;
  std::vector<DenyRule> deny;
  int expectedErrno;
  Kind expectedKind;
  std::string expectedPath;  // empty: any
};

TEST_F(LinuxEventSourceRootTest, EveryEventKindIsJudgedAndAnswered) {
  const std::string d = dir.path();
  const std::vector<Row> rows = {
      {"open read", {"open", "{dir}/allowed", "r"}, {}, 0, Kind::Open, d + "/allowed"},
      {"open denied",
       {"open", "{dir}/secret", "r"},
       {{Kind::Open, d + "/secret"}},
       EPERM,
       Kind::Open,
       d + "/secret"},
      {"legacy open denied",
       {"open", "{dir}/secret", "r", "legacy"},
       {{Kind::Open, d + "/secret"}},
       EPERM,
       Kind::Open,
       d + "/secret"},
      {"open through a symbolic link judges the target",
       {"open", "{dir}/link", "r"},
       {{Kind::Open, d + "/secret"}},
       EPERM,
       Kind::Open,
       d + "/secret"},
      {"create", {"open", "{dir}/sub/new", "create"}, {}, 0, Kind::Create, d + "/sub/new"},
      {"create denied",
       {"creat", "{dir}/secretdir/new"},
       {{Kind::Create, d + "/secretdir/"}},
       EPERM,
       Kind::Create,
       d + "/secretdir/new"},
      {"mkdir legacy denied",
       {"mkdir", "{dir}/secretdir/d", "legacy"},
       {{Kind::Create, d + "/secretdir/"}},
       EPERM,
       Kind::Create,
       d + "/secretdir/d"},
      {"mkdirat", {"mkdir", "{dir}/sub/d"}, {}, 0, Kind::Create, d + "/sub/d"},
      {"fifo", {"mknod", "{dir}/sub/fifo", "fifo"}, {}, 0, Kind::Create, d + "/sub/fifo"},
      {"symlink denied",
       {"symlink", "/etc/passwd", "{dir}/secretdir/l"},
       {{Kind::Create, d + "/secretdir/"}},
       EPERM,
       Kind::Create,
       d + "/secretdir/l"},
      {"unlink legacy denied",
       {"unlink", "{dir}/secret", "legacy"},
       {{Kind::Unlink, d + "/secret"}},
       EPERM,
       Kind::Unlink,
       d + "/secret"},
      {"unlinkat denied",
       {"unlink", "{dir}/secret"},
       {{Kind::Unlink, d + "/secret"}},
       EPERM,
       Kind::Unlink,
       d + "/secret"},
      {"rmdir denied",
       {"rmdir", "{dir}/secretdir"},
       {{Kind::Unlink, d + "/secretdir"}},
       EPERM,
       Kind::Unlink,
       d + "/secretdir"},
      {"rename legacy denied at its destination",
       {"rename", "{dir}/allowed", "{dir}/secret", "legacy"},
       {{Kind::Rename, d + "/secret"}},
       EPERM,
       Kind::Rename,
       d + "/secret"},
      {"renameat denied",
       {"rename", "{dir}/secret", "{dir}/sub/x", "at"},
       {{Kind::Rename, d + "/secret"}},
       EPERM,
       Kind::Rename,
       d + "/secret"},
      {"exchange judges both ends",
       {"rename", "{dir}/allowed", "{dir}/secret", "exchange"},
       {{Kind::Rename, d + "/secret"}},
       EPERM,
       Kind::Rename,
       d + "/allowed"},
      {"link denied",
       {"link", "{dir}/secret", "{dir}/sub/hard"},
       {{Kind::Link, d + "/secret"}},
       EPERM,
       Kind::Link,
       d + "/sub/hard"},
      {"truncate denied",
       {"truncate", "{dir}/secret"},
       {{Kind::Truncate, d + "/secret"}},
       EPERM,
       Kind::Truncate,
       d + "/secret"},
      {"chmod denied",
       {"chmod", "{dir}/secret"},
       {{Kind::SetMode, d + "/secret"}},
       EPERM,
       Kind::SetMode,
       d + "/secret"},
      {"fchmod denied",
       {"fchmod", "{dir}/secret"},
       {{Kind::SetMode, d + "/secret"}},
       EPERM,
       Kind::SetMode,
       d + "/secret"},
      {"chown denied",
       {"chown", "{dir}/secret"},
       {{Kind::SetOwner, d + "/secret"}},
       EPERM,
       Kind::SetOwner,
       d + "/secret"},
      {"utimes denied",
       {"utimes", "{dir}/secret"},
       {{Kind::Utimes, d + "/secret"}},
       EPERM,
       Kind::Utimes,
       d + "/secret"},
      {"setxattr denied",
       {"setxattr", "{dir}/secret", "user.a"},
       {{Kind::SetExtAttr, d + "/secret"}},
       EPERM,
       Kind::SetExtAttr,
       d + "/secret"},
      {"getxattr",
       {"getxattr", "{dir}/allowed", "user.tag"},
       {},
       0,
       Kind::GetExtAttr,
       d + "/allowed"},
      {"listxattr denied",
       {"listxattr", "{dir}/secret"},
       {{Kind::ListExtAttr, d + "/secret"}},
       EPERM,
       Kind::ListExtAttr,
       d + "/secret"},
      {"removexattr denied",
       {"removexattr", "{dir}/allowed", "user.tag"},
       {{Kind::DeleteExtAttr, d + "/allowed"}},
       EPERM,
       Kind::DeleteExtAttr,
       d + "/allowed"},
      {"readdir denied",
       {"readdir", "{dir}/secretdir"},
       {{Kind::ReadDir, d + "/secretdir"}},
       EPERM,
       Kind::ReadDir,
       d + "/secretdir"},
      {"exec denied",
       {"exec", "/usr/bin/true"},
       {{Kind::Exec, "/usr/bin/true"}},
       EPERM,
       Kind::Exec,
       "/usr/bin/true"},
      {"signal outside the session denied",
       {"kill", "{outside}", "10"},
       {{Kind::Signal, ""}},
       EPERM,
       Kind::Signal,
       ""},
      {"unix connect denied",
       {"connect-unix", "{dir}/sock"},
       {{Kind::UipcConnect, d + "/sock"}},
       EPERM,
       Kind::UipcConnect,
       d + "/sock"},
      {"unix connect", {"connect-unix", "{dir}/sock"}, {}, 0, Kind::UipcConnect, d + "/sock"},
      {"unix bind denied",
       {"bind-unix", "{dir}/secretdir/s"},
       {{Kind::UipcBind, d + "/secretdir/"}},
       EPERM,
       Kind::UipcBind,
       d + "/secretdir/s"},
      {"unix bind", {"bind-unix", "{dir}/sub/s"}, {}, 0, Kind::UipcBind, d + "/sub/s"},
      {"tcp connect", {"connect-tcp", "{port_ok}"}, {}, 0, Kind::NetworkFlow, ""},
      {"tcp connect denied",
       {"connect-tcp", "{port_bad}"},
       {{Kind::NetworkFlow, "", portBad}},
       EPERM,
       Kind::NetworkFlow,
       ""},
      {"udp sendto denied",
       {"sendto-udp", "{port_bad}"},
       {{Kind::NetworkFlow, "", portBad}},
       EPERM,
       Kind::NetworkFlow,
       ""},
      {"mount always denied", {"mount", "{dir}/sub"}, {}, EPERM, Kind::Mount, ""},
      {"chroot always denied", {"chroot", "{dir}/sub"}, {}, EPERM, Kind::Chroot, ""},
      {"clock setting always denied", {"settime"}, {}, EPERM, Kind::SetTime, ""},
      // The *at and newer forms of the calls above.
      {"openat2 denied",
       {"open", "{dir}/secret", "r", "openat2"},
       {{Kind::Open, d + "/secret"}},
       EPERM,
       Kind::Open,
       d + "/secret"},
      {"unlinkat of a directory denied",
       {"unlink", "{dir}/secretdir", "dir"},
       {{Kind::Unlink, d + "/secretdir"}},
       EPERM,
       Kind::Unlink,
       d + "/secretdir"},
      {"symlinkat denied",
       {"symlink", "/etc/passwd", "{dir}/secretdir/l", "at"},
       {{Kind::Create, d + "/secretdir/"}},
       EPERM,
       Kind::Create,
       d + "/secretdir/l"},
      {"linkat denied",
       {"link", "{dir}/secret", "{dir}/sub/hard", "at"},
       {{Kind::Link, d + "/secret"}},
       EPERM,
       Kind::Link,
       d + "/sub/hard"},
      {"fchmodat denied",
       {"chmod", "{dir}/secret", "at"},
       {{Kind::SetMode, d + "/secret"}},
       EPERM,
       Kind::SetMode,
       d + "/secret"},
      {"fchownat denied",
       {"chown", "{dir}/secret", "at"},
       {{Kind::SetOwner, d + "/secret"}},
       EPERM,
       Kind::SetOwner,
       d + "/secret"},
      {"utimensat denied",
       {"utimes", "{dir}/secret", "at"},
       {{Kind::Utimes, d + "/secret"}},
       EPERM,
       Kind::Utimes,
       d + "/secret"},
      {"setting an ACL denied",
       {"setxattr", "{dir}/secret", "system.posix_acl_access"},
       {{Kind::SetAcl, d + "/secret"}},
       EPERM,
       Kind::SetAcl,
       d + "/secret"},
      {"execveat denied",
       {"execveat", "/usr/bin/true"},
       {{Kind::Exec, "/usr/bin/true"}},
       EPERM,
       Kind::Exec,
       "/usr/bin/true"},
      {"signal to a thread outside denied",
       {"tgkill", "{outside}", "10"},
       {{Kind::Signal, ""}},
       EPERM,
       Kind::Signal,
       ""},
      {"signal to a process group outside denied",
       {"kill", "-{outside}", "10"},
       {{Kind::Signal, ""}},
       EPERM,
       Kind::Signal,
       ""},
      {"priority of a process outside denied",
       {"getpriority", "{outside}"},
       {{Kind::ProcCheck, ""}},
       EPERM,
       Kind::ProcCheck,
       ""},
      {"another process's working directory through procfs",
       {"open", "/proc/{outside}/cwd", "r"},
       {{Kind::GetTask, ""}},
       EPERM,
       Kind::GetTask,
       ""},
      {"another process's open file through procfs",
       {"open", "/proc/{outside}/task/{outside}/fd/0", "r"},
       {{Kind::GetTask, ""}},
       EPERM,
       Kind::GetTask,
       ""},
      {"remount always denied", {"mount", "{dir}/sub", "remount"}, {}, EPERM, Kind::Remount, ""},
      {"module loading always denied", {"finit-module"}, {}, EPERM, Kind::KextLoad, ""},
      {"a thread's open",
       {"thread-open", "{dir}/secret"},
       {{Kind::Open, d + "/secret"}},
       EPERM,
       Kind::Open,
       d + "/secret"},
      {"a grandchild's open",
       {"grandchild-open", "{dir}/secret"},
       {{Kind::Open, d + "/secret"}},
       EPERM,
       Kind::Open,
       d + "/secret"},
  };
  symlink((d + "/secret").c_str(), (d + "/link").c_str());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Supervisor local;
    for (const auto& rule : row.deny) local.deny(rule);
    std::vector<std::string> args = row.command;
    for (auto& a : args) a = expand(a);
    args.insert(args.begin(), Supervisor::probe());
    RunResult r = local.run(args);
    EXPECT_EQ(r.launchError, "");
    EXPECT_EQ(r.exitCode, row.expectedErrno);
    EXPECT_TRUE(local.sawEvent(row.expectedKind, row.expectedPath))
        << eventKindName(row.expectedKind) << " " << row.expectedPath;
  }
}

// What an exec runs is judged as the kernel runs it: a script's interpreters as execs of their own
// with the arguments the kernel gives them, and the dynamic loader not as a way around the exec
// rules. An allowed exec runs undisturbed (the check after it finds what was approved), however
// the kernel builds the new program's arguments.
TEST_F(LinuxEventSourceRootTest, WhatAnExecRunsIsJudged) {
  const std::string d = dir.path();
  const std::string loader = std::filesystem::canonical("/lib64/ld-linux-x86-64.so.2").string();
  const std::string shell = std::filesystem::canonical("/bin/sh").string();
  auto script = [&](const std::string& name, const std::string& text) {
    const std::string path = dir.file(name, text);
    chmod(path.c_str(), 0755);
    return path;
  };
  script("by-true.sh", "#!/usr/bin/true\n");
  script("by-sh.sh", "#!/bin/sh  -e \nexit 7\n");
  script("nested.sh", "#!" + d + "/by-sh.sh\n");
  std::filesystem::create_directory_symlink("/usr/bin", d + "/linked-bin");
  struct Case {
    const char* name;
    std::vector<std::string> command;
    std::vector<DenyRule> deny;
    int exitCode;
    std::string judged;                  // an exec judged of this file
    std::vector<std::string> arguments;  // with these arguments, when given
  };
  const std::vector<Case> cases = {
      {"a denied interpreter",
       {"exec", "{dir}/by-true.sh"},
       {{Kind::Exec, "/usr/bin/true"}},
       EPERM,
       "/usr/bin/true",
       {"/usr/bin/true", d + "/by-true.sh"}},
      {"an interpreter with its argument",
       {"exec", "{dir}/by-sh.sh", "one", "two"},
       {},
       7,
       shell,
       {"/bin/sh", "-e", d + "/by-sh.sh", "one", "two"}},
      {"a script as an interpreter",
       {"exec", "{dir}/nested.sh", "one"},
       {},
       7,
       shell,
       {"/bin/sh", "-e", d + "/by-sh.sh", d + "/nested.sh", "one"}},
      {"a denied script as an interpreter",
       {"exec", "{dir}/nested.sh"},
       {{Kind::Exec, d + "/by-sh.sh"}},
       EPERM,
       d + "/by-sh.sh",
       {}},
      {"a script through a directory descriptor",
       {"execveat-in", "{dir}", "by-sh.sh"},
       {},
       7,
       shell,
       {}},
      {"a program started without arguments",
       {"exec-no-arguments", "/usr/bin/true"},
       {},
       0,
       "/usr/bin/true",
       {}},
      {"a program through a linked directory, judged where it lies",
       {"exec-no-arguments", "{dir}/linked-bin/true"},
       {},
       0,
       "/usr/bin/true",
       {}},
      {"the dynamic loader given a program",
       {"exec", loader, "/usr/bin/true"},
       {},
       EPERM,
       loader,
       {}},
      {"the dynamic loader given options, then a program",
       {"exec", loader, "--library-path", "/usr/lib", "/usr/bin/true"},
       {},
       EPERM,
       loader,
       {}},
      {"the dynamic loader telling its version", {"exec", loader, "--version"}, {}, 0, loader, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Supervisor local;
    for (const auto& rule : c.deny) local.deny(rule);
    std::vector<std::string> args = c.command;
    for (auto& a : args) a = expand(a);
    args.insert(args.begin(), Supervisor::probe());
    const RunResult r = local.run(args);
    EXPECT_EQ(r.launchError, "");
    EXPECT_EQ(r.exitCode, c.exitCode) << "128 + 9: killed as a mismatched exec";
    const auto events = local.events();
    const bool judged = std::any_of(events.begin(), events.end(), [&](const SyscallEvent& e) {
      return e.kind == Kind::Exec && e.file.path == c.judged &&
             (c.arguments.empty() || e.arguments == c.arguments);
    });
    EXPECT_TRUE(judged) << c.judged;
  }
}

// The process's own procfs links lead where they lead without asking about any process; another
// process's are process access, asked about before anything is opened through them.
TEST_F(LinuxEventSourceRootTest, ProcfsLinksOfTheProcessItselfAreNoProcessAccess) {
  const auto processAccess = [](const Supervisor& s) {
    const auto events = s.events();
    return std::count_if(events.begin(), events.end(),
                         [](const SyscallEvent& e) { return e.kind == Kind::GetTask; });
  };
  for (const char* own : {"/proc/self/cwd", "/proc/self/fd/0", "/proc/thread-self/cwd"}) {
    SCOPED_TRACE(own);
    Supervisor local;
    const RunResult r = local.run({Supervisor::probe(), "open", own, "r"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(processAccess(local), 0);
  }
  Supervisor allowing;
  const RunResult r =
      allowing.run({Supervisor::probe(), "open", expand("/proc/{outside}/cwd"), "r"});
  EXPECT_EQ(r.exitCode, 0);
  const auto events = allowing.events();
  const auto asked = std::find_if(events.begin(), events.end(),
                                  [](const SyscallEvent& e) { return e.kind == Kind::GetTask; });
  ASSERT_NE(asked, events.end());
  ASSERT_TRUE(asked->target);
  EXPECT_EQ(asked->target->pid, outside);
}

// Names through /proc/self that the process has and the daemon lacks (a descriptor only the
// process holds) are found: a kernel walk would take them for the daemon's.
TEST_F(LinuxEventSourceRootTest, NamesOfTheProcessItselfAreFoundThroughDevFdAndProcSelf) {
  Supervisor local;
  const RunResult r = local.run(
      {"/bin/bash", "-c",
       "exec 57</etc/hostname; cat /dev/fd/57 /proc/thread-self/fdinfo/57 >/dev/null && echo ok"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "ok\n");
}

// A character device of a device class is a device event before it is a file open; the
// ordinary devices are file opens only.
TEST_F(LinuxEventSourceRootTest, DevicesOfAClassAreJudgedAsDevicesFirst) {
  // Devices of a class that opening leaves as they are (virtual consoles' memory, the hardware
  // random source).
  std::string device;
  for (const char* candidate : {"/dev/vcs", "/dev/vcs1", "/dev/hwrng"}) {
    struct stat st {};
    if (stat(candidate, &st) == 0 && S_ISCHR(st.st_mode)) {
      device = candidate;
      break;
    }
  }
  if (device.empty()) GTEST_SKIP() << "no character device of a device class to open here";
  const int bare = [&] {
    int fd = open(device.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    close(fd);
    return 0;
  }();
  const auto deviceEvents = [](const Supervisor& s) {
    std::vector<SyscallEvent> out;
    for (const auto& e : s.events()) {
      if (e.kind == Kind::IoKitOpen) out.push_back(e);
    }
    return out;
  };

  Supervisor allowing;
  RunResult r = allowing.run({Supervisor::probe(), "open", device, "r"});
  EXPECT_EQ(r.exitCode, bare);
  auto seen = deviceEvents(allowing);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen.front().file.path, device);
  EXPECT_FALSE(seen.front().text.empty()) << "the device's class";
  EXPECT_TRUE(allowing.sawEvent(Kind::Open, device));

  Supervisor denying;
  denying.deny({Kind::IoKitOpen, ""});
  r = denying.run({Supervisor::probe(), "open", device, "r"});
  EXPECT_EQ(r.exitCode, EPERM);
  EXPECT_EQ(deviceEvents(denying).size(), 1u);
  EXPECT_FALSE(denying.sawEvent(Kind::Open, device))
      << "a refused device is not judged as a file as well";

  denying.clear();
  r = denying.run({Supervisor::probe(), "open", "/dev/null", "rw"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(deviceEvents(denying).empty());
  EXPECT_TRUE(denying.sawEvent(Kind::Open, "/dev/null"));
}

TEST_F(LinuxEventSourceRootTest, RefusedCallsFailWithoutAnEvent) {
  struct Case {
    const char* name;
    std::vector<std::string> command;
    int expected;
  } cases[] = {
      {"io_uring", {"io-uring"}, EPERM},
      {"userfaultfd", {"userfaultfd"}, EPERM},
      {"character device node", {"mknod", "{dir}/sub/dev", "chr"}, EPERM},
      {"block device node", {"mknod", "{dir}/sub/blk", "blk"}, EPERM},
      {"foreign ABI kills the process", {"int80"}, -1},
      {"reading the clock", {"adjtime-read"}, 0},
      {"a path that cannot be read", {"open-fault"}, EFAULT},
      // A pid other than the caller's: the kernel would look it up again after a judgement.
      {"ptrace attach to another process", {"ptrace", "{outside}"}, EPERM},
      {"reading another process's memory", {"vmread", "{outside}"}, EPERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sup.clear();
    RunResult r = probe(c.command);
    if (c.expected == -1) {
      // SIGSYS from the filter; SIGSEGV where the kernel has no 32-bit entry at all.
      EXPECT_TRUE(r.exitCode == 128 + SIGSYS || r.exitCode == 128 + SIGSEGV) << r.exitCode;
    } else {
      EXPECT_EQ(r.exitCode, c.expected);
    }
    // Only the loader's opens and the exec itself reach the policy.
    for (const auto& e : sup.events()) {
      EXPECT_TRUE(e.kind == Kind::Exec || e.kind == Kind::Open)
          << "unexpected " << eventKindName(e.kind);
    }
  }
  struct stat st {};
  EXPECT_NE(stat((dir.path() + "/sub/dev").c_str(), &st), 0);
}

TEST_F(LinuxEventSourceRootTest, AllowedCallsTakeEffectOnTheRightFiles) {
  const std::string d = dir.path();
  EXPECT_EQ(probe({"cat", "{dir}/allowed"}).output, "allowed content");
  EXPECT_EQ(probe({"write", "{dir}/sub/w", "written"}).exitCode, 0);
  EXPECT_EQ(probe({"cat", "{dir}/sub/w"}).output, "written");
  EXPECT_EQ(probe({"rename", "{dir}/sub/w", "{dir}/sub/w2", "legacy"}).exitCode, 0);
  struct stat st {};
  EXPECT_EQ(stat((d + "/sub/w2").c_str(), &st), 0);
  EXPECT_EQ(probe({"unlink", "{dir}/sub/w2"}).exitCode, 0);
  EXPECT_NE(stat((d + "/sub/w2").c_str(), &st), 0);
  EXPECT_EQ(probe({"getxattr", "{dir}/allowed", "user.tag"}).output, "v");
  EXPECT_EQ(probe({"readdir", "{dir}/secretdir"}).output, "3\n");
  // A missing file is the kernel's own error, not a denial.
  EXPECT_EQ(probe({"open", "{dir}/missing", "r"}).exitCode, ENOENT);
  EXPECT_EQ(probe({"unlink", "{dir}/missing"}).exitCode, ENOENT);
}

// An open is judged with the path of the file it reaches however the path is written: through
// a link to a directory or to the file, with repeated slashes or "." in it, and a second time
// once the links are known; with and without a read floor (beneath which it is judged from the
// first lookup alone).
TEST_F(LinuxEventSourceRootTest, AnOpenIsJudgedWithThePathOfTheFileItReaches) {
  for (const bool floor : {false, true}) {
    SCOPED_TRACE(floor ? "beneath a read floor" : "no read floor");
    TempDir fresh;
    if (floor) sup.readFloor({fresh.path(), Supervisor::probe(), "/usr", "/lib", "/lib64"});
    vars["{dir}"] = fresh.path();
    expectOpensJudgedWhereTheyLead(fresh);
  }
}

void LinuxEventSourceRootTest::expectOpensJudgedWhereTheyLead(const TempDir& dir) {
  const std::string d = dir.path();
  dir.sub("real");
  dir.file("real/f", "real content");
  ASSERT_EQ(symlink((d + "/real").c_str(), (d + "/link").c_str()), 0);
  ASSERT_EQ(symlink("real/f", (d + "/flink").c_str()), 0);
  const std::string judged = d + "/real/f";
  for (const char* spelled : {"{dir}/real/f", "{dir}//real///f", "{dir}/link/f", "{dir}/link/f",
                              "{dir}/real/./f", "{dir}/flink", "{dir}/link/../real/f"}) {
    SCOPED_TRACE(spelled);
    const std::size_t before = sup.events().size();
    const RunResult r = probe({"cat", spelled});
    EXPECT_EQ(r.output, "real content");
    const auto events = sup.events();
    std::vector<std::string> opened;
    for (std::size_t i = before; i < events.size(); ++i) {
      if (events[i].kind == Kind::Open && events[i].file.path.find("/real") != std::string::npos) {
        opened.push_back(events[i].file.path);
      }
    }
    EXPECT_EQ(opened, std::vector<std::string>{judged});
  }
  EXPECT_EQ(probe({"open", "{dir}/link/missing", "r"}).exitCode, ENOENT);
  // A name removed is judged in the directory that holds it.
  for (const char* spelled : {"{dir}/real/g", "{dir}/link/g", "{dir}//real/./g"}) {
    SCOPED_TRACE(spelled);
    dir.file("real/g");
    const std::size_t before = sup.events().size();
    EXPECT_EQ(probe({"unlink", spelled}).exitCode, 0);
    const auto events = sup.events();
    std::vector<std::string> removed;
    for (std::size_t i = before; i < events.size(); ++i) {
      if (events[i].kind == Kind::Unlink) removed.push_back(events[i].file.path);
    }
    EXPECT_EQ(removed, std::vector<std::string>{d + "/real/g"});
  }
}

// A listing takes a call per buffer of entries and is judged once; listing again from the start
// is judged again, and a refused listing is refused at its first call.
TEST_F(LinuxEventSourceRootTest, AListingIsJudgedOnceWhateverItsCalls) {
  const std::string listed = dir.sub("many");
  for (int i = 0; i < 40; ++i) dir.file("many/entry-" + std::to_string(i));
  const auto judged = [&](const std::string& path) {
    int n = 0;
    for (const auto& e : sup.events()) n += e.kind == Kind::ReadDir && e.file.path == path;
    return n;
  };
  const RunResult r = probe({"list-rounds", listed, "3"});
  ASSERT_EQ(r.exitCode, 0);
  int calls = 0;
  std::string seen;
  std::istringstream(r.output) >> calls;
  seen = r.output.substr(r.output.find(' '));
  EXPECT_EQ(seen, " 42 42 42\n") << "every round sees every entry";
  EXPECT_GT(calls, 3 * 4) << r.output;
  EXPECT_EQ(judged(listed), 3) << "once per listing, not once per call";

  sup.deny({Kind::ReadDir, dir.path() + "/secretdir"});
  EXPECT_EQ(probe({"list-rounds", "{dir}/secretdir", "2"}).exitCode, EPERM);
  EXPECT_EQ(judged(dir.path() + "/secretdir"), 1);
}

// Unmounts `mounted`, trying again while it is busy, for up to `limit`; detached if it stays
// so. The errno of the last try, 0 once unmounted.
int unmountWithin(const std::string& mounted, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int error = 0;
  while (umount2(mounted.c_str(), 0) != 0) {
    error = errno;
    if (error != EBUSY || std::chrono::steady_clock::now() >= deadline) {
      umount2(mounted.c_str(), MNT_DETACH);
      return error;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

// A listing under way holds the daemon's copy of its directory. One its process left half-way
// is let go when the process ends: nothing of the daemon's keeps the file system busy.
TEST_F(LinuxEventSourceRootTest, AListingLeftHalfWayIsLetGoWithItsProcess) {
  const std::string mounted = dir.sub("mounted");
  ASSERT_EQ(mount("none", mounted.c_str(), "tmpfs", 0, nullptr), 0) << std::strerror(errno);
  for (int i = 0; i < 400; ++i) dir.file("mounted/entry-" + std::to_string(i));
  // One call with a buffer that 400 names overflow.
  const RunResult r = probe({"readdir", mounted});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_LT(std::stoi(r.output), 402) << "the listing stopped half-way";
  // The process's end is learnt by the source a moment after it has been waited for.
  EXPECT_EQ(unmountWithin(mounted, std::chrono::seconds(5)), 0);
}

// A working directory kept for relative paths does not keep its file system busy once the
// process left it, while the process lives on.
TEST_F(LinuxEventSourceRootTest, AWorkingDirectoryLeftIsNotHeldOpen) {
  const std::string mounted = dir.sub("mounted");
  ASSERT_EQ(mount("none", mounted.c_str(), "tmpfs", 0, nullptr), 0) << std::strerror(errno);
  const std::string left = dir.path() + "/left";
  auto run = std::async(std::launch::async, [&] {
    return sup.run({Supervisor::probe(), "cwd-leave", mounted, left, "2500"});
  });
  struct stat st {};
  for (int i = 0; i < 300 && stat(left.c_str(), &st) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(stat(left.c_str(), &st), 0);
  EXPECT_EQ(unmountWithin(mounted, std::chrono::seconds(2)), 0);
  EXPECT_EQ(run.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the process had ended";
  EXPECT_EQ(run.get().exitCode, 0);
}

// Where the kernel has no kcmp, a listing's calls are compared by directory and offset: still
// judged once, and a refused listing still refused. The source runs in a child whose kcmp fails.
TEST(ListingWithoutKcmpRootTest, AListingIsStillJudgedOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "supervision needs root";
  TempDir dir;
  const std::string listed = dir.sub("many");
  for (int i = 0; i < 40; ++i) dir.file("many/entry-" + std::to_string(i));
  const std::string refused = dir.sub("refused");
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(out[0]);
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_kcmp, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) _exit(2);
    Supervisor sup;
    if (!sup.unavailable().empty()) _exit(3);
    sup.deny({Kind::ReadDir, refused});
    const RunResult r = sup.run({Supervisor::probe(), "list-rounds", listed, "3"});
    const RunResult d = sup.run({Supervisor::probe(), "list-rounds", refused, "2"});
    int judged = 0;
    for (const auto& e : sup.events()) judged += e.kind == Kind::ReadDir && e.file.path == listed;
    const std::string report = std::to_string(r.exitCode) + " " + std::to_string(judged) + " " +
                               std::to_string(d.exitCode) + " |" + r.output;
    _exit(write(out[1], report.data(), report.size()) == static_cast<ssize_t>(report.size()) ? 0
                                                                                            : 4);
  }
  close(out[1]);
  std::string report;
  char buf[512];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) report.append(buf, n);
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::istringstream fields(report);
  int listedExit = -1, judged = -1, refusedExit = -1;
  fields >> listedExit >> judged >> refusedExit;
  EXPECT_EQ(listedExit, 0) << report;
  EXPECT_EQ(judged, 3) << "once per listing: " << report;
  EXPECT_EQ(refusedExit, EPERM) << report;
  EXPECT_NE(report.find(" 42 42 42"), std::string::npos) << "every round sees every entry";
}

TEST_F(LinuxEventSourceRootTest, OpenFlagsAndSignalNumbersAsTheDaemonReadsThem) {
  probe({"open", "{dir}/allowed", "trunc"});
  probe({"kill", "{outside}", "10"});
  bool sawTrunc = false, sawSignal = false;
  for (const auto& e : sup.events()) {
    if (e.kind == Kind::Open && e.file.path == dir.path() + "/allowed") {
      sawTrunc = e.openFlags == (kOpenRead | kOpenWrite);
    }
    if (e.kind == Kind::Signal) {
      sawSignal = e.signal == 30 && e.target && e.target->pid == outside &&
                  e.target->token[5] == static_cast<std::uint32_t>(outside);
    }
  }
  EXPECT_TRUE(sawTrunc) << "O_TRUNC counts as write";
  EXPECT_TRUE(sawSignal) << "SIGUSR1 arrives as 30 with the target's token";
}

TEST_F(LinuxEventSourceRootTest, RunsAsTheProcessNeverAsRoot) {
  // A file only root may read: the emulated open must fail for an unprivileged process.
  std::string rootOnly = dir.file("rootonly", "root");
  chmod(rootOnly.c_str(), 0600);
  std::string made = dir.path() + "/sub/made";
  chmod((dir.path() + "/sub").c_str(), 0777);
  // A thread of its own as nobody (raw calls change this thread only; the saved uid stays 0
  // to come back), rather than a fork of this threaded process.
  std::string refusal;
  std::thread([&] {
    if (syscall(SYS_setresuid, -1, 65534, -1) != 0) return;
    {
      Supervisor inner;  // cannot start as nobody: run through the outer source instead
      refusal = inner.unavailable();
    }
    syscall(SYS_setresuid, -1, 0, -1);
  }).join();
  ASSERT_FALSE(refusal.empty()) << "the source must refuse to start without root";

  RunResult r = sup.run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                         Supervisor::probe(), "open", rootOnly, "r"});
  EXPECT_EQ(r.exitCode, EACCES);
  r = sup.run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
               Supervisor::probe(), "creat", made});
  EXPECT_EQ(r.exitCode, 0);
  struct stat st {};
  ASSERT_EQ(stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u) << "created with the process's fsuid";
  // The decisions themselves are the daemon's: taken with its own identity.
  EXPECT_FALSE(sup.judgedAsAnother());
}

// The identity a process had at its last call is not used once it gave it up, and the umask
// another call set is the one a creation gets.
TEST_F(LinuxEventSourceRootTest, AProcessThatChangesItsIdentityIsAnsweredAsItIsNow) {
  std::string rootOnly = dir.file("rootonly", "root");
  chmod(rootOnly.c_str(), 0600);
  for (const char* how : {"uid", "capabilities"}) {
    SCOPED_TRACE(how);
    // Not root's own file for the capabilities case: owned by another, only capabilities open it.
    chown(rootOnly.c_str(), std::string(how) == "uid" ? 0 : 4242, 0);
    const RunResult r = sup.run({Supervisor::probe(), "open-drop", how, rootOnly});
    EXPECT_EQ(r.exitCode, EACCES);
    // A change of its mode after the drop: only the owner or a capability may.
    const RunResult c = sup.run({Supervisor::probe(), "open-drop", how, rootOnly, "chmod"});
    EXPECT_EQ(c.exitCode, EPERM);
  }
  // An exec changes it too: the capabilities a process kept past giving up root are gone once it
  // runs an ordinary program, whose calls (read by now for the process as it was) must not have
  // them.
  const RunResult e = sup.run({Supervisor::probe(), "exec-drop", rootOnly, Supervisor::probe()});
  EXPECT_EQ(e.exitCode, EACCES);
  const std::string made = dir.path() + "/masked";
  const RunResult r = sup.run({Supervisor::probe(), "umask-creat", "077", made});
  ASSERT_EQ(r.exitCode, 0);
  struct stat st {};
  ASSERT_EQ(stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The identity kept for a thread is not another's once the thread is gone: a process of another
// user that the thread's id is handed on to is answered as itself from its very first call, an
// open, a change of names or of a mode by path or descriptor (whose proof that the kept identity
// is the caller's comes after its path is read, or with the copy of its descriptor).
TEST_F(SessionPidHandOnRootTest, AGoneThreadsIdHandedOnIsAnsweredAsItsNewHolder) {
  const std::string rootOnly = dir.file("rootonly", "root");
  chmod(rootOnly.c_str(), 0600);
  const std::string rootsPublic = dir.file("rootspublic", "root");
  chmod(rootsPublic.c_str(), 0644);
  chmod(dir.path().c_str(), 0755);
  for (const auto& [call, file] : {std::pair{"open", rootOnly}, {"mkdir", rootOnly},
                                   {"chmod", rootsPublic}, {"fchmod", rootsPublic}}) {
    SCOPED_TRACE(call);
    const RunResult r = sup.run({Supervisor::probe(), "thread-id-reused", file, call});
    if (r.exitCode == 77) GTEST_SKIP() << "other processes kept taking the thread's id first";
    EXPECT_EQ(r.exitCode, 0) << "1: done with the identity of the thread that had the id";
  }
  // A listing is judged with its own identity too.
  const std::string listed = dir.path() + "/sub";
  sup.clear();
  const RunResult r = sup.run({Supervisor::probe(), "thread-id-reused", listed, "list"});
  if (r.exitCode == 77) GTEST_SKIP() << "other processes kept taking the thread's id first";
  EXPECT_EQ(r.exitCode, 0);
  // Each child listed it (those given another id too), each as nobody.
  int judged = 0;
  for (const SyscallEvent& e : sup.events()) {
    if (e.kind != SyscallEventKind::ReadDir || e.file.path != listed) continue;
    ++judged;
    EXPECT_EQ(e.process.euid, 65534u);
  }
  EXPECT_GE(judged, 1);
}

// The umask is shared by threads and by processes cloned with CLONE_FS: one set by another
// thread or process is the one a creation gets, whether that one makes another call after it
// or stays silent.
TEST_F(LinuxEventSourceRootTest, AUmaskSetElsewhereIsTheOneACreationGets) {
  int n = 0;
  for (const char* who : {"thread", "process"}) {
    for (const char* after : {"call", "quiet"}) {
      SCOPED_TRACE(std::string(who) + ", " + after);
      const std::string before = dir.path() + "/before" + std::to_string(n);
      const std::string made = dir.path() + "/made" + std::to_string(n++);
      const mode_t own = umask(022);
      const RunResult r =
          sup.run({Supervisor::probe(), "umask-elsewhere", who, before, made, after});
      umask(own);
      ASSERT_EQ(r.exitCode, 0);
      struct stat st {};
      ASSERT_EQ(stat(before.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0644u);
      ASSERT_EQ(stat(made.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
}

// The working directory is shared as the umask is: a relative path after another thread or
// process moved it is judged from where it leads now. Here the same name is allowed in the
// first directory and refused in the second.
TEST_F(LinuxEventSourceRootTest, ARelativePathAfterTheDirectoryMovedElsewhereIsJudgedWhereItLeads) {
  dir.file("sub/secret", "decoy");
  sup.deny({Kind::Open, dir.path() + "/secret"});
  for (const char* who : {"thread", "process"}) {
    for (const char* after : {"call", "quiet"}) {
      SCOPED_TRACE(std::string(who) + ", " + after);
      const RunResult r = sup.run({Supervisor::probe(), "cwd-elsewhere", dir.path() + "/sub",
                                   dir.path(), "secret", who, after});
      EXPECT_NE(r.exitCode, 0);
      EXPECT_EQ(r.output.find("secret content"), std::string::npos);
    }
  }
  // And where nothing refuses it, the file it leads to now is the one opened.
  dir.sub("other");
  dir.file("other/secret", "other");
  const RunResult r = sup.run({Supervisor::probe(), "cwd-elsewhere", dir.path() + "/other",
                               dir.path() + "/sub", "secret", "thread", "quiet"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "decoy");
}

TEST_F(LinuxEventSourceRootTest, ForkExecExitNoticesAndTreeEnd) {
  RunResult r = probe({"grandchild-open", "{dir}/allowed"});
  EXPECT_EQ(r.exitCode, 0);
  // Notices arrive asynchronously, and the empty tree (the listener's hang-up) may be seen
  // before the last exit (its pidfd).
  int forks = 0, execs = 0, exits = 0;
  for (int i = 0; i < 300; ++i) {
    forks = execs = exits = 0;
    for (const auto& n : sup.notices()) {
      forks += n.kind == ProcessNotice::Kind::Fork;
      execs += n.kind == ProcessNotice::Kind::Exec;
      exits += n.kind == ProcessNotice::Kind::Exit;
    }
    if (exits >= 3 && !sup.emptied().empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(forks, 2);
  EXPECT_GE(execs, 1);
  EXPECT_EQ(exits, 3);
  ASSERT_EQ(sup.emptied().size(), 1u);
  EXPECT_EQ(sup.emptied().front(), sup.lastSession());
}

// Subshells fork and their children exec before any report of theirs is read (a child's exec is
// judged while the loop may still be following it from its fork): every process is still
// reported forked once, with the token its exec was judged under, and every exec reported. A pid
// may be handed on within the run (as on a machine that runs through its pids fast): a process
// is known by its token.
TEST_F(LinuxEventSourceRootTest, ProcessesThatForkAndExecAtOnceAreAllFollowed) {
  constexpr int kRuns = 20;
  std::string script;
  for (int i = 0; i < kRuns; ++i) script += "( ( /bin/true ) & wait ); ";
  const RunResult r = sup.run({"/bin/sh", "-c", script});
  ASSERT_EQ(r.exitCode, 0);
  std::vector<ProcessNotice> forks, ran;
  for (int i = 0; i < 300; ++i) {
    forks.clear();
    ran.clear();
    for (const auto& n : sup.notices()) {
      if (n.kind == ProcessNotice::Kind::Fork) forks.push_back(n);
      if (n.kind == ProcessNotice::Kind::Exec && n.path == "/usr/bin/true") ran.push_back(n);
    }
    if (ran.size() >= kRuns && !sup.emptied().empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ran.size(), static_cast<std::size_t>(kRuns));
  const auto events = sup.events();
  for (const ProcessNotice& exec : ran) {
    const auto forked = std::count_if(forks.begin(), forks.end(), [&](const ProcessNotice& n) {
      return n.childPid == exec.pid && n.childToken == exec.token;
    });
    std::string parents;
    for (const auto& n : forks) {
      if (n.childPid == exec.pid) parents += " " + std::to_string(n.pid);
    }
    EXPECT_EQ(forked, 1) << "process " << exec.pid << " ran /bin/true with " << forked
                         << " fork notices; forked by:" << parents;
    const bool judged = std::any_of(events.begin(), events.end(), [&](const SyscallEvent& e) {
      return e.kind == Kind::Exec && e.process.pid == exec.pid && e.process.token == exec.token;
    });
    EXPECT_TRUE(judged) << "process " << exec.pid
                        << " was judged as another than the one reported forked";
  }
}

// A process that execs again before the notice of its last exec is read is not taken for one
// running another file than the approved one: here every notice waits until the last exec.
TEST_F(LinuxEventSourceRootTest, ExecsFasterThanTheirNoticesLeaveTheProcessAlone) {
  sup.holdNoticesUntil(Kind::Exec, "/usr/bin/sleep");
  std::vector<std::string> argv{Supervisor::probe()};
  for (int i = 0; i < 5; ++i) argv.insert(argv.end(), {"exec", Supervisor::probe()});
  argv.insert(argv.end(), {"exec", "/usr/bin/sleep", "1"});
  RunResult r = sup.run(argv);
  EXPECT_EQ(r.exitCode, 0) << "killed as a mismatched exec";
  int execs = 0;
  for (int i = 0; i < 300 && execs < 6; ++i) {
    execs = 0;
    for (const auto& n : sup.notices()) execs += n.kind == ProcessNotice::Kind::Exec;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(execs, 6);
}

// A fork report read late may name a pid handed on since to a process outside every session:
// that one has another parent, and is not followed as the session's. Here the loop is held while
// the child, gone at once without a call, has its pid handed on (as root, through ns_last_pid).
TEST_F(SessionPidHandOnRootTest, ALateForkReportOfAPidHandedOnFollowsNoStranger) {
  const std::string pidFile = dir.path() + "/child.pid";
  const std::string marker = dir.file("marker", "m");
  for (int attempt = 0; attempt < 20; ++attempt) {
    unlink(pidFile.c_str());
    sup.clear();
    sup.holdNoticesUntil(Kind::Open, marker);
    RunResult r;
    std::thread run([&] { r = sup.run({Supervisor::probe(), "quiet-child", pidFile, marker}); });
    pid_t child = 0;
    for (int i = 0; i < 4000 && child <= 0; ++i) {
      std::ifstream in(pidFile);
      if (!(in >> child)) child = 0;
      if (child <= 0) usleep(500);
    }
    std::FILE* last = child > 0 ? std::fopen("/proc/sys/kernel/ns_last_pid", "w") : nullptr;
    if (!last) {
      run.join();
      ASSERT_GT(child, 0) << "the probe wrote no pid";
      GTEST_SKIP() << "ns_last_pid cannot be written here";
    }
    std::fprintf(last, "%d", child - 1);
    std::fclose(last);
    const pid_t stranger = fork();
    if (stranger == 0) {
      pause();
      _exit(0);
    }
    // The probe opens the marker after 300 ms, which lets the loop go on.
    run.join();
    EXPECT_EQ(r.exitCode, 0);
    if (stranger != child) {
      kill(stranger, SIGKILL);
      waitpid(stranger, nullptr, 0);
      continue;
    }
    // Past the loop's next reading of the reports.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto followed = sup.source().sessionProcesses(sup.lastSession());
    kill(stranger, SIGKILL);
    waitpid(stranger, nullptr, 0);
    EXPECT_EQ(std::count(followed.begin(), followed.end(), stranger), 0)
        << "the process given the gone child's pid is followed as the session's";
    return;
  }
  GTEST_SKIP() << "other processes kept taking the pid first";
}

// A child may call before the connector's report of its fork is read: it is judged in its
// session with the parent read at that moment, and the fork is still reported once, later.
TEST_F(LinuxEventSourceRootTest, ACallBeforeTheForkIsReadIsJudgedInTheSession) {
  const std::string secret = dir.path() + "/secret";
  sup.deny({Kind::Open, secret});
  sup.holdNoticesUntil(Kind::Open, secret);
  const RunResult r = probe({"grandchild-open", "{dir}/secret"});
  EXPECT_EQ(r.exitCode, EPERM) << "the unreported grandchild's open is decided by the policy";

  const auto events = sup.events();
  const auto opened = std::find_if(events.begin(), events.end(), [&](const SyscallEvent& e) {
    return e.kind == Kind::Open && e.file.path == secret;
  });
  ASSERT_NE(opened, events.end());
  const pid_t grandchild = opened->process.pid;
  const pid_t child = opened->process.ppid;
  std::vector<ProcessNotice> forks;
  int exits = 0;
  for (int i = 0; i < 500; ++i) {
    forks.clear();
    exits = 0;
    for (const auto& n : sup.notices()) {
      if (n.kind == ProcessNotice::Kind::Fork) forks.push_back(n);
      exits += n.kind == ProcessNotice::Kind::Exit;
    }
    if (exits >= 3 && !sup.emptied().empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(forks.size(), 2u) << "each fork reported once, the adopted one too";
  EXPECT_EQ(forks[0].childPid, child);
  EXPECT_EQ(forks[1].pid, child);
  EXPECT_EQ(forks[1].childPid, grandchild);
  EXPECT_EQ(forks[1].childToken, opened->process.token) << "the process judged is the one forked";
  EXPECT_EQ(exits, 3);
  EXPECT_EQ(sup.emptied().size(), 1u);
}

TEST_F(LinuxEventSourceRootTest, LeftoverProcessesAreStillAnsweredUntilTheTreeIsEmpty) {
  sup.deny({Kind::Open, dir.path() + "/secret"});
  // The command returns at once; its child opens the denied file a second later.
  RunResult r = probe({"linger", "1", "{dir}/secret"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(sup.emptied().empty());
  for (int i = 0; i < 300 && sup.emptied().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(sup.sawEvent(Kind::Open, dir.path() + "/secret"));
  EXPECT_EQ(sup.emptied().size(), 1u) << "the listener reports the empty tree";
}

TEST_F(LinuxEventSourceRootTest, CallsFailClosedWhenTheSupervisorGoesAway) {
  // The session's listener closes (as when the daemon dies): every supervised call fails.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  std::uint64_t session = 0;
  SupervisedLaunchSpec spec;
  spec.executable = "/bin/sh";
  spec.arguments = {
      "/bin/sh", "-c",
      "sleep 1; " + Supervisor::probe() + " open " + dir.path() + "/allowed r; echo $?"};
  spec.standardOutput = out[1];
  auto child = launchSupervised(spec, [&](UniqueFd l, pid_t pid) {
    auto id = sup.source().addSessionListener(std::move(l), 0, pid);
    if (id) session = *id;
    return id.has_value();
  });
  close(out[1]);
  ASSERT_TRUE(child) << child.error();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  sup.source().removeSessionListener(session);
  std::string output;
  char buf[256];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) output.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(child->pid, &status, 0);
  // sh cannot run the probe: its exec (126) or its loader's opens (127) fail with ENOSYS.
  EXPECT_TRUE(output == "126\n" || output == "127\n") << output;
}

TEST_F(LinuxEventSourceRootTest, OneSlowDecisionHoldsBackNoOtherProcess) {
  sup.hold(dir.path() + "/secret");
  const std::string fast = dir.path() + "/fast";
  auto run = std::async(std::launch::async, [&] {
    return sup.run({"/bin/sh", "-c",
                    Supervisor::probe() + " cat " + dir.path() + "/secret & " +
                        Supervisor::probe() + " cat " + dir.path() + "/allowed > " + fast +
                        "; wait"});
  });
  ASSERT_TRUE(sup.waitHolding(10));
  // The second process's calls are answered while the first one's decision is still pending.
  std::string content;
  for (int i = 0; i < 500 && content != "allowed content"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(fast);
    content.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(content, "allowed content");
  EXPECT_TRUE(sup.waitHolding(0)) << "the slow decision is still pending";
  sup.release();
  RunResult r = run.get();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "secret content");
}

// Once the call is being decided, only a fatal signal ends the wait: a handled one neither
// interrupts nor restarts the call, so it is decided (and carried out) once.
TEST_F(LinuxEventSourceRootTest, AHandledSignalDoesNotRestartACallBeingDecided) {
  const std::string secret = dir.path() + "/secret";
  sup.hold(secret);
  auto run = std::async(std::launch::async, [&] {
    return sup.run({Supervisor::probe(), "open-signalled", secret});
  });
  ASSERT_TRUE(sup.waitHolding(10));
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the signal comes 0.3 s in
  sup.release();
  EXPECT_EQ(run.get().exitCode, 0);
  long decided = 0;
  for (const auto& e : sup.events()) decided += e.kind == Kind::Open && e.file.path == secret;
  EXPECT_EQ(decided, 1);
}

// A call whose process is killed while it is decided no longer waits: allowed or not, what it
// asked for is not done.
TEST_F(LinuxEventSourceRootTest, ACallWhoseProcessWasKilledIsNotCarriedOut) {
  const std::string victim = dir.file("victim", "still here");
  sup.hold(victim);
  auto run = std::async(std::launch::async, [&] {
    return sup.run({Supervisor::probe(), "unlink", victim});
  });
  ASSERT_TRUE(sup.waitHolding(10));
  ASSERT_EQ(::kill(sup.heldProcess(), SIGKILL), 0);
  EXPECT_EQ(run.get().exitCode, 128 + SIGKILL);
  // A judgement quicker than a policy's own is not checked again (no wider window than the
  // action's): on a fast machine the kill and the wait alone can take less.
  std::this_thread::sleep_for(2 * Call::kQuickJudgement);
  sup.release();
  // The judge allowed it: the decision is recorded once it is taken.
  for (int i = 0; i < 500 && !sup.sawEvent(Kind::Unlink, victim); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(sup.sawEvent(Kind::Unlink, victim));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  struct stat st {};
  EXPECT_EQ(::stat(victim.c_str(), &st), 0) << "the unlink was carried out";
}

TEST_F(LinuxEventSourceRootTest, ADecisionThatNeverComesIsADenialWhenItsTimeIsUp) {
  Supervisor slow(std::chrono::milliseconds(300));
  slow.hold(dir.path() + "/secret");
  const auto start = std::chrono::steady_clock::now();
  RunResult r = slow.run({Supervisor::probe(), "open", dir.path() + "/secret", "r"});
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exitCode, EPERM);
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_TRUE(slow.waitHolding(0)) << "the judge itself is still out";
  slow.release();
}

TEST_F(LinuxEventSourceRootTest, TheLauncherMustBeTheRootsParentAndStartsTheSession) {
  struct Row {
    const char* name;
    uid_t owner;
    pid_t launcher;
    std::string error;  // empty: taken
  };
  const Row rows[] = {
      {"another process as launcher", 0, 1,
       "the session's first process is not the launcher's child"},
      {"root of another user", 65534, getpid(), "the session's first process runs as another user"},
      {"taken", 0, getpid(), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sup.clear();
    SupervisedLaunchSpec spec;
    spec.executable = "/bin/true";
    spec.arguments = {"/bin/true"};
    std::string error;
    pid_t root = 0;
    std::uint64_t session = 0;
    auto child = launchSupervised(spec, [&](UniqueFd l, pid_t pid) {
      root = pid;
      auto id = sup.source().addSessionListener(std::move(l), row.owner, pid, row.launcher);
      if (!id) error = id.error();
      if (id) session = *id;
      return id.has_value();
    });
    EXPECT_EQ(error, row.error);
    if (!row.error.empty()) {
      EXPECT_FALSE(child);
      continue;
    }
    ASSERT_TRUE(child) << child.error();
    waitpid(child->pid, nullptr, 0);
    // The launcher's fork of the root comes first, and the launcher is followed from now on.
    const auto notices = sup.notices();
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices.front().kind, ProcessNotice::Kind::Fork);
    EXPECT_EQ(notices.front().pid, getpid());
    EXPECT_EQ(notices.front().childPid, root);
    const auto followed = sup.source().sessionProcesses(session);
    EXPECT_NE(std::find(followed.begin(), followed.end(), getpid()), followed.end());
  }
}

// `exec tarn run` from a shell: the launcher's own exec came before its session began. When the
// connector's report of it is read only once the session follows the launcher (here the source's
// reading waits meanwhile, as on a loaded machine), it is no exec of the session's to check.
TEST_F(LinuxEventSourceRootTest, WhatTheLauncherRanBeforeItsSessionBeganIsNotCheckedLater) {
  const std::string release = dir.path() + "/allowed";
  sup.holdNoticesUntil(Kind::Open, release);
  std::thread first([&] { sup.run({"/bin/true"}); });  // its exec's notice holds the reading
  ASSERT_TRUE(sup.waitNoticeHeld(10));

  int link[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, link), 0);
  const std::string probe = Supervisor::probe();
  const std::string supervise = probe.substr(0, probe.rfind('/')) + "/es_supervise";
  // It runs on after its open, so that the report is read while it lives.
  const std::string command = probe + " open " + release + " r && sleep 0.5";
  const pid_t launcher = fork();
  ASSERT_GE(launcher, 0);
  if (launcher == 0) {
    dup2(link[1], 3);
    execl(supervise.c_str(), "es_supervise", "--hand-to", "3", "--", "/bin/sh", "-c",
          command.c_str(), nullptr);
    _exit(127);
  }
  close(link[1]);
  const UniqueFd channel(link[0]);
  UniqueFd listener;
  pid_t root = 0;
  const char sent = receiveMessage(channel.get(), &listener, &root);
  const bool taken = sent == 'L' && sup.addSession(std::move(listener), root, launcher);
  sendMessage(channel.get(), taken ? 'A' : 'F');
  int status = 0;
  waitpid(launcher, &status, 0);
  sup.releaseNotices();  // a killed launcher takes its command along, whose open never comes
  first.join();
  ASSERT_EQ(sent, 'L') << "the launcher did not launch";
  EXPECT_TRUE(taken);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the launcher ended with status " << status << " (killed as a mismatched exec?)";
}

TEST_F(LinuxEventSourceRootTest, RefusesAFdThatIsNoListener) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[1]);
  auto r = sup.source().addSessionListener(UniqueFd(fds[0]), 0, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "not a seccomp listener");
}

}  // namespace
}  // namespace tarn::platform::testing
