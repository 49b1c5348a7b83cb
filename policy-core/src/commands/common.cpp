#include "commands/common.h"

#include "logging/logging.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "commands/format.h"

namespace tarn::policy {
namespace {

// Process-wide; only has to hand out distinct values.
std::atomic<std::uint64_t> temp_file_counter{0};

// Enough to step over names planted in the directory; a directory full of them is an attack or
// a fault, not something to wait out.
constexpr int kMaxTempFileAttempts = 1000;

std::string system_error_text(int error) { return std::generic_category().message(error); }

// The directory that holds `path`, as the path without its last component: empty for a bare
// file name (the working directory), nothing for the root or an empty path.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const std::filesystem::path trimmed(text);
  if (trimmed.relative_path().empty()) return std::nullopt;
  return trimmed.parent_path();
}

// Writes every byte, through short writes and interruptions; 0 or the failing errno.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// The permission bits of the regular file at `path`, if one is there; set-id bits are not
// carried over to a file that someone else may own.
std::optional<mode_t> replaced_file_mode(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st.st_mode & (S_IRWXU | S_IRWXG | S_IRWXO);
}

// Gives the written file to `owner` through its descriptor, unless it is theirs already. The
// change is made with the rights of whoever writes, so it can give nothing away that they could
// not; a refusal is logged and does not fail the write.
void hand_over(int fd, const std::filesystem::path& path, const FileOwner& owner) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_uid == owner.uid && st.st_gid == owner.gid) return;
  if (::fchown(fd, owner.uid, owner.gid) != 0) {
    TARN_LOG(Warn, "Failed to chown policy file",
             {{"path", path.string()},
              {"uid", std::to_string(owner.uid)},
              {"gid", std::to_string(owner.gid)},
              {"error", system_error_text(errno)}});
  }
}

// The writer's pid in a temporary copy's name (".tmp.<pid>.<n>"); none for any other name.
std::optional<pid_t> temp_file_writer(std::string_view name) {
  if (!name.starts_with(".tmp.")) return std::nullopt;
  name.remove_prefix(5);
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  std::uint32_t pid = 0;
  if (std::from_chars(name.data(), name.data() + dot, pid).ptr != name.data() + dot) {
    return std::nullopt;
  }
  std::uint64_t counter = 0;
  const char* end = name.data() + name.size();
  if (std::from_chars(name.data() + dot + 1, end, counter).ptr != end) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// Removes the temporary copies that a writer killed mid-write left in `dir`: those of a process
// that is gone, and any older than a writer ever takes (its pid may name another process by
// now). Only regular files are removed, never through a link; a directory of many names costs
// a bounded look.
void remove_stale_temp_files(const std::filesystem::path& dir) {
  constexpr std::size_t kMaxNamesLooked = 4096;
  constexpr std::time_t kOldestLiveCopySeconds = 3600;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return;
  }
  const std::time_t now = std::time(nullptr);
  std::size_t looked = 0;
  while (const dirent* entry = ::readdir(listing)) {
    if (++looked > kMaxNamesLooked) break;
    const auto writer = temp_file_writer(entry->d_name);
    if (!writer) continue;
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    const bool gone = *writer <= 0 || (::kill(*writer, 0) != 0 && errno == ESRCH);
    if (gone || now - st.st_mtime > kOldestLiveCopySeconds) ::unlinkat(fd, entry->d_name, 0);
  }
  ::closedir(listing);
}

}  // namespace

namespace detail {

std::string temp_file_name(std::uint64_t counter) {
  return fmt::format(".tmp.{}.{}", static_cast<std::uint32_t>(::getpid()), counter);
}

std::uint64_t peek_temp_file_counter() noexcept {
  return temp_file_counter.load(std::memory_order_relaxed);
}

}  // namespace detail

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  while (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    if (buffer.size() >= (1u << 20)) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
  if (!found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

std::filesystem::path resolve_path(std::string_view text) {
  if (text.starts_with('/')) return std::filesystem::path(text);
  if (text == "~") {
    if (auto home = home_dir()) return *home;
    return std::filesystem::path("~");
  }
  if (text.starts_with("~/")) {
    if (auto home = home_dir()) return *home / text.substr(2);
    return std::filesystem::path(text);
  }
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return std::filesystem::path(text);
  return cwd / text;
}

tl::expected<void, std::string> atomic_write_file(const std::filesystem::path& path,
                                                  std::string_view bytes) {
  return atomic_write_file(path, bytes, std::nullopt);
}

tl::expected<void, std::string> atomic_write_file(const std::filesystem::path& path,
                                                  std::string_view bytes,
                                                  const std::optional<FileOwner>& owner) {
  const auto parent = parent_of(path);
  if (!parent)
    return tl::unexpected(fmt::format("Path has no parent directory: {}", path.string()));

  // The replacement keeps the permissions of the file it replaces: a private policy stays
  // private. Until it has them it is readable by its owner only.
  const std::optional<mode_t> kept_mode = replaced_file_mode(path);
  remove_stale_temp_files(*parent);

  // A root process writes into directories that others can write to: never open an existing
  // name, so a planted link or file is stepped over instead of followed or truncated.
  std::filesystem::path temp;
  int fd = -1;
  int error = 0;
  for (int attempt = 0; attempt < kMaxTempFileAttempts; ++attempt) {
    const std::uint64_t counter = temp_file_counter.fetch_add(1, std::memory_order_relaxed);
    temp = *parent / detail::temp_file_name(counter);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                kept_mode ? 0600 : 0666);
    error = fd < 0 ? errno : 0;
    if (error != EEXIST) break;
  }
  if (fd < 0) {
    return tl::unexpected(fmt::format("Failed to write temp file: {}", system_error_text(error)));
  }

  error = write_all(fd, bytes);
  if (error == 0 && owner) hand_over(fd, path, *owner);
  // After the owner change, which clears set-id bits, and before anyone can see the file.
  if (error == 0 && kept_mode && ::fchmod(fd, *kept_mode) != 0) error = errno;
  // The new contents reach the disk before the name does: a crash after the rename must not
  // leave an empty policy behind.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    return tl::unexpected(fmt::format("Failed to write temp file: {}", system_error_text(error)));
  }

  if (::rename(temp.c_str(), path.c_str()) != 0) {
    error = errno;
    ::unlink(temp.c_str());
    return tl::unexpected(fmt::format("Failed to rename temp file to {}: {}", path.string(),
                                      system_error_text(error)));
  }
  return {};
}

tl::expected<void, std::string> save_policy(const Policy& policy,
                                            const std::filesystem::path& path) {
  if (auto parent = parent_of(path); parent && !parent->empty()) {
    std::error_code ec;
    std::filesystem::create_directories(*parent, ec);
    if (ec) return tl::unexpected(fmt::format("Failed to create directory: {}", ec.message()));
  }

  Policy canonical = policy;
  const std::optional<std::filesystem::path> home = home_dir();
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  sort_and_normalize_policy(canonical,
                            home ? std::optional<std::string_view>(home->native()) : std::nullopt,
                            ec ? std::nullopt : std::optional<std::string_view>(cwd.native()));

  auto text = serialize_policy(canonical);
  if (!text) return tl::unexpected(fmt::format("Failed to serialize policy: {}", text.error()));
  return atomic_write_file(path, *text);
}

}  // namespace tarn::policy
