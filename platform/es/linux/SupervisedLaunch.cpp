#include "es/linux/SupervisedLaunch.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "es/linux/ReadFloor.h"
#include "es/linux/SeccompFilter.h"

extern char** environ;

namespace tarn::platform {
namespace {

// What the child reports on its status pipe before exec.
struct ChildReport {
  enum Kind : int { Listener = 1, Failed = 2 } kind;
  int value;  // the listener fd, or errno
  int stage;  // which step failed
};

enum Stage : int {
  kStageNoNewPrivs = 1,
  kStageFilter,
  kStageAck,
  kStageExec,
  kStageStdio,
  kStageReadFloor
};

const char* stageText(int stage) {
  switch (stage) {
    case kStageNoNewPrivs:
      return "setting no-new-privs";
    case kStageFilter:
      return "installing the session filter";
    case kStageAck:
      return "waiting for the supervisor";
    case kStageExec:
      return "exec";
    case kStageStdio:
      return "setting up standard streams";
    case kStageReadFloor:
      return "taking on the read floor";
  }
  return "launch";
}

bool writeAll(int fd, const void* data, size_t size) noexcept {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly size bytes; 0 at a clean end of file before the first byte, -1 otherwise.
ssize_t readAll(int fd, void* data, size_t size) noexcept {
  char* p = static_cast<char*>(data);
  size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, p + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return got == 0 && n == 0 ? 0 : -1;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// The go-ahead byte and, with it, the read floor's ruleset when there is one (-1: none).
// recvmsg is not supervised, unlike sendmsg.
bool receiveGo(int fd, int* ruleset) noexcept {
  char go = 0;
  iovec data{&go, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  *ruleset = -1;
  const cmsghdr* c = CMSG_FIRSTHDR(&message);
  if (c != nullptr && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
    std::memcpy(ruleset, CMSG_DATA(c), sizeof(int));
  }
  return n == 1 && go == 1;
}

bool sendGo(int fd, int ruleset) noexcept {
  char go = 1;
  iovec data{&go, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  if (ruleset >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &ruleset, sizeof(int));
  }
  ssize_t n;
  do {
    n = sendmsg(fd, &message, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == 1;
}

[[noreturn]] void childFail(int statusFd, int stage) noexcept {
  ChildReport report{ChildReport::Failed, errno, stage};
  writeAll(statusFd, &report, sizeof report);
  _exit(127);
}

// Between fork and exec: system calls only.
[[noreturn]] void runChild(const SupervisedLaunchSpec& spec, const SessionFilterProgram& program,
                           char* const* argv, char* const* envp, int statusFd, int ackFd) noexcept {
  for (int sig : spec.defaultSignals) signal(sig, SIG_DFL);
  for (int sig : spec.ignoredSignals) signal(sig, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, spec.signalMask ? &*spec.signalMask : &none, nullptr);
  // A launcher that made itself non-dumpable passed that on to this copy of it: the launcher
  // could not take the listener from it (the exec makes the command dumpable again anyway).
  prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
  if (spec.controllingTerminal >= 0 &&
      (setsid() < 0 || ioctl(spec.controllingTerminal, TIOCSCTTY, 0) != 0)) {
    childFail(statusFd, kStageStdio);
  }
  const int streams[3] = {spec.standardInput, spec.standardOutput, spec.standardError};
  for (int target = 0; target < 3; ++target) {
    if (streams[target] >= 0 && streams[target] != target && dup2(streams[target], target) < 0) {
      childFail(statusFd, kStageStdio);
    }
  }
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) childFail(statusFd, kStageNoNewPrivs);
  int listener = installSessionFilter(program);
  if (listener < 0) {
    errno = -listener;
    childFail(statusFd, kStageFilter);
  }
  ChildReport report{ChildReport::Listener, listener, 0};
  if (!writeAll(statusFd, &report, sizeof report)) _exit(127);
  int ruleset = -1;
  if (!receiveGo(ackFd, &ruleset)) {
    errno = ECANCELED;
    childFail(statusFd, kStageAck);
  }
  if (ruleset >= 0) {
    if (int error = restrictToReadFloor(ruleset); error != 0) {
      errno = error;
      childFail(statusFd, kStageReadFloor);
    }
    close(ruleset);
  }
  close(listener);
  close(ackFd);
  // A descriptor the launcher's caller left open was never judged: the command starts with the
  // standard three only. (Closed on exec, so that a failed exec can still report on statusFd.)
  if (spec.onlyStandardDescriptors) syscall(SYS_close_range, 3, ~0U, CLOSE_RANGE_CLOEXEC);
  execve(spec.executable.c_str(), argv, envp);
  childFail(statusFd, kStageExec);
}

std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

std::string errorText(const char* what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

}  // namespace

tl::expected<SupervisedChild, std::string> launchSupervised(const SupervisedLaunchSpec& spec,
                                                            const ListenerHandOff& handOff) {
  if (spec.arguments.empty()) return tl::unexpected(std::string("no arguments to launch"));
  auto program = buildSessionFilter();
  if (!program) return tl::unexpected(program.error());
  std::vector<char*> argv = pointers(spec.arguments);
  std::vector<char*> envp;
  if (spec.environment) envp = pointers(*spec.environment);

  int status[2];
  int ack[2];
  if (pipe2(status, O_CLOEXEC) != 0) return tl::unexpected(errorText("pipe", errno));
  UniqueFd statusRead(status[0]), statusWrite(status[1]);
  // A socket pair, so that the go-ahead can carry the read floor's ruleset.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ack) != 0) {
    return tl::unexpected(errorText("socketpair", errno));
  }
  UniqueFd ackRead(ack[0]), ackWrite(ack[1]);

  pid_t pid = fork();
  if (pid < 0) return tl::unexpected(errorText("fork", errno));
  if (pid == 0) {
    runChild(spec, *program, argv.data(), spec.environment ? envp.data() : environ,
             statusWrite.get(), ackRead.get());
  }
  statusWrite.reset();
  ackRead.reset();

  // The child is ours and unreaped, so its pid cannot be reused under us.
  UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  auto abandon = [&](std::string message) -> tl::unexpected<std::string> {
    kill(pid, SIGKILL);
    int ignored;
    while (waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    return tl::unexpected(std::move(message));
  };
  if (!pidfd) return abandon(errorText("pidfd_open", errno));

  ChildReport report{};
  if (readAll(statusRead.get(), &report, sizeof report) != sizeof report) {
    return abandon("the child ended before installing the session filter");
  }
  if (report.kind == ChildReport::Failed) {
    return abandon(errorText(stageText(report.stage), report.value));
  }
  UniqueFd listener(static_cast<int>(syscall(SYS_pidfd_getfd, pidfd.get(), report.value, 0)));
  if (!listener) return abandon(errorText("pidfd_getfd", errno));
  if (!handOff(std::move(listener), pid)) {
    return abandon("the supervisor did not take the session listener");
  }
  UniqueFd floor = spec.readFloor ? spec.readFloor() : UniqueFd();
  if (!sendGo(ackWrite.get(), floor.get())) return abandon(errorText("acknowledging", errno));
  floor.reset();
  ackWrite.reset();

  // End of file: the exec succeeded and closed the pipe.
  ssize_t n = readAll(statusRead.get(), &report, sizeof report);
  if (n == sizeof report && report.kind == ChildReport::Failed) {
    return abandon(errorText(stageText(report.stage), report.value));
  }
  return SupervisedChild{pid, std::move(pidfd)};
}

}  // namespace tarn::platform
