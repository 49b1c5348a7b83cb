#pragma once

#include <linux/filter.h>

#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace tarn::platform {

// The session filter as a classic BPF program, built before fork so that the child only has to
// make system calls (no allocation between fork and exec).
struct SessionFilterProgram {
  std::vector<sock_filter> instructions;
};

// Builds the filter every session process runs under: the calls of the event table notify the
// supervisor, io_uring, open_by_handle_at, userfaultfd, bpf, perf_event_open and the making of
// device nodes fail with EPERM, and a foreign ABI kills the process; the calls that change
// the caller's identity notify as well.
tl::expected<SessionFilterProgram, std::string> buildSessionFilter();

// Calls that change the caller's identity (ids, groups, capabilities, user namespace): they
// notify the supervisor only so that it drops what it keeps of the caller's identity before the
// change, and go on unjudged.
bool changesIdentity(int nr) noexcept;

// Loads the program into the calling thread with a new listener (wait-killable receive) and
// returns the listener's fd, or -errno. Async-signal-safe: meant for the child after fork.
// The caller must have set no-new-privs.
int installSessionFilter(const SessionFilterProgram& program) noexcept;

}  // namespace tarn::platform
