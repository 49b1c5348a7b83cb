// Access to other processes: tracing, their memory, their descriptors, their limits and
// scheduling, judged per target process.

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "es/linux/CredentialScope.h"
#include "es/linux/ProcessInfo.h"
#include "es/linux/calls/Handlers.h"
#include "es/linux/calls/ProcessTargets.h"

namespace tarn::platform::calls {
namespace {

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

// Whether a pid names a process now. One that names none is answered ESRCH here: let go on, the
// call would reach whatever process took the pid before the kernel looked.
bool exists(pid_t pid) { return pid <= 0 || threadGroupOf(pid).has_value(); }

// pidfd_open: opened by the daemon, so that the descriptor judged is the one installed.
Answer pidfdOpenCall(Call& c, pid_t target, unsigned flags) {
  UniqueFd fd(static_cast<int>(syscall(SYS_pidfd_open, target, flags)));
  if (!fd) return Answer::fail(errno);
  const auto process = threadGroupOf(target);
  if (!process) return Answer::fail(ESRCH);
  if (*process != c.process.pid) {
    auto snapshot = readProcess(*process);
    if (!snapshot) return Answer::fail(ESRCH);
    SyscallEvent e = c.event(Kind::ProcCheck);
    e.target = std::move(*snapshot);
    if (!c.decide(e)) return Answer::deny();
  }
  // A pidfd is always closed on exec.
  return Answer::install(std::move(fd), true);
}

// The process a pidfd of the caller refers to, held through the daemon's own duplicate of it (the
// same open file, which no other thread can make refer to another process), judged as access to
// that process's task.
struct HeldTarget {
  UniqueFd pidfd;
  pid_t pid = 0;
};

tl::expected<HeldTarget, Answer> judgedPidfd(Call& c) {
  UniqueFd own = c.descriptor(c.intArg(0));
  if (!own) return tl::unexpected(Answer::fail(errno == ESRCH ? ESRCH : EBADF));
  const FdProcess target = fdProcess(getpid(), own.get(), false);
  if (target.kind == FdProcess::Kind::Gone) return tl::unexpected(Answer::fail(ESRCH));
  if (target.kind == FdProcess::Kind::NotAProcess) return tl::unexpected(Answer::fail(EBADF));
  Answer judged = judgeTargets(c, Kind::GetTask, {target.pid});
  if (judged.type != Answer::Type::Continue) return tl::unexpected(std::move(judged));
  return HeldTarget{std::move(own), target.pid};
}

// Whether the process `held` refers to is still the one its pid named: a pidfd's process that
// has not exited keeps its pid.
bool stillRunning(const HeldTarget& held) {
  const FdProcess now = fdProcess(getpid(), held.pidfd.get(), false);
  return now.kind == FdProcess::Kind::Process && now.pid == held.pid;
}

// pidfd_getfd: taken by the daemon through its duplicate and installed. The kernel lets a process
// take another's descriptor only where it may trace it: asked of the kernel itself, as the
// process, by opening the target's memory (the same check, made with the file-system ids, which
// a session's process has equal to its real ones unless it changed them as root).
Answer getfdCall(Call& c) {
  auto held = judgedPidfd(c);
  if (!held) return std::move(held.error());
  {
    CredentialScope scope(c.process);
    if (scope.error()) return Answer::fail(scope.error());
    UniqueFd memory(
        open(("/proc/" + std::to_string(held->pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
    if (!memory) return Answer::fail(errno == ENOENT ? ESRCH : EPERM);
  }
  if (!stillRunning(*held)) return Answer::fail(ESRCH);
  UniqueFd taken(static_cast<int>(
      syscall(SYS_pidfd_getfd, held->pidfd.get(), c.intArg(1), static_cast<unsigned>(c.arg(2)))));
  if (!taken) return Answer::fail(errno);
  // The kernel gives the taken descriptor close-on-exec.
  return Answer::install(std::move(taken), true);
}

// process_madvise: advised by the daemon through its duplicate, with its copy of the ranges (the
// target's addresses), as the process: the kernel checks the process's right to read the
// target's memory and to change its scheduling itself.
Answer madviseCall(Call& c) {
  constexpr std::uint64_t kMaxRanges = 1024;  // UIO_MAXIOV
  const std::uint64_t count = c.arg(2);
  if (count > kMaxRanges) return Answer::fail(EINVAL);
  std::vector<iovec> ranges(count);
  if (count > 0) {
    if (auto r = c.bytes(c.arg(1), ranges.data(), count * sizeof(iovec)); !r) {
      return Answer::fail(r.error());
    }
  }
  auto held = judgedPidfd(c);
  if (!held) return std::move(held.error());
  CredentialScope scope(c.process);
  if (scope.error()) return Answer::fail(scope.error());
  return Answer::fromCall(syscall(SYS_process_madvise, held->pidfd.get(), ranges.data(), count,
                                  c.intArg(3), static_cast<unsigned>(c.arg(4))));
}

}  // namespace

Answer answerProcessAccess(Call& c) {
  const auto pid = [&](int i) { return static_cast<pid_t>(c.arg(i)); };
  const auto nr = c.notif.data.nr;
  if (nr == SYS_pidfd_open) return pidfdOpenCall(c, pid(0), static_cast<unsigned>(c.arg(1)));
  // The pids the call names (TRACEME names the parent, which exists while its child does).
  const bool tracesParent = nr == SYS_ptrace && c.arg(0) == 0;
  const bool namesTwo = nr == SYS_kcmp;
  const int pidArg = nr == SYS_ptrace ? 1 : 0;
  if (!tracesParent && nr != SYS_pidfd_getfd && nr != SYS_process_madvise &&
      (!exists(pid(pidArg)) || (namesTwo && !exists(pid(1))))) {
    return Answer::fail(ESRCH);
  }
  switch (nr) {
    case SYS_ptrace: {
      if (c.arg(0) == 0) return judgeTargets(c, Kind::GetTask, {c.process.ppid});
      return judgeTargets(c, Kind::GetTask, {pid(1)});
    }
    case SYS_process_vm_readv:
      return judgeTargets(c, Kind::GetTaskRead, {pid(0)});
    case SYS_process_vm_writev:
      return judgeTargets(c, Kind::GetTask, {pid(0)});
    case SYS_pidfd_getfd:
      return getfdCall(c);
    case SYS_process_madvise:
      return madviseCall(c);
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
  }
  return Answer::fail(ENOSYS);
}

Answer answerPriority(Call& c) {
  switch (c.notif.data.nr) {
    case SYS_setpriority:
      return priorityCall(c, true, false);
    case SYS_getpriority:
      return priorityCall(c, false, false);
    case SYS_ioprio_set:
      return priorityCall(c, true, true);
  }
  return Answer::fail(ENOSYS);
}

}  // namespace tarn::platform::calls
