#pragma once

#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "types/policy.h"
#include "validation/validation_error.h"

namespace tarn::policy {

// More complex non-anchored file patterns than this make a policy slow to match.
inline constexpr std::size_t kComplexPatternThreshold = 100;

// Warnings about patterns that will be slow to match: none or one. Judges the text as written.
std::vector<ValidationWarning> get_warnings(const Policy& policy);

// Whether a file-rule path needs a linear scan: not anchored ("/", "~"), not an extension
// pattern ("*.log") and without a literal piece that fixes its place ("build/**", "**/.git/**").
bool is_complex_non_anchored_pattern(std::string_view path);

// A policy must have a publish block and no local dependencies to be published.
tl::expected<void, std::vector<ValidationError>> validate_for_publish(const Policy& policy);

// A dependency may only grant: no deny, no `precedence`, no catch-all pattern, no environment
// deny list and no `allow: all`. Every violation is listed.
tl::expected<void, std::vector<ValidationError>> validate_dependency_policy(const Policy& policy);

// The name form of published policies: "author/name" in lower-case letters, digits and hyphens.
bool is_valid_policy_name(std::string_view name);

}  // namespace tarn::policy
