/*
 * Turns a decision about a denied action into an override rule, by two routes. One visits the
 * typed payload of a pending denial and takes the action it is given; the other starts from the
 * text fields of a notification, branches on the type string and makes allow rules. Both end in
 * the same rule kinds, and neither makes a rule for a signal denial: the first returns nothing,
 * the second a refusal with its log level.
 */
#include "OverrideRules.h"

#include <charconv>

namespace tarn::agent {
namespace {

std::optional<FileOperation> operationOf(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return fileOperationFromRawValue(*text);
}

std::optional<std::uint16_t> portOf(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A digit string too long for unsigned sets ec; "65536" parses but fails the range test, so the
  // cast below cannot truncate. Leading zeros pass: "0080" gives 80.
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<OverrideRule> ruleForDenial(const Denial& denial, PolicyAction action) {
  struct Visitor {
    PolicyAction action;
    std::optional<OverrideRule> operator()(const FileDenial& d) const {
      return FilesystemRule{d.path, action, fileOperationFromRawValue(d.operation)};
    }
    std::optional<OverrideRule> operator()(const NetworkDenial& d) const {
      NetworkRule rule;
      rule.host = d.host;
      rule.action = action;
      // The rule names the denied port, so a decision about port 443 says nothing of the host's
      // other ports.
      rule.ports = std::vector<std::uint16_t>{d.port};
      return rule;
    }
    std::optional<OverrideRule> operator()(const ExecDenial& d) const {
      return ExecRule::fromArgs(d.path, d.args, action);
    }
    std::optional<OverrideRule> operator()(const SignalDenial&) const { return std::nullopt; }
    std::optional<OverrideRule> operator()(const IoDeviceDenial& d) const {
      return IoDeviceRule{d.userClientClass, action};
    }
  };
  return std::visit(Visitor{action}, denial.payload());
}

HostAndPort splitNetworkTarget(const std::string& target) {
  const auto colon = target.rfind(':');
  if (colon == std::string::npos) return {target, std::nullopt};
  std::string host = target.substr(0, colon);
  auto port = portOf(std::string_view(target).substr(colon + 1));
  if (!port) {
    // Not host:port: an address whose last group is not a port keeps the whole target.
    if (target.find(':') != colon) return {target, std::nullopt};
    // The target's one colon is the split point, so the unusable text after it is dropped:
    // "example.com:http" gives "example.com" without a port.
    return {host, std::nullopt};
  }
  // "[::1]:443" gives "::1" and 443. The size test comes first because an empty host, as from
  // ":80", has no front().
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {host, port};
}

tl::expected<OverrideRule, RuleRefusal> allowRuleFromNotification(
    const std::string& denialType, const std::string& target,
    const std::optional<std::string>& operation, const std::vector<std::string>& args) {
  if (denialType == "file") {
    return FilesystemRule{target, PolicyAction::allow, operationOf(operation)};
  }
  if (denialType == "network") {
    auto split = splitNetworkTarget(target);
    NetworkRule rule;
    rule.host = split.host;
    rule.action = PolicyAction::allow;
    // Without a port, ports stays as NetworkRule constructs it.
    if (split.port) rule.ports = std::vector<std::uint16_t>{*split.port};
    return rule;
  }
  if (denialType == "exec") return ExecRule::fromArgs(target, args, PolicyAction::allow);
  if (denialType == "iodevice") return IoDeviceRule{target, PolicyAction::allow};
  if (denialType == "signal") {
    return tl::unexpected(RuleRefusal{platform::LogLevel::Info,
                                      "Signal denial override not supported (use exec rules)"});
  }
  return tl::unexpected(
      RuleRefusal{platform::LogLevel::Error, "Unknown denial type for override: " + denialType});
}

}  // namespace tarn::agent
