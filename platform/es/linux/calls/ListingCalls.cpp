// Directory listings: read by the daemon from its duplicate of the process's descriptor.

#include <errno.h>
#include <linux/kcmp.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "es/linux/calls/FileSupport.h"
#include "es/linux/calls/Handlers.h"

namespace tarn::platform::calls {
namespace {

constexpr std::size_t kDirentsMax = 1 << 20;

// The daemon's own pid, asked of the kernel once (the C library no longer keeps it); a child
// forked since asks again.
pid_t ownPid() {
  static std::atomic<pid_t> pid{0};
  static const int reset = pthread_atfork(nullptr, nullptr, [] { pid.store(0); });
  (void)reset;
  pid_t p = pid.load(std::memory_order_relaxed);
  if (p == 0) {
    p = getpid();
    pid.store(p, std::memory_order_relaxed);
  }
  return p;
}

enum class Sameness { Same, Other, Unknown };

// Whether descriptor `fd` of thread `tid` is the open file `ours` is a copy of; unknown where
// the kernel lacks kcmp.
Sameness sameOpenFile(pid_t tid, int fd, int ours) {
  const long rc = syscall(SYS_kcmp, tid, ownPid(), KCMP_FILE, fd, ours);
  if (rc == 0) return Sameness::Same;
  return rc < 0 && (errno == ENOSYS || errno == EPERM) ? Sameness::Unknown : Sameness::Other;
}

// Where the open files cannot be compared: a copy of descriptor `number` that goes on with the
// listing `held` read, in the same directory from where it left off; empty for any other.
UniqueFd sameListing(Call& c, int number, const UniqueFd& held) {
  UniqueFd fresh = c.descriptor(number);
  struct stat now {}, before {};
  if (!fresh || fstat(fresh.get(), &now) != 0 || fstat(held.get(), &before) != 0) return {};
  const off_t at = lseek(fresh.get(), 0, SEEK_CUR);
  if (now.st_dev != before.st_dev || now.st_ino != before.st_ino || at <= 0 ||
      at != lseek(held.get(), 0, SEEK_CUR)) {
    return {};
  }
  return fresh;
}

Answer getdentsCall(Call& c, int nr) {
  // Never left to the kernel, beneath the read floor neither: the floor's ruleset is checked
  // when a directory is opened, not when it is listed, and a racing thread can put in the
  // number's place a directory the session never opened through a judged open (one received
  // from outside the session).
  // The same open file, so the directory offset moves for the process as for us.
  const int number = c.intArg(0);
  // A listing takes a call per buffer of entries and is one operation: judged at its first call.
  // A call on the very open file the listing's last call read goes on with it, unless the
  // process went back to the start; any other is judged.
  const ListingMarks::Process process{c.process.pid, tokenStart(c.process.token)};
  UniqueFd dir = c.listings.take(process, number);
  if (dir) {
    switch (sameOpenFile(static_cast<pid_t>(c.notif.pid), number, dir.get())) {
      case Sameness::Same:
        if (lseek(dir.get(), 0, SEEK_CUR) <= 0) dir.reset();
        break;
      case Sameness::Other:
        dir.reset();
        break;
      case Sameness::Unknown:
        dir = sameListing(c, number, dir);
        break;
    }
  }
  if (!dir) {
    dir = c.descriptor(number);
    if (!dir) return Answer::fail(errno);
    struct stat status {};
    SyscallEvent e = c.event(Kind::ReadDir);
    e.file = fstat(dir.get(), &status) == 0 ? fileOf(dir.get(), status) : fileOf(dir.get());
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
  if (rc < 0) return Answer::fail(errno);
  if (rc > 0) {
    if (auto w = c.memory.write(c.arg(1), buf.get(), static_cast<size_t>(rc)); !w) {
      return Answer::fail(EFAULT);
    }
    c.listings.hold(process, number, std::move(dir));
  }
  // The end of the directory (or a failure) ends the listing.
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
