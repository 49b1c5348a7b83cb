#pragma once

// The daemon's link to the network filter: its one client of the filter's service. It dials the
// filter lazily and again after a failure, offers three calls that wait at most five seconds for
// the filter and four that only log the answer, and exports the report handler on every
// connection it makes.
//
// It also keeps what the filter was told of each live session (network policy, mode, process
// ids, session rules), so that a filter that restarted is told again on the first connection to
// it, and it admits a session's flow to the filter only once the filter has confirmed the
// session's registration and the flow's process on the current connection: a filter that does
// not know the session would let its flows pass.

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "NECallbackHandler.h"
#include "NetworkFilterLink.h"
#include "TarnShared/OverrideModel.h"
#include "log/Log.h"
#include "xpc/XPCConnection.h"

namespace tarn::daemon {

class NEConnection final : public NetworkFilterLink,
                           public std::enable_shared_from_this<NEConnection> {
 public:
  using Clock = std::chrono::steady_clock;
  using TokenWords = std::array<std::uint32_t, 8>;

  static constexpr std::chrono::seconds kCallTimeout{5};

  // "group.xyz.quorlin.tarn.TarnNetworkExtension." + this build's number.
  static std::string defaultMachServiceName();

  static std::shared_ptr<NEConnection> create(
      std::string machServiceName = defaultMachServiceName());
  ~NEConnection() override;
  NEConnection(const NEConnection&) = delete;
  NEConnection& operator=(const NEConnection&) = delete;

  // Waits at most five seconds each.
  bool ping() override;
  std::optional<std::string> getNEBuildNumber() override;
  // True when the filter confirms, or when no filter listens on its service at all.
  bool shutdownNE() override;
  // A round trip on the connection in use, whose reports are handled in order ahead of its
  // answer; none when no connection is in use, as then none can carry a report.
  void awaitReports(Clock::time_point deadline) override;

  // Answers are only logged.
  void registerSession(const std::string& sessionId, const std::string& networkPolicyJSON,
                       std::int64_t mode) override;
  // Kept until the session's next flow: the filter hears the list as that flow is admitted.
  void updateSessionPIDs(const std::string& sessionId,
                         const std::vector<std::int32_t>& pids) override;
  // A permanent rule goes to the filter as a session rule: the filter keeps no policy file.
  void updateNetworkPolicy(const std::string& sessionId, const PolicyOverride& override_) override;
  void deregisterSession(const std::string& sessionId) override;

  void setCallbackDependencies(std::shared_ptr<NECallbackDependencies> dependencies);
  const std::shared_ptr<NECallbackHandler>& callbackHandler() const noexcept {
    return callbackHandler_;
  }

  enum class FlowAdmission {
    admitted,
    unregistered,  // the daemon never registered the session with the filter
    refused,       // the filter refused the session's registration
    unreachable,   // no filter answers
    timedOut,      // the filter did not confirm in time
  };
  // Whether a flow of `pid` (the process `token` names) in `sessionId` may be handed to the
  // filter: once the filter process at the other end of the current connection, still running,
  // confirmed the session and the process (its pid pushed after it started). Waits until
  // `deadline` at most. `filterPid` receives that filter's pid: only its verdict counts.
  FlowAdmission admitFlow(const std::string& sessionId, std::int32_t pid, const TokenWords& token,
                          Clock::time_point deadline, pid_t* filterPid = nullptr);

  // Moves whenever what the filter was told of any session's network policy may change a
  // verdict: a registration, an override or a deregistration, when sent and when answered. A
  // verdict given while it stood still may be given again (SessionFlowRouter).
  std::uint64_t policyGeneration() const noexcept {
    return policyGeneration_.load(std::memory_order_acquire);
  }

  const std::string& machServiceName() const noexcept { return machServiceName_; }
  // The connection calls go out on now, if any; for diagnostics and tests.
  std::shared_ptr<platform::XPCConnection> connectionInUse();

 private:
  // What the filter was told of one live session.
  struct FilterSession {
    Bytes networkJSON;
    std::int64_t mode = 0;
    std::vector<std::int32_t> pids;
    std::vector<PolicyOverride> overrides;  // session rules, told again after a restart
    // Connections by their number: the one the registration was last sent on, and the ones
    // that confirmed it, refused it, or failed a call for the session.
    std::uint64_t sentOn = 0;
    std::uint64_t confirmedOn = 0;
    std::uint64_t refusedOn = 0;
    std::uint64_t failedOn = 0;
    std::map<std::int32_t, TokenWords> admitted;  // processes confirmed on confirmedOn
    // The list the filter was last sent (sorted), and the connection it went on: a later list
    // on the same connection goes as its change.
    std::vector<std::int32_t> sentPids;
    std::uint64_t sentPidsOn = 0;

    // The filter does not know the session: it is registered again at the next flow.
    void unknownToFilter() {
      confirmedOn = 0;
      sentOn = 0;
      sentPidsOn = 0;
      admitted.clear();
    }
  };
  struct Current {
    std::shared_ptr<platform::XPCConnection> connection;
    std::uint64_t generation = 0;
  };

  explicit NEConnection(std::string machServiceName);

  Current getConnection();
  Current connectLocked();  // under connectionLock_
  // Tells a filter met on a new connection every live session.
  void tellAgain(const Current& current);
  void connectionEnded(const std::shared_ptr<platform::XPCConnection>& connection,
                       bool invalidated);
  // Stops using `connection` when it is still the current one (its peer is gone).
  void forget(const std::shared_ptr<platform::XPCConnection>& connection);
  FlowAdmission admitOnce(const std::string& sessionId, std::int32_t pid, const TokenWords& token,
                          Clock::time_point deadline, const Current& current);
  static platform::XPCRemoteProxy proxyOf(const Current& current,
                                          std::function<void(const platform::XPCError&)> onError);
  // Sends the session's registration unless it went out on this connection already.
  void ensureRegistered(const Current& current, const std::string& sessionId);
  void sendRegistration(const Current& current, const std::string& sessionId, const Bytes& json,
                        std::int64_t mode);
  // A proxy for a pid-list call, none when the filter does not speak the protocol; a call that
  // fails makes the session's next list go whole.
  std::optional<platform::XPCRemoteProxy> pidListProxy(const Current& current,
                                                       const std::string& sessionId,
                                                       std::string_view call);
  void sendPIDs(const Current& current, const std::string& sessionId,
                const std::vector<std::int32_t>& pids,
                std::optional<std::pair<std::int32_t, TokenWords>> forFlow);
  // The session's list, whole once a connection and then as its change from the last one sent
  // on it; with `forFlow`, that process is confirmed (admitted) by the filter's answer.
  void sendPIDList(const Current& current, const std::string& sessionId,
                   const std::vector<std::int32_t>& pids,
                   std::optional<std::pair<std::int32_t, TokenWords>> forFlow);
  void sendPIDChange(const Current& current, const std::string& sessionId,
                     std::vector<std::int32_t> added, std::vector<std::int32_t> removed,
                     std::optional<std::pair<std::int32_t, TokenWords>> forFlow);
  void pidsAnswered(const std::string& sessionId, std::uint64_t generation,
                    const std::vector<std::int32_t>& pids,
                    const std::optional<std::pair<std::int32_t, TokenWords>>& forFlow,
                    bool accepted);
  void sendOverride(const Current& current, const std::string& sessionId,
                    const PolicyOverride& override_);
  // Changes the session's state after an answer and wakes the flows that wait.
  template <typename Change>
  void changeSession(const std::string& sessionId, Change change);

  void policyChanged() noexcept { policyGeneration_.fetch_add(1, std::memory_order_acq_rel); }

  const std::string machServiceName_;
  const platform::Logger log_;
  std::atomic<std::uint64_t> policyGeneration_{1};
  const std::shared_ptr<NECallbackHandler> callbackHandler_;

  std::mutex connectionLock_;  // guards connection_, isConnected_, generation_
  std::shared_ptr<platform::XPCConnection> connection_;
  bool isConnected_ = false;
  std::uint64_t generation_ = 0;

  // Held while a session's process list is compared with the last one sent and sent, so that
  // lists and changes reach the filter in the order they were made; taken before sessionsMutex_.
  std::mutex pidsSendMutex_;
  std::mutex sessionsMutex_;  // guards sessions_; taken after connectionLock_, never before
  std::condition_variable sessionsChanged_;
  std::map<std::string, FilterSession> sessions_;
};

std::string_view description(NEConnection::FlowAdmission admission) noexcept;

}  // namespace tarn::daemon
