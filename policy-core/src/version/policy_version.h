#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "resolver/resolver_error.h"
#include "version/semver.h"

namespace tarn::policy {

// The version of a published policy: a semantic version with 16-bit numbers and no build metadata.
struct PolicyVersion {
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  std::uint16_t patch = 0;
  std::string pre;  // dot-separated pre-release identifiers; empty when none

  static tl::expected<PolicyVersion, ResolverError> parse(std::string_view text);
  static tl::expected<PolicyVersion, ResolverError> from_semver(const semver::Version& v);
  // Takes the comparator's numbers (missing ones 0) and pre-release; the operator is ignored.
  static tl::expected<PolicyVersion, ResolverError> from_comparator(const semver::Comparator& c);

  std::string to_string() const;
  std::string debug_string() const;

  bool operator==(const PolicyVersion&) const = default;
  std::strong_ordering operator<=>(const PolicyVersion& other) const noexcept;
};

}  // namespace tarn::policy

template <>
struct std::hash<tarn::policy::PolicyVersion> {
  std::size_t operator()(const tarn::policy::PolicyVersion& v) const noexcept {
    std::size_t h = (std::size_t{v.major} << 32) ^ (std::size_t{v.minor} << 16) ^ v.patch;
    return h ^ (std::hash<std::string>{}(v.pre) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};
