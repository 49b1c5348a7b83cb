/*
 * Classifies names, paths, directory trees and sockets, keeping no state between calls. The tree
 * scan walks breadth-first and tests each entry's name as it is read. The procfs check works on
 * the path's text alone, while the thread lookup reads the live /proc and the socket check
 * compares file identities. A scan that could not be finished is reported apart from one that
 * found nothing, so a caller must handle all three outcomes.
 */
#include "ProtectedPaths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstring>
#include <deque>
#include <fstream>

#include <fmt/format.h>

#include "TarnShared/XPCProtocols.h"
#include "xpc/ServiceLocation.h"

namespace tarn::daemon {

namespace {

std::optional<pid_t> parsePid(std::string_view text) noexcept {
  // Ten characters hold the largest 32-bit pid, 2147483647; a larger ten-digit number fails in
  // from_chars as out of range.
  if (text.empty() || text.size() > 10) return std::nullopt;
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // The whole text must be consumed, so "12a" is refused, and so are "0" and "-5".
  if (error != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

// The next "/"-separated component of `rest` (leading slashes skipped), removed from it.
std::string_view nextComponent(std::string_view& rest) noexcept {
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  const std::size_t slash = rest.find('/');
  const std::string_view component = rest.substr(0, slash);
  // With no slash left, find gives npos, which remove_prefix must not receive; the rest is emptied
  // instead, and further calls return an empty component.
  rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash);
  return component;
}

bool isProcessEntry(std::string_view name) noexcept {
  static constexpr std::array<std::string_view, 7> kEntries = {
      "mem", "environ", "fd", "fdinfo", "cwd", "root", "map_files"};
  for (std::string_view entry : kEntries) {
    if (name == entry) return true;
  }
  return false;
}

}  // namespace

bool isTarnName(std::string_view name) noexcept {
  static constexpr std::string_view kTarn = ".tarn";
  if (name.size() != kTarn.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kTarn[i]) return false;
  }
  return true;
}

ProtectedScan findProtectedBeneath(const std::string& directory, std::size_t entryLimit) {
  std::deque<std::string> pending{directory};
  std::size_t visited = 0;
  while (!pending.empty()) {
    const std::string current = std::move(pending.front());
    pending.pop_front();
    // O_NOFOLLOW makes the open fail if a queued directory has since been replaced by a symbolic
    // link, which ends the scan as incomplete.
    const int fd = ::open(current.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // A directory that vanished meanwhile moves nothing; one that cannot be read might hide
      // a protected directory.
      if (errno == ENOENT) continue;
      return ScanIncomplete{fmt::format("cannot read {}: {}", current, std::strerror(errno))};
    }
    // On success the stream owns fd and closedir closes it; only the failure branch closes fd
    // itself.
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      return ScanIncomplete{fmt::format("cannot read {}", current)};
    }
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      // Counted across the whole tree and before the name test: with a limit of 3, a fourth entry
      // ends the scan even if it is named ".tarn".
      if (++visited > entryLimit) {
        ::closedir(dir);
        return ScanIncomplete{fmt::format("more than {} entries below {}", entryLimit, directory)};
      }
      std::string path =
          current == "/" ? "/" + std::string(name) : current + "/" + std::string(name);
      if (isTarnName(name)) {
        ::closedir(dir);
        return ProtectedFound{std::move(path)};
      }
      bool isDirectory = entry->d_type == DT_DIR;
      // Some filesystems don't report the type, so it is asked for without following links; if
      // that fails, the entry is not descended into.
      if (entry->d_type == DT_UNKNOWN) {
        struct stat st {};
        isDirectory = ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                      S_ISDIR(st.st_mode);
      }
      if (isDirectory) pending.push_back(std::move(path));
    }
    ::closedir(dir);
  }
  return NothingProtected{};
}

// "/proc/42/task/43/fd/3" gives 42, the first number and not the thread's; "/proc/42/status" gives
// nothing.
std::optional<pid_t> procfsProcessTarget(std::string_view path) noexcept {
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::string_view rest = path;
  if (nextComponent(rest) != "proc") return std::nullopt;
  const auto pid = parsePid(nextComponent(rest));
  if (!pid) return std::nullopt;
  std::string_view entry = nextComponent(rest);
  if (entry == "task") {
    if (!parsePid(nextComponent(rest))) return std::nullopt;
    entry = nextComponent(rest);
  }
  if (!isProcessEntry(entry)) return std::nullopt;
  return pid;
}

std::optional<pid_t> threadGroupOf(pid_t tid) {
  std::ifstream status(fmt::format("/proc/{}/status", tid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Tgid:", 0) == 0) {
      // The value follows a tab, as in "Tgid:\t42", and parsePid accepts no leading blanks.
      std::string_view value = std::string_view(line).substr(5);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      return parsePid(value);
    }
  }
  return std::nullopt;
}

bool isOtherServiceSocket(const struct stat& file) {
  if (!S_ISSOCK(file.st_mode)) return false;
  const auto own = platform::serviceSocketPath(kDaemonServiceName, kDaemonServiceScope);
  struct stat daemon {};
  // Device and inode identify the socket whichever path led to it. If the daemon's own socket
  // can't be located, the lookup below decides alone.
  if (own && ::stat(own->c_str(), &daemon) == 0 && daemon.st_dev == file.st_dev &&
      daemon.st_ino == file.st_ino) {
    return false;
  }
  return platform::isServiceSocket(file.st_dev, file.st_ino);
}

}  // namespace tarn::daemon
