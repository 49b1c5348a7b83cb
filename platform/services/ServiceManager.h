#pragma once

// Stands in for the original platform's service registration: the services of an installation
// (the daemon, the network filter) are started and kept running by systemd where it is the init
// system, and otherwise by our own small supervisor (tarn-services), which keeps its state in
// files: one definition per service, a pid file per running service and a timestamped log.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace tarn::platform::services {

inline constexpr const char* kDaemonService = "tarn-daemon";
inline constexpr const char* kNetworkFilterService = "tarn-network-extension";

// One service as its definition file `<name>.service` describes it: lines "exec=PATH",
// "arg=TEXT" and "env=NAME=VALUE" (each repeatable but exec), "#" comments.
struct ServiceDefinition {
  std::string name;
  std::string executable;
  std::vector<std::string> arguments;  // after argv[0]
  std::vector<std::string> environment;

  static tl::expected<ServiceDefinition, std::string> parse(const std::string& name,
                                                            const std::string& text);
};

// Where the files live: definitions under the installation's share/services, state under the
// runtime directory (TARN_RUNTIME_DIR, else /run/tarn) and logs in the log directory
// (TARN_AUDIT_DIR, else /var/log/tarn).
struct ServiceLayout {
  std::string definitionsDir;
  std::string stateDir;
  std::string logDir;

  // The layout of the installation whose root is `installRoot` (/opt/tarn when installed).
  static ServiceLayout forInstallation(const std::string& installRoot);
  std::string definitionPath(const std::string& name) const;
  std::string pidPath(const std::string& name) const;
  std::string disabledPath(const std::string& name) const;
  std::string logPath(const std::string& name) const;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Ends the running process of the service so that the manager starts it again.
  virtual tl::expected<void, std::string> restart(const std::string& name) = 0;
  // Stops the service and keeps it from being started again.
  virtual tl::expected<void, std::string> remove(const std::string& name) = 0;
  // The service's log lines of the last `window`.
  virtual tl::expected<std::vector<std::string>, std::string> recentLog(
      const std::string& name, std::chrono::seconds window) = 0;
  // The pid of the service's running process, if any.
  virtual std::optional<pid_t> runningPid(const std::string& name) = 0;
};

// systemd when it runs as the init system, else the file-backed supervisor over `layout`.
std::unique_ptr<ServiceManager> systemServiceManager(const ServiceLayout& layout);
std::unique_ptr<ServiceManager> supervisorManager(const ServiceLayout& layout);
bool systemdIsInit();

// A process recorded by the supervisor: its pid and start time (field 22 of /proc/<pid>/stat),
// so that a reused pid is never taken for it.
struct RecordedProcess {
  pid_t pid = 0;
  unsigned long long startTime = 0;

  static std::optional<RecordedProcess> read(const std::string& pidFile);
  static std::optional<RecordedProcess> of(pid_t pid);
  bool write(const std::string& pidFile) const;
  bool alive() const;  // the same process still runs
};

}  // namespace tarn::platform::services
