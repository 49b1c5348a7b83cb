// Directory listings: read by the daemon from its duplicate of the process's descriptor.

#include <errno.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>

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
  const int number = c.intArg(0);
  UniqueFd dir = c.descriptor(number);
  if (!dir) return Answer::fail(errno);
  struct stat status {};
  const bool known = fstat(dir.get(), &status) == 0;
  // A listing takes a call per buffer of entries and is one operation: judged at its first call.
  // A call that goes on, in the same directory, from where the listing's last call left off
  // continues it; any other is judged.
  const off_t at = lseek(dir.get(), 0, SEEK_CUR);
  const ListingMarks::Place place{number, status.st_dev, status.st_ino, at};
  if (!known || at <= 0 || !c.listings.continues(c.process.pid, place)) {
    SyscallEvent e = c.event(Kind::ReadDir);
    e.file = known ? fileOf(dir.get(), status) : fileOf(dir.get());
    if (!c.decide(e)) return Answer::deny();
  }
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
  if (rc < 0) {
    const int error = errno;
    c.listings.leave(c.process.pid, number, status.st_dev, status.st_ino, std::nullopt);
    return Answer::fail(error);
  }
  if (rc > 0) {
    if (auto w = c.memory.write(c.arg(1), buf.get(), static_cast<size_t>(rc)); !w) {
      return Answer::fail(EFAULT);
    }
  }
  // The end of the directory ends the listing; a listing begun again from the start is judged.
  const off_t next = rc > 0 && known ? lseek(dir.get(), 0, SEEK_CUR) : -1;
  c.listings.leave(c.process.pid, number, status.st_dev, status.st_ino,
                   next > 0 ? std::optional<off_t>(next) : std::nullopt);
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
