// Operations on the system a session never performs (mounts, roots, modules, the clock, the
// keyrings, file-access notification): refused, and heard so that the refusal is audited; a
// query of the clock is answered from the daemon's own call.

#include <errno.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/timex.h>
#include <unistd.h>

#include <string>

#include "es/linux/KernelAbi.h"
#include "es/linux/calls/Handlers.h"

namespace tarn::platform::calls {
namespace {

using Kind = SyscallEventKind;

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

Answer answerSystem(Call& c) {
  switch (c.notif.data.nr) {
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
    case linux_abi::kSysOpenTreeAttr:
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
  return Answer::deny();
}

Answer answerKernelInterface(Call& c) {
  return systemDeny(c, Kind::KernelInterface, std::string(rowOf(c.notif.data.nr).name));
}

}  // namespace tarn::platform::calls
