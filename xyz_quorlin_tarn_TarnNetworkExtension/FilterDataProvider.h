#pragma once

// The network filter: a content-filter provider that keeps the daemon's sessions with their
// process ids and network policies, allows or drops each new socket flow of a session process,
// and reports each judged flow to the daemon. It serves the daemon on its own service
// (NetworkExtensionProtocol) and calls it back on the same connection.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "NetworkExtensionProtocol.h"
#include "ProcessInstance.h"
#include "TarnShared/Identity.h"
#include "TarnShared/SessionPolicy.h"
#include "TarnShared/XPCEnumerations.h"
#include "log/Log.h"
#include "ne/NetworkExtension.h"
#include "xpc/XPCConnection.h"
#include "xpc/XPCListener.h"

namespace tarn::netext {

struct NESessionInfo {
  std::string id;
  std::shared_ptr<SessionPolicy> session;  // every registration stores one
  std::set<std::int32_t> pids;             // the set last pushed for the session
};

// Where a pushed pid points: its session, and the process the pid named when it was pushed.
struct PidMapping {
  std::string sessionId;
  std::optional<PinnedProcess> process;  // absent when the pid named no process then
};

class FilterDataProvider final : public platform::ne::NEFilterDataProvider,
                                 public NetworkExtensionProtocol,
                                 public std::enable_shared_from_this<FilterDataProvider> {
 public:
  struct Environment {
    // The bundle information: "CFBundleVersion" and "NetworkExtension" / "NEMachServiceName".
    nlohmann::json infoDictionary = nlohmann::json::object();
    // Decides whether a connecting process is the daemon.
    PeerCheck verifyClient;
    // Ends the process after a shutdown; by default exit(0) on the main queue.
    std::function<void()> exitProcess;
  };

  static std::shared_ptr<FilterDataProvider> create(Environment environment);
  ~FilterDataProvider() override;

  // The content-filter provider.
  void startFilterWithCompletionHandler(
      std::function<void(std::optional<std::string> error)> completion) override;
  void stopFilterWithReason(platform::ne::NEProviderStopReason reason,
                            std::function<void()> completion) override;
  platform::ne::NEFilterNewFlowVerdict handleNewFlow(
      const platform::ne::NEFilterFlow& flow) override;

  // The listener's delegate.
  bool listenerShouldAcceptNewConnection(const std::shared_ptr<platform::XPCConnection>& c);

  // NetworkExtensionProtocol.
  void pingWithReply(ReplyBlock<bool> reply) override;
  void registerSession(std::string sessionId, Bytes networkPolicyJSON, std::int64_t sandboxMode,
                       ReplyBlock<bool> reply) override;
  void updateSessionPIDs(std::string sessionId, std::vector<std::int32_t> pids,
                         ReplyBlock<bool> reply) override;
  void changeSessionPIDs(std::string sessionId, std::vector<std::int32_t> added,
                         std::vector<std::int32_t> removed, ReplyBlock<bool> reply) override;
  void updateNetworkPolicy(std::string sessionId, Bytes overrideJSON,
                           ReplyBlock<bool> reply) override;
  void deregisterSession(std::string sessionId, ReplyBlock<bool> reply) override;
  void getBuildNumberWithReply(ReplyBlock<std::string> reply) override;
  void shutdownWithReply(ReplyBlock<bool> reply) override;

  // The session of the process a flow's audit token names, with its policy at this moment.
  std::optional<NESessionInfo> sessionInfoForToken(const AuditTokenWords& token) const;
  bool filterStarted() const noexcept { return filterStarted_; }
  bool hasDaemonConnection() const;
  bool hasDaemonCallback() const;
  std::shared_ptr<platform::XPCListener> xpcListener() const;
  std::size_t pidMappingCount() const;

 private:
  struct Judgement {
    platform::ne::NEFilterNewFlowVerdict verdict =
        platform::ne::NEFilterNewFlowVerdict::dropVerdict();
    PolicyDecision decision = PolicyDecision::unknown;
    bool report = false;
    bool observed = false;
  };

  explicit FilterDataProvider(Environment environment);

  void startXPCListener();
  platform::ne::NEFilterNewFlowVerdict evaluateFlow(const platform::ne::NEFilterSocketFlow& flow,
                                                    std::int32_t pid, const NESessionInfo& record);
  // A lookup to one of the machine's name servers: allowed, not reported.
  Judgement nameLookup() const;
  Judgement evaluateNetworkPolicy(const std::string& sessionId, const NESessionInfo& record,
                                  const std::string& host, std::uint16_t port,
                                  NetworkDirection direction);
  // `address`: the flow's address when `host` is a name, else empty.
  void reportNetworkDecision(const std::string& sessionId, const std::string& host,
                             std::uint16_t port, std::int32_t pid, PolicyDecision decision,
                             bool observed, const std::string& address);
  // Pins for the pids of `pids` not mapped to the session by a process that still runs (empty
  // where the process is gone); takes sessionsLock_ itself, not while reading the processes.
  std::map<std::int32_t, std::optional<PinnedProcess>> pinNewcomers(
      const std::string& sessionId, const std::vector<std::int32_t>& pids);
  // Under sessionsLock_: maps `pid` to the session, with its fresh pin, or the one it has.
  void mapLocked(const std::string& sessionId, std::int32_t pid,
                 std::map<std::int32_t, std::optional<PinnedProcess>>& pinned,
                 std::map<std::int32_t, PidMapping>& kept);
  void connectionInvalidated(const std::shared_ptr<platform::XPCConnection>& connection);
  void connectionInterrupted(const std::shared_ptr<platform::XPCConnection>& connection);
  // Drops the listener and invalidates the daemon connection; the callback stays.
  void tearDownConnections();

  const Environment environment_;
  const platform::Logger log_;

  mutable std::mutex connectionMutex_;  // guards the three below
  std::shared_ptr<platform::XPCListener> xpcListener_;
  std::shared_ptr<platform::XPCConnection> daemonConnection_;
  std::shared_ptr<NEDaemonCallbackProxy> daemonCallback_;

  mutable std::mutex sessionsLock_;  // guards sessions_ and pidToSession_
  std::map<std::string, NESessionInfo> sessions_;
  std::map<std::int32_t, PidMapping> pidToSession_;

  std::atomic<bool> filterStarted_{false};
};

}  // namespace tarn::netext
