// Signals: judged per target process, in the policy's numbering, and sent by the daemon through
// a pidfd of its own opened before the judgement, so that a pid taken by another process after
// the judgement is never reached; a target that does not exist is answered ESRCH here.

#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <signal.h>

#include <climits>
#include <optional>
#include <vector>

#include "es/linux/CredentialScope.h"
#include "es/linux/KernelAbi.h"
#include "es/linux/ProcessInfo.h"

#include "es/linux/SignalNumbers.h"
#include "es/linux/calls/Handlers.h"
#include "es/linux/calls/ProcessTargets.h"

namespace tarn::platform::calls {
namespace {

using linux_abi::kPidfdThread;

constexpr int kCapKill = 5;

// A target of a signal, held by the daemon's own pidfd from before its judgement: a pid that
// another process takes after the judgement is never reached.
struct Held {
  UniqueFd pidfd;
  pid_t process = 0;  // its thread group
};

// Holds the process `pid` names (any of its thread ids, as kill takes it), or with `thread` that
// very thread, which must belong to `group` when one is given. ESRCH when there is none.
tl::expected<Held, int> hold(pid_t pid, bool thread, pid_t group = 0) {
  if (pid <= 0) return tl::unexpected(ESRCH);
  const auto process = threadGroupOf(pid);
  if (!process || (group > 0 && *process != group)) return tl::unexpected(ESRCH);
  Held h;
  h.process = *process;
  h.pidfd = UniqueFd(static_cast<int>(
      syscall(SYS_pidfd_open, thread ? pid : *process, thread ? kPidfdThread : 0)));
  if (!h.pidfd) return tl::unexpected(ESRCH);
  // The pid was read before the pidfd was opened: it must still name the same thread group.
  if (threadGroupOf(pid) != process) return tl::unexpected(ESRCH);
  return h;
}

// The session id of a process, -1 when it is gone.
pid_t sessionOf(pid_t pid) { return getsid(pid); }

// Whether the kernel would let the caller signal `target`: the same real or effective user as
// the target's real or saved one, the right to kill, or SIGCONT within its own session.
bool mayKill(const Call& c, const ProcessSnapshot& target, int linuxSignal) {
  if (capabilitiesActedWith(c.process) & (1ULL << kCapKill)) return true;
  const auto& me = c.process;
  if (me.euid == target.suid || me.euid == target.ruid || me.ruid == target.suid ||
      me.ruid == target.ruid) {
    return true;
  }
  return linuxSignal == SIGCONT && sessionOf(me.pid) == sessionOf(target.pid);
}

// The signal's information as the kernel gives the receiver of a signal another process sent:
// the sender's pid and real user. Queued (SI_QUEUE): the kernel lets a process name itself as
// the sender only of a queued signal, so that is what the daemon, sending for the caller, sends.
siginfo_t senderInfo(const Call& c, int linuxSignal) {
  siginfo_t info{};
  info.si_signo = linuxSignal;
  info.si_code = SI_QUEUE;
  info.si_pid = c.process.pid;
  info.si_uid = c.process.ruid;
  return info;
}

// Judges every held target (the caller's own process is not asked about), then sends the signal
// to each through its pidfd. As the kernel's kill: success when any received it, else EPERM
// when any was not the caller's to signal, else ESRCH.
Answer deliver(Call& c, std::vector<Held>& targets, int linuxSignal, const siginfo_t* given,
               unsigned flags = 0) {
  std::vector<std::optional<ProcessSnapshot>> snapshots;
  for (const Held& h : targets) {
    auto snapshot = readProcess(h.process);
    if (snapshot && h.process != c.process.pid && linuxSignal != 0) {
      SyscallEvent e = c.event(Kind::Signal);
      e.signal = toPolicySignal(linuxSignal);
      e.target = *snapshot;
      if (!c.decide(e)) return Answer::deny();
    }
    snapshots.push_back(std::move(snapshot));
  }
  const siginfo_t own = senderInfo(c, linuxSignal);
  const siginfo_t* info = linuxSignal == 0 ? nullptr : given != nullptr ? given : &own;
  int error = ESRCH;
  bool delivered = false;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (!snapshots[i]) continue;  // gone meanwhile
    if (targets[i].process != c.process.pid && !mayKill(c, *snapshots[i], linuxSignal)) {
      error = EPERM;
      continue;
    }
    if (syscall(SYS_pidfd_send_signal, targets[i].pidfd.get(), linuxSignal, info, flags) == 0) {
      delivered = true;
    } else if (errno != ESRCH || error == ESRCH) {
      error = errno;
    }
  }
  return delivered ? Answer::result(0) : Answer::fail(error);
}

// A signal to one process or thread named by a pid. One to the caller itself (its process, the
// calling thread, or a thread named with the caller's own thread group, which the kernel checks
// the thread belongs to) goes on in the kernel: that pid names the caller while its call waits.
// The C library's thread signals (set*id across threads, cancellation) must come from the kernel
// itself: their handlers ignore a signal the daemon sends for the caller.
Answer toOne(Call& c, pid_t pid, bool thread, pid_t group, int linuxSignal,
             const siginfo_t* given) {
  const auto caller = static_cast<pid_t>(c.notif.pid);
  if ((!thread && pid == c.process.pid) || (thread && group == c.process.pid) ||
      (thread && pid == caller && group == 0)) {
    return Answer::proceed();
  }
  auto held = hold(pid, thread, group);
  if (!held) return Answer::fail(held.error());
  std::vector<Held> targets;
  targets.push_back(std::move(*held));
  return deliver(c, targets, linuxSignal, given);
}

// kill: one process, or every process of a group (0: the caller's; -1: all it may signal).
Answer killCall(Call& c) {
  const auto pid = static_cast<pid_t>(c.arg(0));
  const int sig = c.intArg(1);
  if (pid > 0) return toOne(c, pid, false, 0, sig, nullptr);
  if (pid == INT_MIN) return Answer::fail(ESRCH);
  const pid_t pgrp = pid == 0 ? getpgid(c.process.pid) : pid == -1 ? 0 : -pid;
  if (pgrp < 0) return Answer::fail(ESRCH);
  std::vector<Held> targets;
  for (pid_t member : processesOf(pgrp, c.process.pid)) {
    if (auto held = hold(member, false)) targets.push_back(std::move(*held));
  }
  if (targets.empty()) return Answer::fail(ESRCH);
  return deliver(c, targets, sig, nullptr);
}

// The siginfo a queued signal carries, read once from the caller's memory.
tl::expected<siginfo_t, int> queuedInfo(Call& c, std::uint64_t address) {
  siginfo_t info{};
  if (auto r = c.bytes(address, &info, sizeof info); !r) return tl::unexpected(r.error());
  return info;
}

Answer queueCall(Call& c, pid_t pid, bool thread, pid_t group, int sig, std::uint64_t address) {
  auto info = queuedInfo(c, address);
  if (!info) return Answer::fail(info.error());
  // The kernel takes the signal number from the call, not from the information.
  info->si_signo = sig;
  return toOne(c, pid, thread, group, sig, &*info);
}

// pidfd_send_signal: the target is what the caller's descriptor refers to, taken as the daemon's
// own duplicate (the same open file, which no other thread can change), and the signal is sent
// through that duplicate.
Answer pidfdCall(Call& c) {
  UniqueFd own = c.descriptor(c.intArg(0));
  if (!own) return Answer::fail(errno == ESRCH ? ESRCH : EBADF);
  // The kernel takes a /proc/<pid> directory as a pidfd here.
  const FdProcess target = fdProcess(getpid(), own.get(), true);
  if (target.kind == FdProcess::Kind::Gone) return Answer::fail(ESRCH);
  if (target.kind == FdProcess::Kind::NotAProcess) return Answer::fail(EBADF);
  const int sig = c.intArg(1);
  std::optional<siginfo_t> given;
  if (c.arg(2) != 0) {
    auto info = queuedInfo(c, c.arg(2));
    if (!info) return Answer::fail(info.error());
    given = *info;
  }
  const auto process = threadGroupOf(target.pid);
  if (!process) return Answer::fail(ESRCH);
  std::vector<Held> targets;
  targets.push_back(Held{std::move(own), *process});
  return deliver(c, targets, sig, given ? &*given : nullptr, static_cast<unsigned>(c.arg(3)));
}

}  // namespace

Answer answerSignal(Call& c) {
  const auto pid = [&](int i) { return static_cast<pid_t>(c.arg(i)); };
  switch (c.notif.data.nr) {
    case SYS_kill:
      return killCall(c);
    case SYS_tkill:
      return toOne(c, pid(0), true, 0, c.intArg(1), nullptr);
    case SYS_tgkill:
      if (pid(0) <= 0) return Answer::fail(EINVAL);
      return toOne(c, pid(1), true, pid(0), c.intArg(2), nullptr);
    case SYS_rt_sigqueueinfo:
      return queueCall(c, pid(0), false, 0, c.intArg(1), c.arg(2));
    case SYS_rt_tgsigqueueinfo:
      if (pid(0) <= 0) return Answer::fail(EINVAL);
      return queueCall(c, pid(1), true, pid(0), c.intArg(2), c.arg(3));
    case SYS_pidfd_send_signal:
      return pidfdCall(c);
  }
  return Answer::fail(ENOSYS);
}

Answer answerSignalOwner(Call& c) {
  // F_SETOWN: a process (positive), a process group (negative), or none. The kernel looks the pid
  // up again after the judgement, and the daemon cannot set it for the process (an owner keeps the
  // identity of who set it): only none, or the caller itself, which no other process can take
  // while the call waits. A process group may gain members outside the session: refused too.
  const int owner = c.intArg(2);
  if (owner == 0 || owner == INT_MIN) return Answer::proceed();  // none; the kernel refuses INT_MIN
  if (owner == c.process.pid || owner == static_cast<int>(c.notif.pid)) return Answer::proceed();
  if (owner > 0 && !threadGroupOf(owner)) return Answer::fail(ESRCH);
  return Answer::deny();
}

}  // namespace tarn::platform::calls
