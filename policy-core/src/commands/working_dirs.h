#pragma once

#include <optional>
#include <string>

#include "types/policy.h"

namespace tarn::policy::commands {

// The home and working directories that the canonical writer shortens paths against; either is
// absent when it cannot be determined.
struct WorkingDirs {
  std::optional<std::string> home;
  std::optional<std::string> cwd;

  static WorkingDirs of_process();
};

// Sorts and normalises `policy` in place against the process's home and working directories.
void sort_and_normalize_for_writing(Policy& policy);

}  // namespace tarn::policy::commands
