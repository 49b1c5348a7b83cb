#pragma once

#include "version/semver.h"

namespace tarn::policy::semver {

// Whether `version` meets every comparator of `req`, as the semantic-version package matches:
// a partial comparator stands for every version it names, and a version with a pre-release
// matches only when some comparator names the same major.minor.patch with a pre-release of its
// own. Build metadata plays no part. The resolver has its own reading of requirements
// (version_requirement.h); the two differ for pre-release versions.
bool matches(const VersionReq& req, const Version& version) noexcept;

}  // namespace tarn::policy::semver
