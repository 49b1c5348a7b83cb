/*
 * Turns each status value into the label, colour, button and instruction that a setup step shows,
 * and into the name that log lines print. Three small builders fix the flags, so a step is either
 * being checked, running, or a problem, and never two of these at once. The display overloads pick
 * a builder by switch and add the wording. Nothing here keeps state or performs the action that a
 * button offers.
 */
#include "ServiceStatus.h"

namespace tarn::app {
namespace {

constexpr const char* kChecking = "Checking\u2026";
// Shared by four event source results that the user cannot cure from the page; the internal error
// has a text of its own.
constexpr const char* kBrokenBuild =
    "This Tarn build is broken; please report the bug and update if possible.";
// The text names the 'Approve' button, so a step that uses it has to carry a button with that
// title.
constexpr const char* kRegister =
    "The service is not registered or not running. Click 'Approve' to register and start it; it "
    "asks for an administrator's password.";

// The step has no result yet: isOK stays false, so a step under check does not count as healthy,
// and there is no instruction to follow.
StepDisplay checking() {
  return {kChecking, StepColor::gray, false,
          true,      std::nullopt,    {ButtonState::Kind::inProgress, {}}};
}

// The one builder that sets isOK. Callers give the label because a service is "Running" while the
// command is "Linked".
StepDisplay running(const char* label) {
  return {label, StepColor::green, true, false, std::nullopt, {ButtonState::Kind::ok, {}}};
}

// Both flags are false, and an instruction is required, so a step with a problem tells the user
// what to do next. The colour and button are the caller's choice: the same red goes with "Approve"
// in one case and "Try Again" in another.
StepDisplay problem(const char* label, StepColor color, ButtonState button,
                    std::string instruction) {
  return {label, color, false, false, std::move(instruction), std::move(button)};
}

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a status is added. Each new value needs a case here and one in the matching description.
StepDisplay display(DaemonStatus status) {
  using S = DaemonStatus;
  switch (status) {
    case S::checking:
      return checking();
    case S::ok:
      return running("Running");
    case S::staleVersion:
      return problem("Outdated", StepColor::orange, ButtonState::cta("Restart"),
                     "Daemon is running an older version. Restart to apply the update.");
    case S::cannotConnect:
      return problem("Not Running", StepColor::red, ButtonState::cta("Approve"), kRegister);
    case S::needAuthForDaemonService:
      return problem("Requires Approval", StepColor::yellow, ButtonState::cta("Approve"),
                     kRegister);
    // The daemon did answer in this state, so the text speaks of the capability it lacks and not
    // of a service that is down.
    case S::needAuthForFullDiskAccess:
      return problem("Full Disk Access Required", StepColor::yellow, ButtonState::cta("Approve"),
                     "The daemon runs, but the kernel refused its event source the process "
                     "events it follows sessions by: it needs CAP_NET_ADMIN in the machine's own "
                     "network namespace, which a container or a reduced capability set takes "
                     "away. Run the services on the host with their full capabilities.");
    case S::esInvalidArgument:
      return problem("ES Invalid Argument (Tarn Bug)", StepColor::red,
                     ButtonState::cta("Try Again"), kBrokenBuild);
    case S::esInternalError:
      return problem("ES Internal Error", StepColor::red, ButtonState::cta("Try Again"),
                     "The event source has run into an internal error; please report a bug and "
                     "update your build if possible.");
    case S::esNotEntitled:
      return problem("ES Not Entitled (Tarn Bug)", StepColor::red, ButtonState::cta("Try Again"),
                     kBrokenBuild);
    case S::esNotPrivileged:
      return problem("ES Not Privileged (Tarn Bug)", StepColor::red, ButtonState::cta("Try Again"),
                     kBrokenBuild);
    case S::esTooManyClients:
      return problem("ES Too Many Clients (Tarn Bug)", StepColor::red,
                     ButtonState::cta("Try Again"), kBrokenBuild);
  }
  // Reached just for a value outside the enumerators, which then shows as a check in progress.
  return checking();
}

// An agent that cannot be reached gets "Register" here, not the "Approve" of the daemon, as no
// administrator's approval is part of its text.
StepDisplay display(AgentStatus status) {
  using S = AgentStatus;
  switch (status) {
    case S::checking:
      return checking();
    case S::ok:
      return running("Running");
    case S::staleVersion:
      return problem("Outdated", StepColor::orange, ButtonState::cta("Restart"),
                     "Agent is running an older version. Restart to apply the update.");
    case S::cannotConnect:
      return problem("Not Running", StepColor::red, ButtonState::cta("Register"),
                     "Cannot connect to agent. Please register the notification agent.");
  }
  return checking();
}

// Two of these states carry a notice in place of an action, because a click on this step could not
// resolve them.
StepDisplay display(NEStatus status) {
  using S = NEStatus;
  switch (status) {
    case S::checking:
      return checking();
    case S::ok:
      return running("Running");
    case S::staleVersion:
      return problem("Outdated", StepColor::orange, ButtonState::cta("Restart"),
                     "Network extension is running an older version. Restart to apply the "
                     "update.");
    case S::cannotConnect:
      return problem("Not Responding", StepColor::red, ButtonState::cta("Enable"),
                     "The network filter is enabled but its process is not responding. Click "
                     "'Enable' to start it again.");
    // The extension's real state is unknown here: it is asked through the daemon, so the daemon's
    // step has to be put right first.
    case S::cannotConnectToDaemon:
      return problem("Waiting on Daemon", StepColor::red, ButtonState::notice("Waiting"),
                     "Cannot check network extension status because the daemon is not running. "
                     "Fix daemon first.");
    // A notice again, since the update completes with the reboot and not with another request.
    case S::needSystemReboot:
      return problem("Reboot Required", StepColor::orange, ButtonState::notice("Reboot Required"),
                     "Reboot to complete the network extension update.");
    case S::needAuthForNetworkExtension:
      return problem("Requires Approval", StepColor::yellow, ButtonState::cta("Approve"),
                     kRegister);
    case S::needAuthForNetworkFilter:
      return problem("Filter Disabled", StepColor::orange, ButtonState::cta("Enable"),
                     "The network filter is off. Click 'Enable' to turn it on again.");
    case S::cannotLoadPreferences:
      return problem("Configuration Error", StepColor::red, ButtonState::cta("Enable"),
                     "Failed to load network filter preferences. Click 'Enable' to reinstall the "
                     "extension.");
  }
  return checking();
}

// The command link has no version to compare, so there is no outdated state; what counts is
// whether the link exists and where it points.
StepDisplay display(CLISymlinkStatus status) {
  using S = CLISymlinkStatus;
  switch (status) {
    case S::checking:
      return checking();
    case S::ok:
      return running("Linked");
    case S::missing:
      return problem("Not Linked", StepColor::orange, ButtonState::cta("Add Link"),
                     "The tarn command is not available. Click 'Add Link' to create the "
                     "symlink.");
    case S::wrongTarget:
      return problem("Wrong Target", StepColor::red, ButtonState::cta("Relink"),
                     "The symlink points to the wrong location. Click 'Relink' to fix it.");
    // Offers the same "Relink" as a wrong target, but the text warns that an ordinary file will be
    // replaced.
    case S::notASymlink:
      return problem("Not a Symlink", StepColor::red, ButtonState::cta("Relink"),
                     "A non-symlink file exists at /usr/local/bin/tarn. Click 'Relink' to "
                     "replace it.");
  }
  return checking();
}

// The views point at string literals, which live as long as the program, so a caller may keep
// them. The text repeats the enumerator's spelling and has to follow when one is renamed.
std::string_view description(DaemonStatus status) noexcept {
  switch (status) {
    case DaemonStatus::checking:
      return "checking";
    case DaemonStatus::ok:
      return "ok";
    case DaemonStatus::staleVersion:
      return "staleVersion";
    case DaemonStatus::cannotConnect:
      return "cannotConnect";
    case DaemonStatus::needAuthForDaemonService:
      return "needAuthForDaemonService";
    case DaemonStatus::needAuthForFullDiskAccess:
      return "needAuthForFullDiskAccess";
    case DaemonStatus::esInvalidArgument:
      return "esInvalidArgument";
    case DaemonStatus::esInternalError:
      return "esInternalError";
    case DaemonStatus::esNotEntitled:
      return "esNotEntitled";
    case DaemonStatus::esNotPrivileged:
      return "esNotPrivileged";
    case DaemonStatus::esTooManyClients:
      return "esTooManyClients";
  }
  // An empty view stands for a value outside the enumerators; nothing is thrown, in keeping with
  // noexcept.
  return "";
}

std::string_view description(AgentStatus status) noexcept {
  switch (status) {
    case AgentStatus::checking:
      return "checking";
    case AgentStatus::ok:
      return "ok";
    case AgentStatus::staleVersion:
      return "staleVersion";
    case AgentStatus::cannotConnect:
      return "cannotConnect";
  }
  return "";
}

// cannotConnect and cannotConnectToDaemon differ in the log as they do on the page: the first
// blames the extension's process, the second the daemon it is asked through.
std::string_view description(NEStatus status) noexcept {
  switch (status) {
    case NEStatus::checking:
      return "checking";
    case NEStatus::ok:
      return "ok";
    case NEStatus::staleVersion:
      return "staleVersion";
    case NEStatus::cannotConnect:
      return "cannotConnect";
    case NEStatus::cannotConnectToDaemon:
      return "cannotConnectToDaemon";
    case NEStatus::needSystemReboot:
      return "needSystemReboot";
    case NEStatus::needAuthForNetworkExtension:
      return "needAuthForNetworkExtension";
    case NEStatus::needAuthForNetworkFilter:
      return "needAuthForNetworkFilter";
    case NEStatus::cannotLoadPreferences:
      return "cannotLoadPreferences";
  }
  return "";
}

std::string_view description(CLISymlinkStatus status) noexcept {
  switch (status) {
    case CLISymlinkStatus::checking:
      return "checking";
    case CLISymlinkStatus::ok:
      return "ok";
    case CLISymlinkStatus::missing:
      return "missing";
    case CLISymlinkStatus::wrongTarget:
      return "wrongTarget";
    case CLISymlinkStatus::notASymlink:
      return "notASymlink";
  }
  return "";
}

}  // namespace tarn::app
