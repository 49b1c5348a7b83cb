// File system calls: judged on the path the process would reach, then performed by the daemon on
// its own copy of the arguments with the process's credentials, so that nothing the process
// changes after the check reaches the kernel.

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cstdio>  // RENAME_EXCHANGE
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "es/linux/CallContext.h"
#include "es/linux/CredentialScope.h"
#include "es/linux/KernelAbi.h"
#include "es/linux/WaitingOpens.h"

namespace tarn::platform {
namespace {

using namespace linux_abi;
using Kind = SyscallEventKind;

constexpr std::size_t kPathMax = 4096;
constexpr std::size_t kXattrNameMax = 255;
constexpr std::size_t kXattrSizeMax = 65536;
constexpr std::size_t kDirentsMax = 1 << 20;
constexpr std::size_t kArgMax = 1 << 17;
constexpr std::size_t kArgStringMax = 1 << 17;
constexpr std::size_t kArgTotalMax = 8 << 20;

std::string magic(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

EventFile fileOf(int fd) {
  EventFile f;
  f.path = fdPath(fd);
  f.exists = fstat(fd, &f.status) == 0;
  return f;
}

// The same when the status is known already.
EventFile fileOf(int fd, const struct stat& status) {
  EventFile f;
  f.path = fdPath(fd);
  f.status = status;
  f.exists = true;
  return f;
}

EventFile nameIn(const ParentAndName& pn) {
  EventFile f;
  f.path = pn.path();
  f.exists = fstatat(pn.parent.get(), pn.name.c_str(), &f.status, AT_SYMLINK_NOFOLLOW) == 0;
  return f;
}

// Why a name cannot be acted on when it was not found: missing, or its directory not searchable
// by the process (EACCES, as the kernel's own lookup says).
int missingNameError(const ParentAndName& pn) {
  struct stat st {};
  return fstatat(pn.parent.get(), pn.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? ENOENT : errno;
}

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

// ---- open -------------------------------------------------------------------------------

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

// Opens a looked-up file as the process asked. A device is opened without waiting (for a
// terminal's carrier, a busy device) and given the process's blocking mode afterwards, on the
// open file the process then shares; the memory devices (null, zero, random) never wait.
tl::expected<UniqueFd, int> reopen(const std::string& path, const struct stat& st, int flags) {
  const bool mayWait = S_ISCHR(st.st_mode) && major(st.st_rdev) != 1 && !(flags & O_NONBLOCK);
  UniqueFd fd(open(path.c_str(), reopenFlags(flags) | (mayWait ? O_NONBLOCK : 0)));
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
    UniqueFd fd(open(magic(target.get()).c_str(), reopenFlags(flags) | O_NONBLOCK));
    if (fd) {
      if (auto r = clearNonblocking(fd.get()); !r) return Answer::fail(r.error());
      return Answer::install(std::move(fd), cloexec);
    }
    if (errno != ENXIO) return Answer::fail(errno);
  }
  auto file = std::make_shared<UniqueFd>(std::move(target));
  const bool started = WaitingOpens::shared().start(
      c.listener, c.notif.id, cloexec,
      [process = c.process, file, flags]() -> tl::expected<UniqueFd, int> {
        CredentialScope scope(process);
        if (scope.error()) return tl::unexpected(scope.error());
        UniqueFd fd(open(magic(file->get()).c_str(), reopenFlags(flags)));
        if (!fd) return tl::unexpected(errno);
        return fd;
      });
  return started ? Answer::drop() : Answer::fail(ENFILE);
}

Answer reopenAndInstall(Call& c, UniqueFd target, const struct stat& st, int flags) {
  if (waitsForPartner(st, flags)) return openWaiting(c, std::move(target), flags);
  std::string path = magic(target.get());
  if (isDevTty(st)) {
    auto tty = controllingTerminal(c.process.pid);
    if (!tty) return Answer::fail(tty.error());
    path = std::move(*tty);
  }
  auto fd = reopen(path, st, flags);
  if (!fd) return Answer::fail(fd.error());
  return Answer::install(std::move(*fd), (flags & O_CLOEXEC) != 0);
}

// Beneath the session's read floor the kernel opens the file itself (see ReadFloor.h): a
// read-only open of a regular file or directory, by a call whose flags the kernel cannot read
// anew, that can neither create nor truncate whatever the path names by then.
bool kernelMayOpen(const Call& c, int flags, const struct stat& st) {
  const auto nr = c.notif.data.nr;
  return c.readFloor != nullptr && (nr == SYS_open || nr == SYS_openat) &&
         (flags & O_ACCMODE) == O_RDONLY &&
         (flags & (O_CREAT | __O_TMPFILE | O_TRUNC | O_PATH)) == 0 &&
         (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && !(flags & O_DIRECTORY)));
}

Answer openCall(Call& c, int dirfd, std::uint64_t pathAddr, int flags, mode_t mode,
                std::uint64_t resolve) {
  auto pathText = c.stringAt(pathAddr, kPathMax);
  if (!pathText) return Answer::fail(pathText.error());
  if (pathText->empty()) return Answer::fail(ENOENT);
  if (resolve != 0) {
    // openat2's resolution restrictions would need the kernel's own walk; refuse them rather
    // than ignore them.
    return Answer::fail(EOPNOTSUPP);
  }
  if ((flags & O_PATH) && (flags & O_TMPFILE) != O_TMPFILE) flags &= kPathOpenFlags;
  // The kernel refuses to create a directory with open.
  if ((flags & O_CREAT) && (flags & O_DIRECTORY)) return Answer::fail(EINVAL);
  auto firstBase = c.view.base(dirfd, *pathText);
  if (!firstBase) return Answer::fail(firstBase.error());
  std::string path = std::move(*pathText);
  UniqueFd base = std::move(*firstBase);
  const bool follow = (flags & O_NOFOLLOW) == 0 && !((flags & O_CREAT) && (flags & O_EXCL));
  // First looked up without switching identity: a name that is not there (half the opens of a
  // build are searches along include and library paths) is answered without any switch.
  struct stat firstStatus {};
  std::optional<tl::expected<UniqueFd, int>> first;
  // O_CREAT with "name/": the kernel refuses it once the directory is found, whatever the name.
  const bool createsDirectory = (flags & O_CREAT) && path.back() == '/';
  if ((flags & O_TMPFILE) != O_TMPFILE && !createsDirectory) {
    auto quick = c.view.lookupAs(c.process, base.get(), path, follow, &firstStatus);
    const int error = quick ? 0 : quick.error();
    if (error != 0 && error != EAGAIN && !(error == ENOENT && (flags & O_CREAT))) {
      return Answer::fail(error);
    }
    if (error != EAGAIN) first = std::move(quick);
  }
  // The first lookup's file once its path was read for the floor, for the judgement below.
  std::optional<EventFile> firstFile;
  if (first && *first && kernelMayOpen(c, flags, firstStatus)) {
    SyscallEvent e = c.event(Kind::Open);
    e.file = fileOf((**first).get(), firstStatus);
    e.openFlags = kOpenRead;
    if (c.readFloor->covers(e.file.path)) {
      if (!c.decide(e, false)) return Answer::deny();
      return Answer::proceed();
    }
    firstFile = std::move(e.file);
  }
  std::optional<CredentialScope> scope(std::in_place, c.process);
  if (scope->error()) return Answer::fail(scope->error());
  if (createsDirectory) {
    auto pn = c.view.lookupParent(base.get(), path);
    return Answer::fail(pn || pn.error() == EBUSY ? EISDIR : pn.error());
  }

  if ((flags & O_TMPFILE) == O_TMPFILE) {
    auto dir = c.view.lookup(base.get(), path, true);
    if (!dir) return Answer::fail(dir.error());
    SyscallEvent e = c.event(Kind::Create);
    e.file = fileOf(dir->get());
    if (!c.decide(e)) return Answer::deny();
    int fd = open(magic(dir->get()).c_str(), (flags & ~O_CLOEXEC) | O_CLOEXEC, mode);
    if (fd < 0) return Answer::fail(errno);
    return Answer::install(UniqueFd(fd), (flags & O_CLOEXEC) != 0);
  }

  // Each round looks the name up again: after a race (the name appeared or went meanwhile), or
  // along a dangling link whose target is to be created.
  for (int round = 0; round < kMaxLinks; ++round) {
    struct stat st {};
    auto target =
        round == 0 && first ? std::move(*first) : c.view.lookup(base.get(), path, follow, &st);
    if (round == 0 && first) st = firstStatus;
    if (!target && target.error() == ENOENT && (flags & O_CREAT)) {
      auto pn = c.view.lookupParent(base.get(), path);
      if (!pn) return Answer::fail(pn.error() == EBUSY ? EISDIR : pn.error());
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
    Answer a = reopenAndInstall(c, std::move(*target), st, flags);
    if (a.failedWith(ENOENT) && (flags & O_CREAT)) continue;
    return a;
  }
  return Answer::fail(ELOOP);
}

// ---- names: create, remove, rename, link ------------------------------------------------

struct PathArg {
  int dirfd;
  std::uint64_t address;
};

tl::expected<std::pair<std::string, UniqueFd>, int> pathAndBase(Call& c, PathArg p) {
  auto path = c.stringAt(p.address, kPathMax);
  if (!path) return tl::unexpected(path.error());
  if (path->empty()) return tl::unexpected(ENOENT);
  auto base = c.view.base(p.dirfd, *path);
  if (!base) return tl::unexpected(base.error());
  return std::pair{std::move(*path), std::move(*base)};
}

enum class MakeKind { Directory, Node, Symlink };

Answer makeCall(Call& c, PathArg p, MakeKind kind, mode_t mode, dev_t dev,
                std::uint64_t linkTarget) {
  std::string target;
  if (kind == MakeKind::Symlink) {
    auto t = c.stringAt(linkTarget, kPathMax);
    if (!t) return Answer::fail(t.error());
    target = std::move(*t);
  }
  auto pb = pathAndBase(c, p);
  if (!pb) return Answer::fail(pb.error());
  CredentialScope scope(c.process);
  if (scope.error()) return Answer::fail(scope.error());
  auto pn = c.view.lookupParent(pb->second.get(), pb->first);
  if (!pn) return Answer::fail(pn.error() == EBUSY || pn.error() == EINVAL ? EEXIST : pn.error());
  SyscallEvent e = c.event(Kind::Create);
  e.file = nameIn(*pn);
  // Only a directory is made at a name written with a trailing '/'.
  if (pn->trailingSlash && kind != MakeKind::Directory) {
    return Answer::fail(e.file.exists ? EEXIST : ENOENT);
  }
  if (!c.decide(e)) return Answer::deny();
  return Answer::fromCall(
      kind == MakeKind::Directory ? mkdirat(pn->parent.get(), pn->name.c_str(), mode)
      : kind == MakeKind::Node    ? mknodat(pn->parent.get(), pn->name.c_str(), mode, dev)
                                  : symlinkat(target.c_str(), pn->parent.get(), pn->name.c_str()));
}

Answer unlinkCall(Call& c, PathArg p, int flags) {
  auto pb = pathAndBase(c, p);
  if (!pb) return Answer::fail(pb.error());
  CredentialScope scope(c.process);
  if (scope.error()) return Answer::fail(scope.error());
  auto pn = c.view.lookupParent(pb->second.get(), pb->first);
  if (!pn) return Answer::fail(pn.error());
  SyscallEvent e = c.event(Kind::Unlink);
  e.file = nameIn(*pn);
  if (!e.file.exists) return Answer::fail(missingNameError(*pn));
  // "name/" names a directory, which unlink does not remove.
  if (pn->trailingSlash && !(flags & AT_REMOVEDIR)) {
    return Answer::fail(S_ISDIR(e.file.status.st_mode) ? EISDIR : ENOTDIR);
  }
  if (!c.decide(e)) return Answer::deny();
  return Answer::fromCall(unlinkat(pn->parent.get(), pn->name.c_str(), flags));
}

Answer renameCall(Call& c, PathArg from, PathArg to, unsigned flags) {
  auto src = pathAndBase(c, from);
  if (!src) return Answer::fail(src.error());
  auto dst = pathAndBase(c, to);
  if (!dst) return Answer::fail(dst.error());
  CredentialScope scope(c.process);
  if (scope.error()) return Answer::fail(scope.error());
  auto a = c.view.lookupParent(src->second.get(), src->first);
  if (!a) return Answer::fail(a.error());
  auto b = c.view.lookupParent(dst->second.get(), dst->first);
  if (!b) return Answer::fail(b.error());
  SyscallEvent e = c.event(Kind::Rename);
  e.file = nameIn(*a);
  e.secondFile = nameIn(*b);
  if (!e.file.exists) return Answer::fail(missingNameError(*a));
  // A name written with a trailing '/' must be a directory (the destination's only when it
  // exists, as with an exchange).
  const auto notDir = [](const EventFile& f) { return !S_ISDIR(f.status.st_mode); };
  if (notDir(e.file) && (a->trailingSlash || (b->trailingSlash && !(flags & RENAME_EXCHANGE)))) {
    return Answer::fail(ENOTDIR);
  }
  if ((flags & RENAME_EXCHANGE) && b->trailingSlash && e.secondFile.exists &&
      notDir(e.secondFile)) {
    return Answer::fail(ENOTDIR);
  }
  if (!c.decide(e)) return Answer::deny();
  if (c.readFloor != nullptr) {
    c.readFloor->beforeMove(e.file.path);
    if (flags & RENAME_EXCHANGE) c.readFloor->beforeMove(e.secondFile.path);
  }
  return Answer::fromCall(syscall(SYS_renameat2, a->parent.get(), a->name.c_str(), b->parent.get(),
                                  b->name.c_str(), flags));
}

Answer linkCall(Call& c, PathArg from, PathArg to, int flags) {
  auto src = c.stringAt(from.address, kPathMax);
  if (!src) return Answer::fail(src.error());
  if (src->empty() && !(flags & AT_EMPTY_PATH)) return Answer::fail(ENOENT);
  auto srcBase = c.view.base(from.dirfd, *src);
  if (!srcBase) return Answer::fail(srcBase.error());
  auto dst = pathAndBase(c, to);
  if (!dst) return Answer::fail(dst.error());
  CredentialScope scope(c.process);
  if (scope.error()) return Answer::fail(scope.error());
  auto source = c.view.lookup(srcBase->get(), *src, (flags & AT_SYMLINK_FOLLOW) != 0);
  if (!source) return Answer::fail(source.error());
  auto b = c.view.lookupParent(dst->second.get(), dst->first);
  if (!b) return Answer::fail(b.error());
  SyscallEvent e = c.event(Kind::Link);
  e.file = fileOf(source->get());
  e.secondFile = nameIn(*b);
  if (b->trailingSlash) return Answer::fail(e.secondFile.exists ? EEXIST : ENOENT);
  if (!c.decide(e)) return Answer::deny();
  return Answer::fromCall(linkat(AT_FDCWD, magic(source->get()).c_str(), b->parent.get(),
                                 b->name.c_str(), AT_SYMLINK_FOLLOW));
}

// ---- changes to an existing file --------------------------------------------------------

// Where a call acts: the followed file (an O_PATH fd, reached again through its /proc link),
// or, for the no-follow forms, the name in its directory.
struct Target {
  UniqueFd file;                      // followed forms
  std::optional<ParentAndName> name;  // no-follow forms
  EventFile event;
  // A path and *at flags for calls that take (dirfd, path, flags).
  int dirfd() const { return name ? name->parent.get() : AT_FDCWD; }
  std::string path() const { return name ? name->name : magic(file.get()); }
  int atFlags() const { return name ? AT_SYMLINK_NOFOLLOW : 0; }
};

struct TargetSpec {
  int dirfd = AT_FDCWD;
  std::optional<std::uint64_t> path;  // absent: dirfd is the process's fd
  bool follow = true;
  bool emptyPath = false;  // AT_EMPTY_PATH: an empty path names dirfd itself
};

// Judges the file a call acts on and runs the action on it, with the process's credentials.
// The path is read once; the base is opened with the daemon's rights (the process's own /proc
// entries), the lookup with the process's.
template <typename Action>
Answer onExisting(Call& c, const TargetSpec& spec, Kind kind, Action&& action) {
  std::string path;
  bool useFd = !spec.path;
  if (spec.path) {
    auto p = c.stringAt(*spec.path, kPathMax);
    if (!p) return Answer::fail(p.error());
    path = std::move(*p);
    if (path.empty() && !spec.emptyPath) return Answer::fail(ENOENT);
    useFd = path.empty();
  }
  auto base = useFd ? c.view.processFd(spec.dirfd) : c.view.base(spec.dirfd, path);
  if (!base) return Answer::fail(base.error());
  CredentialScope scope(c.process);
  if (scope.error()) return Answer::fail(scope.error());
  Target t;
  // "name/" follows a link even where the call would not: it names the directory.
  if (!useFd && !spec.follow && path.back() != '/') {
    auto pn = c.view.lookupParent(base->get(), path);
    if (pn) {
      t.event = nameIn(*pn);
      if (!t.event.exists) return Answer::fail(missingNameError(*pn));
      t.name = std::move(*pn);
    } else if (pn.error() != EBUSY && pn.error() != EINVAL) {
      return Answer::fail(pn.error());
    }
    // "/" or a path ending in "." names a directory, which no link can be: follow it.
  }
  if (!t.name) {
    auto fd = useFd ? std::move(base) : c.view.lookup(base->get(), path, true);
    if (!fd) return Answer::fail(fd.error());
    t.event = fileOf(fd->get());
    t.file = std::move(*fd);
  }
  SyscallEvent e = c.event(kind);
  e.file = t.event;
  if (!c.decide(e)) return Answer::deny();
  return action(t);
}

bool isAclName(std::string_view name) { return name.rfind("system.posix_acl_", 0) == 0; }

Answer setXattrCall(Call& c, const TargetSpec& spec, std::uint64_t nameAddr,
                    std::uint64_t valueAddr, std::size_t size, int flags) {
  auto name = c.stringAt(nameAddr, kXattrNameMax + 1);
  if (!name) return Answer::fail(name.error() == ENAMETOOLONG ? ERANGE : name.error());
  if (size > kXattrSizeMax) return Answer::fail(E2BIG);
  std::vector<char> value(size);
  if (size > 0) {
    if (auto r = c.bytes(valueAddr, value.data(), size); !r) return Answer::fail(r.error());
  }
  Kind kind = isAclName(*name) ? Kind::SetAcl : Kind::SetExtAttr;
  return onExisting(c, spec, kind, [&](const Target& t) {
    XattrArgs args{reinterpret_cast<std::uint64_t>(value.data()), static_cast<std::uint32_t>(size),
                   static_cast<std::uint32_t>(flags)};
    return Answer::fromCall(syscall(kSysSetxattrat, t.dirfd(), t.path().c_str(), t.atFlags(),
                                    name->c_str(), &args, sizeof args));
  });
}

Answer removeXattrCall(Call& c, const TargetSpec& spec, std::uint64_t nameAddr) {
  auto name = c.stringAt(nameAddr, kXattrNameMax + 1);
  if (!name) return Answer::fail(name.error() == ENAMETOOLONG ? ERANGE : name.error());
  Kind kind = isAclName(*name) ? Kind::SetAcl : Kind::DeleteExtAttr;
  return onExisting(c, spec, kind, [&](const Target& t) {
    return Answer::fromCall(
        syscall(kSysRemovexattrat, t.dirfd(), t.path().c_str(), t.atFlags(), name->c_str()));
  });
}

// The value or list an xattr read gives is written into the process once the thread is the
// daemon's again: as an ordinary user it could not write there.
Answer withResult(Call& c, Answer a, std::uint64_t address, const std::vector<char>& buffer) {
  if (a.type != Answer::Type::Value || buffer.empty() || a.value <= 0) return a;
  if (!c.memory.write(address, buffer.data(), static_cast<size_t>(a.value))) {
    return Answer::fail(EFAULT);
  }
  return a;
}

Answer getXattrCall(Call& c, const TargetSpec& spec, std::uint64_t nameAddr,
                    std::uint64_t valueAddr, std::size_t size) {
  auto name = c.stringAt(nameAddr, kXattrNameMax + 1);
  if (!name) return Answer::fail(name.error() == ENAMETOOLONG ? ERANGE : name.error());
  std::vector<char> value(std::min(size, kXattrSizeMax));
  Answer a = onExisting(c, spec, Kind::GetExtAttr, [&](const Target& t) {
    XattrArgs args{reinterpret_cast<std::uint64_t>(value.data()),
                   static_cast<std::uint32_t>(value.size()), 0};
    return Answer::fromCall(syscall(kSysGetxattrat, t.dirfd(), t.path().c_str(), t.atFlags(),
                                    name->c_str(), &args, sizeof args));
  });
  return withResult(c, std::move(a), valueAddr, value);
}

Answer listXattrCall(Call& c, const TargetSpec& spec, std::uint64_t listAddr, std::size_t size) {
  std::vector<char> list(std::min(size, kXattrSizeMax));
  Answer a = onExisting(c, spec, Kind::ListExtAttr, [&](const Target& t) {
    return Answer::fromCall(syscall(kSysListxattrat, t.dirfd(), t.path().c_str(), t.atFlags(),
                                    list.empty() ? nullptr : list.data(), list.size()));
  });
  return withResult(c, std::move(a), listAddr, list);
}

// Times of the utime family as two timespecs; absent means "now".
tl::expected<std::optional<std::array<timespec, 2>>, int> readTimes(Call& c, std::uint64_t addr,
                                                                    int form) {
  if (addr == 0) return std::optional<std::array<timespec, 2>>{};
  std::array<timespec, 2> ts{};
  if (form == 0) {  // struct utimbuf
    utimbuf u{};
    if (auto r = c.bytes(addr, &u, sizeof u); !r) return tl::unexpected(r.error());
    ts[0] = {u.actime, 0};
    ts[1] = {u.modtime, 0};
  } else if (form == 1) {  // struct timeval[2]
    timeval tv[2];
    if (auto r = c.bytes(addr, tv, sizeof tv); !r) return tl::unexpected(r.error());
    for (int i = 0; i < 2; ++i) {
      if (tv[i].tv_usec < 0 || tv[i].tv_usec >= 1000000) return tl::unexpected(EINVAL);
      ts[i] = {tv[i].tv_sec, tv[i].tv_usec * 1000};
    }
  } else {  // struct timespec[2]
    if (auto r = c.bytes(addr, ts.data(), sizeof ts); !r) return tl::unexpected(r.error());
  }
  return std::optional<std::array<timespec, 2>>(ts);
}

Answer utimesCall(Call& c, const TargetSpec& spec, std::uint64_t timesAddr, int form) {
  auto times = readTimes(c, timesAddr, form);
  if (!times) return Answer::fail(times.error());
  return onExisting(c, spec, Kind::Utimes, [&](const Target& t) {
    return Answer::fromCall(
        utimensat(t.dirfd(), t.path().c_str(), *times ? (*times)->data() : nullptr, t.atFlags()));
  });
}

// ---- directory listings -----------------------------------------------------------------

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

// ---- exec -------------------------------------------------------------------------------

tl::expected<std::vector<std::string>, int> readArgv(Call& c, std::uint64_t argvAddr) {
  if (argvAddr == 0) return std::vector<std::string>{};
  // The pointers are read a page's worth at a time, then the strings together.
  constexpr std::size_t kPage = 4096;
  std::uint64_t page[kPage / sizeof(std::uint64_t)];
  std::vector<std::uint64_t> pointers;
  for (bool ended = false; !ended;) {
    const std::uint64_t at = argvAddr + pointers.size() * sizeof(std::uint64_t);
    std::size_t room = std::min<std::size_t>(kPage - at % kPage, sizeof page);
    // A misaligned array: one pointer at a time.
    if (room < sizeof(std::uint64_t) || at % sizeof(std::uint64_t) != 0) {
      room = sizeof(std::uint64_t);
    }
    if (auto r = c.memory.read(at, page, room); !r) return tl::unexpected(EFAULT);
    for (std::size_t k = 0; k < room / sizeof(std::uint64_t); ++k) {
      if (page[k] == 0) {
        ended = true;
        break;
      }
      if (pointers.size() == kArgMax) return tl::unexpected(E2BIG);
      pointers.push_back(page[k]);
    }
  }
  auto strings = c.memory.readStrings(pointers, kArgStringMax);
  if (!strings) return tl::unexpected(strings.error() == ENAMETOOLONG ? E2BIG : strings.error());
  std::size_t total = 0;
  for (const auto& s : *strings) total += s.size() + 1;
  if (total > kArgTotalMax) return tl::unexpected(E2BIG);
  if (!c.valid()) return tl::unexpected(ENOENT);
  return strings;
}

// A file's first line, opened for reading as the kernel reads it: through the exec's own open,
// whatever the caller may read (a script its user may only execute runs; its interpreter then
// fails to read it). As the daemon, else as the process, where root has no access (a file system
// that maps root to nobody, FUSE without allow_other).
UniqueFd openFirstLine(const Call& c, int fd) {
  UniqueFd out(open(magic(fd).c_str(), O_RDONLY | O_CLOEXEC));
  if (out || (errno != EACCES && errno != EPERM)) return out;
  CredentialScope scope(c.process);
  if (scope.error()) return out;
  return UniqueFd(open(magic(fd).c_str(), O_RDONLY | O_CLOEXEC));
}

// The file itself and, for a script, its interpreters (the kernel allows a few levels): what
// /proc/<pid>/exe may name once the exec has happened. Each interpreter is looked up as the
// process, as the kernel looks it up for the exec.
std::vector<ExecApprovals::FileId> execFiles(Call& c, int fd, const struct stat& st,
                                             std::string path) {
  std::vector<ExecApprovals::FileId> out{{st.st_dev, st.st_ino, std::move(path)}};
  UniqueFd current = openFirstLine(c, fd);
  for (int depth = 0; depth < 4 && current; ++depth) {
    char head[256];
    ssize_t n = pread(current.get(), head, sizeof head - 1, 0);
    if (n < 3 || head[0] != '#' || head[1] != '!') break;
    head[n] = '\0';
    std::string_view line(head + 2, static_cast<size_t>(n - 2));
    line = line.substr(0, line.find('\n'));
    std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    std::string interpreter(line.substr(0, line.find_first_of(" \t")));
    tl::expected<UniqueFd, int> file = tl::unexpected(ENOENT);
    {
      CredentialScope scope(c.process);
      if (scope.error()) break;
      auto base = c.view.base(AT_FDCWD, interpreter);
      if (!base) break;
      file = c.view.lookup(base->get(), interpreter, true);
    }
    if (!file) break;
    struct stat ist {};
    // Not a regular file: the kernel refuses the exec, and opening it could wait or act.
    if (fstat(file->get(), &ist) != 0 || !S_ISREG(ist.st_mode)) break;
    out.push_back({ist.st_dev, ist.st_ino, fdPath(file->get())});
    current = openFirstLine(c, file->get());
  }
  return out;
}

Answer execCall(Call& c, int dirfd, std::uint64_t pathAddr, std::uint64_t argvAddr, int flags) {
  auto path = c.stringAt(pathAddr, kPathMax);
  if (!path) return Answer::fail(path.error());
  if (path->empty() && !(flags & AT_EMPTY_PATH)) return Answer::fail(ENOENT);
  UniqueFd base;
  if (path->empty()) {
    auto fd = c.view.processFd(dirfd);
    if (!fd) return Answer::fail(fd.error());
    base = std::move(*fd);
  } else {
    auto b = c.view.base(dirfd, *path);
    if (!b) return Answer::fail(b.error());
    base = std::move(*b);
  }
  // Looked up as the process without the thread taking its identity where the kernel can.
  const bool follow = !(flags & AT_SYMLINK_NOFOLLOW);
  struct stat st {};
  std::optional<CredentialScope> scope;
  auto file = path->empty() ? tl::expected<UniqueFd, int>(tl::unexpected(EAGAIN))
                            : c.view.lookupAs(c.process, base.get(), *path, follow, &st);
  if (!file && file.error() == EAGAIN) {
    scope.emplace(c.process);
    if (scope->error()) return Answer::fail(scope->error());
    file = c.view.lookup(base.get(), *path, follow, &st);
  }
  if (!file) return Answer::fail(file.error());
  if (S_ISLNK(st.st_mode)) return Answer::fail(ELOOP);
  // The kernel runs regular files only; opening anything else to read its first line could wait
  // (a FIFO) or act (a device).
  if (!S_ISREG(st.st_mode)) return Answer::fail(EACCES);
  SyscallEvent e = c.event(Kind::Exec);
  e.file = fileOf(file->get(), st);
  scope.reset();
  // The arguments after the file, as the kernel takes them: an exec of a missing file reads
  // none. (Read with the daemon's rights: the process may not be one its user can trace.)
  auto argv = readArgv(c, argvAddr);
  if (!argv) return Answer::fail(argv.error());
  e.arguments = std::move(*argv);
  if (!c.decide(e)) return Answer::deny();
  // A script's first line is read only once the exec is allowed: opening a file can be seen by
  // file watchers.
  auto files = execFiles(c, file->get(), st, e.file.path);
  // The kernel resolves the path again: what it runs is checked once the exec has happened, and
  // a process running another file is killed. What stays open: another file runs from the exec
  // until its notice is read (its own supervised calls are judged meanwhile), and the kernel
  // reads argv again, so the program approved may receive other arguments than those judged.
  c.approvals.approve(c.process.pid, std::move(files));
  return Answer::proceed();
}

}  // namespace

bool isFileCall(int nr) noexcept {
  switch (nr) {
    case SYS_open:
    case SYS_openat:
    case SYS_openat2:
    case SYS_creat:
    case SYS_mkdir:
    case SYS_mkdirat:
    case SYS_mknod:
    case SYS_mknodat:
    case SYS_symlink:
    case SYS_symlinkat:
    case SYS_unlink:
    case SYS_unlinkat:
    case SYS_rmdir:
    case SYS_rename:
    case SYS_renameat:
    case SYS_renameat2:
    case SYS_link:
    case SYS_linkat:
    case SYS_truncate:
    case SYS_chmod:
    case SYS_fchmod:
    case SYS_fchmodat:
    case kSysFchmodat2:
    case SYS_chown:
    case SYS_fchown:
    case SYS_lchown:
    case SYS_fchownat:
    case SYS_utime:
    case SYS_utimes:
    case SYS_utimensat:
    case SYS_futimesat:
    case SYS_setxattr:
    case SYS_lsetxattr:
    case SYS_fsetxattr:
    case kSysSetxattrat:
    case SYS_removexattr:
    case SYS_lremovexattr:
    case SYS_fremovexattr:
    case kSysRemovexattrat:
    case SYS_getxattr:
    case SYS_lgetxattr:
    case SYS_fgetxattr:
    case kSysGetxattrat:
    case SYS_listxattr:
    case SYS_llistxattr:
    case SYS_flistxattr:
    case kSysListxattrat:
    case SYS_getdents:
    case SYS_getdents64:
    case kSysFileSetattr:
    case SYS_execve:
    case SYS_execveat:
      return true;
    default:
      return false;
  }
}

Answer handleFileCall(Call& c) {
  const int nr = c.notif.data.nr;
  const auto a = [&](int i) { return c.arg(i); };
  const auto i = [&](int k) { return c.intArg(k); };
  const TargetSpec fdForm{i(0), std::nullopt, true, false};
  switch (nr) {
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
    case SYS_mkdir:
      return makeCall(c, {AT_FDCWD, a(0)}, MakeKind::Directory, static_cast<mode_t>(a(1)), 0, 0);
    case SYS_mkdirat:
      return makeCall(c, {i(0), a(1)}, MakeKind::Directory, static_cast<mode_t>(a(2)), 0, 0);
    case SYS_mknod:
      return makeCall(c, {AT_FDCWD, a(0)}, MakeKind::Node, static_cast<mode_t>(a(1)),
                      static_cast<dev_t>(a(2)), 0);
    case SYS_mknodat:
      return makeCall(c, {i(0), a(1)}, MakeKind::Node, static_cast<mode_t>(a(2)),
                      static_cast<dev_t>(a(3)), 0);
    case SYS_symlink:
      return makeCall(c, {AT_FDCWD, a(1)}, MakeKind::Symlink, 0, 0, a(0));
    case SYS_symlinkat:
      return makeCall(c, {i(1), a(2)}, MakeKind::Symlink, 0, 0, a(0));
    case SYS_unlink:
      return unlinkCall(c, {AT_FDCWD, a(0)}, 0);
    case SYS_rmdir:
      return unlinkCall(c, {AT_FDCWD, a(0)}, AT_REMOVEDIR);
    case SYS_unlinkat:
      return unlinkCall(c, {i(0), a(1)}, i(2));
    case SYS_rename:
      return renameCall(c, {AT_FDCWD, a(0)}, {AT_FDCWD, a(1)}, 0);
    case SYS_renameat:
      return renameCall(c, {i(0), a(1)}, {i(2), a(3)}, 0);
    case SYS_renameat2:
      return renameCall(c, {i(0), a(1)}, {i(2), a(3)}, static_cast<unsigned>(a(4)));
    case SYS_link:
      return linkCall(c, {AT_FDCWD, a(0)}, {AT_FDCWD, a(1)}, 0);
    case SYS_linkat:
      return linkCall(c, {i(0), a(1)}, {i(2), a(3)}, i(4));
    case SYS_truncate: {
      off_t length = static_cast<off_t>(a(1));
      return onExisting(c, {AT_FDCWD, a(0), true, false}, Kind::Truncate, [&](const Target& t) {
        return Answer::fromCall(truncate(t.path().c_str(), length));
      });
    }
    case SYS_chmod:
    case SYS_fchmod:
    case SYS_fchmodat:
    case kSysFchmodat2: {
      TargetSpec spec = nr == SYS_chmod    ? TargetSpec{AT_FDCWD, a(0), true, false}
                        : nr == SYS_fchmod ? fdForm
                                           : TargetSpec{i(0), a(1), true, false};
      mode_t mode = static_cast<mode_t>(nr == SYS_chmod || nr == SYS_fchmod ? a(1) : a(2));
      if (nr == kSysFchmodat2) {
        spec.follow = !(i(3) & AT_SYMLINK_NOFOLLOW);
        spec.emptyPath = (i(3) & AT_EMPTY_PATH) != 0;
      }
      return onExisting(c, spec, Kind::SetMode, [&](const Target& t) {
        return Answer::fromCall(
            syscall(kSysFchmodat2, t.dirfd(), t.path().c_str(), mode, t.atFlags()));
      });
    }
    case SYS_chown:
    case SYS_lchown:
    case SYS_fchown:
    case SYS_fchownat: {
      TargetSpec spec = nr == SYS_chown    ? TargetSpec{AT_FDCWD, a(0), true, false}
                        : nr == SYS_lchown ? TargetSpec{AT_FDCWD, a(0), false, false}
                        : nr == SYS_fchown ? fdForm
                                           : TargetSpec{i(0), a(1), !(i(4) & AT_SYMLINK_NOFOLLOW),
                                                        (i(4) & AT_EMPTY_PATH) != 0};
      int argBase = nr == SYS_fchownat ? 2 : 1;
      uid_t uid = static_cast<uid_t>(a(argBase));
      gid_t gid = static_cast<gid_t>(a(argBase + 1));
      return onExisting(c, spec, Kind::SetOwner, [&](const Target& t) {
        return Answer::fromCall(fchownat(t.dirfd(), t.path().c_str(), uid, gid, t.atFlags()));
      });
    }
    case SYS_utime:
      return utimesCall(c, {AT_FDCWD, a(0), true, false}, a(1), 0);
    case SYS_utimes:
      return utimesCall(c, {AT_FDCWD, a(0), true, false}, a(1), 1);
    case SYS_futimesat:
      return utimesCall(c, {i(0), a(1), true, false}, a(2), 1);
    case SYS_utimensat: {
      TargetSpec spec = a(1) == 0 ? fdForm
                                  : TargetSpec{i(0), a(1), !(i(3) & AT_SYMLINK_NOFOLLOW),
                                               (i(3) & AT_EMPTY_PATH) != 0};
      return utimesCall(c, spec, a(2), 2);
    }
    case SYS_setxattr:
    case SYS_lsetxattr:
      return setXattrCall(c, {AT_FDCWD, a(0), nr == SYS_setxattr, false}, a(1), a(2), a(3), i(4));
    case SYS_fsetxattr:
      return setXattrCall(c, fdForm, a(1), a(2), a(3), i(4));
    case kSysSetxattrat: {
      XattrArgs args{};
      if (a(5) < sizeof args) return Answer::fail(EINVAL);
      if (auto r = c.bytes(a(4), &args, sizeof args); !r) return Answer::fail(r.error());
      return setXattrCall(c,
                          {i(0), a(1), !(i(2) & AT_SYMLINK_NOFOLLOW), (i(2) & AT_EMPTY_PATH) != 0},
                          a(3), args.value, args.size, static_cast<int>(args.flags));
    }
    case SYS_removexattr:
    case SYS_lremovexattr:
      return removeXattrCall(c, {AT_FDCWD, a(0), nr == SYS_removexattr, false}, a(1));
    case SYS_fremovexattr:
      return removeXattrCall(c, fdForm, a(1));
    case kSysRemovexattrat:
      return removeXattrCall(
          c, {i(0), a(1), !(i(2) & AT_SYMLINK_NOFOLLOW), (i(2) & AT_EMPTY_PATH) != 0}, a(3));
    case SYS_getxattr:
    case SYS_lgetxattr:
      return getXattrCall(c, {AT_FDCWD, a(0), nr == SYS_getxattr, false}, a(1), a(2), a(3));
    case SYS_fgetxattr:
      return getXattrCall(c, fdForm, a(1), a(2), a(3));
    case kSysGetxattrat: {
      XattrArgs args{};
      if (a(5) < sizeof args) return Answer::fail(EINVAL);
      if (auto r = c.bytes(a(4), &args, sizeof args); !r) return Answer::fail(r.error());
      return getXattrCall(c,
                          {i(0), a(1), !(i(2) & AT_SYMLINK_NOFOLLOW), (i(2) & AT_EMPTY_PATH) != 0},
                          a(3), args.value, args.size);
    }
    case SYS_listxattr:
    case SYS_llistxattr:
      return listXattrCall(c, {AT_FDCWD, a(0), nr == SYS_listxattr, false}, a(1), a(2));
    case SYS_flistxattr:
      return listXattrCall(c, fdForm, a(1), a(2));
    case kSysListxattrat:
      return listXattrCall(
          c, {i(0), a(1), !(i(2) & AT_SYMLINK_NOFOLLOW), (i(2) & AT_EMPTY_PATH) != 0}, a(3), a(4));
    case kSysFileSetattr: {
      std::size_t size = std::min<std::size_t>(a(3), 64);
      std::vector<char> attr(size);
      if (size > 0) {
        if (auto r = c.bytes(a(2), attr.data(), size); !r) return Answer::fail(r.error());
      }
      TargetSpec spec{i(0), a(1), !(i(4) & AT_SYMLINK_NOFOLLOW), (i(4) & AT_EMPTY_PATH) != 0};
      return onExisting(c, spec, Kind::SetFlags, [&](const Target& t) {
        return Answer::fromCall(
            syscall(kSysFileSetattr, t.dirfd(), t.path().c_str(), attr.data(), size, t.atFlags()));
      });
    }
    case SYS_getdents:
    case SYS_getdents64:
      return getdentsCall(c, nr);
    case SYS_execve:
      return execCall(c, AT_FDCWD, a(0), a(1), 0);
    case SYS_execveat:
      return execCall(c, i(0), a(1), a(2), i(4));
  }
  return Answer::proceed();
}

}  // namespace tarn::platform
