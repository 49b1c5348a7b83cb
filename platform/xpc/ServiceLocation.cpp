#include "xpc/ServiceLocation.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

namespace tarn::platform {
namespace {

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool plainName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\0') return false;
  }
  return true;
}

// The directory that holds every user's runtime directory.
constexpr const char* kUsersRuntimeRoot = "/run/user";

// Whether an entry of the open directory `dir` is the socket (device, inode). Takes `dir`.
bool holdsSocket(int dir, dev_t device, ino_t inode) {
  DIR* stream = ::fdopendir(dir);
  if (stream == nullptr) {
    ::close(dir);
    return false;
  }
  bool found = false;
  while (const dirent* entry = ::readdir(stream)) {
    struct stat st {};
    if (::fstatat(::dirfd(stream), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISSOCK(st.st_mode) && st.st_dev == device && st.st_ino == inode) {
      found = true;
      break;
    }
  }
  ::closedir(stream);
  return found;
}

bool directoryHoldsSocket(const std::string& path, dev_t device, ino_t inode) {
  const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return dir >= 0 && holdsSocket(dir, device, inode);
}

// Looks through "<root>/<each user>/tarn".
bool usersDirectoriesHoldSocket(dev_t device, ino_t inode) {
  const int root = ::open(kUsersRuntimeRoot, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return false;
  DIR* users = ::fdopendir(root);
  if (users == nullptr) {
    ::close(root);
    return false;
  }
  bool found = false;
  while (const dirent* entry = ::readdir(users)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const int dir =
        ::openat(::dirfd(users), (name + "/tarn").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0 && holdsSocket(dir, device, inode)) {
      found = true;
      break;
    }
  }
  ::closedir(users);
  return found;
}

}  // namespace

tl::expected<std::string, std::string> serviceSocketDirectory(XPCServiceScope scope) {
  if (std::string dir = envOrEmpty("TARN_RUNTIME_DIR"); !dir.empty()) return dir;
  if (scope == XPCServiceScope::system) return std::string("/run/tarn");
  std::string runtime = envOrEmpty("XDG_RUNTIME_DIR");
  if (runtime.empty()) {
    return tl::unexpected(std::string("XDG_RUNTIME_DIR is not set; per-user services need it"));
  }
  return runtime + "/tarn";
}

tl::expected<std::string, std::string> serviceSocketPath(std::string_view serviceName,
                                                         XPCServiceScope scope) {
  if (!plainName(serviceName)) {
    return tl::unexpected(fmt::format("invalid service name \"{}\"", serviceName));
  }
  auto dir = serviceSocketDirectory(scope);
  if (!dir) return tl::unexpected(dir.error());
  std::string path = fmt::format("{}/{}.sock", *dir, serviceName);
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    return tl::unexpected(fmt::format("socket path {} is too long", path));
  }
  return path;
}

bool isServiceSocket(dev_t device, ino_t inode) {
  for (const XPCServiceScope scope : {XPCServiceScope::system, XPCServiceScope::user}) {
    if (const auto dir = serviceSocketDirectory(scope);
        dir && directoryHoldsSocket(*dir, device, inode)) {
      return true;
    }
  }
  return usersDirectoriesHoldSocket(device, inode);
}

}  // namespace tarn::platform
