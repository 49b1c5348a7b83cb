/*
 * Reads a whole regular file into a string. Everything after the open works on the one descriptor,
 * so the checks of type, file system and size concern the very file that is read, even if the path
 * is pointed elsewhere meanwhile. The size is checked once from fstat and again as the bytes
 * arrive. Failures come back as std::error_code, either from errno or from the category defined
 * here for ReadFileError.
 */
#include "file_read/regular_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>

namespace tarn::policy {
namespace {

constexpr std::size_t kReadBufferSize = 8 * 1024;

class ReadFileCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "read file"; }
  std::string message(int value) const override {
    switch (static_cast<ReadFileError>(value)) {
      case ReadFileError::NotRegularFile:
        return "not a regular file";
      case ReadFileError::TooLarge:
        // The limit is spelled out in the text, so it must change together with kMaxReadFileBytes.
        return "file is larger than the limit of 16 MiB";
      case ReadFileError::ProcessFile:
        return "a file of /proc is not read as a policy";
    }
    return "unknown read file error";
  }
};

// Must be called directly after the failing call, before anything else can overwrite errno.
std::error_code last_error() { return {errno, std::system_category()}; }

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    // A failed open leaves -1 here, and there is nothing to close.
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

const std::error_category& read_file_category() noexcept {
  // Error codes compare their category by address, so there must be just one instance.
  static const ReadFileCategory category;
  return category;
}

std::error_code make_error_code(ReadFileError error) noexcept {
  return {static_cast<int>(error), read_file_category()};
}

tl::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return tl::unexpected(last_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return tl::unexpected(last_error());
  // Opening a directory with O_RDONLY succeeds, so it has to be turned down here.
  if (S_ISDIR(st.st_mode)) return tl::unexpected(std::error_code(EISDIR, std::system_category()));
  if (!S_ISREG(st.st_mode)) return tl::unexpected(make_error_code(ReadFileError::NotRegularFile));
  struct statfs fs {};
  if (::fstatfs(fd.get(), &fs) != 0) return tl::unexpected(last_error());
  if (fs.f_type == PROC_SUPER_MAGIC) {
    return tl::unexpected(make_error_code(ReadFileError::ProcessFile));
  }
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxReadFileBytes) {
    return tl::unexpected(make_error_code(ReadFileError::TooLarge));
  }

  std::string text;
  // The reported size is only a hint for the allocation; the loop reads until read returns 0, so a
  // file that shrinks is no error.
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[kReadBufferSize];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(last_error());
    }
    // The file may grow while it is read.
    if (text.size() + static_cast<std::size_t>(n) > kMaxReadFileBytes) {
      // Exactly 16 MiB still passes; one byte more discards what was read and fails.
      return tl::unexpected(make_error_code(ReadFileError::TooLarge));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace tarn::policy
