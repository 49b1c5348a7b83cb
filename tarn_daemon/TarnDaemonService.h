#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "CallerAccount.h"
#include "ClientConnection.h"
#include "ESClient.h"
#include "NetworkFilterLink.h"
#include "ProcessTracker.h"
#include "SessionConnectionManager.h"
#include "SessionPolicyRef.h"
#include "log/Log.h"

namespace tarn::daemon {

// What registration asks of the policy core: the session's policy compiled for the caller's
// account, which the core reads and writes policy files as.
struct SessionRequest {
  std::string sessionId;
  std::optional<std::string> policyPath;
  std::string cwd;
  std::string home;
  std::string user;
  std::string registry;
  std::int64_t mode = 0;
  CallerAccount owner;
};

struct CompiledSession {
  SessionPolicyRef session;
  std::optional<std::string> networkPolicyJSON;
  std::vector<std::string> warnings;
};

// Fails with the core's error text.
using SessionCompiler =
    std::function<tl::expected<CompiledSession, std::string>(const SessionRequest&)>;

// The bodies of the session, status and shutdown calls of the daemon protocol. Stateless: every
// call works on the process-wide objects. `caller` is the connection the call arrived on (null
// when there is none); every reply function is called exactly once, before the body returns.
class TarnDaemonService {
 public:
  struct Dependencies {
    ProcessTracker& tracker;
    ESClient& esClient;
    NetworkFilterLink& filter;
    SessionConnectionManager& connections;
    SessionCompiler compile;
    std::string version;
    std::string buildNumber;
    // Ends the daemon after a confirmed shutdown; runs after the reply was handed over.
    std::function<void(std::shared_ptr<ClientConnection> caller)> requestExit;
    platform::Logger log;
  };

  explicit TarnDaemonService(Dependencies deps) : d_(std::move(deps)) {}

  void ping(const std::function<void(bool)>& reply);
  void registerSession(const std::shared_ptr<ClientConnection>& caller,
                       const std::string& sessionId, const std::optional<std::string>& policyPath,
                       const std::string& cwd, const std::string& home, const std::string& user,
                       const std::string& registry, std::int32_t rootPid, std::int64_t sandboxMode,
                       const std::function<void(bool, std::optional<std::string>)>& reply);
  void deregisterSession(const std::shared_ptr<ClientConnection>& caller,
                         const std::string& sessionId, const std::function<void(bool)>& reply);
  void getTrackedProcesses(const std::shared_ptr<ClientConnection>& caller,
                           const std::string& sessionId,
                           const std::function<void(std::optional<std::string>)>& reply);
  void getStatus(const std::function<void(std::int32_t, std::string, std::string)>& reply);
  void getNetworkExtensionBuildNumber(const std::function<void(std::optional<std::string>)>& reply);
  void pingNetworkExtension(const std::function<void(bool)>& reply);
  void getMonitoredPIDs(const std::function<void(std::vector<std::int32_t>)>& reply);
  void shutdown(const std::shared_ptr<ClientConnection>& caller,
                const std::function<void(bool)>& reply);

 private:
  Dependencies d_;
};

}  // namespace tarn::daemon
