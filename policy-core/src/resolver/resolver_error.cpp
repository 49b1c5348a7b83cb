/*
 * Renders resolver errors and their causes as text for people. ResolverError::to_string prefixes a
 * label for the kind and, for a failed resolution, puts each cause on its own indented line
 * through ResolutionCause::to_string. That cause text also serves as the key by which the resolver
 * drops duplicates, so two causes that should stay distinct must differ in wording.
 */
#include "resolver/resolver_error.h"

#include <fmt/format.h>

namespace tarn::policy {

std::string ResolutionCause::to_string() const {
  switch (kind) {
    case Kind::DependsOn:
      return fmt::format("{} {} requires {} {}", policy, version, dependency, range);
    case Kind::NoMatchingVersion:
      return fmt::format("no version of {} matches {}", policy, range);
    case Kind::MissingDependency:
      return fmt::format("{} {} requires {} {}, which does not exist", policy, version, dependency,
                         range);
    case Kind::Other:
      // An empty context would leave a dangling ": " in front, so the message then stands alone.
      return context.empty() ? message : fmt::format("{}: {}", context, message);
    case Kind::NoOverlap:
      return "requirements do not overlap";
  }
  return {};
}

std::string ResolverError::to_string() const {
  switch (kind) {
    case Kind::InvalidVersion:
      return "invalid version: " + text;
    case Kind::InvalidVersionRequirement:
      return "invalid version requirement: " + text;
    case Kind::ResolutionFailed: {
      std::string out = "dependency resolution failed:\n";
      for (std::size_t i = 0; i < causes.size(); ++i) {
        if (i > 0) out += '\n';
        out += "  " + causes[i].to_string();
      }
      return out;
    }
    case Kind::PolicyNotFound:
      return "policy not found: " + text;
    case Kind::RegistryError:
      return "registry error: " + text;
  }
  return {};
}

}  // namespace tarn::policy
