#include "parser/parser.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "schema/policy_reader.h"

namespace tarn::policy {
namespace {

constexpr std::size_t kReadBufferSize = 8 * 1024;

std::error_code last_error() { return {errno, std::system_category()}; }

tl::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(last_error());
  std::string text;
  char buffer[kReadBufferSize];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::error_code error = last_error();
      ::close(fd);
      return tl::unexpected(error);
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

tl::expected<Policy, ParseError> parse_policy(std::string_view text) {
  auto policy = read_policy_yaml(text);
  if (!policy) return tl::unexpected(ParseError::from_yaml(std::move(policy.error())));
  return std::move(*policy);
}

tl::expected<Policy, ParseError> parse_policy_file(const std::filesystem::path& path) {
  auto text = read_whole_file(path);
  if (!text) return tl::unexpected(ParseError::from_io(text.error()));
  return parse_policy(*text);
}

}  // namespace tarn::policy
