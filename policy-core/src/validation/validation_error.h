#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "types/enums.h"

namespace tarn::policy {

// A reason why a policy may not be published or used as a dependency.
struct ValidationError {
  enum class Kind : std::uint8_t {
    InvalidPublishName,
    LocalEntriesInPublishablePolicy,
    DependencyDenyNotAllowed,
    DependencyPrecedenceNotAllowed,
    DependencyEnvDenyNotAllowed,
    DependencyEnvAllowAllNotAllowed,
    DependencyCatchAllNotAllowed,
  };

  Kind kind = Kind::InvalidPublishName;
  std::string name;                              // InvalidPublishName
  std::string reason;                            // InvalidPublishName
  PolicySection section = PolicySection::Files;  // the Dependency*NotAllowed rule errors
  std::size_t index = 0;                         // the rule's position in its section
  std::string pattern;                           // DependencyCatchAllNotAllowed

  static ValidationError invalid_publish_name(std::string name, std::string reason);
  static ValidationError local_entries_in_publishable_policy();
  static ValidationError dependency_deny(PolicySection section, std::size_t index);
  static ValidationError dependency_precedence(PolicySection section, std::size_t index);
  static ValidationError dependency_env_deny();
  static ValidationError dependency_env_allow_all();
  static ValidationError dependency_catch_all(PolicySection section, std::size_t index,
                                              std::string pattern);

  std::string to_string() const;
  bool operator==(const ValidationError&) const = default;
};

// The texts of the errors joined with ", ".
std::string join_errors(const std::vector<ValidationError>& errors);

// A pattern set that will be slow to match.
struct ValidationWarning {
  enum class Kind : std::uint8_t { ComplexNonAnchoredPatterns };

  Kind kind = Kind::ComplexNonAnchoredPatterns;
  std::size_t count = 0;
  std::size_t threshold = 0;
  std::vector<std::string> examples;

  std::string to_string() const;
  bool operator==(const ValidationWarning&) const = default;
};

}  // namespace tarn::policy
