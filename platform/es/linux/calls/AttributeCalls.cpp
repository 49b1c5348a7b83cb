// Changes to an existing file (size, mode, owner, times, extended attributes, flags) and reads of
// its extended attributes: judged on the file and performed by the daemon on its own descriptor
// of it, with the process's credentials.

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <array>
#include <vector>

#include "es/linux/KernelAbi.h"
#include "es/linux/calls/FileSupport.h"
#include "es/linux/calls/Handlers.h"

namespace tarn::platform::calls {
namespace {

using namespace linux_abi;

// The longest attribute name, without its terminator: names are read with a limit of one more than
// this.
constexpr std::size_t kXattrNameMax = 255;
// The largest value or name list. Setting a larger value is refused, while a read merely gets a
// buffer no larger than this.
constexpr std::size_t kXattrSizeMax = 65536;

// Matches at the start of the name only, since rfind from position 0 cannot look further on:
// "system.posix_acl_access" and "system.posix_acl_default" match, "user.system.posix_acl_x" does
// not.
bool isAclName(std::string_view name) { return name.rfind("system.posix_acl_", 0) == 0; }

// Name and value are copied out of the process before the judgement, and the call is made with the
// copies: what the process writes there afterwards changes neither the kind judged nor the value
// set. A name that is too long gives ERANGE, as the kernel's xattr calls do, not the ENAMETOOLONG
// of a path.
Answer setXattrCall(Call& c, const TargetSpec& spec, std::uint64_t nameAddr,
                    std::uint64_t valueAddr, std::size_t size, int flags) {
  auto name = c.stringAt(nameAddr, kXattrNameMax + 1);
  if (!name) return Answer::fail(name.error() == ENAMETOOLONG ? ERANGE : name.error());
  // The size is the process's own number, so it is bounded before it sizes the buffer. The bound
  // also lets the cast to 32 bits below keep the whole number.
  if (size > kXattrSizeMax) return Answer::fail(E2BIG);
  std::vector<char> value(size);
  if (size > 0) {
    if (auto r = c.bytes(valueAddr, value.data(), size); !r) return Answer::fail(r.error());
  }
  // An ACL is written through the same system call as any attribute; only the name tells that
  // access rights change, so it picks the kind judged.
  Kind kind = isAclName(*name) ? Kind::SetAcl : Kind::SetExtAttr;
  return onExisting(c, spec, kind, [&](const Target& t) {
    XattrArgs args{reinterpret_cast<std::uint64_t>(value.data()), static_cast<std::uint32_t>(size),
                   static_cast<std::uint32_t>(flags)};
    // The "at" form takes directory, path and flags together, so this one call serves the path,
    // no-follow and descriptor variants alike.
    return Answer::fromCall(syscall(kSysSetxattrat, t.dirfd(), t.path().c_str(), t.atFlags(),
                                    name->c_str(), &args, sizeof args));
  });
}

// Taking an ACL away changes access rights as setting one does, so it is judged as SetAcl and not
// as the deletion of an attribute.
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
  // A read with size 0 asks only for the length: the answer may be 12 while the buffer is empty,
  // and copying 12 bytes would read past it. Such an answer, an empty result and a failure go back
  // unchanged.
  if (a.type != Answer::Type::Value || buffer.empty() || a.value <= 0) return a;
  if (!c.memory.write(address, buffer.data(), static_cast<size_t>(a.value))) {
    return Answer::fail(EFAULT);
  }
  return a;
}

// Unlike setting and removing, a read is judged as GetExtAttr whatever the name, ACLs included.
Answer getXattrCall(Call& c, const TargetSpec& spec, std::uint64_t nameAddr,
                    std::uint64_t valueAddr, std::size_t size) {
  auto name = c.stringAt(nameAddr, kXattrNameMax + 1);
  if (!name) return Answer::fail(name.error() == ENAMETOOLONG ? ERANGE : name.error());
  // A process may offer far more room than a value can fill: for 1 MiB the buffer is still 65536
  // bytes. Size 0 stays 0, which makes the kernel report the length needed.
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
  // A null address is a success holding no times, which is distinct from the error of an address
  // that cannot be read.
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
      // Checked before the conversion to nanoseconds: 999999 becomes 999999000, still below one
      // second, while 1000000 would be a full second in the nanosecond field.
      if (tv[i].tv_usec < 0 || tv[i].tv_usec >= 1000000) return tl::unexpected(EINVAL);
      ts[i] = {tv[i].tv_sec, tv[i].tv_usec * 1000};
    }
  } else {  // struct timespec[2]
    // Taken over as they are: UTIME_NOW and UTIME_OMIT in the nanosecond field must reach
    // utimensat, which also checks the range.
    if (auto r = c.bytes(addr, ts.data(), sizeof ts); !r) return tl::unexpected(r.error());
  }
  return std::optional<std::array<timespec, 2>>(ts);
}

// `form` names the layout at `timesAddr`: 0 utimbuf, 1 timeval pair, 2 timespec pair. `times` has
// two layers: the outer one fails with an errno, the inner one is empty for "now" and becomes the
// null pointer utimensat expects for that.
Answer utimesCall(Call& c, const TargetSpec& spec, std::uint64_t timesAddr, int form) {
  auto times = readTimes(c, timesAddr, form);
  if (!times) return Answer::fail(times.error());
  return onExisting(c, spec, Kind::Utimes, [&](const Target& t) {
    return Answer::fromCall(utimensat(t.emptyPathDirfd(), t.emptyPathPath(),
                                      *times ? (*times)->data() : nullptr, t.emptyPathFlags()));
  });
}

}  // namespace

namespace {

// ioctl(FS_IOC_SETFLAGS / FS_IOC_FSSETXATTR): judged as a change of the flags of the file the
// daemon's own duplicate of the descriptor refers to, and performed on that duplicate with the
// caller's credentials and a copy of the new flags.
Answer flagRequestCall(Call& c) {
  // The kernel takes an ioctl request as 32 bits, so the upper half of the register must not count
  // in the comparisons below.
  const unsigned request = static_cast<unsigned>(c.arg(1));
  UniqueFd file = c.descriptor(c.intArg(0));
  if (!file) return Answer::fail(errno == ESRCH ? ESRCH : EBADF);
  fsxattr attributes{};
  int flags = 0;
  // Any request other than FS_IOC_SETFLAGS is handled as the fsxattr form, so only these two may
  // be routed here. The flags are an int, although the request's number is defined with a long.
  void* argument = request == FS_IOC_SETFLAGS ? static_cast<void*>(&flags) : &attributes;
  const std::size_t size = request == FS_IOC_SETFLAGS ? sizeof flags : sizeof attributes;
  if (auto r = c.bytes(c.arg(2), argument, size); !r) return Answer::fail(r.error());
  SyscallEvent e = c.event(Kind::SetFlags);
  e.file = fileOf(file.get());
  if (!c.decide(e)) return Answer::deny();
  // Taken on after the process's memory is read and the change is allowed, and held until the
  // return, so that the ioctl runs under it.
  CredentialScope scope(c.process, CredentialScope::Creates::Nothing);
  if (scope.error()) return Answer::fail(scope.error());
  return Answer::fromCall(ioctl(file.get(), request, argument));
}

}  // namespace

// Turns each system call's argument layout into a TargetSpec (directory descriptor, path address,
// whether a final link is followed, whether an empty path is allowed) and leaves the rest to the
// helpers. Variants of one operation differ only in that spec and in where their other arguments
// lie.
Answer answerAttributes(Call& c) {
  const int nr = static_cast<int>(c.notif.data.nr);
  const auto a = [&](int i) { return c.arg(i); };
  const auto i = [&](int k) { return c.intArg(k); };
  // No path: the target is the file of descriptor argument 0. Built for every call but used by the
  // descriptor forms alone, since elsewhere argument 0 may be a path's address.
  const TargetSpec fdForm{i(0), std::nullopt, true, false};
  if (nr == SYS_ioctl) return flagRequestCall(c);
  switch (c.notif.data.nr) {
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
      // Only fchmodat2 has a flags argument. For fchmodat the fourth register means nothing and is
      // not looked at, so links are followed.
      TargetSpec spec = nr == SYS_chmod    ? TargetSpec{AT_FDCWD, a(0), true, false}
                        : nr == SYS_fchmod ? fdForm
                                           : TargetSpec{i(0), a(1), true, false};
      mode_t mode = static_cast<mode_t>(nr == SYS_chmod || nr == SYS_fchmod ? a(1) : a(2));
      if (nr == kSysFchmodat2) {
        spec.follow = !(i(3) & AT_SYMLINK_NOFOLLOW);
        spec.emptyPath = (i(3) & AT_EMPTY_PATH) != 0;
      }
      return onExisting(c, spec, Kind::SetMode, [&](const Target& t) {
        return Answer::fromCall(syscall(kSysFchmodat2, t.emptyPathDirfd(), t.emptyPathPath(), mode,
                                        t.emptyPathFlags()));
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
      // fchownat has a descriptor before the path, so its owner and group are arguments 2 and 3;
      // in the other three they are 1 and 2. An id of -1 survives the cast and still means "leave
      // unchanged".
      int argBase = nr == SYS_fchownat ? 2 : 1;
      uid_t uid = static_cast<uid_t>(a(argBase));
      gid_t gid = static_cast<gid_t>(a(argBase + 1));
      return onExisting(c, spec, Kind::SetOwner, [&](const Target& t) {
        return Answer::fromCall(
            fchownat(t.emptyPathDirfd(), t.emptyPathPath(), uid, gid, t.emptyPathFlags()));
      });
    }
    case SYS_utime:
      return utimesCall(c, {AT_FDCWD, a(0), true, false}, a(1), 0);
    case SYS_utimes:
      return utimesCall(c, {AT_FDCWD, a(0), true, false}, a(1), 1);
    case SYS_futimesat:
      return utimesCall(c, {i(0), a(1), true, false}, a(2), 1);
    case SYS_utimensat: {
      // A null path makes utimensat act on the descriptor itself, which is how futimens is made.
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
      // A shorter struct would leave some of the fields used below unread.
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
      // The kernel is told the number of bytes copied here, not the process's own, so it never
      // reads past the buffer: 24 stays 24, 100 becomes 64.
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
  }
  return Answer::fail(ENOSYS);
}

}  // namespace tarn::platform::calls
