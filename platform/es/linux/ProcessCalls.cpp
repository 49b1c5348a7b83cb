// Signals, access to other processes and the system operations a session never performs. Their
// arguments are integers the process cannot change after the check, so the call goes on as it
// is once allowed; adjtimex queries are answered from the daemon's copy.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/timex.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstring>
#include <string_view>
#include <vector>

#include "es/linux/CallContext.h"
#include "es/linux/SignalNumbers.h"

namespace tarn::platform {
namespace {

using Kind = SyscallEventKind;

// What a descriptor of the caller names as a process.
struct FdProcess {
  enum class Kind : std::uint8_t { Process, Gone, NotAProcess };
  Kind kind = Kind::NotAProcess;
  pid_t pid = 0;
};

// The process a descriptor of the caller refers to: a pidfd ("Pid:" of its fdinfo, -1 once
// the process is gone) or, where the kernel takes one as well (`procDirectories`), a /proc/<pid>
// directory.
FdProcess fdProcess(pid_t caller, int fd, bool procDirectories) {
  const std::string base = "/proc/" + std::to_string(caller);
  auto info = readSmallFile(base + "/fdinfo/" + std::to_string(fd));
  if (!info) return {};
  std::size_t at = info->find("\nPid:");
  if (at != std::string::npos) {
    at += 5;
    while (at < info->size() && ((*info)[at] == '\t' || (*info)[at] == ' ')) ++at;
    long value = std::strtol(info->c_str() + at, nullptr, 10);
    if (value <= 0) return {FdProcess::Kind::Gone, 0};
    return {FdProcess::Kind::Process, static_cast<pid_t>(value)};
  }
  if (!procDirectories) return {};
  const std::string link = readLink(base + "/fd/" + std::to_string(fd));
  constexpr std::string_view kProc = "/proc/";
  if (link.size() <= kProc.size() || link.compare(0, kProc.size(), kProc) != 0) return {};
  pid_t pid = 0;
  const char* first = link.data() + kProc.size();
  const char* last = link.data() + link.size();
  auto [end, ec] = std::from_chars(first, last, pid);
  if (ec != std::errc() || pid <= 0) return {};
  if (end == last) return {FdProcess::Kind::Process, pid};
  // The directory of a process that has exited reads as such; the kernel answers ESRCH.
  if (std::string_view(end, static_cast<std::size_t>(last - end)) == " (deleted)") {
    return {FdProcess::Kind::Gone, 0};
  }
  return {};
}

// Every process for which `matches` holds.
template <typename Matches>
std::vector<pid_t> processesWhere(const Matches& matches) {
  std::vector<pid_t> out;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* e = readdir(dir)) {
    pid_t pid = 0;
    auto [p, ec] = std::from_chars(e->d_name, e->d_name + std::strlen(e->d_name), pid);
    if (ec != std::errc() || *p != '\0') continue;
    if (matches(pid)) out.push_back(pid);
  }
  closedir(dir);
  return out;
}

// Every process whose process group is pgrp (0: all processes but init and the sender, as
// kill(-1) reaches).
std::vector<pid_t> processesOf(pid_t pgrp, pid_t sender) {
  if (pgrp == 0) return processesWhere([&](pid_t pid) { return pid != 1 && pid != sender; });
  return processesWhere([&](pid_t pid) { return getpgid(pid) == pgrp; });
}

// Every process whose real user is uid (the set a priority for a user reaches).
std::vector<pid_t> processesOfUser(uid_t uid) {
  return processesWhere([&](pid_t pid) {
    auto snapshot = readProcess(pid);
    return snapshot && snapshot->ruid == uid;
  });
}

// Judges one event per target process; every one must be allowed. Targets inside the
// caller's own process are not asked about.
Answer judgeTargets(Call& c, Kind kind, const std::vector<pid_t>& targets, int signal = 0) {
  for (pid_t target : targets) {
    auto tgid = threadGroupOf(target);
    if (!tgid || *tgid == c.process.pid) continue;
    auto snapshot = readProcess(*tgid);
    if (!snapshot) continue;  // gone: the kernel answers ESRCH
    SyscallEvent e = c.event(kind);
    e.signal = signal;
    e.target = std::move(*snapshot);
    if (!c.decide(e)) return Answer::deny();
  }
  return Answer::proceed();
}

Answer signalCall(Call& c, const std::vector<pid_t>& targets, int linuxSignal) {
  if (linuxSignal == 0) return Answer::proceed();
  return judgeTargets(c, Kind::Signal, targets, toPolicySignal(linuxSignal));
}

Answer killCall(Call& c) {
  pid_t pid = static_cast<pid_t>(c.arg(0));
  int sig = c.intArg(1);
  if (pid > 0) return signalCall(c, {pid}, sig);
  pid_t pgrp = pid == 0 ? getpgid(c.process.pid) : pid == -1 ? 0 : -pid;
  if (pgrp < 0) return Answer::proceed();
  auto targets = processesOf(pgrp, c.process.pid);
  return signalCall(c, targets, sig);
}

// The processes a priority call names, as the kernel reads `which` and `who` (ints; 0 names the
// caller, its process group or its real user); absent for a `which` the kernel refuses.
std::optional<std::vector<pid_t>> priorityTargets(const Call& c, int which, int who,
                                                  bool ioPriority) {
  enum { kProcess, kGroup, kUser, kNone };
  int kind = kNone;
  if (ioPriority) {
    kind = which == 1 ? kProcess : which == 2 ? kGroup : which == 3 ? kUser : kNone;
  } else {
    kind = which == PRIO_PROCESS ? kProcess
           : which == PRIO_PGRP  ? kGroup
           : which == PRIO_USER  ? kUser
                                 : kNone;
  }
  switch (kind) {
    case kProcess:
      if (who == 0) return std::vector<pid_t>{};
      return std::vector<pid_t>{static_cast<pid_t>(who)};
    case kGroup: {
      const pid_t group = who == 0 ? getpgid(c.process.pid) : static_cast<pid_t>(who);
      if (group <= 0) return std::vector<pid_t>{};
      return processesOf(group, c.process.pid);
    }
    case kUser:
      return processesOfUser(who == 0 ? c.process.ruid : static_cast<uid_t>(who));
  }
  return std::nullopt;
}

Answer priorityCall(Call& c, bool changes, bool ioPriority) {
  auto targets = priorityTargets(c, c.intArg(0), c.intArg(1), ioPriority);
  if (!targets) return Answer::proceed();  // the kernel refuses the `which`
  return judgeTargets(c, changes ? Kind::GetTask : Kind::ProcCheck, *targets);
}

Answer systemDeny(Call& c, Kind kind, std::string text) {
  SyscallEvent e = c.event(kind);
  e.text = std::move(text);
  c.decide(e);  // reported and audited by the daemon; never performed whatever it answers
  return Answer::deny();
}

std::string pathArgument(Call& c, int i) {
  if (c.arg(i) == 0) return {};
  auto s = c.string(i);
  if (!s) return "<unknown>";
  if (!s->empty() && s->front() != '/') {
    return joinPath(readLink("/proc/" + std::to_string(c.notif.pid) + "/cwd"), *s);
  }
  return *s;
}

// adjtimex and clock_adjtime with modes 0 only read the clock: answer from a copy.
Answer adjtimeCall(Call& c, bool withClock) {
  int bufArg = withClock ? 1 : 0;
  timex tx{};
  if (auto r = c.bytes(c.arg(bufArg), &tx, sizeof tx); !r) return Answer::fail(r.error());
  if (tx.modes != 0) return systemDeny(c, Kind::SetTime, "system_clock");
  long rc = withClock ? syscall(SYS_clock_adjtime, c.intArg(0), &tx) : adjtimex(&tx);
  if (rc < 0) return Answer::fail(errno);
  if (!c.memory.write(c.arg(bufArg), &tx, sizeof tx)) return Answer::fail(EFAULT);
  return Answer::result(rc);
}

}  // namespace

Answer handleProcessCall(Call& c) {
  const auto pid = [&](int i) { return static_cast<pid_t>(c.arg(i)); };
  switch (c.notif.data.nr) {
    case SYS_kill:
      return killCall(c);
    case SYS_tkill:
      return signalCall(c, {pid(0)}, c.intArg(1));
    case SYS_tgkill:
      return signalCall(c, {pid(1)}, c.intArg(2));
    case SYS_rt_sigqueueinfo:
      return signalCall(c, {pid(0)}, c.intArg(1));
    case SYS_rt_tgsigqueueinfo:
      return signalCall(c, {pid(1)}, c.intArg(2));
    case SYS_pidfd_send_signal: {
      // The kernel takes a /proc/<pid> directory as a pidfd here.
      const FdProcess target = fdProcess(c.process.pid, c.intArg(0), true);
      if (target.kind == FdProcess::Kind::Gone) return Answer::fail(ESRCH);
      if (target.kind == FdProcess::Kind::NotAProcess) return Answer::fail(EBADF);
      return signalCall(c, {target.pid}, c.intArg(1));
    }
    case SYS_ptrace: {
      if (c.arg(0) == 0) return judgeTargets(c, Kind::GetTask, {c.process.ppid});
      return judgeTargets(c, Kind::GetTask, {pid(1)});
    }
    case SYS_process_vm_readv:
      return judgeTargets(c, Kind::GetTaskRead, {pid(0)});
    case SYS_process_vm_writev:
      return judgeTargets(c, Kind::GetTask, {pid(0)});
    case SYS_pidfd_getfd:
    case SYS_process_madvise: {
      const FdProcess target = fdProcess(c.process.pid, c.intArg(0), false);
      if (target.kind == FdProcess::Kind::Gone) return Answer::fail(ESRCH);
      if (target.kind == FdProcess::Kind::NotAProcess) return Answer::fail(EBADF);
      return judgeTargets(c, Kind::GetTask, {target.pid});
    }
    case SYS_pidfd_open:
      return judgeTargets(c, Kind::ProcCheck, {pid(0)});
    case SYS_kcmp:
      return judgeTargets(c, Kind::ProcCheck, {pid(0), pid(1)});
    case SYS_prlimit64:
      return judgeTargets(c, c.arg(2) != 0 ? Kind::GetTask : Kind::ProcCheck, {pid(0)});
    case SYS_sched_setaffinity:
    case SYS_sched_setscheduler:
    case SYS_sched_setparam:
    case SYS_sched_setattr:
      return judgeTargets(c, Kind::GetTask, {pid(0)});
    case SYS_sched_getaffinity:
    case SYS_sched_getscheduler:
    case SYS_sched_getparam:
    case SYS_sched_rr_get_interval:
    case SYS_sched_getattr:
      return judgeTargets(c, Kind::ProcCheck, {pid(0)});
    case SYS_setpriority:
      return priorityCall(c, true, false);
    case SYS_getpriority:
      return priorityCall(c, false, false);
    case SYS_ioprio_set:
      return priorityCall(c, true, true);
    case SYS_fcntl: {
      // F_SETOWN: a process (positive), a process group (negative), or none.
      const int owner = c.intArg(2);
      if (owner == 0) return Answer::proceed();
      if (owner > 0) return judgeTargets(c, Kind::GetTask, {owner});
      if (owner == INT_MIN) return Answer::proceed();  // the kernel refuses it
      return judgeTargets(c, Kind::GetTask, processesOf(-owner, c.process.pid));
    }
    case SYS_keyctl:
      return systemDeny(c, Kind::KernelInterface, "keyctl");
    case SYS_add_key:
      return systemDeny(c, Kind::KernelInterface, "add_key");
    case SYS_request_key:
      return systemDeny(c, Kind::KernelInterface, "request_key");
    case SYS_fanotify_init:
      return systemDeny(c, Kind::KernelInterface, "fanotify_init");
    case SYS_fanotify_mark:
      return systemDeny(c, Kind::KernelInterface, "fanotify_mark");
    case SYS_mount:
      return systemDeny(c, (c.arg(3) & MS_REMOUNT) ? Kind::Remount : Kind::Mount,
                        pathArgument(c, 1));
    case SYS_umount2:
      return systemDeny(c, Kind::Mount, pathArgument(c, 0));
    case SYS_move_mount:
      return systemDeny(c, Kind::Mount, pathArgument(c, 3));
    case SYS_fsopen:
    case SYS_fsconfig:
    case SYS_fsmount:
    case SYS_open_tree:
    case 467:  // open_tree_attr
      return systemDeny(c, Kind::Mount, "");
    case SYS_fspick:
    case SYS_mount_setattr:
      return systemDeny(c, Kind::Remount, pathArgument(c, 1));
    case SYS_chroot:
      return systemDeny(c, Kind::Chroot, pathArgument(c, 0));
    case SYS_pivot_root:
      return systemDeny(c, Kind::Chroot, pathArgument(c, 0));
    case SYS_init_module:
      return systemDeny(c, Kind::KextLoad, "");
    case SYS_finit_module:
      return systemDeny(c, Kind::KextLoad,
                        readLink("/proc/" + std::to_string(c.process.pid) + "/fd/" +
                                 std::to_string(c.intArg(0))));
    case SYS_clock_settime:
    case SYS_settimeofday:
      return systemDeny(c, Kind::SetTime, "system_clock");
    case SYS_adjtimex:
      return adjtimeCall(c, false);
    case SYS_clock_adjtime:
      return adjtimeCall(c, true);
  }
  return Answer::proceed();
}

}  // namespace tarn::platform
