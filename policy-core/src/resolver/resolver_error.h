#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarn::policy {

// One line of a resolution failure.
struct ResolutionCause {
  enum class Kind : std::uint8_t {
    DependsOn,
    NoMatchingVersion,
    MissingDependency,
    Other,
    NoOverlap
  };

  Kind kind = Kind::Other;
  std::string policy;      // DependsOn, NoMatchingVersion, MissingDependency
  std::string version;     // DependsOn, MissingDependency
  std::string dependency;  // DependsOn, MissingDependency
  std::string range;       // DependsOn, NoMatchingVersion, MissingDependency
  std::string context;     // Other
  std::string message;     // Other

  std::string to_string() const;
  bool operator==(const ResolutionCause&) const = default;
};

// The error of version parsing, requirement conversion and dependency resolution.
struct ResolverError {
  enum class Kind : std::uint8_t {
    InvalidVersion,
    InvalidVersionRequirement,
    ResolutionFailed,
    PolicyNotFound,
    RegistryError,
  };

  Kind kind = Kind::InvalidVersion;
  std::string text;                     // every kind but ResolutionFailed
  std::vector<ResolutionCause> causes;  // ResolutionFailed

  static ResolverError invalid_version(std::string text) {
    return {Kind::InvalidVersion, std::move(text), {}};
  }
  static ResolverError invalid_version_requirement(std::string text) {
    return {Kind::InvalidVersionRequirement, std::move(text), {}};
  }
  static ResolverError resolution_failed(std::vector<ResolutionCause> causes) {
    return {Kind::ResolutionFailed, {}, std::move(causes)};
  }
  static ResolverError policy_not_found(std::string text) {
    return {Kind::PolicyNotFound, std::move(text), {}};
  }
  static ResolverError registry_error(std::string text) {
    return {Kind::RegistryError, std::move(text), {}};
  }

  std::string to_string() const;
  bool operator==(const ResolverError&) const = default;
};

}  // namespace tarn::policy
