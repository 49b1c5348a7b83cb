/*
 * Reads a whole policy file into a string, refusing what is not a regular file or is too large.
 * The checks run on the opened descriptor, not on the path, so the file that is checked is the one
 * that is read. Failures come back as std::error_code, either from the system category or from the
 * category defined here, which supplies the texts for PolicyFileError.
 */
#include "parser/policy_file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tarn::policy {
namespace {

constexpr std::size_t kReadBufferSize = 8 * 1024;

class PolicyFileCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "policy file"; }
  std::string message(int value) const override {
    switch (static_cast<PolicyFileError>(value)) {
      case PolicyFileError::NotRegularFile:
        return "not a regular file";
      case PolicyFileError::TooLarge:
        // The text repeats the value of kMaxPolicyFileBytes, so the two have to change together.
        return "file is larger than 16 MiB, the limit for policy files";
    }
    return "unknown policy file error";
  }
};

// To be called straight after the failing call, before anything else can change errno.
std::error_code last_error() { return {errno, std::system_category()}; }

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

const std::error_category& policy_file_category() noexcept {
  // Error categories are compared by address, so there must be only one instance.
  static const PolicyFileCategory category;
  return category;
}

std::error_code make_error_code(PolicyFileError error) noexcept {
  return {static_cast<int>(error), policy_file_category()};
}

tl::expected<std::string, std::error_code> read_policy_file_bytes(
    const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return tl::unexpected(last_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return tl::unexpected(last_error());
  // Opening a directory for reading succeeds, so EISDIR is produced here, before the next check
  // would report NotRegularFile.
  if (S_ISDIR(st.st_mode)) return tl::unexpected(std::error_code(EISDIR, std::system_category()));
  if (!S_ISREG(st.st_mode)) return tl::unexpected(make_error_code(PolicyFileError::NotRegularFile));
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxPolicyFileBytes) {
    return tl::unexpected(make_error_code(PolicyFileError::TooLarge));
  }

  std::string text;
  // The size check above keeps this reservation within 16 MiB.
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
    if (text.size() + static_cast<std::size_t>(n) > kMaxPolicyFileBytes) {
      return tl::unexpected(make_error_code(PolicyFileError::TooLarge));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace tarn::policy
