#pragma once

// `tarn telemetry [enable|disable]`: shows or sets the per-user switch for anonymous usage
// telemetry, and tells a running notification agent of a change.

#include <cstdint>
#include <optional>

#include <CLI/CLI.hpp>

namespace tarn::cli {

enum class TelemetryAction { enable, disable };

struct TelemetryCommand {
  std::optional<TelemetryAction> action;

  static void declare(CLI::App& command, TelemetryCommand& values);
  std::int32_t run() const;
  bool operator==(const TelemetryCommand&) const = default;
};

}  // namespace tarn::cli
