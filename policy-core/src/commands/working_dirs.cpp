/*
 * Finds the process's home and working directories and passes them to sort_and_normalize_policy,
 * so a policy is normalised against where the process runs.
 */
#include "commands/working_dirs.h"

#include <filesystem>
#include <system_error>

#include "commands/common.h"
#include "commands/format.h"

namespace tarn::policy::commands {

WorkingDirs WorkingDirs::of_process() {
  WorkingDirs dirs;
  if (auto home = home_dir()) dirs.home = home->native();
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  // On failure current_path returns an empty path, which must not pass for a directory.
  if (!ec) dirs.cwd = cwd.native();
  return dirs;
}

void sort_and_normalize_for_writing(Policy& policy) {
  const WorkingDirs dirs = WorkingDirs::of_process();
  sort_and_normalize_policy(policy, dirs.home, dirs.cwd);
}

}  // namespace tarn::policy::commands
