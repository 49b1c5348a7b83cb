#include "xpc/ServiceLocation.h"

#include <sys/un.h>

#include <cstdlib>

#include <fmt/format.h>

namespace tarn::platform {
namespace {

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool plainName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\0') return false;
  }
  return true;
}

}  // namespace

tl::expected<std::string, std::string> serviceSocketDirectory(XPCServiceScope scope) {
  if (std::string dir = envOrEmpty("TARN_RUNTIME_DIR"); !dir.empty()) return dir;
  if (scope == XPCServiceScope::system) return std::string("/run/tarn");
  std::string runtime = envOrEmpty("XDG_RUNTIME_DIR");
  if (runtime.empty()) {
    return tl::unexpected(std::string("XDG_RUNTIME_DIR is not set; per-user services need it"));
  }
  return runtime + "/tarn";
}

tl::expected<std::string, std::string> serviceSocketPath(std::string_view serviceName,
                                                         XPCServiceScope scope) {
  if (!plainName(serviceName)) {
    return tl::unexpected(fmt::format("invalid service name \"{}\"", serviceName));
  }
  auto dir = serviceSocketDirectory(scope);
  if (!dir) return tl::unexpected(dir.error());
  std::string path = fmt::format("{}/{}.sock", *dir, serviceName);
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    return tl::unexpected(fmt::format("socket path {} is too long", path));
  }
  return path;
}

}  // namespace tarn::platform
