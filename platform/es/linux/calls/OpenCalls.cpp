// Opens: judged on the file the process would reach, opened by the daemon with the process's
// credentials and installed in the process (beneath the read floor, left to the kernel).

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>

#include "es/linux/KernelAbi.h"
#include "es/linux/WaitingOpens.h"
#include "es/linux/calls/FileSupport.h"
#include "es/linux/calls/Handlers.h"

namespace tarn::platform::calls {
namespace {

using namespace linux_abi;

// The sysfs subsystem of a character device; empty for the ordinary ones (null, zero,
// random, terminals), which are no device events.
std::string deviceClass(const struct stat& st) {
  if (!S_ISCHR(st.st_mode)) return {};
  std::string link = readLink("/sys/dev/char/" + std::to_string(major(st.st_rdev)) + ":" +
                              std::to_string(minor(st.st_rdev)) + "/subsystem");
  std::string cls = link.substr(link.rfind('/') + 1);
  if (cls == "mem" || cls == "tty" || cls == "pts") return {};
  return cls;
}

// /dev/tty names the opener's controlling terminal, which the daemon lacks: open the
// process's own terminal device instead.
tl::expected<std::string, int> controllingTerminal(pid_t pid) {
  auto stat = readSmallFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return tl::unexpected(ESRCH);
  std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return tl::unexpected(ENXIO);
  // Field 7 (tty_nr) is the fifth after the command name.
  std::size_t at = close + 2;
  for (int i = 0; i < 4; ++i) {
    at = stat->find(' ', at);
    if (at == std::string::npos) return tl::unexpected(ENXIO);
    ++at;
  }
  unsigned long tty = std::strtoul(stat->c_str() + at, nullptr, 10);
  if (tty == 0) return tl::unexpected(ENXIO);
  unsigned maj = (tty >> 8) & 0xfff;
  unsigned min = (tty & 0xff) | ((tty >> 12) & 0xfff00);
  if (maj >= 136 && maj <= 143) return "/dev/pts/" + std::to_string((maj - 136) * 256 + min);
  auto uevent =
      readSmallFile("/sys/dev/char/" + std::to_string(maj) + ":" + std::to_string(min) + "/uevent");
  if (!uevent) return tl::unexpected(ENXIO);
  std::size_t name = uevent->find("DEVNAME=");
  if (name == std::string::npos) return tl::unexpected(ENXIO);
  std::size_t end = uevent->find('\n', name);
  return "/dev/" + uevent->substr(name + 8, end - name - 8);
}

bool isDevTty(const struct stat& st) {
  return S_ISCHR(st.st_mode) && major(st.st_rdev) == 5 && minor(st.st_rdev) == 0;
}

// The flags an O_PATH open keeps; the kernel ignores the others.
constexpr int kPathOpenFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Symbolic links followed in one path, as the kernel allows.
constexpr int kMaxLinks = 40;

// The flags to open an already looked-up file with as the process asked.
int reopenFlags(int flags) {
  return (flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC)) | O_NOCTTY | O_CLOEXEC;
}

tl::expected<void, int> clearNonblocking(int fd) {
  const int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return tl::unexpected(errno);
  return {};
}

// Opens a looked-up file (`target`, else the terminal at `terminal`) as the process asked. A
// device is opened without waiting (for a terminal's carrier, a busy device) and given the
// process's blocking mode afterwards, on the open file the process then shares; the memory
// devices (null, zero, random) never wait.
tl::expected<UniqueFd, int> reopen(int target, const std::optional<std::string>& terminal,
                                   const struct stat& st, int flags) {
  const bool mayWait = S_ISCHR(st.st_mode) && major(st.st_rdev) != 1 && !(flags & O_NONBLOCK);
  const int how = reopenFlags(flags) | (mayWait ? O_NONBLOCK : 0);
  UniqueFd fd(terminal ? open(terminal->c_str(), how) : openAgain(target, how));
  if (!fd) return tl::unexpected(errno);
  if (mayWait) {
    if (auto r = clearNonblocking(fd.get()); !r) return tl::unexpected(r.error());
  }
  return fd;
}

// A FIFO opened for reading or for writing only waits for its other end.
bool waitsForPartner(const struct stat& st, int flags) {
  return S_ISFIFO(st.st_mode) && !(flags & O_NONBLOCK) && (flags & O_ACCMODE) != O_RDWR;
}

// Opens a FIFO that may wait for its other end without holding the worker: a writer that finds
// a reader opens at once; otherwise the open waits on a thread of its own, which answers.
Answer openWaiting(Call& c, UniqueFd target, int flags) {
  const bool cloexec = (flags & O_CLOEXEC) != 0;
  if ((flags & O_ACCMODE) == O_WRONLY) {
    // Non-blocking, a writer fails with ENXIO where a blocking one would wait for a reader.
    UniqueFd fd(openAgain(target.get(), reopenFlags(flags) | O_NONBLOCK));
    if (fd) {
      if (auto r = clearNonblocking(fd.get()); !r) return Answer::fail(r.error());
      return Answer::install(std::move(fd), cloexec);
    }
    if (errno != ENXIO) return Answer::fail(errno);
  }
  auto file = std::make_shared<UniqueFd>(std::move(target));
  const bool started = WaitingOpens::shared().start(
      c.listener, c.notif.id, cloexec, WaitingOwner{c.listener.fd(), c.process.ruid},
      [process = c.process, file, flags]() -> tl::expected<UniqueFd, int> {
        CredentialScope scope(process, CredentialScope::Creates::Nothing);
        if (scope.error()) return tl::unexpected(scope.error());
        UniqueFd fd(openAgain(file->get(), reopenFlags(flags)));
        if (!fd) return tl::unexpected(errno);
        return fd;
      });
  return started ? Answer::drop() : Answer::fail(ENFILE);
}

Answer reopenAndInstall(Call& c, UniqueFd target, const struct stat& st, int flags) {
  if (waitsForPartner(st, flags)) return openWaiting(c, std::move(target), flags);
  std::optional<std::string> terminal;
  if (isDevTty(st)) {
    auto tty = controllingTerminal(c.process.pid);
    if (!tty) return Answer::fail(tty.error());
    terminal = std::move(*tty);
  }
  auto fd = reopen(target.get(), terminal, st, flags);
  if (!fd) return Answer::fail(fd.error());
  return Answer::install(std::move(*fd), (flags & O_CLOEXEC) != 0);
}

// Whether the path's last component, trailing slashes aside, is a name: not ".", ".." or none.
bool endsInName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::string_view name = path.substr(path.rfind('/') + 1);
  return !name.empty() && name != "." && name != "..";
}

bool kernelMayOpen(const Call& c, int flags, const struct stat& st) {
  return c.readFloor != nullptr && kernelMayOpenBeneathFloor(c.notif.data.nr, flags, st);
}

Answer openCall(Call& c, int dirfd, std::uint64_t pathAddr, int flags, mode_t mode,
                std::uint64_t resolve) {
  // Checked below, once a lookup that fails (half the opens of a build are searches along
  // include and library paths) was answered without the check.
  auto pathText = c.stringAtBeforeCheck(pathAddr, kPathMax);
  if (!pathText) return Answer::fail(pathText.error());
  if (pathText->empty()) return Answer::fail(ENOENT);
  if (resolve != 0) {
    // openat2's resolution restrictions would need the kernel's own walk; refuse them rather
    // than ignore them.
    return Answer::fail(EOPNOTSUPP);
  }
  if ((flags & O_PATH) && c.notif.data.nr == SYS_openat2) {
    // An O_PATH descriptor cannot be installed from here, and the kernel's own open would read
    // open_how again from memory, where another thread may have changed it since the judgement.
    return Answer::fail(EOPNOTSUPP);
  }
  if ((flags & O_PATH) && (flags & O_TMPFILE) != O_TMPFILE) flags &= kPathOpenFlags;
  // The kernel refuses to create a directory with open.
  if ((flags & O_CREAT) && (flags & O_DIRECTORY)) return Answer::fail(EINVAL);
  auto firstBase = c.view.base(dirfd, *pathText);
  if (!firstBase) return Answer::fail(firstBase.error());
  std::string path = std::move(*pathText);
  LookupBase base = std::move(*firstBase);
  const bool follow = (flags & O_NOFOLLOW) == 0 && !((flags & O_CREAT) && (flags & O_EXCL));
  // First looked up without switching identity: a name that is not there (half the opens of a
  // build are searches along include and library paths) is answered without any switch.
  struct stat firstStatus {};
  std::string firstPath;  // when the first lookup passed no link: the path as written
  std::optional<tl::expected<UniqueFd, int>> first;
  // O_CREAT with "name/": the kernel refuses it once the directory is found, whatever the name.
  // ("/", "sub/./" and the like end in no name: they are the directory itself.)
  const bool createsDirectory = (flags & O_CREAT) && path.back() == '/' && endsInName(path);
  // An exclusive create expects no file there (an unpacked archive, a new temporary file): a
  // lookup of the name before the one of its directory would almost always be one too many.
  const bool exclusive = (flags & O_CREAT) && (flags & O_EXCL);
  if ((flags & O_TMPFILE) != O_TMPFILE && !createsDirectory && !exclusive) {
    auto quick = c.view.lookupAs(c.process, base.get(), path, follow, &firstStatus, &firstPath);
    const int error = quick ? 0 : quick.error();
    if (error != 0 && error != EAGAIN && !(error == ENOENT && (flags & O_CREAT))) {
      return Answer::fail(error);
    }
    if (error != EAGAIN) first = std::move(quick);
  }
  // Before anything judges, records or acts on the path: it was read from the caller.
  if (!c.readFromCaller()) return Answer::fail(ESRCH);
  // The first lookup's file, for the judgement below: its path is the one written when the
  // lookup passed no link, else the kernel's name for it.
  std::optional<EventFile> firstFile;
  if (first && *first) {
    firstFile = fileFound((**first).get(), firstStatus, std::move(firstPath));
    if (kernelMayOpen(c, flags, firstStatus) && c.readFloor->covers(firstFile->path)) {
      SyscallEvent e = c.event(Kind::Open);
      e.file = std::move(*firstFile);
      e.openFlags = kOpenRead;
      if (!c.decide(e, false)) return Answer::deny();
      return Answer::proceed();
    }
  }
  if (exclusive && (flags & O_TMPFILE) != O_TMPFILE && !createsDirectory) {
    // Its directory looked up as the process without taking its identity: the identity is then
    // taken for the create alone, after the decision.
    if (auto pn = searchableParentAs(c, base.get(), path)) {
      SyscallEvent e = c.event(Kind::Create);
      e.file = nameIn(*pn);
      if (e.file.exists) return Answer::fail(EEXIST);
      if (!c.decide(e)) return Answer::deny();
      CredentialScope scope(c.process);
      if (scope.error()) return Answer::fail(scope.error());
      const int fd = openat(pn->parent.get(), pn->name.c_str(),
                            (flags & ~O_CLOEXEC) | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
      if (fd < 0) return Answer::fail(errno);
      return Answer::install(UniqueFd(fd), (flags & O_CLOEXEC) != 0);
    }
  }
  // Only a create (or an unnamed file) makes a file the umask applies to.
  const bool creates = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
  // The process's identity is taken where the thread acts as the process (a lookup, a create,
  // the open itself), and only then: a file the first lookup found is judged before it, so the
  // judge need not hand the daemon's identity back and forth (six changes of the thread's
  // credentials for a process whose identity is not the daemon's).
  std::optional<CredentialScope> scope;
  const auto acting = [&] {
    return takeIdentity(
        c, scope, creates ? CredentialScope::Creates::Files : CredentialScope::Creates::Nothing);
  };
  if (createsDirectory) {
    if (const int error = acting()) return Answer::fail(error);
    auto pn = c.view.lookupParent(base.get(), path);
    return Answer::fail(pn || isNotAName(pn.error()) ? EISDIR : pn.error());
  }

  if ((flags & O_TMPFILE) == O_TMPFILE) {
    if (const int error = acting()) return Answer::fail(error);
    auto dir = c.view.lookup(base.get(), path, true);
    if (!dir) return Answer::fail(dir.error());
    SyscallEvent e = c.event(Kind::Create);
    e.file = fileOf(dir->get());
    if (!c.decide(e)) return Answer::deny();
    int fd = openAgain(dir->get(), (flags & ~O_CLOEXEC) | O_CLOEXEC, mode);
    if (fd < 0) return Answer::fail(errno);
    return Answer::install(UniqueFd(fd), (flags & O_CLOEXEC) != 0);
  }

  // Each round looks the name up again: after a race (the name appeared or went meanwhile), or
  // along a dangling link whose target is to be created.
  for (int round = 0; round < kMaxLinks; ++round) {
    const bool found = round == 0 && first && first->has_value();
    // A name the first lookup did not find is created: its directory is looked up below, as
    // the process by the kernel where it can.
    const bool toCreate = round == 0 && first && !first->has_value();
    if (!found && !toCreate) {
      if (const int error = acting()) return Answer::fail(error);
    }
    struct stat st {};
    // An exclusive create is decided by what its directory holds under the name.
    auto target = exclusive             ? tl::expected<UniqueFd, int>(tl::unexpected(ENOENT))
                  : round == 0 && first ? std::move(*first)
                                        : c.view.lookup(base.get(), path, follow, &st);
    if (round == 0 && first) st = firstStatus;
    if (!target && target.error() == ENOENT && (flags & O_CREAT)) {
      auto pn = parentForChange(c, base.get(), path, scope, CredentialScope::Creates::Files);
      // "name/." and the like: what walking the path gave, else a directory, which exists.
      if (!pn && isNotAName(pn.error())) return Answer::fail(exclusive ? EEXIST : EISDIR);
      if (!pn) return Answer::fail(pn.error());
      SyscallEvent e = c.event(Kind::Create);
      e.file = nameIn(*pn);
      if (e.file.exists && (flags & O_EXCL)) return Answer::fail(EEXIST);
      if (e.file.exists && S_ISLNK(e.file.status.st_mode) && follow) {
        // A dangling link: what is created is its target, judged as such.
        char buf[kPathMax];
        const ssize_t n = readlinkat(pn->parent.get(), pn->name.c_str(), buf, sizeof buf);
        if (n <= 0 || n == static_cast<ssize_t>(sizeof buf)) continue;  // changed meanwhile
        path.assign(buf, static_cast<std::size_t>(n));
        // An absolute target starts at the root, as a base for an absolute path does.
        base = path.front() == '/' ? UniqueFd() : std::move(pn->parent);
        continue;
      }
      if (e.file.exists) continue;  // appeared meanwhile: look again
      if (!c.decide(e)) return Answer::deny();
      if (const int error = acting()) return Answer::fail(error);
      // O_EXCL and O_NOFOLLOW: create exactly the judged name, never through a link that
      // appeared after the check.
      int fd = openat(pn->parent.get(), pn->name.c_str(),
                      (flags & ~O_CLOEXEC) | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
      if (fd < 0 && errno == EEXIST && !(flags & O_EXCL)) continue;
      if (fd < 0) return Answer::fail(errno);
      return Answer::install(UniqueFd(fd), (flags & O_CLOEXEC) != 0);
    }
    if (!target) return Answer::fail(target.error());
    if ((flags & O_CREAT) && (flags & O_EXCL)) return Answer::fail(EEXIST);
    if (S_ISLNK(st.st_mode) && !(flags & O_PATH)) return Answer::fail(ELOOP);
    if ((flags & O_DIRECTORY) && !S_ISDIR(st.st_mode)) return Answer::fail(ENOTDIR);
    if ((flags & O_CREAT) && S_ISDIR(st.st_mode)) return Answer::fail(EISDIR);

    std::string cls = deviceClass(st);
    if (!cls.empty()) {
      SyscallEvent device = c.event(Kind::IoKitOpen);
      device.text = cls;
      device.file = fileOf(target->get(), st);
      if (!c.decide(device)) return Answer::deny();
    }
    SyscallEvent e = c.event(Kind::Open);
    e.file = round == 0 && firstFile ? std::move(*firstFile) : fileOf(target->get(), st);
    if (e.file.path.empty()) {
      if (const int error = acting()) return Answer::fail(error);
      e.file.path = deepFilePath(c, base.get(), path, st);
    }
    int acc = flags & O_ACCMODE;
    e.openFlags = (acc == O_RDONLY || acc == O_RDWR || (flags & O_PATH) ? kOpenRead : 0) |
                  (acc == O_WRONLY || acc == O_RDWR || (flags & O_TRUNC) ? kOpenWrite : 0);
    if ((flags & O_PATH)) e.openFlags = kOpenRead;
    // Decided before anything opens the file for the process: an open can be seen (by file
    // watchers) or act (a device), so only the O_PATH lookup, which neither sees, comes first.
    if (!c.decide(e)) return Answer::deny();
    // An O_PATH descriptor cannot be installed from here. It gives no access to the data, and
    // every later use of it is judged, so the kernel's own open of the judged path may stand.
    if (flags & O_PATH) return Answer::proceed();
    if (const int error = acting()) return Answer::fail(error);
    Answer a = reopenAndInstall(c, std::move(*target), st, flags);
    if (a.failedWith(ENOENT) && (flags & O_CREAT)) continue;
    return a;
  }
  return Answer::fail(ELOOP);
}

}  // namespace

bool kernelMayOpenBeneathFloor(long nr, int flags, const struct stat& st) noexcept {
  return (nr == SYS_open || nr == SYS_openat) && (flags & O_ACCMODE) == O_RDONLY &&
         (flags & (O_CREAT | linux_abi::kOpenTmpfileBit | O_TRUNC | O_PATH)) == 0 &&
         (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && !(flags & O_DIRECTORY)));
}

Answer answerOpen(Call& c) {
  const auto a = [&](int i) { return c.arg(i); };
  const auto i = [&](int k) { return c.intArg(k); };
  switch (c.notif.data.nr) {
    case SYS_open:
      return openCall(c, AT_FDCWD, a(0), i(1), static_cast<mode_t>(a(2)), 0);
    case SYS_creat:
      return openCall(c, AT_FDCWD, a(0), O_CREAT | O_WRONLY | O_TRUNC, static_cast<mode_t>(a(1)),
                      0);
    case SYS_openat:
      return openCall(c, i(0), a(1), i(2), static_cast<mode_t>(a(3)), 0);
    case SYS_openat2: {
      open_how how{};
      std::size_t size = std::min<std::size_t>(a(3), sizeof how);
      if (a(3) < sizeof how) return Answer::fail(EINVAL);
      if (auto r = c.bytes(a(2), &how, size); !r) return Answer::fail(r.error());
      return openCall(c, i(0), a(1), static_cast<int>(how.flags), static_cast<mode_t>(how.mode),
                      how.resolve);
    }
  }
  return Answer::fail(ENOSYS);
}

}  // namespace tarn::platform::calls
