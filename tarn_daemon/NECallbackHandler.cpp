/*
 * Turns a report from the filter into a log line, an audit record and then at most one of two
 * things: a learned allow rule or a denial notice. Each path through the report replies exactly
 * once, with false when the report could not be acted on. The dependencies are set separately, and
 * reports that come in before that are audited and answered false.
 */
#include "NECallbackHandler.h"

#include <fmt/format.h>

#include "TarnShared/SessionPolicy.h"
#include "TarnShared/XPCEnumerations.h"
#include "audit_functions.h"

namespace tarn::daemon {

std::string learnableHost(const std::string& host) {
  const std::size_t percent = host.find('%');
  // Both signs are needed: "fe80::1%eth0" is cut at index 7, while a name with a percent sign but
  // no colon stays whole.
  if (percent == std::string::npos || host.find(':') == std::string::npos) return host;
  return host.substr(0, percent);
}

void NECallbackHandler::setDependencies(std::shared_ptr<NECallbackDependencies> dependencies) {
  std::lock_guard lock(mutex_);
  dependencies_ = std::move(dependencies);
}

// Gives out a shared copy, so a report runs without mutex_ held and a later setDependencies cannot
// destroy the object it is using.
std::shared_ptr<NECallbackDependencies> NECallbackHandler::dependencies() const {
  std::lock_guard lock(mutex_);
  return dependencies_;
}

void NECallbackHandler::reportNetworkConnectionWithSessionId(
    std::string sessionId, std::string host, std::uint16_t port, std::int32_t pid,
    std::int64_t rawDecision, bool observed, std::string address, ReplyBlock<bool> reply) {
  // A raw value that names no decision ends here, before the log and the audit record.
  const auto decision = policyDecisionFromRawValue(rawDecision);
  if (!decision) {
    reply(false);
    return;
  }
  log_.info(fmt::format("NECallback: {} connection for session {} pid={}: {}:{} observed={}",
                        description(*decision), sessionId, pid, host, port, observed));
  // Every decision the filter made for a session is on record, whatever follows.
  bridge::audit_log_network(sessionId, pid, "", host, port,
                            static_cast<bridge::FfiDecision>(rawValue(*decision)));

  const auto deps = dependencies();
  if (!deps) {
    log_.error("NECallback: no dependencies configured");
    reply(false);
    return;
  }

  // This comes before the look at the decision, so an observed flow sends no denial notice even
  // when its decision is unknown.
  if (observed) {
    const SessionPolicyRef policy = deps->sessionPolicy(sessionId);
    if (!policy) {
      log_.error(fmt::format("NECallback: session policy not found for {}", sessionId));
      reply(false);
      return;
    }
    const std::string learned = learnableHost(host);
    PolicyOverride rule;
    rule.action = PolicyAction::allow;
    rule.lifetime = RuleLifetime::permanent;
    rule.rule = NetworkRule{learned,      PolicyAction::allow, std::vector<std::uint16_t>{port},
                            std::nullopt, std::nullopt,        std::nullopt};
    rule.timestamp = Date::now();
    rule.reason = "observed";
    if (auto error = policy->addOverride(rule)) {
      // A host the policy cannot hold is not learned; the flow stays allowed by the mode.
      log_.error(fmt::format("NECallback: failed to add network override: {}", *error));
      reply(false);
      return;
    }
    log_.info(fmt::format("NECallback: added permanent network rule for {}:{}", learned, port));
    // Sent once the session's own policy has taken the rule, so the filter is not given one that
    // the policy turned down.
    deps->updateNetworkPolicy(sessionId, rule);
    reply(true);
    return;
  }

  if (*decision == PolicyDecision::unknown) {
    NetworkDenial denial{host, port, deps->processName(static_cast<pid_t>(pid))};
    // A flow judged by its bare address has it as the host already and carries no second copy.
    if (!address.empty() && address != host) denial.address = std::move(address);
    deps->sendDenialNotification(sessionId, Denial(denial));
    log_.info(fmt::format("NECallback: sent network denial notification for {}:{}", host, port));
  }
  reply(true);
}

}  // namespace tarn::daemon
