#pragma once

#include <linux/openat2.h>

#include <tl/expected.hpp>

#include "es/linux/ProcessInfo.h"
#include "es/linux/UniqueFd.h"

namespace tarn::platform {

// Looks a name up as a session process without the calling thread taking the process's
// identity: each worker thread keeps an io_uring and, per identity it has acted for, a
// registered personality (the credentials CredentialScope gives the thread, captured once), and
// the kernel runs the lookup under them. Switching identity costs four changes of the thread's
// credentials per call; this costs one system call.
//
// Only walks the kernel completes from its caches run here (RESOLVE_CACHED is added): the
// others, and every walk where io_uring is unavailable (kernel, sysctl or a seccomp profile),
// fail with EAGAIN, which means "switch identity and look up with openat2".
//
// `how` must not create, truncate or open a temporary file: only O_PATH lookups are meant.
tl::expected<UniqueFd, int> openAsProcess(const ProcessSnapshot& process, int dirfd,
                                          const char* path, open_how how) noexcept;

}  // namespace tarn::platform
