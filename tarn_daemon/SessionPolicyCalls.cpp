/*
 * Turns an override record into the flat arguments of one policy core call. The action and
 * lifetime are cast once, then the visitor picks the call for the kind of rule held and hands its
 * result back unchanged. The enums are converted by number, so the shared and bridge enumerators
 * must keep matching values.
 */
#include "SessionPolicyCalls.h"

#include <variant>

#include "session_functions.h"

namespace tarn::daemon {

std::optional<std::string> addOverride(const bridge::SessionPolicyHandle& policy,
                                       const PolicyOverride& override_) {
  const auto action = static_cast<bridge::FfiAction>(override_.action);
  const auto lifetime = static_cast<bridge::FfiRuleLifetime>(override_.lifetime);
  const std::optional<std::string>& reason = override_.reason;
  // Keeps references only, which is enough because the visitor lives no longer than the std::visit
  // call.
  struct Adder {
    const bridge::SessionPolicyHandle& policy;
    bridge::FfiAction action;
    bridge::FfiRuleLifetime lifetime;
    const std::optional<std::string>& reason;

    std::optional<std::string> operator()(const FilesystemRule& rule) const {
      std::optional<bridge::FfiFileOperation> operation;
      if (rule.operation) operation = static_cast<bridge::FfiFileOperation>(*rule.operation);
      return bridge::session_add_file_override(policy, action, lifetime, rule.path, operation,
                                               reason);
    }
    std::optional<std::string> operator()(const NetworkRule& rule) const {
      // Absent ports and an empty list both reach the core as an empty list.
      return bridge::session_add_network_override(policy, action, lifetime, rule.host,
                                                  rule.ports.value_or(std::vector<std::uint16_t>{}),
                                                  std::nullopt, reason);
    }
    std::optional<std::string> operator()(const ExecRule& rule) const {
      std::optional<std::string> subcommand;
      // begin() of an empty container must not be dereferenced, so an empty collection leaves the
      // sub-command unset, just as an absent one does.
      if (rule.subcommands && !rule.subcommands->empty()) {
        subcommand = rule.subcommands->begin()->first;
      }
      return bridge::session_add_exec_override(policy, action, lifetime, rule.path,
                                               std::move(subcommand), reason);
    }
    std::optional<std::string> operator()(const IoDeviceRule& rule) const {
      return bridge::session_add_io_device_override(policy, action, lifetime, rule.deviceClass,
                                                    reason);
    }
  };
  return std::visit(Adder{policy, action, lifetime, reason}, override_.rule);
}

}  // namespace tarn::daemon
