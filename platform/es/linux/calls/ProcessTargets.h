#pragma once

// What the handlers of calls that name other processes share: the processes a descriptor or a
// process group names, and the judging of each target.

#include <sys/types.h>

#include <vector>

#include "es/linux/CallContext.h"

namespace tarn::platform::calls {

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
FdProcess fdProcess(pid_t caller, int fd, bool procDirectories);

// Every process whose process group is pgrp (0: all processes but init and the sender, as
// kill(-1) reaches).
std::vector<pid_t> processesOf(pid_t pgrp, pid_t sender);

// Judges one event per target process; every one must be allowed. Targets inside the
// caller's own process are not asked about.
Answer judgeTargets(Call& c, Kind kind, const std::vector<pid_t>& targets, int signal = 0);

}  // namespace tarn::platform::calls
