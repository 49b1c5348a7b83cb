// Signals: judged per target process, in the policy's numbering.

#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <vector>

#include "es/linux/SignalNumbers.h"
#include "es/linux/calls/Handlers.h"
#include "es/linux/calls/ProcessTargets.h"

namespace tarn::platform::calls {
namespace {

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

}  // namespace

Answer answerSignal(Call& c) {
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
  }
  return Answer::fail(ENOSYS);
}

Answer answerSignalOwner(Call& c) {
  // F_SETOWN: a process (positive), a process group (negative), or none.
  const int owner = c.intArg(2);
  if (owner == 0) return Answer::proceed();
  if (owner > 0) return judgeTargets(c, Kind::GetTask, {owner});
  if (owner == INT_MIN) return Answer::proceed();  // the kernel refuses it
  return judgeTargets(c, Kind::GetTask, processesOf(-owner, c.process.pid));
}

}  // namespace tarn::platform::calls
