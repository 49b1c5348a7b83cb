#include "LinkTargets.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/mount.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <memory>

#include "es/linux/UniqueFd.h"

namespace tarn::daemon {
namespace {

using platform::UniqueFd;

constexpr time_t kRelatimeInterval = 24 * 60 * 60;

bool notAfter(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec <= b.tv_nsec);
}

// Whether reading the link would set its access time, as the kernel decides on a read; absent
// when there is no link to read.
std::optional<bool> readSetsAccessTime(const std::string& link) {
  const UniqueFd fd(::open(link.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  struct statfs fs {};
  if (::fstat(fd.get(), &st) != 0 || ::fstatfs(fd.get(), &fs) != 0) return true;
  if (fs.f_flags & ST_NOATIME) return false;
  if (!(fs.f_flags & ST_RELATIME)) return true;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return notAfter(st.st_atim, st.st_mtim) || notAfter(st.st_atim, st.st_ctim) ||
         now.tv_sec - st.st_atim.tv_sec >= kRelatimeInterval;
}

std::optional<std::string> plainRealpath(const std::string& link) {
  const std::unique_ptr<char, decltype(&::free)> real(::realpath(link.c_str(), nullptr), &::free);
  if (real == nullptr) return std::nullopt;
  return std::string(real.get());
}

// The path one of our fds names; absent when it is unknown or too long to read.
std::optional<std::string> pathOf(int fd) {
  char path[PATH_MAX];
  const std::string name = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(name.c_str(), path, sizeof path);
  if (n <= 0 || n == static_cast<ssize_t>(sizeof path) || path[0] != '/') return std::nullopt;
  return std::string(path, static_cast<std::size_t>(n));
}

UniqueFd openPath(int dirfd, const char* path, std::uint64_t resolve) {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = resolve;
  return UniqueFd(static_cast<int>(::syscall(SYS_openat2, dirfd, path, &how, sizeof how)));
}

// A private copy of the whole mount tree with atime updates off; none when it cannot be made
// (no CAP_SYS_ADMIN, an old kernel).
UniqueFd noAtimeTree() {
  UniqueFd tree(static_cast<int>(
      ::syscall(SYS_open_tree, AT_FDCWD, "/", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE)));
  if (!tree) return {};
  mount_attr attr{};
  attr.attr_set = MOUNT_ATTR_NOATIME;
  attr.attr_clr = MOUNT_ATTR__ATIME;
  if (::syscall(SYS_mount_setattr, tree.get(), "", AT_EMPTY_PATH | AT_RECURSIVE, &attr,
                sizeof attr) != 0) {
    return {};
  }
  return tree;
}

}  // namespace

std::optional<std::string> linkTarget(const std::string& link) {
  const auto setsAccessTime = readSetsAccessTime(link);
  if (!setsAccessTime) return std::nullopt;
  if (!*setsAccessTime) {
    // Most links lead to their target through no other link: read this one, then walk the rest
    // without reading any.
    char text[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), text, sizeof text);
    if (n <= 0 || n == static_cast<ssize_t>(sizeof text)) return std::nullopt;
    std::string next(text, static_cast<std::size_t>(n));
    if (next.front() != '/') next = link.substr(0, link.rfind('/') + 1) + next;
    const UniqueFd target =
        openPath(AT_FDCWD, next.c_str(), RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
    if (target) return pathOf(target.get());
    if (errno != ELOOP) return std::nullopt;
  }
  const UniqueFd tree = noAtimeTree();
  if (!tree) return plainRealpath(link);
  // Absolute links lead to the copy's root, which is the daemon's; no magic link (/proc/…/fd)
  // leads out of the copy. The copy's paths are the tree's own.
  const UniqueFd target =
      openPath(tree.get(), link.c_str(), RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS);
  if (!target) return std::nullopt;
  return pathOf(target.get());
}

}  // namespace tarn::daemon
