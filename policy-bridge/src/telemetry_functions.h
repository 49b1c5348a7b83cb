#pragma once

namespace tarn::bridge {

// Whether anonymous usage telemetry is on for this user (cached for five seconds).
bool telemetry_is_enabled() noexcept;

// Switches telemetry on or off in the user's settings and in this process. Returns whether the
// settings were saved; a caller that reports the change must report a failure instead.
bool telemetry_set_enabled(bool enabled) noexcept;

// Sets this process's cached switch only, after another process changed the settings.
void telemetry_set_enabled_cached(bool enabled) noexcept;

}  // namespace tarn::bridge
