// Access to other processes: tracing, their memory, their descriptors, their limits and
// scheduling. A pid is a number another process may take once the one judged is gone: a call
// goes on in the kernel only where its pid names the caller itself; on another process the daemon
// makes it through a pidfd it holds, or refuses it.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "es/linux/CredentialScope.h"
#include "es/linux/KernelAbi.h"
#include "es/linux/ProcessInfo.h"
#include "es/linux/calls/Handlers.h"
#include "es/linux/calls/ProcessTargets.h"

namespace tarn::platform::calls {
namespace {

// Whether a pid names the caller itself: its process, or the calling thread (0 does too). Neither
// can be taken by another process while the call waits, so a call on them goes on in the kernel.
bool namesCaller(const Call& c, pid_t pid) {
  return pid == 0 || pid == c.process.pid || pid == static_cast<pid_t>(c.notif.pid);
}

// A thread (or process) another pid names, held through a pidfd of the daemon's own opened before
// the judgement: while it has not exited, the pid is its own.
struct HeldThread {
  UniqueFd pidfd;
  pid_t tid = 0;
  bool running() const {
    pollfd p{pidfd.get(), POLLIN, 0};
    return poll(&p, 1, 0) == 0;  // readable once it has exited
  }
};

tl::expected<HeldThread, int> holdThread(pid_t tid) {
  if (tid <= 0) return tl::unexpected(ESRCH);
  HeldThread h;
  h.tid = tid;
  h.pidfd = UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, tid, linux_abi::kPidfdThread)));
  if (!h.pidfd) return tl::unexpected(ESRCH);
  return h;
}

// A scheduling or priority call on another thread or process (its pid in `pidArg`): judged on the
// held target, then made by the daemon as the process (the kernel checks the process's ids and
// rights), with its own copy of what the call reads from memory (`in`, `inSize` bytes at argument
// `pointerArg`) and giving back what it writes (`outSize` bytes there; the call's value when
// `written` is -1). The target is checked running right before, so its pid is its own when the
// kernel looks; a result the call reads is given only when it was still running after.
struct Made {
  int pointerArg = -1;
  std::size_t inSize = 0;
  std::size_t outSize = 0;
  bool changes = false;
};

Answer makeForProcess(Call& c, int pidArg, const Made& how) {
  const auto nr = static_cast<long>(c.notif.data.nr);
  auto held = holdThread(static_cast<pid_t>(c.arg(pidArg)));
  if (!held) return Answer::fail(held.error());
  Answer judged = judgeTargets(c, how.changes ? Kind::GetTask : Kind::ProcCheck, {held->tid});
  if (judged.type != Answer::Type::Continue) return judged;
  std::uint64_t args[6];
  for (int i = 0; i < 6; ++i) args[i] = c.arg(i);
  std::vector<char> buffer(std::max(how.inSize, how.outSize));
  if (how.pointerArg >= 0) {
    if (c.arg(how.pointerArg) == 0) {
      args[how.pointerArg] = 0;  // the kernel's own answer to a null pointer
    } else {
      if (how.inSize > 0) {
        if (auto r = c.bytes(c.arg(how.pointerArg), buffer.data(), how.inSize); !r) {
          return Answer::fail(r.error());
        }
      }
      args[how.pointerArg] = reinterpret_cast<std::uint64_t>(buffer.data());
    }
  }
  long rc = 0;
  int error = 0;
  {
    CredentialScope scope(c.process, CredentialScope::Creates::Nothing);
    if (scope.error()) return Answer::fail(scope.error());
    if (!held->running()) return Answer::fail(ESRCH);
    rc = syscall(nr, args[0], args[1], args[2], args[3], args[4], args[5]);
    error = errno;
  }
  if (rc < 0) return Answer::fail(error);
  if (how.outSize > 0 && args[how.pointerArg] != 0) {
    if (!held->running()) return Answer::fail(ESRCH);
    std::size_t size = how.outSize;
    if (nr == SYS_sched_getaffinity) size = static_cast<std::size_t>(rc);
    if (nr == SYS_sched_getattr) {
      std::uint32_t given = 0;  // the size the kernel wrote, in the attributes' first field
      std::memcpy(&given, buffer.data(), sizeof given);
      size = std::min<std::size_t>(given, how.outSize);
    }
    if (!c.memory.write(c.arg(how.pointerArg), buffer.data(), size)) return Answer::fail(EFAULT);
  } else if (!how.changes && !held->running()) {
    return Answer::fail(ESRCH);
  }
  return Answer::result(rc);
}

// A page: the most the kernel reads or writes of a scheduling call's attributes or CPU mask.
constexpr std::size_t kMaxAttributes = 4096;

Answer schedulingCall(Call& c) {
  if (namesCaller(c, static_cast<pid_t>(c.arg(0)))) return Answer::proceed();
  constexpr std::size_t kParam = sizeof(int);  // struct sched_param
  switch (c.notif.data.nr) {
    case SYS_sched_setaffinity:
      return makeForProcess(
          c, 0, {2, std::min<std::size_t>(c.arg(1) & 0xffffffffu, kMaxAttributes), 0, true});
    case SYS_sched_getaffinity:
      return makeForProcess(
          c, 0, {2, 0, std::min<std::size_t>(c.arg(1) & 0xffffffffu, kMaxAttributes), false});
    case SYS_sched_setscheduler:
      return makeForProcess(c, 0, {2, kParam, 0, true});
    case SYS_sched_setparam:
      return makeForProcess(c, 0, {1, kParam, 0, true});
    case SYS_sched_getparam:
      return makeForProcess(c, 0, {1, 0, kParam, false});
    case SYS_sched_getscheduler:
      return makeForProcess(c, 0, {-1, 0, 0, false});
    case SYS_sched_rr_get_interval:
      return makeForProcess(c, 0, {1, 0, sizeof(timespec), false});
    case SYS_sched_setattr: {
      std::uint32_t size = 0;
      if (c.arg(1) != 0) {
        if (auto r = c.bytes(c.arg(1), &size, sizeof size); !r) return Answer::fail(r.error());
      }
      // A size of 0 means the first version's 48 bytes; a larger one than a page is refused.
      if (size == 0) size = 48;
      if (size > kMaxAttributes) return Answer::fail(E2BIG);
      return makeForProcess(c, 0, {1, size, 0, true});
    }
    case SYS_sched_getattr: {
      const std::size_t size = c.arg(2) & 0xffffffffu;
      if (size > kMaxAttributes) return Answer::fail(EINVAL);
      return makeForProcess(c, 0, {1, 0, size, false});
    }
  }
  return Answer::fail(ENOSYS);
}

// get/setpriority and ioprio_set: one process (`who`, a thread id to the kernel) as for the
// scheduling calls; a process group or a user names a set of processes that may gain one outside
// the session by the time the kernel looks: refused.
Answer priorityCall(Call& c, bool changes, bool ioPriority) {
  const int which = c.intArg(0);
  const auto who = static_cast<pid_t>(c.intArg(1));
  const bool process = ioPriority ? which == 1 /* IOPRIO_WHO_PROCESS */ : which == PRIO_PROCESS;
  const bool known =
      ioPriority ? which >= 1 && which <= 3 : which >= PRIO_PROCESS && which <= PRIO_USER;
  if (!known) return Answer::proceed();  // the kernel refuses the `which` (EINVAL)
  if (!process) return Answer::deny();
  if (namesCaller(c, who)) return Answer::proceed();
  if (ioPriority) {
    // The kernel asks that the target's real user be the caller's effective or real one; the
    // daemon, acting with the process's effective ids, checks the real one here.
    constexpr int kCapSysNice = 23;
    const auto tgid = threadGroupOf(who);
    if (!tgid) return Answer::fail(ESRCH);
    const auto target = readProcess(*tgid);
    if (!target) return Answer::fail(ESRCH);
    if (target->ruid != c.process.euid && target->ruid != c.process.ruid &&
        !(capabilitiesActedWith(c.process) & (1ULL << kCapSysNice))) {
      return Answer::fail(EPERM);
    }
  }
  return makeForProcess(c, 1, {-1, 0, 0, changes});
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
    CredentialScope scope(c.process, CredentialScope::Creates::Nothing);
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
  CredentialScope scope(c.process, CredentialScope::Creates::Nothing);
  if (scope.error()) return Answer::fail(scope.error());
  return Answer::fromCall(syscall(SYS_process_madvise, held->pidfd.get(), ranges.data(), count,
                                  c.intArg(3), static_cast<unsigned>(c.arg(4))));
}

}  // namespace

Answer answerProcessAccess(Call& c) {
  const auto pid = [&](int i) { return static_cast<pid_t>(c.arg(i)); };
  const auto nr = c.notif.data.nr;
  if (nr == SYS_pidfd_open) return pidfdOpenCall(c, pid(0), static_cast<unsigned>(c.arg(1)));
  if (nr == SYS_pidfd_getfd) return getfdCall(c);
  if (nr == SYS_process_madvise) return madviseCall(c);
  // TRACEME names no pid: the kernel takes the caller's parent, judged here.
  if (nr == SYS_ptrace && c.arg(0) == 0) return judgeTargets(c, Kind::GetTask, {c.process.ppid});
  // The pids the call names; a missing one is answered ESRCH here.
  const int pidArg = nr == SYS_ptrace ? 1 : 0;
  const bool namesTwo = nr == SYS_kcmp;
  if (!exists(pid(pidArg)) || (namesTwo && !exists(pid(1)))) return Answer::fail(ESRCH);
  switch (nr) {
    // The daemon cannot make these for the process (a tracer is the process that attaches; the
    // kernel checks the rest against the caller's real ids, which a worker never takes), and a
    // pid other than the caller's could be taken by another process after the judgement: only
    // the caller itself.
    case SYS_ptrace:
    case SYS_process_vm_readv:
    case SYS_process_vm_writev:
    case SYS_prlimit64:
    case SYS_migrate_pages:
    case SYS_move_pages:
      return namesCaller(c, pid(pidArg)) ? Answer::proceed() : Answer::deny();
    case SYS_kcmp:
      return namesCaller(c, pid(0)) && namesCaller(c, pid(1)) ? Answer::proceed() : Answer::deny();
    case SYS_sched_setaffinity:
    case SYS_sched_setscheduler:
    case SYS_sched_setparam:
    case SYS_sched_setattr:
    case SYS_sched_getaffinity:
    case SYS_sched_getscheduler:
    case SYS_sched_getparam:
    case SYS_sched_rr_get_interval:
    case SYS_sched_getattr:
      return schedulingCall(c);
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
