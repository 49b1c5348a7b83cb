/*
 * Forwards the bridge's telemetry calls to `tarn::telemetry` and stops exceptions at this
 * boundary. Calls without a result run through `quietly`, which drops the failure; the two that
 * return a bool catch for themselves, since they must still answer something.
 */
#include "telemetry_functions.h"

#include "settings.h"
#include "telemetry.h"
#include "tracing.h"

namespace tarn::bridge {

// Telemetry never stands in the way: a failure inside answers the default.

namespace {
// Every caller is noexcept, so an exception that got past this catch would end the process through
// std::terminate. `f` runs before this returns, which is why the callers' lambdas may capture by
// reference.
template <typename F>
void quietly(F&& f) noexcept {
  try {
    f();
  } catch (...) {
  }
}
}  // namespace

void telemetry_init(std::string_view app_version) noexcept {
  init_tracing();
  quietly([&] { tarn::telemetry::init(app_version); });
}

void telemetry_track_app_launched() noexcept {
  quietly([] { tarn::telemetry::track_app_launched(); });
}

void telemetry_track_session_started(std::string_view agent_name, std::string_view policy_type,
                                     std::string_view sandbox_mode) noexcept {
  quietly([&] { tarn::telemetry::track_session_started(agent_name, policy_type, sandbox_mode); });
}

void telemetry_track_session_ended(std::uint64_t duration_seconds, std::string_view exit_reason,
                                   std::uint32_t process_count) noexcept {
  quietly(
      [&] { tarn::telemetry::track_session_ended(duration_seconds, exit_reason, process_count); });
}

void telemetry_track_app_updated(std::string_view previous_version,
                                 std::string_view new_version) noexcept {
  quietly([&] { tarn::telemetry::track_app_updated(previous_version, new_version); });
}

void telemetry_track_error(std::string_view error_type, std::int32_t error_code) noexcept {
  quietly([&] { tarn::telemetry::track_error(error_type, error_code); });
}

bool telemetry_is_enabled() noexcept {
  try {
    return tarn::telemetry::is_enabled();
  } catch (...) {
    // True also stands for a check that threw, so it does not prove that the setting was read.
    return true;
  }
}

bool telemetry_set_enabled(bool enabled) noexcept {
  try {
    return tarn::telemetry::set_enabled(enabled);
  } catch (...) {
    // An exception counts as not saved, so the caller sees the same false as for a failure that
    // `set_enabled` reports itself.
    return false;
  }
}

void telemetry_set_enabled_cached(bool enabled) noexcept {
  quietly([&] { tarn::telemetry::settings::set_enabled_cached(enabled); });
}

}  // namespace tarn::bridge
