// tarn-privileged: the management app's steps that need root, each a fixed argument list. It
// acts only on its own installation (the parent of the directory that holds it).
// Usage: tarn-privileged register|unregister tarn-daemon|tarn-network-extension
//        tarn-privileged filter enable|disable
//        tarn-privileged link-command

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "registration/CommandLink.h"
#include "registration/ServiceRegistration.h"

namespace {

std::string installRoot() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "/opt/tarn";
  return self.parent_path().parent_path().string();
}

int finish(const tl::expected<void, std::string>& result) {
  if (result) return 0;
  std::fprintf(stderr, "%s\n", result.error().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarn::platform;
  if (::geteuid() != 0) {
    std::fprintf(stderr, "tarn-privileged must run as root\n");
    return 1;
  }
  const std::string command = argc > 1 ? argv[1] : "";
  const std::string value = argc > 2 ? argv[2] : "";
  const std::string root = installRoot();
  if (argc == 3 && command == "register") return finish(privileged::registerService(root, value));
  if (argc == 3 && command == "unregister") {
    return finish(privileged::unregisterService(root, value));
  }
  if (argc == 3 && command == "filter" && (value == "enable" || value == "disable")) {
    return finish(privileged::setFilterEnabled(root, value == "enable"));
  }
  if (argc == 2 && command == "link-command") {
    return finish(privileged::linkCommand(CommandLinkPaths::standard()));
  }
  std::fprintf(stderr,
               "usage: tarn-privileged register|unregister SERVICE | filter "
               "enable|disable | link-command\n");
  return 64;
}
