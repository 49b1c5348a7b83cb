/*
 * Narrows general semantic versions to the 16-bit form of published policies, and prints and
 * orders the result. parse goes through the semver parser and then from_semver, so both apply the
 * same limits; a refused value comes back as an invalid_version error.
 */
#include "version/policy_version.h"

#include <fmt/format.h>

namespace tarn::policy {
namespace {
// The largest std::uint16_t. Each number is checked against it before the casts below, which
// therefore lose nothing.
constexpr std::uint64_t kMaxComponent = 65535;
}

tl::expected<PolicyVersion, ResolverError> PolicyVersion::parse(std::string_view text) {
  auto v = semver::parse_version(text);
  if (!v) return tl::unexpected(ResolverError::invalid_version(v.error()));
  return from_semver(*v);
}

tl::expected<PolicyVersion, ResolverError> PolicyVersion::from_semver(const semver::Version& v) {
  // Build metadata is refused, not dropped: "1.2.3+b" is an error, "1.2.3-rc.1" is accepted.
  if (v.major > kMaxComponent || v.minor > kMaxComponent || v.patch > kMaxComponent ||
      !v.build.empty()) {
    return tl::unexpected(ResolverError::invalid_version(v.to_string()));
  }
  return PolicyVersion{static_cast<std::uint16_t>(v.major), static_cast<std::uint16_t>(v.minor),
                       static_cast<std::uint16_t>(v.patch), v.pre};
}

tl::expected<PolicyVersion, ResolverError> PolicyVersion::from_comparator(
    const semver::Comparator& c) {
  // "^1.2" gives 1.2.0, and so does "~1.2".
  std::uint64_t minor = c.minor.value_or(0), patch = c.patch.value_or(0);
  if (c.major > kMaxComponent || minor > kMaxComponent || patch > kMaxComponent) {
    return tl::unexpected(ResolverError::invalid_version(c.to_string()));
  }
  return PolicyVersion{static_cast<std::uint16_t>(c.major), static_cast<std::uint16_t>(minor),
                       static_cast<std::uint16_t>(patch), c.pre};
}

std::string PolicyVersion::to_string() const {
  if (pre.empty()) return fmt::format("{}.{}.{}", major, minor, patch);
  return fmt::format("{}.{}.{}-{}", major, minor, patch, pre);
}

std::string PolicyVersion::debug_string() const {
  return fmt::format("PolicyVersion {{ major: {}, minor: {}, patch: {}, pre: Prerelease(\"{}\") }}",
                     major, minor, patch, pre);
}

std::strong_ordering PolicyVersion::operator<=>(const PolicyVersion& other) const noexcept {
  if (auto c = major <=> other.major; c != 0) return c;
  if (auto c = minor <=> other.minor; c != 0) return c;
  if (auto c = patch <=> other.patch; c != 0) return c;
  // Decides only between equal numbers, so 1.0.0-rc.1 sorts before 1.0.0. It gives 0 only for
  // identical texts, which keeps this order consistent with the defaulted operator==.
  int p = semver::compare_prerelease(pre, other.pre);
  return p < 0 ? std::strong_ordering::less
               : (p > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

}  // namespace tarn::policy
