/*
 * Hands session-policy work to the core through the bridge functions and converts types on the way
 * in and out. A session comes from one of three factories, which take the core's handle and give
 * it to a shared object whose fields are const from then on. Evaluations and override calls borrow
 * that handle, pass enumerations as the bridge's numbers and turn its answers back into the IPC
 * types. Overrides go in through a visitor over the rule and are listed by rebuilding the same
 * record types. A free function at the end prepares the policy path and environment of a run and
 * needs no session.
 */
#include "TarnShared/SessionPolicy.h"

#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "TarnShared/UnicodeText.h"
#include "log/Log.h"

namespace tarn {
namespace {

const platform::Logger& log() {
  // Built on first use, which C++ makes thread-safe, and never deleted, so it stays usable while
  // other statics are destroyed at exit.
  static const auto* logger = new platform::Logger("xyz.quorlin.tarn", "session-policy");
  return *logger;
}

PolicyDecision decisionOf(bridge::EvalResult r) {
  // The decision is carried over by number, so PolicyDecision must keep the bridge's values;
  // renumbering one side alone would still compile and change verdicts.
  return static_cast<PolicyDecision>(static_cast<std::int64_t>(r.decision));
}

// These casts copy the number, not the name, so both enumerations must stay aligned:
// FileOperation::create is 2 and becomes the bridge's 2.
bridge::FfiAction ffi(PolicyAction a) { return static_cast<bridge::FfiAction>(a); }
bridge::FfiRuleLifetime ffi(RuleLifetime l) { return static_cast<bridge::FfiRuleLifetime>(l); }
bridge::FfiFileOperation ffi(FileOperation o) { return static_cast<bridge::FfiFileOperation>(o); }
bridge::FfiDirection ffi(NetworkDirection d) { return static_cast<bridge::FfiDirection>(d); }

// Gives the caller a message even when the core returned none.
SessionPolicyError coreError(std::optional<std::string> text) {
  return SessionPolicyError{text ? std::move(*text) : std::string("unknown error")};
}

// The core's thunks for an ExecEventRef passed as the event.
std::uint32_t argCountOf(const void* event) {
  // The cast back from void is valid only because evaluateExec stores the address of an
  // ExecEventRef as the event; another type there would be undefined behaviour.
  return static_cast<const ExecEventRef*>(event)->argCount();
}
const char* argPtrOf(const void* event, std::uint32_t index) {
  return reinterpret_cast<const char*>(static_cast<const ExecEventRef*>(event)->argPtr(index));
}
std::size_t argLenOf(const void* event, std::uint32_t index) {
  return static_cast<const ExecEventRef*>(event)->argLen(index);
}

// One IPC override per file operation the core's set holds (it only ever holds one, or all).
std::vector<std::optional<FileOperation>> operationsOf(std::uint8_t bits) {
  // Bit n stands for the operation numbered n, and bits above the low five are ignored. All five
  // set (31) gives a single empty entry, meaning every operation. Otherwise each set bit gives one
  // entry: 4 gives create alone, and 0 gives an empty list.
  if ((bits & 31) == 31) return {std::nullopt};
  std::vector<std::optional<FileOperation>> out;
  for (int op = 0; op < 5; ++op) {
    if ((bits & (1u << op)) != 0) out.push_back(static_cast<FileOperation>(op));
  }
  return out;
}

}  // namespace

// The start time is taken here, after the core has built the session, not when the factory was
// called.
SessionPolicy::SessionPolicy(std::unique_ptr<bridge::SessionPolicyHandle> handle,
                             std::string sessionId, std::optional<std::string> policyName,
                             std::uint32_t execRuleCount)
    : handle_(std::move(handle)),
      sessionId_(std::move(sessionId)),
      startTime_(Date::now()),
      policyName_(std::move(policyName)),
      execRuleCount_(execRuleCount) {}

SessionPolicy::~SessionPolicy() = default;

tl::expected<SessionPolicy::CreateResult, SessionPolicyError> SessionPolicy::create(
    const std::string& id, const std::optional<std::string>& path, const std::string& cwd,
    const std::string& home, const std::string& user, const std::string& registry,
    bridge::FfiSandboxMode mode, std::optional<bridge::FfiIdentity> owner) {
  auto result = bridge::create_session(id, path, cwd, home, user, registry, mode, std::move(owner));
  if (!result) return tl::unexpected(SessionPolicyError{"unknown error"});
  auto handle = result->take_handle();
  // A missing handle is the sign of failure, and only then is the error text taken. Warnings do
  // not fail the creation; they are returned beside the session.
  if (!handle) return tl::unexpected(coreError(result->take_error()));
  CreateResult out;
  out.warnings = result->take_warnings();
  out.networkPolicyJSON = result->take_network_policy_json();
  // The constructor is private, so std::make_shared could not reach it; new inside a member can.
  out.session = std::shared_ptr<SessionPolicy>(new SessionPolicy(
      std::move(handle), id, result->take_policy_name(), result->exec_rule_count()));
  return out;
}

tl::expected<std::shared_ptr<SessionPolicy>, SessionPolicyError> SessionPolicy::create(
    const std::vector<std::uint8_t>& networkJSON, bridge::FfiSandboxMode mode) {
  const std::string_view text(reinterpret_cast<const char*>(networkJSON.data()),
                              networkJSON.size());
  // The bytes are viewed, not copied, and are checked before they go to the bridge as text.
  if (!isValidUtf8(text)) {
    return tl::unexpected(SessionPolicyError{"Invalid UTF-8 in network JSON"});
  }
  auto result = bridge::create_session_from_network_json(text, mode);
  if (!result) return tl::unexpected(SessionPolicyError{"unknown error"});
  auto handle = result->take_handle();
  if (!handle) return tl::unexpected(coreError(result->take_error()));
  // This source gives no session id, policy name or exec rule count, so the accessors return an
  // empty string, an absent name and 0.
  return std::shared_ptr<SessionPolicy>(
      new SessionPolicy(std::move(handle), std::string(), std::nullopt, 0));
}

tl::expected<std::shared_ptr<SessionPolicy>, SessionPolicyError> SessionPolicy::forTesting(
    const std::string& id) {
  auto result = bridge::create_session_empty(id);
  if (!result) return tl::unexpected(SessionPolicyError{"unknown error"});
  auto handle = result->take_handle();
  if (!handle) return tl::unexpected(coreError(result->take_error()));
  return std::shared_ptr<SessionPolicy>(new SessionPolicy(std::move(handle), id, std::nullopt, 0));
}

std::optional<std::string> SessionPolicy::addOverride(const PolicyOverride& o) const {
  // Each overload serves one case of OverrideRule, so a new case does not compile until it gets
  // one here. The visitor only refers to the handle and the override and must not outlive this
  // call.
  struct Visitor {
    const bridge::SessionPolicyHandle& h;
    const PolicyOverride& o;
    std::optional<std::string> operator()(const FilesystemRule& r) const {
      std::optional<bridge::FfiFileOperation> operation;
      if (r.operation) operation = ffi(*r.operation);
      return bridge::session_add_file_override(h, ffi(o.action), ffi(o.lifetime), r.path, operation,
                                               o.reason);
    }
    std::optional<std::string> operator()(const NetworkRule& r) const {
      // Absent ports become an empty list, which means the same: every port.
      return bridge::session_add_network_override(h, ffi(o.action), ffi(o.lifetime), r.host,
                                                  r.ports.value_or(std::vector<std::uint16_t>{}),
                                                  std::nullopt, o.reason);
    }
    std::optional<std::string> operator()(const ExecRule& r) const {
      std::optional<std::string> subcommand;
      // The map is sorted by key, so of several sub-commands the first in that order is sent: for
      // commit and push it is commit. An empty map counts as no sub-command.
      if (r.subcommands && !r.subcommands->empty()) subcommand = r.subcommands->begin()->first;
      return bridge::session_add_exec_override(h, ffi(o.action), ffi(o.lifetime), r.path,
                                               std::move(subcommand), o.reason);
    }
    std::optional<std::string> operator()(const IoDeviceRule& r) const {
      return bridge::session_add_io_device_override(h, ffi(o.action), ffi(o.lifetime),
                                                    r.deviceClass, o.reason);
    }
  };
  auto error = std::visit(Visitor{*handle_, o}, o.rule);
  if (error) {
    log().error(fmt::format("Failed to add override for session {}: {}", sessionId_, *error));
    return error;
  }
  log().info(fmt::format("Added override for session {}: {}", sessionId_, describe(o.rule)));
  return std::nullopt;
}

std::uint64_t SessionPolicy::removeOverrides(RuleLifetime lifetime) const {
  return bridge::session_remove_overrides(*handle_, ffi(lifetime));
}

std::uint64_t SessionPolicy::overrideCount() const {
  return bridge::session_override_count(*handle_);
}

SessionPolicy::ReadPlan SessionPolicy::readPlan() const {
  auto plan = bridge::session_read_plan(*handle_);
  return ReadPlan{std::move(plan.allowed), std::move(plan.narrowed)};
}

bool SessionPolicy::readsNarrowed() const { return bridge::session_reads_narrowed(*handle_); }

std::optional<std::string> SessionPolicy::writeBackFailure() const {
  return bridge::session_write_back_failure(*handle_);
}

std::vector<PolicyOverride> SessionPolicy::currentOverrides() const {
  std::vector<PolicyOverride> out;
  for (const auto& f : bridge::session_current_overrides(*handle_)) {
    const auto action = static_cast<PolicyAction>(f.action);
    const auto lifetime = static_cast<RuleLifetime>(f.lifetime);
    // Builds each entry from the record at hand. The cases below put the same action inside the
    // rule, so the two agree in the listing even if they differed when added: an allow rule under
    // a deny override is listed as deny in both places.
    auto add = [&](OverrideRule rule) {
      out.push_back(PolicyOverride{action, lifetime, std::move(rule), Date{}, f.reason});
    };
    switch (f.kind) {
      case bridge::FfiOverride::Kind::File:
        for (auto operation : operationsOf(f.file_operations)) {
          add(FilesystemRule{f.target, action, operation});
        }
        break;
      case bridge::FfiOverride::Kind::Network: {
        std::optional<std::vector<std::uint16_t>> ports;
        // Reverses the conversion in addOverride, so a rule added without ports is listed without
        // them.
        if (!f.ports.empty()) ports = f.ports;
        add(NetworkRule{f.target, action, std::move(ports), std::nullopt, std::nullopt,
                        std::nullopt});
        break;
      }
      case bridge::FfiOverride::Kind::Exec: {
        std::optional<std::map<std::string, SubcommandPolicy>> subcommands;
        if (f.subcommand) {
          // Rebuilds the map from the single name the core holds. Flags and options stay absent
          // because addOverride does not send them.
          subcommands = std::map<std::string, SubcommandPolicy>{
              {*f.subcommand, SubcommandPolicy{action, std::nullopt, std::nullopt}}};
        }
        add(ExecRule{f.target, action, std::nullopt, std::nullopt, std::move(subcommands)});
        break;
      }
      case bridge::FfiOverride::Kind::IoDevice:
        add(IoDeviceRule{f.target, action});
        break;
    }
  }
  return out;
}

PolicyDecision SessionPolicy::evaluateFilesystem(std::string_view path, FileOperation operation,
                                                 std::int32_t pid,
                                                 std::string_view processPath) const {
  return decisionOf(
      bridge::session_eval_filesystem(*handle_, path, ffi(operation), pid, processPath));
}

PolicyDecision SessionPolicy::evaluateNetwork(std::string_view host, std::uint16_t port,
                                              NetworkDirection direction, std::int32_t pid,
                                              std::string_view processPath) const {
  // Runs the same evaluation and drops the observed flag, so a caller that must tell a rule's
  // allow from one given because the session observes needs the outcome form.
  return evaluateNetworkWithOutcome(host, port, direction, pid, processPath).decision;
}

SessionPolicy::EvalOutcome SessionPolicy::evaluateNetworkWithOutcome(
    std::string_view host, std::uint16_t port, NetworkDirection direction, std::int32_t pid,
    std::string_view processPath) const {
  auto r = bridge::session_eval_network(*handle_, host, port, ffi(direction), pid, processPath);
  return EvalOutcome{decisionOf(r), r.observed};
}

PolicyDecision SessionPolicy::evaluateExec(std::string_view path, const ExecEventRef& event,
                                           std::int32_t pid) const {
  // Holds a plain pointer to the event and three functions that read through it, so the event must
  // stay alive until the evaluation returns.
  const bridge::ExecEventRef ref{&event, &argCountOf, &argPtrOf, &argLenOf};
  return decisionOf(bridge::session_eval_exec(*handle_, path, ref, pid));
}

PolicyDecision SessionPolicy::evaluateExec(std::string_view path,
                                           const std::vector<std::string>& args) const {
  // Each argument as its own NUL-terminated copy; the core sees it up to its first NUL.
  std::vector<std::string> copies(args.begin(), args.end());
  // The callbacks capture the copies by reference and hand out pointers into them, so the vector
  // must not change before the evaluation returns. The length comes from strlen, not size(): an
  // argument of the bytes a, NUL, b is reported with length 1 although its string holds 3.
  ExecEventRef event(
      [&] { return static_cast<std::uint32_t>(copies.size()); },
      [&](std::uint32_t i) { return reinterpret_cast<const std::uint8_t*>(copies[i].c_str()); },
      [&](std::uint32_t i) { return std::strlen(copies[i].c_str()); });
  return evaluateExec(path, event, 0);
}

PolicyDecision SessionPolicy::evaluateEnvironment(std::string_view variable) const {
  return decisionOf(bridge::session_eval_environment(*handle_, variable));
}

PolicyDecision SessionPolicy::evaluateIoDevice(std::string_view userClientClass, std::int32_t pid,
                                               std::string_view processPath) const {
  return decisionOf(bridge::session_eval_io_device(*handle_, userClientClass, pid, processPath));
}

PolicyDecision SessionPolicy::evaluateSignal(std::string_view targetPath, std::int32_t pid,
                                             std::string_view processPath, std::int32_t targetPid,
                                             std::int32_t sig) const {
  return decisionOf(
      bridge::session_eval_signal(*handle_, targetPath, pid, processPath, targetPid, sig));
}

std::optional<std::string> SessionPolicy::moveEscapesDeny(std::string_view from,
                                                          std::string_view to) const {
  return bridge::session_move_escapes_deny(*handle_, from, to);
}

PolicyDecision SessionPolicy::testFilesystem(std::string_view path, FileOperation operation,
                                             std::int32_t pid, std::string_view processPath) const {
  // Calls the core's test entry point, not session_eval_filesystem; that choice is what keeps a
  // question from using up a once-only override.
  return decisionOf(
      bridge::session_test_filesystem(*handle_, path, ffi(operation), pid, processPath));
}

PolicyDecision SessionPolicy::testNetwork(std::string_view host, std::uint16_t port,
                                          NetworkDirection direction, std::int32_t pid,
                                          std::string_view processPath) const {
  return decisionOf(
      bridge::session_test_network(*handle_, host, port, ffi(direction), pid, processPath));
}

PolicyDecision SessionPolicy::testExec(std::string_view path,
                                       const std::vector<std::string>& args) const {
  // Passes the vector itself, without the event callbacks that evaluateExec sets up.
  return decisionOf(bridge::session_test_exec(*handle_, path, args, 0));
}

PolicyDecision SessionPolicy::testIoDevice(std::string_view userClientClass, std::int32_t pid,
                                           std::string_view processPath) const {
  return decisionOf(bridge::session_test_io_device(*handle_, userClientClass, pid, processPath));
}

namespace TarnPolicyBridge {

tl::expected<PrepareResult, PrepareRunError> prepareRunSession(
    const std::optional<std::string>& policyPath, const std::string& sessionId) {
  auto prepared = bridge::prepare_run_session(policyPath, sessionId);
  if (prepared.error) return tl::unexpected(PrepareRunError{std::move(*prepared.error)});
  PrepareResult out{std::move(prepared.policy_path), std::nullopt};
  // No environment is a valid result, not a failure. The caller sees an absent map, distinct from
  // the empty map that the text {} gives.
  if (!prepared.environment_json) return out;
  // With exceptions turned off, malformed text yields a discarded value instead of a throw, so it
  // shares one error with valid JSON that is not an object, such as [].
  nlohmann::json parsed = nlohmann::json::parse(*prepared.environment_json, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    return tl::unexpected(PrepareRunError{"Failed to decode environment"});
  }
  std::map<std::string, std::string> environment;
  for (const auto& [name, value] : parsed.items()) {
    // Values are neither converted nor skipped: {"A":"1","B":2} fails as a whole because of B. The
    // map stays local until every entry has passed, so no partly filled environment is returned.
    if (!value.is_string()) return tl::unexpected(PrepareRunError{"Failed to decode environment"});
    environment.emplace(name, value.get<std::string>());
  }
  out.environment = std::move(environment);
  return out;
}

}  // namespace TarnPolicyBridge
}  // namespace tarn
