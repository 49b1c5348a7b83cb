#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "CallerAccount.h"
#include "ClientConnection.h"
#include "ESClient.h"
#include "NetworkFilterLink.h"
#include "ProcessTracker.h"
#include "SessionConnectionManager.h"
#include "SessionPolicyRef.h"
#include "TarnShared/OverrideModel.h"
#include "TarnShared/PromptRecords.h"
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

using BoolReply = std::function<void(bool, std::optional<std::string>)>;
// A test call's decision (a PolicyDecision raw value) and optional text.
using TestReply = std::function<void(std::int64_t, std::optional<std::string>)>;

// The bodies of the calls of the daemon protocol. Stateless: every call works on the
// process-wide objects. `caller` is the connection the call arrived on (null when there is none);
// every reply function is called exactly once, before the body returns, except that a test call
// that prompts replies when the session's program answers.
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
    // Watches a session owner's process (its pidfd) so that its sessions end with it.
    std::function<bool(pid_t owner, int pidfd)> watchOwner = {};
  };

  // Registrations a user other than root may have under way at once: each waits for its user's
  // turn to load a policy, and then loads it.
  static constexpr std::size_t kRegistrationsInFlightPerUser = 4;
  // How long a deregistration waits for the session's last processes to be gone and their
  // notices sent; a session that keeps processes running waits this long once.
  static constexpr std::chrono::milliseconds kEndingSessionWait{250};
  // How long it waits for the network filter's reports of the session's flows. The filter
  // answers as soon as they are handled, so this bounds only a busy or stuck filter, and a report
  // that comes later loses the session its learned rule.
  static constexpr std::chrono::milliseconds kEndingReportsWait{2000};
  static constexpr const char* kTooManyRegistrations =
      "Registration refused: too many registrations in progress for this user";

  // One registration, counted from its arrival to its reply.
  class RegistrationUnderWay {
   public:
    RegistrationUnderWay(TarnDaemonService& service, uid_t uid) : service_(&service), uid_(uid) {}
    RegistrationUnderWay(RegistrationUnderWay&& other) noexcept
        : service_(std::exchange(other.service_, nullptr)), uid_(other.uid_) {}
    RegistrationUnderWay(const RegistrationUnderWay&) = delete;
    RegistrationUnderWay& operator=(const RegistrationUnderWay&) = delete;
    RegistrationUnderWay& operator=(RegistrationUnderWay&&) = delete;
    ~RegistrationUnderWay();

   private:
    TarnDaemonService* service_;
    uid_t uid_;
  };

  explicit TarnDaemonService(Dependencies deps) : d_(std::move(deps)) {}

  // Counts a registration of `uid` as under way, or refuses it (nullopt) when that user, not
  // root, has as many under way as it may. Held until the registration has its reply.
  std::optional<RegistrationUnderWay> admitRegistration(uid_t uid);

  // Whether the caller is a process of a session (or one the event source could not name). Such
  // a caller asks its own session's test questions and the daemon's status, nothing else.
  bool callerInSession(const ClientConnection& caller) const;
  // True, with the refusal logged, when `caller` is such a process: every call but those is
  // refused before its own checks, whatever the session's policy allows of the daemon's socket.
  bool refusesSessionCaller(const std::shared_ptr<ClientConnection>& caller,
                            std::string_view call) const;

  static constexpr const char* kPolicyInsideSession =
      "--policy cannot be used inside a session: its processes are answered by the session's own "
      "policy";
  static constexpr const char* kNoSessionPolicy =
      "The daemon cannot name the session of this process, so it answers no test question for it";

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

  // Overrides, from the session owner's user (or root) outside every session.
  void addPolicyOverride(const std::shared_ptr<ClientConnection>& caller,
                         const std::string& sessionId, const std::string& policyPath,
                         const std::string& overrideJSON, const BoolReply& reply);

  // Test calls: how a policy decides one operation. Policies are read as the caller.
  void testFile(const std::shared_ptr<ClientConnection>& caller, const std::string& cwd,
                const std::optional<std::string>& policy, std::int64_t action,
                const std::string& path, bool promptOnUnknown, TestReply reply);
  void testNetwork(const std::shared_ptr<ClientConnection>& caller, const std::string& cwd,
                   const std::optional<std::string>& policy, const std::string& host,
                   std::uint16_t port, std::int64_t direction, std::int64_t transport,
                   bool promptOnUnknown, TestReply reply);
  void testExec(const std::shared_ptr<ClientConnection>& caller, const std::string& cwd,
                const std::optional<std::string>& policy, const std::string& command,
                const std::vector<std::string>& args, bool promptOnUnknown, TestReply reply);
  void testEnvironment(const std::shared_ptr<ClientConnection>& caller, const std::string& cwd,
                       const std::optional<std::string>& policy, const std::string& variable,
                       bool promptOnUnknown, TestReply reply);
  void testIoDevice(const std::shared_ptr<ClientConnection>& caller, const std::string& cwd,
                    const std::optional<std::string>& policy, const std::string& userClientClass,
                    bool promptOnUnknown, TestReply reply);

 private:
  struct TestQuestion;

  // The policy a test call evaluates: the named file, else the caller's live session, else the
  // project's policy under cwd; compiled files are read with the caller's identity.
  tl::expected<SessionPolicyRef, std::string> resolveTestPolicy(
      const std::shared_ptr<ClientConnection>& caller, const CallerAccount& account,
      const std::string& cwd, const std::optional<std::string>& policy);
  void answerTest(const std::shared_ptr<ClientConnection>& caller, TestQuestion question,
                  std::int64_t decision, bool promptOnUnknown, TestReply reply);
  void routeTestPrompt(const std::shared_ptr<ClientConnection>& caller, TestQuestion question,
                       TestReply reply);
  void addTestPromptOverride(const std::string& sessionId, PolicyAction action,
                             RuleLifetime lifetime, const OverrideRule& rule,
                             const std::string& summary);
  // Adds `override_` to the sessions on `policyPath` other than `except`, owned by `ownedBy`.
  void propagateToSiblings(const std::string& policyPath, const SessionPolicyRef& except,
                           std::optional<uid_t> ownedBy, const PolicyOverride& override_,
                           std::string_view failureText);

  Dependencies d_;
  std::mutex inFlightMutex_;  // guards inFlight_
  std::unordered_map<uid_t, std::size_t> inFlight_;
};

}  // namespace tarn::daemon
