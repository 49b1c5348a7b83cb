/*
 * Builds the error records of the policy checks and turns errors and warnings into text for
 * people. Each factory sets `kind` and the fields that kind uses and leaves the rest at their
 * defaults, so the defaulted operator== is not disturbed by leftovers. to_string picks the message
 * by `kind`, and join_errors strings several messages together.
 */
#include "validation/validation_error.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tarn::policy {

ValidationError ValidationError::invalid_publish_name(std::string name, std::string reason) {
  ValidationError e;
  e.kind = Kind::InvalidPublishName;
  e.name = std::move(name);
  e.reason = std::move(reason);
  return e;
}

ValidationError ValidationError::local_entries_in_publishable_policy() {
  ValidationError e;
  e.kind = Kind::LocalEntriesInPublishablePolicy;
  return e;
}

ValidationError ValidationError::dependency_deny(PolicySection section, std::size_t index) {
  ValidationError e;
  e.kind = Kind::DependencyDenyNotAllowed;
  e.section = section;
  e.index = index;
  return e;
}

ValidationError ValidationError::dependency_precedence(PolicySection section, std::size_t index) {
  // Borrows dependency_deny to fill in section and index. `kind` has to be overwritten afterwards,
  // or the error would read as a deny.
  ValidationError e = dependency_deny(section, index);
  e.kind = Kind::DependencyPrecedenceNotAllowed;
  return e;
}

ValidationError ValidationError::dependency_env_deny() {
  ValidationError e;
  e.kind = Kind::DependencyEnvDenyNotAllowed;
  return e;
}

ValidationError ValidationError::dependency_env_allow_all() {
  ValidationError e;
  e.kind = Kind::DependencyEnvAllowAllNotAllowed;
  return e;
}

ValidationError ValidationError::dependency_catch_all(PolicySection section, std::size_t index,
                                                      std::string pattern) {
  ValidationError e = dependency_deny(section, index);
  e.kind = Kind::DependencyCatchAllNotAllowed;
  e.pattern = std::move(pattern);
  return e;
}

std::string ValidationError::to_string() const {
  // Without a default label, a compiler can warn about a Kind that was added without a message.
  switch (kind) {
    case Kind::InvalidPublishName:
      return fmt::format("Invalid publish name '{}': {}", name, reason);
    case Kind::LocalEntriesInPublishablePolicy:
      return "Policy with 'local' entries cannot be published";
    case Kind::DependencyDenyNotAllowed:
      // The qualifier is needed: inside this member function a plain to_string would find the
      // member and hide the free function for PolicySection. The index counts from zero, so
      // rules[2] is the third rule.
      return fmt::format("Dependency policies cannot use 'action: deny' (found in {}.rules[{}])",
                         policy::to_string(section), index);
    case Kind::DependencyPrecedenceNotAllowed:
      return fmt::format("Dependency policies cannot set 'precedence' (found in {}.rules[{}])",
                         policy::to_string(section), index);
    case Kind::DependencyEnvDenyNotAllowed:
      return "Dependency policies cannot use 'environment.deny'";
    case Kind::DependencyEnvAllowAllNotAllowed:
      return "Dependency policies cannot use 'environment.allow: all' (catches all variables)";
    case Kind::DependencyCatchAllNotAllowed:
      return fmt::format("Dependency policies cannot use catch-all pattern '{}' in {}.rules[{}]",
                         pattern, policy::to_string(section), index);
  }
  // Reached only when `kind` holds a value outside the enumeration.
  return {};
}

std::string join_errors(const std::vector<ValidationError>& errors) {
  std::string out;
  for (const ValidationError& e : errors) {
    // An empty `out` marks the first error, which works because every kind has a non-empty
    // message. An empty list gives an empty string.
    if (!out.empty()) out += ", ";
    out += e.to_string();
  }
  return out;
}

std::string ValidationWarning::to_string() const {
  // The examples are a sample, while `count` is the full number: get_warnings passes three
  // examples even for 101 patterns.
  return fmt::format(
      "Policy has {} complex non-anchored patterns (threshold: {}). These patterns require "
      "linear scan and may impact performance. Examples: {}. Consider using extension patterns "
      "(*.log) or trigger patterns (**/.git/**).",
      count, threshold, fmt::join(examples, ", "));
}

}  // namespace tarn::policy
