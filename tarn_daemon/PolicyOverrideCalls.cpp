// addPolicyOverrideWithSessionId:policyPath:overrideJSON:withReply: — a rule the user chose for a
// running session (and, when permanent, for its policy file and the other sessions on it).

#include <unistd.h>
#include <uuid/uuid.h>

#include <fmt/format.h>

#include <filesystem>

#include "TarnDaemonService.h"
#include "audit_functions.h"

namespace tarn::daemon {

namespace {

struct AuditTarget {
  std::string target;
  std::optional<std::string> operation;
};

AuditTarget overrideAuditTarget(const OverrideRule& rule) {
  struct Visitor {
    AuditTarget operator()(const FilesystemRule& r) const {
      std::optional<std::string> operation;
      if (r.operation) operation = std::string(rawValue(*r.operation));
      return {r.path, std::move(operation)};
    }
    AuditTarget operator()(const NetworkRule& r) const {
      if (!r.ports) return {r.host, std::nullopt};
      return {fmt::format("{}:{}", r.host, fmt::join(*r.ports, ",")), std::nullopt};
    }
    AuditTarget operator()(const ExecRule& r) const { return {r.path, std::nullopt}; }
    AuditTarget operator()(const IoDeviceRule& r) const { return {r.deviceClass, std::nullopt}; }
  };
  return std::visit(Visitor{}, rule);
}

std::string newUUID() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_upper(id, text);
  return text;
}

std::string currentDirectory() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string("/") : cwd.string();
}

// Whose sessions a caller may change: root's, any; another user's, that user's own.
bool mayChange(uid_t caller, const std::optional<uid_t>& owner) {
  return caller == 0 || (owner && *owner == caller);
}

}  // namespace

void TarnDaemonService::propagateToSiblings(const std::string& policyPath,
                                            const SessionPolicyRef& except,
                                            std::optional<uid_t> ownedBy,
                                            const PolicyOverride& override_,
                                            std::string_view failureText) {
  // The list is taken under the tracker's lock; the overrides are added after it is released.
  for (const SessionPolicyRef& sibling : d_.tracker.siblingSessionPolicies(policyPath, ownedBy)) {
    if (!sibling || sibling == except) continue;
    if (auto error = sibling->addOverride(override_)) {
      d_.log.error(fmt::format(fmt::runtime(failureText), *error));
    }
  }
}

void TarnDaemonService::addPolicyOverride(const std::shared_ptr<ClientConnection>& caller,
                                          const std::string& sessionId,
                                          const std::string& policyPath,
                                          const std::string& overrideJSON, const BoolReply& reply) {
  d_.log.info(fmt::format("addPolicyOverride request for session {}", sessionId));
  if (!caller) {
    d_.log.error("addPolicyOverride failed: no current XPC connection");
    reply(false, "Internal error: no XPC connection");
    return;
  }
  const pid_t callerPid = caller->processIdentifier();
  const uid_t callerUid = caller->effectiveUserIdentifier();
  // A sandboxed process must not widen its own policy; a caller that has exited cannot be told
  // from a session process that took over its pid.
  if (!caller->peerRunning() || caller->inUnknownSession() ||
      d_.tracker.getSessionByPid(callerPid)) {
    d_.log.error(fmt::format("Override refused: PID {} belongs to a session", callerPid));
    reply(false, "Override refused: the caller runs inside a session");
    return;
  }
  auto decoded = decodePolicyOverride(overrideJSON);
  if (!decoded) {
    d_.log.error(fmt::format("Failed to decode policy override: {}", decoded.error().text()));
    reply(false, "Invalid override data: " + decoded.error().text());
    return;
  }
  const PolicyOverride& override_ = *decoded;
  const bool permanent = override_.lifetime == RuleLifetime::permanent;

  const SessionPolicyRef policy = d_.tracker.sessionPolicy(sessionId);
  // A session that is gone is answered only for its owner: the record written names it, and
  // lands in its owner's copy. An id the daemon never knew (or no longer knows) is nobody's.
  std::optional<uid_t> endedOwner;
  if (!policy) {
    endedOwner = d_.tracker.endedSessionOwner(sessionId);
    if (callerUid != 0 && !endedOwner) {
      d_.log.error(fmt::format("Session not found for override: {}", sessionId));
      reply(false, "Session not found");
      return;
    }
    if (!mayChange(callerUid, endedOwner)) {
      d_.log.error(fmt::format("Override refused: session {} does not belong to uid {}", sessionId,
                               callerUid));
      reply(false, "Override refused: the session belongs to another user");
      return;
    }
  }
  // The file whose other sessions also learn a permanent rule: for a live session the one it
  // runs on, never the caller's text.
  std::optional<std::string> siblingPath;
  if (policy) {
    if (!mayChange(callerUid, d_.tracker.ownerUid(sessionId).value_or(std::nullopt))) {
      d_.log.error(fmt::format("Override refused: session {} does not belong to uid {}", sessionId,
                               callerUid));
      reply(false, "Override refused: the session belongs to another user");
      return;
    }
    if (auto error = policy->addOverride(override_)) {
      d_.log.error(fmt::format("Failed to add override for session {}: {}", sessionId, *error));
      reply(false, *error);
      return;
    }
    siblingPath = d_.tracker.policyPath(sessionId);
  } else if (permanent && !policyPath.empty()) {
    d_.log.info(
        fmt::format("Session {} ended, writing permanent override to policy file", sessionId));
    // The named file is read and written with the caller's rights only: naming a file does not
    // borrow the daemon's.
    const CallerAccount owner = fileOwnerAccount(policyPath);
    const CallerAccount identity =
        accountOrDaemonDefaults(callerUid, caller->effectiveGroupIdentifier());
    auto compiled =
        d_.compile(SessionRequest{"override-write-" + newUUID(), policyPath, currentDirectory(),
                                  owner.home, owner.user, TARN_DEFAULT_REGISTRY_URL, 0, identity});
    if (!compiled) {
      d_.log.error(fmt::format("Failed to create session for policy write: {}", compiled.error()));
      reply(false, "Failed to write override to policy: " + compiled.error());
      return;
    }
    if (auto error = compiled->session->addOverride(override_)) {
      d_.log.error(fmt::format("Failed to write permanent override to policy: {}", *error));
      reply(false, *error);
      return;
    }
    siblingPath = policyPath;
  } else {
    d_.log.error(fmt::format("Session not found for override: {}", sessionId));
    reply(false, "Session not found");
    return;
  }

  if (permanent && siblingPath && !siblingPath->empty()) {
    propagateToSiblings(*siblingPath, policy,
                        callerUid == 0 ? std::nullopt : std::optional(callerUid), override_,
                        "Failed to apply override to sibling session: {}");
  }
  if (policy && std::holds_alternative<NetworkRule>(override_.rule)) {
    d_.filter.updateNetworkPolicy(sessionId, override_);
  }
  d_.log.info(
      fmt::format("Added {} override for session {}", description(override_.lifetime), sessionId));
  const AuditTarget audit = overrideAuditTarget(override_.rule);
  // The owner of a session that is gone was forgotten by the audit writer: its copy takes this
  // record all the same.
  if (endedOwner) bridge::audit_set_session_owner(sessionId, *endedOwner);
  bridge::audit_log_policy_override(sessionId, description(override_.lifetime), audit.target,
                                    audit.operation);
  if (endedOwner) bridge::audit_forget_session_owner(sessionId);
  reply(true, std::nullopt);
}

}  // namespace tarn::daemon
