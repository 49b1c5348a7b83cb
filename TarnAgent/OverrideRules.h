#pragma once

// The rule a decision on a denial becomes: from a pending prompt's denial (the app's decisions),
// and from the details a single-denial notification carries (the notification's actions).

#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "TarnShared/Denial.h"
#include "TarnShared/OverrideModel.h"
#include "log/Log.h"

namespace tarn::agent {

// None for a signal denial: signals are allowed through exec rules.
std::optional<OverrideRule> ruleForDenial(const Denial& denial, PolicyAction action);

// A network target split at its last ":" (so an IPv6 address keeps its own colons; brackets
// around it are dropped); the port only when what follows is a decimal number up to 65535.
struct HostAndPort {
  std::string host;
  std::optional<std::uint16_t> port;
  bool operator==(const HostAndPort&) const = default;
};
HostAndPort splitNetworkTarget(const std::string& target);

// Why no rule was made, with the level its log line has.
struct RuleRefusal {
  platform::LogLevel level;
  std::string message;
};

// An allow rule from a notification's denial details.
tl::expected<OverrideRule, RuleRefusal> allowRuleFromNotification(
    const std::string& denialType, const std::string& target,
    const std::optional<std::string>& operation, const std::vector<std::string>& args);

}  // namespace tarn::agent
