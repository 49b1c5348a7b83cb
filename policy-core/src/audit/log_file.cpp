#include "audit/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "logging/logging.h"

namespace tarn::policy::audit {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kFileMode = 0600;
// A copy stays the writer's (its reader must not grow, truncate or re-mode it); its reader reads
// it through an access list entry, which the kernel reflects as the group bits.
constexpr mode_t kCopyFileMode = 0640;
// Others may pass through the copies' directory, not list whose copies it holds; each copy's
// own directory is readable, so that its user sees their files.
constexpr mode_t kCopiesMode = 0711;
constexpr mode_t kCopyMode = 0755;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

bool write_all(int fd, std::string_view data, int& err) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A directory of the writer's own with the given mode, made when missing; never through a link.
bool own_directory(const fs::path& dir, mode_t mode, int& err) {
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    err = errno;
    return false;
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    err = errno;
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    err = ENOTDIR;
    return false;
  }
  if ((st.st_mode & 07777) != mode && ::chmod(dir.c_str(), mode) != 0) {
    err = errno;
    return false;
  }
  return true;
}

// The access list "owner rw, `reader` r, nobody else", in the kernel's extended-attribute form.
bool grant_read(int fd, uid_t reader, int& err) {
  struct Entry {
    std::uint16_t tag;
    std::uint16_t perm;
    std::uint32_t id;
  };
  constexpr std::uint32_t kVersion = 2;
  constexpr std::uint32_t kUndefined = static_cast<std::uint32_t>(-1);
  // Sorted by tag, as the kernel requires: user_obj, user, group_obj, mask, other.
  const std::array<Entry, 5> entries{{{0x01, 6, kUndefined},
                                      {0x02, 4, static_cast<std::uint32_t>(reader)},
                                      {0x04, 0, kUndefined},
                                      {0x10, 4, kUndefined},
                                      {0x20, 0, kUndefined}}};
  char value[sizeof(kVersion) + sizeof(entries)];
  std::memcpy(value, &kVersion, sizeof(kVersion));
  std::memcpy(value + sizeof(kVersion), entries.data(), sizeof(entries));
  if (::fsetxattr(fd, "system.posix_acl_access", value, sizeof(value), 0) != 0) {
    err = errno;
    return false;
  }
  return true;
}

}  // namespace

LogFile::LogFile(fs::path dir, std::uint64_t rotation_size, std::optional<uid_t> reader)
    : dir_(std::move(dir)),
      path_(dir_ / "audit.log"),
      rotation_size_(rotation_size),
      reader_(reader) {}

LogFile::~LogFile() { close(); }

void LogFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_.reset();
}

std::string LogFile::describe(std::string_view text) const {
  if (!reader_) return std::string(text);
  return fmt::format("{} (the copy of uid {})", text, *reader_);
}

void LogFile::outage(std::string_view what, int err) {
  ++lost_batches_;
  if (lost_batches_ > 1) return;  // one warning per outage
  TARN_LOG(Warn, describe(fmt::format("{}: {}", what, errno_text(err))));
}

bool LogFile::make_private(int fd, int& err) const {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    err = errno;
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    err = EINVAL;
    return false;
  }
  // A copy that an older installation gave its reader is taken back.
  const uid_t owner = ::geteuid();
  if (st.st_uid != owner && ::fchown(fd, owner, static_cast<gid_t>(-1)) != 0) {
    err = errno;
    return false;
  }
  if (!reader_) {
    if ((st.st_mode & 07777) != kFileMode && ::fchmod(fd, kFileMode) != 0) {
      err = errno;
      return false;
    }
    return true;
  }
  if ((st.st_mode & 07777) != kCopyFileMode && ::fchmod(fd, kCopyFileMode) != 0) {
    err = errno;
    return false;
  }
  return grant_read(fd, *reader_, err);
}

void LogFile::make_generations_private() const {
  for (int n = 1; n <= kGenerations; ++n) {
    const int fd = ::open(generation(n).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    int err = 0;
    if (!make_private(fd, err)) {
      TARN_LOG(Warn,
               describe(fmt::format("Failed to restrict {}: {}", generation(n), errno_text(err))));
    }
    ::close(fd);
  }
}

bool LogFile::make_directory(int& err) const {
  return own_directory(dir_.parent_path(), kCopiesMode, err) && own_directory(dir_, kCopyMode, err);
}

bool LogFile::open() {
  if (fd_ >= 0) return true;
  int err = 0;
  if (reader_ && !make_directory(err)) {
    outage("Failed to open audit log file", err);
    return false;
  }
  // Never through a link: the log directory's owner must not steer the daemon's appends. Read
  // as well, to see whether the file ends with a whole line. Without blocking: a lease that a
  // copy's owner takes on it must not hold the writer up.
  const int fd = ::open(
      path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, kFileMode);
  if (fd < 0) {
    outage("Failed to open audit log file", errno);
    return false;
  }
  if (!make_private(fd, err)) {
    ::close(fd);
    outage("Failed to open audit log file", err);
    return false;
  }
  fd_ = fd;
  at_line_end_ = false;  // a writer killed mid-record may have left half a line
  if (!generations_checked_) {
    generations_checked_ = true;
    make_generations_private();
  }
  return true;
}

bool LogFile::end_at_line_boundary() {
  if (at_line_end_) return true;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    outage("Failed to write audit log", errno);
    return false;
  }
  char last = '\n';
  if (st.st_size > 0 && ::pread(fd_, &last, 1, st.st_size - 1) != 1) {
    // The last byte cannot be read back: end the line in any case. An empty line is harmless
    // where a glued record is lost.
    last = '\0';
  }
  int err = 0;
  if (last != '\n' && !write_all(fd_, "\n", err)) {
    outage("Failed to write audit log", err);
    return false;
  }
  size_ = static_cast<std::uint64_t>(st.st_size) + (last != '\n' ? 1 : 0);
  at_line_end_ = true;
  return true;
}

void LogFile::append(std::string_view lines) {
  rotate_if_needed();
  if (!open() || !end_at_line_boundary()) return;
  // One write for the batch; lines stay whole and in order.
  int err = 0;
  if (!write_all(fd_, lines, err)) {
    at_line_end_ = false;  // part of the batch may have gone out
    size_.reset();
    outage("Failed to write audit log", err);
    return;
  }
  if (size_) *size_ += lines.size();
  if (lost_batches_ > 0) {
    TARN_LOG(Warn, describe(fmt::format("Audit log writable again; {} batches of records were lost",
                                        lost_batches_)));
    lost_batches_ = 0;
  }
}

std::string LogFile::generation(int n) const {
  return fmt::format("{}.{}.log", (dir_ / "audit").string(), n);
}

void LogFile::rotate_if_needed() {
  // The open file's size is known from what was appended to it: no look per batch.
  std::uint64_t size = 0;
  if (fd_ >= 0 && size_) {
    size = *size_;
  } else {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) return;
    size = static_cast<std::uint64_t>(st.st_size);
  }
  if (size < rotation_size_) return;
  close();
  ::unlink(generation(kGenerations).c_str());
  for (int n = kGenerations - 1; n >= 1; --n) {
    std::string from = generation(n);
    if (::access(from.c_str(), F_OK) == 0) ::rename(from.c_str(), generation(n + 1).c_str());
  }
  if (::rename(path_.c_str(), generation(1).c_str()) != 0) {
    TARN_LOG(Warn, describe(fmt::format("Failed to rotate audit log: {}", errno_text(errno))));
  }
}

}  // namespace tarn::policy::audit
