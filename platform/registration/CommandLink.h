#pragma once

// The command link: /usr/local/bin/tarn, a symbolic link to the installation's command-line
// program. Fixed paths, never derived from where the running program lies.

#include <string>

#include <tl/expected.hpp>

namespace tarn::platform {

struct CommandLinkPaths {
  std::string linkPath;
  std::string target;
  std::string directory;

  static CommandLinkPaths standard() {
    return {"/usr/local/bin/tarn", "/opt/tarn/bin/tarn", "/usr/local/bin"};
  }
};

namespace privileged {
// Creates the directory when nothing is there, removes what is at the link's place (tested
// without following a link, so a dangling link goes too; a directory is reported, never
// removed) and makes the link. The first failure ends it.
tl::expected<void, std::string> linkCommand(const CommandLinkPaths& paths);
}  // namespace privileged

}  // namespace tarn::platform
