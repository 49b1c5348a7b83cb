/*
 * Checks the wording, colour, button and instruction that display() produces for the statuses of
 * the daemon, the agent, the network extension and the command link. A test builds a table whose
 * rows pair one display() result with hand-written expectations, and expectRows() compares them
 * field by field. The texts are repeated here in full, so a change of wording in the code under
 * test has to be made here too. A last test covers description(), which turns a status into the
 * name of its case.
 */
#include "ServiceStatus.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarn::app {
namespace {

using Kind = ButtonState::Kind;

// One status with its actual and expected display. Rows are filled by position, so moving a member
// means reordering the values in the four tables.
struct Row {
  // A view, not a copy: it must refer to text that outlives the table, as the string literals used
  // here do.
  std::string_view name;
  // Computed while the table is being built, before expectRows() has set up a trace, so a crash
  // inside display() would not be labelled with the row's name.
  StepDisplay shown;
  std::string label;
  StepColor color;
  Kind button;
  std::string buttonText;
  // std::nullopt means that no instruction is expected. It does not compare equal to an empty
  // string, so a display that returned "" instead would fail.
  std::optional<std::string> instruction;
};

// Shared by the daemon's cannotConnect and needAuthForDaemonService rows and by the extension's
// needAuthForNetworkExtension row, so these three statuses must keep the same wording.
const std::string kRegister =
    "The service is not registered or not running. Click 'Approve' to register and start it; it "
    "asks for an administrator's password.";
// Expected for four of the event source errors. esInternalError is the exception and has its own
// text in its row.
const std::string kBroken =
    "This Tarn build is broken; please report the bug and update if possible.";

// Uses EXPECT rather than ASSERT throughout, so one wrong field hides neither the row's other
// fields nor the rows after it.
void expectRows(const std::vector<Row>& rows) {
  for (const auto& r : rows) {
    // Lasts until the end of the loop body and adds the row's name to failures reported there,
    // which would otherwise point at the same few lines for any row.
    SCOPED_TRACE(std::string(r.name));
    EXPECT_EQ(r.shown.label, r.label);
    EXPECT_EQ(r.shown.color, r.color);
    EXPECT_EQ(r.shown.button.kind, r.button);
    EXPECT_EQ(r.shown.button.text, r.buttonText);
    EXPECT_EQ(r.shown.instruction, r.instruction);
    // Only checking is checking, only ok is OK, and neither carries an instruction.
    EXPECT_EQ(r.shown.isChecking, r.button == Kind::inProgress);
    // Both flags are derived from the expected button, so a cta or notice row requires isChecking
    // and isOK to be false.
    EXPECT_EQ(r.shown.isOK, r.button == Kind::ok);
  }
}

TEST(ServiceStatusTest, DaemonRows) {
  using S = DaemonStatus;
  // The label ends in the single character U+2026; three separate dots would not match. The
  // needAuthForFullDiskAccess row pairs a label about disk access with an instruction about
  // CAP_NET_ADMIN, so neither text can be derived from the other.
  expectRows({
      {"checking", display(S::checking), "Checking\u2026", StepColor::gray, Kind::inProgress, "",
       std::nullopt},
      {"ok", display(S::ok), "Running", StepColor::green, Kind::ok, "", std::nullopt},
      {"staleVersion", display(S::staleVersion), "Outdated", StepColor::orange, Kind::cta,
       "Restart", "Daemon is running an older version. Restart to apply the update."},
      {"cannotConnect", display(S::cannotConnect), "Not Running", StepColor::red, Kind::cta,
       "Approve", kRegister},
      {"needAuthForDaemonService", display(S::needAuthForDaemonService), "Requires Approval",
       StepColor::yellow, Kind::cta, "Approve", kRegister},
      {"needAuthForFullDiskAccess", display(S::needAuthForFullDiskAccess),
       "Full Disk Access Required", StepColor::yellow, Kind::cta, "Approve",
       "The daemon runs, but the kernel refused its event source the process events it follows "
       "sessions by: it needs CAP_NET_ADMIN in the machine's own network namespace, which a "
       "container or a reduced capability set takes away. Run the services on the host with "
       "their full capabilities."},
      {"esInvalidArgument", display(S::esInvalidArgument), "ES Invalid Argument (Tarn Bug)",
       StepColor::red, Kind::cta, "Try Again", kBroken},
      {"esInternalError", display(S::esInternalError), "ES Internal Error", StepColor::red,
       Kind::cta, "Try Again",
       "The event source has run into an internal error; please report a bug and "
       "update your build if possible."},
      {"esNotEntitled", display(S::esNotEntitled), "ES Not Entitled (Tarn Bug)", StepColor::red,
       Kind::cta, "Try Again", kBroken},
      {"esNotPrivileged", display(S::esNotPrivileged), "ES Not Privileged (Tarn Bug)",
       StepColor::red, Kind::cta, "Try Again", kBroken},
      {"esTooManyClients", display(S::esTooManyClients), "ES Too Many Clients (Tarn Bug)",
       StepColor::red, Kind::cta, "Try Again", kBroken},
  });
}

// Unlike the daemon, an agent that cannot be reached offers 'Register' and has an instruction of
// its own instead of kRegister.
TEST(ServiceStatusTest, AgentRows) {
  using S = AgentStatus;
  expectRows({
      {"checking", display(S::checking), "Checking\u2026", StepColor::gray, Kind::inProgress, "",
       std::nullopt},
      {"ok", display(S::ok), "Running", StepColor::green, Kind::ok, "", std::nullopt},
      {"staleVersion", display(S::staleVersion), "Outdated", StepColor::orange, Kind::cta,
       "Restart", "Agent is running an older version. Restart to apply the update."},
      {"cannotConnect", display(S::cannotConnect), "Not Running", StepColor::red, Kind::cta,
       "Register", "Cannot connect to agent. Please register the notification agent."},
  });
}

// Two rows expect a notice instead of a cta: waiting for the daemon and waiting for a reboot.
// Their buttons still carry text. Three statuses share the button text 'Enable' but differ in
// label and instruction.
TEST(ServiceStatusTest, NetworkExtensionRows) {
  using S = NEStatus;
  expectRows({
      {"checking", display(S::checking), "Checking\u2026", StepColor::gray, Kind::inProgress, "",
       std::nullopt},
      {"ok", display(S::ok), "Running", StepColor::green, Kind::ok, "", std::nullopt},
      {"staleVersion", display(S::staleVersion), "Outdated", StepColor::orange, Kind::cta,
       "Restart", "Network extension is running an older version. Restart to apply the update."},
      {"cannotConnect", display(S::cannotConnect), "Not Responding", StepColor::red, Kind::cta,
       "Enable",
       "The network filter is enabled but its process is not responding. Click 'Enable' to start "
       "it again."},
      {"cannotConnectToDaemon", display(S::cannotConnectToDaemon), "Waiting on Daemon",
       StepColor::red, Kind::notice, "Waiting",
       "Cannot check network extension status because the daemon is not running. Fix daemon "
       "first."},
      {"needSystemReboot", display(S::needSystemReboot), "Reboot Required", StepColor::orange,
       Kind::notice, "Reboot Required", "Reboot to complete the network extension update."},
      {"needAuthForNetworkExtension", display(S::needAuthForNetworkExtension), "Requires Approval",
       StepColor::yellow, Kind::cta, "Approve", kRegister},
      {"needAuthForNetworkFilter", display(S::needAuthForNetworkFilter), "Filter Disabled",
       StepColor::orange, Kind::cta, "Enable",
       "The network filter is off. Click 'Enable' to turn it on again."},
      {"cannotLoadPreferences", display(S::cannotLoadPreferences), "Configuration Error",
       StepColor::red, Kind::cta, "Enable",
       "Failed to load network filter preferences. Click 'Enable' to reinstall the extension."},
  });
}

// The good state reads "Linked" here, not "Running". A missing link is orange and gets 'Add Link',
// while something wrong already at the path is red and gets 'Relink'.
TEST(ServiceStatusTest, CommandLinkRows) {
  using S = CLISymlinkStatus;
  expectRows({
      {"checking", display(S::checking), "Checking\u2026", StepColor::gray, Kind::inProgress, "",
       std::nullopt},
      {"ok", display(S::ok), "Linked", StepColor::green, Kind::ok, "", std::nullopt},
      {"missing", display(S::missing), "Not Linked", StepColor::orange, Kind::cta, "Add Link",
       "The tarn command is not available. Click 'Add Link' to create the symlink."},
      {"wrongTarget", display(S::wrongTarget), "Wrong Target", StepColor::red, Kind::cta, "Relink",
       "The symlink points to the wrong location. Click 'Relink' to fix it."},
      {"notASymlink", display(S::notASymlink), "Not a Symlink", StepColor::red, Kind::cta, "Relink",
       "A non-symlink file exists at /usr/local/bin/tarn. Click 'Relink' to replace it."},
  });
}

// Samples each of the four status types. The names matter beyond this test: the setup model's
// integration test expects them inside log lines, such as "(status: wrongTarget)".
TEST(ServiceStatusTest, DescriptionsAreTheCaseNames) {
  EXPECT_EQ(description(DaemonStatus::needAuthForDaemonService), "needAuthForDaemonService");
  EXPECT_EQ(description(DaemonStatus::esTooManyClients), "esTooManyClients");
  EXPECT_EQ(description(AgentStatus::staleVersion), "staleVersion");
  EXPECT_EQ(description(NEStatus::needAuthForNetworkFilter), "needAuthForNetworkFilter");
  EXPECT_EQ(description(CLISymlinkStatus::notASymlink), "notASymlink");
}

}  // namespace
}  // namespace tarn::app
