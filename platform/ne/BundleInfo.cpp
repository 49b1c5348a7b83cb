/*
 * Loads the JSON information file of an executable; a file that is missing, malformed or not an
 * object leaves the dictionary empty instead of raising an error.
 */
#include "ne/BundleInfo.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tarn::platform::ne {

BundleInfo bundleAt(const std::string& infoPath) {
  BundleInfo info;
  info.bundlePath = std::filesystem::path(infoPath).parent_path().string();
  std::ifstream in(infoPath);
  if (!in) return info;
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions off, bad JSON comes back as a discarded value.
  auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
  if (!parsed.is_discarded() && parsed.is_object()) info.dictionary = std::move(parsed);
  return info;
}

BundleInfo mainBundle() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return bundleAt(exe.string() + ".info.json");
}

}  // namespace tarn::platform::ne
