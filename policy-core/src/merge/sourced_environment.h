#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/policy.h"
#include "variables/variable_context.h"

namespace tarn::policy {

// One environment-name pattern of a merged policy with the priority it competes with.
struct SourcedEnvPattern {
  std::string pattern;                // "all" stands for `allow: all`
  std::optional<std::string> source;  // none for the root policy
  std::int32_t priority = 0;
  bool deny = false;

  bool operator==(const SourcedEnvPattern&) const = default;
};

// The environment sections of a dependency tree combined. Patterns keep the order in which the
// policies were visited (per policy its allow entries, then its deny entries).
class SourcedEnvironment {
 public:
  void add_allow_all(const std::optional<std::string>& source);
  void add_allow_patterns(const std::vector<std::string>& patterns,
                          const std::optional<std::string>& source);
  void add_deny_patterns(const std::vector<std::string>& patterns,
                         const std::optional<std::string>& source);
  // Inserts or replaces.
  void add_set_value(std::string name, std::string value);

  const std::vector<SourcedEnvPattern>& patterns() const noexcept { return patterns_; }
  const std::map<std::string, std::string>& set_values() const noexcept { return set_values_; }

  // A copy whose set values have their variables expanded; the patterns stay.
  SourcedEnvironment expand_variables(const VariableContext& context) const;

  // The section as a policy file would hold it: any "all" allow pattern makes `allow: all`.
  EnvironmentPolicy to_environment_policy() const;

  bool operator==(const SourcedEnvironment&) const = default;

 private:
  std::vector<SourcedEnvPattern> patterns_;
  std::map<std::string, std::string> set_values_;
};

}  // namespace tarn::policy
