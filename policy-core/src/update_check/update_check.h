#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "version/semver.h"

namespace tarn::policy::update_check {

// The newest released version as the last successful refresh saw it, in
// ~/.tarn/latest_version.json.
struct LatestVersionCache {
  semver::Version version;
  std::string checked_at;  // RFC 3339, UTC, "Z"
};

// Both keys required; the version strict ("1.3.0", no "v"), the time RFC 3339.
tl::expected<LatestVersionCache, std::string> parse_cache(std::string_view text);
// Indented by two spaces, `version` first, no line end after the brace.
tl::expected<std::string, std::string> render_cache(const LatestVersionCache& cache);

// 2026-03-01T08:15:02Z, with 3, 6 or 9 fractional digits when the time has a fraction.
std::string format_checked_at(std::chrono::system_clock::time_point time);
bool is_rfc3339_date_time(std::string_view text);

// Semantic-version order, build metadata as the last tie-breaker.
int compare_versions(const semver::Version& a, const semver::Version& b);

// <home>/.tarn/latest_version.json; none (logged) without a home directory.
std::optional<std::filesystem::path> cache_path();

// The cached version's text when it is newer than `current_version`; never touches the
// network, and every failure is logged and answers none.
std::optional<std::string> check_for_update(std::string_view current_version);

// Fetches the release manifest from the build's downloads address and stores its version in
// the cache. Every failure is logged; the previous cache then stays.
void refresh_cache();

// The same from `manifest_url`.
void refresh_cache_from(std::string_view manifest_url);

// The manifest address this build was configured with.
std::string_view manifest_url();

}  // namespace tarn::policy::update_check
