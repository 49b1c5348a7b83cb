#pragma once

#include <cstdint>
#include <string_view>

namespace tarn::bridge {

// Starts anonymous usage telemetry for this process; only the first call counts.
void telemetry_init(std::string_view app_version) noexcept;

// Usage events: queued for the background sender when telemetry is set up and on, else dropped.
void telemetry_track_app_launched() noexcept;
void telemetry_track_session_started(std::string_view agent_name, std::string_view policy_type,
                                     std::string_view sandbox_mode) noexcept;
void telemetry_track_session_ended(std::uint64_t duration_seconds, std::string_view exit_reason,
                                   std::uint32_t process_count) noexcept;
void telemetry_track_app_updated(std::string_view previous_version,
                                 std::string_view new_version) noexcept;
void telemetry_track_error(std::string_view error_type, std::int32_t error_code) noexcept;

// Whether anonymous usage telemetry is on for this user (cached for five seconds).
bool telemetry_is_enabled() noexcept;

// Switches telemetry on or off in the user's settings and in this process. Returns whether the
// settings were saved; a caller that reports the change must report a failure instead.
bool telemetry_set_enabled(bool enabled) noexcept;

// Sets this process's cached switch only, after another process changed the settings.
void telemetry_set_enabled_cached(bool enabled) noexcept;

}  // namespace tarn::bridge
