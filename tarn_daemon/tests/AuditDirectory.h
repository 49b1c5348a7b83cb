#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "audit_functions.h"

namespace tarn::daemon::testing {

// A new directory in /tmp, named after `prefix`, that the process-wide audit writer writes into
// from now on. Removed when the test program ends; a child forked from it that exits leaves it.
inline std::filesystem::path installAuditDirectory(const std::string& prefix) {
  static struct Removals {
    std::mutex mutex;
    pid_t owner = ::getpid();
    std::vector<std::filesystem::path> paths;
    ~Removals() {
      std::error_code ignored;
      if (::getpid() == owner) {
        for (const auto& path : paths) std::filesystem::remove_all(path, ignored);
      }
    }
  } removals;
  std::string pattern = "/tmp/" + prefix + "-XXXXXX";
  std::filesystem::path made = ::mkdtemp(pattern.data());
  bridge::audit_init(made.string(), "/root");
  std::lock_guard lock(removals.mutex);
  removals.paths.push_back(made);
  return made;
}

}  // namespace tarn::daemon::testing
