// Directory listings: read by the daemon from its duplicate of the process's descriptor.

#include <errno.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "es/linux/calls/FileSupport.h"
#include "es/linux/calls/Handlers.h"

namespace tarn::platform::calls {
namespace {

constexpr std::size_t kDirentsMax = 1 << 20;

Answer getdentsCall(Call& c, int nr) {
  // Never left to the kernel, beneath the read floor neither: the floor's ruleset is checked
  // when a directory is opened, not when it is listed, and a racing thread can put in the
  // number's place a directory the session never opened through a judged open (one received
  // from outside the session).
  // The same open file, so the directory offset moves for the process as for us.
  UniqueFd dir = c.descriptor(c.intArg(0));
  if (!dir) return Answer::fail(errno);
  SyscallEvent e = c.event(Kind::ReadDir);
  e.file = fileOf(dir.get());
  if (!c.decide(e)) return Answer::deny();
  std::size_t count = std::min<std::size_t>(c.arg(2) & 0xffffffffu, kDirentsMax);
  // One buffer per worker, kept at the size of the listings asked for (a walk asks for the same
  // size each time): neither allocated nor cleared per call, and only what the kernel filled is
  // copied out.
  thread_local std::unique_ptr<char[]> buf;
  thread_local std::size_t size = 0;
  if (size < count) {
    buf.reset(new char[count]);
    size = count;
  }
  long rc = syscall(nr, dir.get(), buf.get(), count);
  if (rc < 0) return Answer::fail(errno);
  if (rc > 0) {
    if (auto w = c.memory.write(c.arg(1), buf.get(), static_cast<size_t>(rc)); !w) {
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
