// Directory listings: read by the daemon from its duplicate of the process's descriptor.

#include <errno.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <vector>
#include "es/linux/calls/FileSupport.h"
#include "es/linux/calls/Handlers.h"

namespace tarn::platform::calls {
namespace {

constexpr std::size_t kDirentsMax = 1 << 20;

Answer getdentsCall(Call& c, int nr) {
  if (c.readFloor != nullptr) {
    // Beneath the read floor the kernel lists the directory itself (see ReadFloor.h): the
    // descriptor is a register, and one that a racing thread puts in its place was opened
    // through a judged open too, as every descriptor of a session's process is.
    const int fd = c.intArg(0);
    SyscallEvent e = c.event(Kind::ReadDir);
    e.file.path = c.view.fdLink(fd);
    e.file.exists = c.view.fdStatus(fd, &e.file.status);
    if (!c.valid()) return Answer::drop();
    if (e.file.exists && S_ISDIR(e.file.status.st_mode) && c.readFloor->covers(e.file.path)) {
      if (!c.decide(e, false)) return Answer::deny();
      return Answer::proceed();
    }
  }
  // The same open file, so the directory offset moves for the process as for us.
  UniqueFd dir = c.descriptor(c.intArg(0));
  if (!dir) return Answer::fail(errno);
  SyscallEvent e = c.event(Kind::ReadDir);
  e.file = fileOf(dir.get());
  if (!c.decide(e)) return Answer::deny();
  std::size_t count = std::min<std::size_t>(c.arg(2) & 0xffffffffu, kDirentsMax);
  std::vector<char> buf(count);
  long rc = syscall(nr, dir.get(), buf.data(), count);
  if (rc < 0) return Answer::fail(errno);
  if (rc > 0) {
    if (auto w = c.memory.write(c.arg(1), buf.data(), static_cast<size_t>(rc)); !w) {
      return Answer::fail(EFAULT);
    }
  }
  return Answer::result(rc);
}

}  // namespace

Answer answerListing(Call& c) {
  const int nr = static_cast<int>(c.notif.data.nr);
  switch (c.notif.data.nr) {
    case SYS_getdents:
    case SYS_getdents64:
      return getdentsCall(c, nr);
  }
  return Answer::fail(ENOSYS);
}

}  // namespace tarn::platform::calls
