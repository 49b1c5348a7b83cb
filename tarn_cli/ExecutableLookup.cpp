/*
 * Resolves a command name by walking a colon-separated directory list and testing one candidate
 * path per directory; the one-argument overload feeds it PATH, or no list when PATH is unset.
 */
#include "ExecutableLookup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace tarn::cli {

std::optional<std::string> resolveExecutable(std::string_view name,
                                             const std::optional<std::string>& searchPath) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  if (!searchPath || name.empty()) return std::nullopt;
  std::string_view rest = *searchPath;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string_view directory = rest.substr(0, colon);
    // For "/bin::/opt" the parts are "/bin", "" and "/opt"; with no colon left, the empty view
    // ends the loop.
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    if (directory.empty()) continue;
    std::string candidate(directory);
    if (candidate.back() != '/') candidate.push_back('/');
    candidate.append(name);
    struct stat info {};
    // Directories can carry execute permission too, hence the regular-file test.
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

std::optional<std::string> resolveExecutable(std::string_view name) {
  const char* path = std::getenv("PATH");
  return resolveExecutable(name, path ? std::optional<std::string>(path) : std::nullopt);
}

}  // namespace tarn::cli
