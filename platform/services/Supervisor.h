#pragma once

// The file-backed supervisor: starts every defined service whose program is installed, appends
// its output to its log with a time stamp per line, and starts it again when it ends (after a
// pause that doubles while it keeps failing). A service marked disabled is stopped and left
// alone. One supervisor per state directory (a lock file).

#include <atomic>
#include <string>

#include <tl/expected.hpp>

#include "services/ServiceManager.h"

namespace tarn::platform::services {

class Supervisor {
 public:
  explicit Supervisor(ServiceLayout layout) : layout_(std::move(layout)) {}

  // Runs until `stop` becomes true, then ends every service. Fails at once when another
  // supervisor holds the state directory.
  tl::expected<void, std::string> run(const std::atomic<bool>& stop);

 private:
  ServiceLayout layout_;
};

// The supervisor recorded in the state directory, when it still runs.
std::optional<RecordedProcess> runningSupervisor(const ServiceLayout& layout);
std::string supervisorPidPath(const ServiceLayout& layout);

}  // namespace tarn::platform::services
