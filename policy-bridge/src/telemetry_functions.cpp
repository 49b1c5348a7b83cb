#include "telemetry_functions.h"

#include "settings.h"

namespace tarn::bridge {

// Telemetry never stands in the way: a failure inside answers the default.

bool telemetry_is_enabled() noexcept {
  try {
    return tarn::telemetry::is_enabled();
  } catch (...) {
    return true;
  }
}

bool telemetry_set_enabled(bool enabled) noexcept {
  try {
    return tarn::telemetry::set_enabled(enabled);
  } catch (...) {
    return false;
  }
}

void telemetry_set_enabled_cached(bool enabled) noexcept {
  try {
    tarn::telemetry::settings::set_enabled_cached(enabled);
  } catch (...) {
  }
}

}  // namespace tarn::bridge
