/*
 * Classifies the command link by first following it with stat, then reading its own text with
 * readlink, without changing anything.
 */
#include "CommandLinkCheck.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace tarn::app {

CLISymlinkStatus checkCLISymlink(const platform::CommandLinkPaths& paths) {
  struct stat info {};
  if (::stat(paths.linkPath.c_str(), &info) != 0) return CLISymlinkStatus::missing;
  std::vector<char> buffer(4096);
  const ssize_t n = ::readlink(paths.linkPath.c_str(), buffer.data(), buffer.size());
  if (n < 0) return CLISymlinkStatus::notASymlink;
  // readlink adds no terminating null, so the length comes from n.
  const std::string text(buffer.data(), static_cast<std::size_t>(n));
  return text == paths.target ? CLISymlinkStatus::ok : CLISymlinkStatus::wrongTarget;
}

}  // namespace tarn::app
