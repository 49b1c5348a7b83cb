#pragma once

// The facade through which the executables use the policy core: a session policy built from a
// policy file, from the network-policy JSON or over an empty policy, its run-time overrides, and
// its evaluations, all in the IPC layer's types. It adds no policy logic: the core decides.
//
// Every operation may run on any thread, concurrently with the others; the core's own locking
// makes that safe. The facade keeps no mutable state.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "TarnShared/Date.h"
#include "TarnShared/OverrideModel.h"
#include "TarnShared/XPCEnumerations.h"
#include "ffi_types.h"
#include "session_functions.h"

namespace tarn {

// The argument vector of an exec event, read by the core during one evaluation: the count
// first, then the bytes and the byte length of each argument below it.
class ExecEventRef {
 public:
  ExecEventRef(std::function<std::uint32_t()> argCount,
               std::function<const std::uint8_t*(std::uint32_t)> argPtr,
               std::function<std::size_t(std::uint32_t)> argLen)
      : argCount_(std::move(argCount)), argPtr_(std::move(argPtr)), argLen_(std::move(argLen)) {}

  std::uint32_t argCount() const { return argCount_(); }
  const std::uint8_t* argPtr(std::uint32_t index) const { return argPtr_(index); }
  std::size_t argLen(std::uint32_t index) const { return argLen_(index); }

 private:
  std::function<std::uint32_t()> argCount_;
  std::function<const std::uint8_t*(std::uint32_t)> argPtr_;
  std::function<std::size_t(std::uint32_t)> argLen_;
};

struct SessionPolicyError {
  std::string message;
  const std::string& description() const noexcept { return message; }
};

class SessionPolicy {
 public:
  struct CreateResult {
    std::shared_ptr<SessionPolicy> session;
    std::optional<std::string> networkPolicyJSON;  // for the network filter
    std::vector<std::string> warnings;             // in the core's order
  };
  struct EvalOutcome {
    PolicyDecision decision = PolicyDecision::unknown;
    bool observed = false;  // allowed only because the session observes
  };

  // From a policy file (absent: `.tarn/policy.yml` under `cwd`) with its dependencies. `owner`
  // is the identity under which a root process reads and writes the session's files.
  static tl::expected<CreateResult, SessionPolicyError> create(
      const std::string& id, const std::optional<std::string>& path, const std::string& cwd,
      const std::string& home, const std::string& user, const std::string& registry,
      bridge::FfiSandboxMode mode, std::optional<bridge::FfiIdentity> owner = std::nullopt);
  // From the network-policy JSON: answers network questions only; no policy file.
  static tl::expected<std::shared_ptr<SessionPolicy>, SessionPolicyError> create(
      const std::vector<std::uint8_t>& networkJSON, bridge::FfiSandboxMode mode);
  // Over an empty policy.
  static tl::expected<std::shared_ptr<SessionPolicy>, SessionPolicyError> forTesting(
      const std::string& id);

  ~SessionPolicy();
  SessionPolicy(const SessionPolicy&) = delete;
  SessionPolicy& operator=(const SessionPolicy&) = delete;

  const std::string& sessionId() const noexcept { return sessionId_; }
  Date startTime() const noexcept { return startTime_; }
  const std::optional<std::string>& policyName() const noexcept { return policyName_; }
  std::uint32_t execRuleCount() const noexcept { return execRuleCount_; }

  // Absent on success, else the core's error text (also logged). The override's own action is
  // applied, not the action inside its rule.
  std::optional<std::string> addOverride(const PolicyOverride& override_) const;
  std::uint64_t removeOverrides(RuleLifetime lifetime) const;
  std::uint64_t overrideCount() const;
  // The session's overrides, oldest first. The core keeps no time of addition: the timestamps
  // are the reference date. A network rule's direction, which these records cannot carry, is
  // left out.
  std::vector<PolicyOverride> currentOverrides() const;
  // What the policy file says of reading: trees allowed throughout, and the places (lower-cased)
  // at or beneath which a rule may refuse a read. Fixed for the session.
  struct ReadPlan {
    std::vector<std::string> allowed;
    std::vector<std::string> narrowed;
  };
  ReadPlan readPlan() const;
  // True once an override may refuse a read that the plan allowed.
  bool readsNarrowed() const;
  // Why the first rule that an observe mode learned could not be written into the policy file;
  // absent while every learned rule was written.
  std::optional<std::string> writeBackFailure() const;

  PolicyDecision evaluateFilesystem(std::string_view path, FileOperation operation,
                                    std::int32_t pid, std::string_view processPath) const;
  PolicyDecision evaluateNetwork(std::string_view host, std::uint16_t port,
                                 NetworkDirection direction, std::int32_t pid,
                                 std::string_view processPath) const;
  EvalOutcome evaluateNetworkWithOutcome(std::string_view host, std::uint16_t port,
                                         NetworkDirection direction, std::int32_t pid,
                                         std::string_view processPath) const;
  PolicyDecision evaluateExec(std::string_view path, const ExecEventRef& event,
                              std::int32_t pid) const;
  // The argument vector with the program name first; evaluated with process id 0.
  PolicyDecision evaluateExec(std::string_view path, const std::vector<std::string>& args) const;
  PolicyDecision evaluateEnvironment(std::string_view variable) const;
  PolicyDecision evaluateIoDevice(std::string_view userClientClass, std::int32_t pid,
                                  std::string_view processPath) const;
  PolicyDecision evaluateSignal(std::string_view targetPath, std::int32_t pid,
                                std::string_view processPath, std::int32_t targetPid,
                                std::int32_t sig) const;

  // A path beneath `from` that moving the directory tree at `from` to `to` would take out of a
  // file rule that denies it there (asked before a directory moves; nothing is audited).
  std::optional<std::string> moveEscapesDeny(std::string_view from, std::string_view to) const;

  // Questions of the test calls: judged and audited as the evaluations above, but they neither
  // use up a once-only override nor learn a rule, so asking changes nothing.
  PolicyDecision testFilesystem(std::string_view path, FileOperation operation, std::int32_t pid,
                                std::string_view processPath) const;
  PolicyDecision testNetwork(std::string_view host, std::uint16_t port, NetworkDirection direction,
                             std::int32_t pid, std::string_view processPath) const;
  // The argument vector with the program name first; asked with process id 0.
  PolicyDecision testExec(std::string_view path, const std::vector<std::string>& args) const;
  PolicyDecision testIoDevice(std::string_view userClientClass, std::int32_t pid,
                              std::string_view processPath) const;

 private:
  SessionPolicy(std::unique_ptr<bridge::SessionPolicyHandle> handle, std::string sessionId,
                std::optional<std::string> policyName, std::uint32_t execRuleCount);

  const std::unique_ptr<bridge::SessionPolicyHandle> handle_;
  const std::string sessionId_;
  const Date startTime_;
  const std::optional<std::string> policyName_;
  const std::uint32_t execRuleCount_;
};

struct PrepareRunError {
  std::string message;
  const std::string& description() const noexcept { return message; }
};

namespace TarnPolicyBridge {

struct PrepareResult {
  std::optional<std::string> policyPath;
  std::optional<std::map<std::string, std::string>> environment;  // for the child
};

// The policy path and the child's environment of a run.
tl::expected<PrepareResult, PrepareRunError> prepareRunSession(
    const std::optional<std::string>& policyPath, const std::string& sessionId);

}  // namespace TarnPolicyBridge
}  // namespace tarn
