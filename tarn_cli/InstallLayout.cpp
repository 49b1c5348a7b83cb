/*
 * Derives paths from the running binary: /opt/x/bin/tarn loses two components and gives /opt/x,
 * below which the base policy lies.
 */
#include "InstallLayout.h"

#include <filesystem>
#include <system_error>

namespace tarn::cli {

std::string installRoot() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("/opt/tarn") : self.parent_path().parent_path().string();
}

std::string basePolicyPath() { return installRoot() + "/share/tarn/policies/linux-base.yml"; }

}  // namespace tarn::cli
