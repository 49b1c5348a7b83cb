#pragma once

// The health of the four things the setup page installs and watches, and what the page shows
// for each value: a fixed, pure mapping from a status to its StepDisplay.

#include <optional>
#include <string>
#include <string_view>

namespace tarn::app {

enum class DaemonStatus {
  checking,
  ok,
  staleVersion,
  cannotConnect,
  needAuthForDaemonService,
  needAuthForFullDiskAccess,
  esInvalidArgument,
  esInternalError,
  esNotEntitled,
  esNotPrivileged,
  esTooManyClients,
};

enum class AgentStatus { checking, ok, staleVersion, cannotConnect };

enum class NEStatus {
  checking,
  ok,
  staleVersion,
  cannotConnect,
  cannotConnectToDaemon,
  needSystemReboot,
  needAuthForNetworkExtension,
  needAuthForNetworkFilter,
  cannotLoadPreferences,
};

enum class CLISymlinkStatus { checking, ok, missing, wrongTarget, notASymlink };

enum class StepColor { gray, green, orange, red, yellow };

struct ButtonState {
  enum class Kind { cta, notice, ok, inProgress };
  Kind kind = Kind::ok;
  std::string text;  // the cta title or the notice text

  static ButtonState cta(std::string title) { return {Kind::cta, std::move(title)}; }
  static ButtonState notice(std::string text) { return {Kind::notice, std::move(text)}; }
  bool operator==(const ButtonState&) const = default;
};

struct StepDisplay {
  std::string label;
  StepColor color = StepColor::gray;
  bool isOK = false;
  bool isChecking = false;
  std::optional<std::string> instruction;  // Markdown, possibly with links
  ButtonState button;
  bool operator==(const StepDisplay&) const = default;
};

StepDisplay display(DaemonStatus status);
StepDisplay display(AgentStatus status);
StepDisplay display(NEStatus status);
StepDisplay display(CLISymlinkStatus status);

// The case name, as the log lines of the Fix buttons print it.
std::string_view description(DaemonStatus status) noexcept;
std::string_view description(AgentStatus status) noexcept;
std::string_view description(NEStatus status) noexcept;
std::string_view description(CLISymlinkStatus status) noexcept;

}  // namespace tarn::app
