#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "resolver/resolver_error.h"
#include "resolver/version_range.h"

namespace tarn::policy {

// The set of versions that a requirement text such as "^1.2" or ">=1.0.0, <2.0.0" admits.
tl::expected<VersionRange, ResolverError> version_req_to_range(std::string_view requirement);

// The version of a range that holds exactly one version.
std::optional<PolicyVersion> singleton_version(const VersionRange& range);
// "=" and the version for a single version, else the range's display text.
std::string format_range(const VersionRange& range);
// The version for a single version, else the range's display text.
std::string format_version(const VersionRange& range);

}  // namespace tarn::policy
