#include "TelemetryCommand.h"

#include <iostream>
#include <memory>
#include <string>

#include "CommandSupport.h"
#include "Commands.h"
#include "NotificationForwarder.h"
#include "Output.h"
#include "telemetry_functions.h"

namespace tarn::cli {
namespace {

// The agent keeps its own copy of the switch; whether it answers changes nothing here.
void tellAgent(bool enabled) {
  auto forwarder = NotificationForwarder::create();
  forwarder->connectToAgent();
  forwarder->forwardTelemetryEnabled(enabled);
  forwarder->disconnect();
}

}  // namespace

void TelemetryCommand::declare(CLI::App& command, TelemetryCommand& values) {
  command
      .add_option_function<std::string>(
          "action",
          [&values](const std::string& word) {
            values.action = word == "enable" ? TelemetryAction::enable : TelemetryAction::disable;
          },
          "set status to enabled or disabled")
      ->type_name("<action>")
      ->check(CLI::IsMember({"enable", "disable"}));
}

std::int32_t TelemetryCommand::run() const {
  if (!action) {
    std::cout << "Telemetry is " << (bridge::telemetry_is_enabled() ? "enabled" : "disabled")
              << "\n";
    return 0;
  }
  const bool enabled = *action == TelemetryAction::enable;
  // A switch that was not saved is not reported as set: the next process would not see it.
  if (!bridge::telemetry_set_enabled(enabled)) {
    printError("error: Failed to save the telemetry setting in ~/.tarn/settings.json");
    return 1;
  }
  tellAgent(enabled);
  std::cout << (enabled ? "Telemetry enabled" : "Telemetry disabled") << "\n";
  return 0;
}

void addTelemetryCommand(CLI::App& root) {
  auto* command = root.add_subcommand("telemetry", "Get or set anonymous telemetry status");
  auto values = std::make_shared<TelemetryCommand>();
  TelemetryCommand::declare(*command, *values);
  command->callback([values] { exitWithStatus(values->run()); });
}

}  // namespace tarn::cli
