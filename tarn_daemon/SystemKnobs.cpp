/*
 * Classifies a path by its text alone, without touching the file system: /sys first, then /proc,
 * where the first component decides between a process and a kernel setting.
 */
#include "SystemKnobs.h"

#include <charconv>

namespace tarn::daemon {

namespace {

// Whether `path` is `root` or lies below it; `rest` is what follows "root/".
bool beneath(std::string_view path, std::string_view root, std::string_view& rest) noexcept {
  if (path.substr(0, root.size()) != root) return false;
  if (path.size() == root.size()) {
    rest = {};
    return true;
  }
  // Stops a mere shared prefix from matching: in "/system" the character after "/sys" is 's', not
  // '/'.
  if (path[root.size()] != '/') return false;
  rest = path.substr(root.size() + 1);
  return true;
}

}  // namespace

std::optional<SystemKnob> systemKnob(std::string_view path) noexcept {
  std::string_view rest;
  if (beneath(path, "/sys", rest)) return SystemKnob{SystemKnob::Kind::KernelSetting, 0};
  if (!beneath(path, "/proc", rest)) return std::nullopt;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  const std::string_view first = rest.substr(0, rest.find('/'));
  pid_t pid = 0;
  // The whole component must be a positive number that fits: "12" names process 12, while "12ab",
  // "-5", "0" and an overflowing number fall through to KernelSetting.
  const auto [end, error] = std::from_chars(first.data(), first.data() + first.size(), pid);
  if (!first.empty() && error == std::errc() && end == first.data() + first.size() && pid > 0) {
    return SystemKnob{SystemKnob::Kind::ProcessFile, pid};
  }
  return SystemKnob{SystemKnob::Kind::KernelSetting, 0};
}

}  // namespace tarn::daemon
