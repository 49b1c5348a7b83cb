/*
 * Forms the paths of service sockets from the environment and the scope, and recognises an
 * existing socket file as one of them. Recognition compares device and inode while walking the
 * service directories, so the name under which a file was reached does not matter. The walking
 * helpers take over the directory descriptors they are given.
 */
#include "xpc/ServiceLocation.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>

#include <fmt/format.h>

namespace tarn::platform {
namespace {

// An unset variable and an empty one are the same to the callers.
std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Keeps a service name to one path component, so that "../x" cannot lead out of the socket
// directory.
bool plainName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\0') return false;
  }
  return true;
}

// The directory that holds every user's runtime directory.
constexpr const char* kUsersRuntimeRoot = "/run/user";

// Whether some entry of the open directory `dir` (taken, closed here) meets `test`, which gets
// the directory's descriptor and the entry's name.
bool anyEntry(int dir, const std::function<bool(int dir, const char* name)>& test) {
  // A directory that could not be opened arrives as -1 and counts as having no entries, so callers
  // pass openat's result straight on.
  if (dir < 0) return false;
  // On success the stream owns the descriptor and closedir closes it; on failure it is still ours
  // to close.
  DIR* stream = ::fdopendir(dir);
  if (stream == nullptr) {
    ::close(dir);
    return false;
  }
  bool found = false;
  while (const dirent* entry = ::readdir(stream)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    if (test(::dirfd(stream), entry->d_name)) {
      found = true;
      break;
    }
  }
  ::closedir(stream);
  return found;
}

// Whether the open directory `dir` (taken) holds the socket (device, inode).
bool holdsSocket(int dir, dev_t device, ino_t inode) {
  return anyEntry(dir, [&](int at, const char* name) {
    struct stat st {};
    // A symbolic link is not followed, so it does not count as the socket it points to. The device
    // is compared too, because inode numbers repeat across filesystems.
    return ::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode) &&
           st.st_dev == device && st.st_ino == inode;
  });
}

int openDirectory(int at, const std::string& path) {
  return ::openat(at, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Looks through "<root>/<each user>/tarn".
bool usersDirectoriesHoldSocket(dev_t device, ino_t inode) {
  return anyEntry(openDirectory(AT_FDCWD, kUsersRuntimeRoot), [&](int at, const char* user) {
    // Opened relative to the runtime root's descriptor, for example "1000/tarn". Users without
    // that directory, or whose directory may not be read, are passed over.
    return holdsSocket(openDirectory(at, std::string(user) + "/tarn"), device, inode);
  });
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
  // sun_path must also hold the terminating NUL. On Linux it has 108 bytes, so a path of 107
  // characters fits and one of 108 is refused.
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    return tl::unexpected(fmt::format("socket path {} is too long", path));
  }
  return path;
}

bool isServiceSocket(dev_t device, ino_t inode) {
  for (const XPCServiceScope scope : {XPCServiceScope::system, XPCServiceScope::user}) {
    // A scope without a directory, such as the user scope when XDG_RUNTIME_DIR is unset, is
    // skipped and not treated as an error.
    if (const auto dir = serviceSocketDirectory(scope);
        dir && holdsSocket(openDirectory(AT_FDCWD, *dir), device, inode)) {
      return true;
    }
  }
  return usersDirectoriesHoldSocket(device, inode);
}

}  // namespace tarn::platform
