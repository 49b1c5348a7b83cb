#include "es/linux/DirectoryPath.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <vector>

#include "es/linux/UniqueFd.h"

namespace tarn::platform {
namespace {

// Far beyond any path the kernel takes (each step is one directory up).
constexpr int kMaxSteps = 4096;

// The path the kernel names for one of our descriptors; absent with `tooLong` set when the path
// is longer than it names.
std::optional<std::string> kernelPath(int fd, bool& tooLong) {
  char name[32];
  std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
  char buf[4096];
  const ssize_t n = ::readlink(name, buf, sizeof buf);
  tooLong = n < 0 && errno == ENAMETOOLONG;
  if (n <= 0 || n == static_cast<ssize_t>(sizeof buf) || buf[0] != '/') return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The name under which `parent` holds the directory `child`. A mount point's entry gives the
// inode beneath the mount, so an entry is compared by the status its name leads to.
std::optional<std::string> nameIn(int parent, const struct stat& child) {
  const int listing = ::openat(parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return std::nullopt;
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    ::close(listing);
    return std::nullopt;
  }
  std::optional<std::string> found;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
    struct stat st {};
    if (::fstatat(parent, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(st, child)) {
      found = std::string(name);
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

std::string rebuiltDirectoryPath(int fd) {
  UniqueFd current(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!current) return {};
  std::vector<std::string> names;  // from the directory up
  for (int step = 0; step < kMaxSteps; ++step) {
    struct stat here {};
    if (::fstat(current.get(), &here) != 0 || !S_ISDIR(here.st_mode)) return {};
    UniqueFd parent(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return {};
    struct stat above {};
    if (::fstat(parent.get(), &above) != 0) return {};
    // The root: its ".." is itself. Reaching it without a path short enough is no path at all.
    if (sameFile(above, here)) return {};
    const auto name = nameIn(parent.get(), here);
    if (!name) return {};
    names.push_back(*name);
    bool tooLong = false;
    if (const auto start = kernelPath(parent.get(), tooLong)) {
      std::string path = *start;
      for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (path.back() != '/') path.push_back('/');
        path.append(*it);
      }
      return path;
    }
    if (!tooLong) return {};
    current = std::move(parent);
  }
  return {};
}

}  // namespace tarn::platform
