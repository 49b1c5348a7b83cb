#pragma once

// Stands in for the original platform's service registration (SMAppService), its system
// extension activation and its content-filter configuration, for the management app.
//
// System services (the daemon, the network filter) are the installation's supervised services:
// registered means defined and not disabled, with systemd units where systemd is the init
// system and the file-backed supervisor otherwise. Registering and unregistering them needs
// root and runs through the privileged helper. The agent is the user's own: registered means
// started with the desktop session (an autostart entry), and registering starts it now.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "registration/PrivilegedRunner.h"

namespace tarn::platform {

enum class AppServiceStatus { notRegistered, enabled, requiresApproval, notFound };

class AppService {
 public:
  virtual ~AppService() = default;
  virtual AppServiceStatus status() = 0;
  virtual tl::expected<void, std::string> registerService() = 0;
  virtual tl::expected<void, std::string> unregister() = 0;
};

// The installation's names of the services.
inline constexpr const char* kDaemonServiceUnit = "tarn-daemon";
inline constexpr const char* kFilterServiceUnit = "tarn-network-extension";
inline constexpr const char* kAgentProgram = "tarn-agent";

std::unique_ptr<AppService> systemAppService(const std::string& installRoot, std::string unit,
                                             std::shared_ptr<PrivilegedRunner> runner);
std::unique_ptr<AppService> agentAppService(const std::string& installRoot);

// The content-filter configuration: on Linux, the registration of the network-filter service.
struct FilterConfiguration {
  bool hasProviderConfiguration = false;
  bool filterSockets = false;
  bool filterPackets = false;
  std::string localizedDescription;
  bool enabled = false;
};

// A configuration made by the app filters sockets, not packets, and is described "Tarn"; one
// that has a provider configuration keeps its own.
inline void ensureProviderConfiguration(FilterConfiguration& c) {
  if (c.hasProviderConfiguration) return;
  c.hasProviderConfiguration = true;
  c.filterSockets = true;
  c.filterPackets = false;
  c.localizedDescription = "Tarn";
}

class FilterManager {
 public:
  virtual ~FilterManager() = default;
  virtual tl::expected<FilterConfiguration, std::string> loadFromPreferences() = 0;
  virtual tl::expected<void, std::string> saveToPreferences(const FilterConfiguration& c) = 0;
};

std::unique_ptr<FilterManager> serviceFilterManager(const std::string& installRoot,
                                                    std::shared_ptr<PrivilegedRunner> runner);

// The activation of the network filter: reports arrive through `post` (the caller's queue).
struct ExtensionActivationResult {
  enum class Kind { failure, success, needsReboot, requiresApproval };
  Kind kind = Kind::success;
  std::string error;  // for failure
};

class ExtensionActivation {
 public:
  virtual ~ExtensionActivation() = default;
  using Post = std::function<void(std::function<void()>)>;
  // Installs (or replaces) and starts the filter; `report` may be called more than once (an
  // approval first, then the final result), each time through `post`.
  virtual void submit(Post post, std::function<void(ExtensionActivationResult)> report) = 0;
};

// Registers the filter service on a thread of its own and reports its outcome once.
std::unique_ptr<ExtensionActivation> serviceExtensionActivation(
    std::shared_ptr<AppService> filterService);

// The privileged side, run by the helper as root. Each names its reason on failure.
namespace privileged {
// The executable and every directory above it owned by root and writable by no one else.
tl::expected<void, std::string> checkRootOwned(const std::string& path);
tl::expected<void, std::string> registerService(const std::string& installRoot,
                                                const std::string& unit);
tl::expected<void, std::string> unregisterService(const std::string& installRoot,
                                                  const std::string& unit);
tl::expected<void, std::string> setFilterEnabled(const std::string& installRoot, bool enabled);
}  // namespace privileged

}  // namespace tarn::platform
