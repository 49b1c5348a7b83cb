/*
 * Puts the command link in place step by step: the directory, a free place for the link, then the
 * link itself.
 */
#include "registration/CommandLink.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace tarn::platform::privileged {

tl::expected<void, std::string> linkCommand(const CommandLinkPaths& paths) {
  struct stat info {};
  if (::lstat(paths.directory.c_str(), &info) != 0) {
    std::error_code ec;
    std::filesystem::create_directories(paths.directory, ec);
    if (ec) return tl::unexpected(paths.directory + ": " + ec.message());
  }
  if (::lstat(paths.linkPath.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return tl::unexpected(paths.linkPath + " is a directory");
    if (::unlink(paths.linkPath.c_str()) != 0) {
      return tl::unexpected(paths.linkPath + ": " + std::strerror(errno));
    }
  }
  // symlink() fails on an existing name instead of replacing it, hence the removal above. It does
  // not check that the target exists.
  if (::symlink(paths.target.c_str(), paths.linkPath.c_str()) != 0) {
    return tl::unexpected(paths.linkPath + ": " + std::strerror(errno));
  }
  return {};
}

}  // namespace tarn::platform::privileged
