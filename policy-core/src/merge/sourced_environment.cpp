/*
 * Accumulates environment patterns with priorities, and set values, across the policies of a tree,
 * then turns them back into a plain section. Patterns are appended as they come, duplicates
 * included, while set values are keyed by name and a later one replaces an earlier one. Converting
 * to a policy section drops sources and priorities.
 */
#include "merge/sourced_environment.h"

#include <algorithm>

#include "merge/env_value.h"
#include "precedence/precedence.h"

namespace tarn::policy {
namespace {

// Added to a pattern's specificity. At equal specificity a root deny (15) ranks above a root allow
// (10), then a dependency deny (5), then a dependency allow (0).
constexpr std::int32_t kRootAllowBonus = 10;
constexpr std::int32_t kRootDenyBonus = 15;
constexpr std::int32_t kDependencyDenyBonus = 5;

}  // namespace

void SourcedEnvironment::add_allow_all(const std::optional<std::string>& source) {
  // No specificity is added, so the priority is the bare bonus: 10 from the root, 0 from a
  // dependency.
  patterns_.push_back({"all", source, source ? 0 : kRootAllowBonus, false});
}

void SourcedEnvironment::add_allow_patterns(const std::vector<std::string>& patterns,
                                            const std::optional<std::string>& source) {
  for (const std::string& p : patterns) {
    const std::int32_t bonus = source ? 0 : kRootAllowBonus;
    patterns_.push_back({p, source, env_pattern_specificity(p) + bonus, false});
  }
}

void SourcedEnvironment::add_deny_patterns(const std::vector<std::string>& patterns,
                                           const std::optional<std::string>& source) {
  for (const std::string& p : patterns) {
    const std::int32_t bonus = source ? kDependencyDenyBonus : kRootDenyBonus;
    patterns_.push_back({p, source, env_pattern_specificity(p) + bonus, true});
  }
}

void SourcedEnvironment::add_set_value(std::string name, std::string value) {
  set_values_.insert_or_assign(std::move(name), std::move(value));
}

SourcedEnvironment SourcedEnvironment::expand_variables(const VariableContext& context) const {
  SourcedEnvironment out = *this;
  for (auto& [name, value] : out.set_values_) value = expand_env_value(value, context);
  return out;
}

EnvironmentPolicy SourcedEnvironment::to_environment_policy() const {
  EnvironmentRules rules;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  bool allow_all = false;
  bool any_allow = false;
  for (const SourcedEnvPattern& p : patterns_) {
    if (p.deny) {
      deny.push_back(p.pattern);
      continue;
    }
    any_allow = true;
    if (p.pattern == "all") {
      allow_all = true;
    } else {
      allow.push_back(p.pattern);
    }
  }
  // One "all" absorbs the listed patterns: "all" and "PATH" together give allow all, and "PATH" is
  // dropped. Without an allow pattern the field stays unset, as deny and set do when they have no
  // entries.
  if (allow_all) {
    rules.allow = EnvironmentAllowAll{};
  } else if (any_allow) {
    rules.allow = std::move(allow);
  }
  if (!deny.empty()) rules.deny = std::move(deny);
  if (!set_values_.empty()) {
    rules.set.emplace(set_values_.begin(), set_values_.end());
  }
  return EnvironmentPolicy{std::move(rules)};
}

}  // namespace tarn::policy
