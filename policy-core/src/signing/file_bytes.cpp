/*
 * Reads and writes whole files and turns failures into the system's text. Errors from the system
 * category and from errno go through system_error_text, which appends the number: 2 reads "No such
 * file or directory (os error 2)" on Linux.
 */
#include "signing/file_bytes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "file_read/regular_file.h"

namespace tarn::policy {

std::string system_error_text(int error) {
  return std::generic_category().message(error) + " (os error " + std::to_string(error) + ")";
}

tl::expected<std::string, std::string> read_file_bytes(const std::filesystem::path& path) {
  auto bytes = read_regular_file(path);
  if (bytes) return std::move(*bytes);
  const std::error_code& error = bytes.error();
  if (error.category() == std::system_category())
    return tl::unexpected(system_error_text(error.value()));
  return tl::unexpected(error.message());
}

tl::expected<void, std::string> write_file_bytes(const std::filesystem::path& path,
                                                 std::string_view bytes, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return tl::unexpected(system_error_text(errno));
  while (!bytes.empty()) {
    // write may take fewer bytes than offered, so the loop drops what was taken and offers the
    // rest.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may change errno.
      const int error = errno;
      ::close(fd);
      return tl::unexpected(system_error_text(error));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) return tl::unexpected(system_error_text(errno));
  return {};
}

}  // namespace tarn::policy
