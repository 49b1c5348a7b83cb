/*
 * Runs the headless installation against fakes for the two services, the extension activation and
 * the filter, and checks the printed lines, the exit status and what the fakes recorded. A test
 * scripts the fakes, calls the fixture's run(), then compares the returned lines and looks into
 * the fakes or the temporary directory. The fakes live as long as one test, so the cases of a loop
 * share them and have to set again whatever state they depend on.
 */
#include "HeadlessInstaller.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "XPCTestSupport.h"
#include "log/Log.h"
#include "registration/FakeRegistration.h"

namespace tarn::app {
namespace {

using namespace std::chrono_literals;
using platform::AppServiceStatus;
using Kind = platform::ExtensionActivationResult::Kind;

class HeadlessInstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setLogSink(log);
    // No code here creates the program the link points to, so the finished link dangles and has to
    // be inspected without following it.
    deps.commandLink = {dir.path() + "/bin/tarn", dir.path() + "/program", dir.path() + "/bin"};
  }
  void TearDown() override { platform::setLogSink(nullptr); }

  // A wrong status is reported with EXPECT, so the lines still come back for the caller to
  // compare. getline drops the final newline, which makes lines.back() the last printed text and
  // not an empty string.
  std::vector<std::string> run(int expectedStatus) {
    std::ostringstream out;
    EXPECT_EQ(runHeadlessInstall(deps, out), expectedStatus);
    std::vector<std::string> lines;
    std::istringstream in(out.str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  platform::testing::RuntimeDirectory dir;
  std::shared_ptr<platform::CapturingSink> log = std::make_shared<platform::CapturingSink>();
  std::shared_ptr<platform::testing::FakeAppService> daemon =
      std::make_shared<platform::testing::FakeAppService>();
  std::shared_ptr<platform::testing::FakeAppService> agent =
      std::make_shared<platform::testing::FakeAppService>();
  std::shared_ptr<platform::testing::FakeExtensionActivation> activation =
      std::make_shared<platform::testing::FakeExtensionActivation>();
  std::shared_ptr<platform::testing::FakeFilterManager> filter =
      std::make_shared<platform::testing::FakeFilterManager>();
  // Declared after the fakes because members are initialised in declaration order and this one
  // takes their pointers. The empty braces are the command link, which SetUp fills in.
  HeadlessDependencies deps{daemon, agent, activation, filter, {}, 1ms};
};

TEST_F(HeadlessInstallerTest, EverythingSucceeds) {
  EXPECT_EQ(run(0), (std::vector<std::string>{
                        "Daemon: registered", "TarnAgent: registered", "CLI symlink: created",
                        "Network Extension: requesting activation...",
                        "Network Extension: activated/updated", "Network Filter: enabled"}));
  EXPECT_EQ(std::filesystem::read_symlink(deps.commandLink.linkPath), deps.commandLink.target);
  EXPECT_TRUE(filter->current().enabled);
  EXPECT_EQ(filter->current().localizedDescription, "Tarn");
  // The status is read before registering, and a service that is not registered gets no unregister
  // call.
  EXPECT_EQ(daemon->calls(), (std::vector<std::string>{"status", "register"}));
}

TEST_F(HeadlessInstallerTest, RegisteredServicesAreUnregisteredFirst) {
  daemon->setStatus(AppServiceStatus::enabled);
  // A service still waiting for approval counts as registered too, so it is also removed first.
  agent->setStatus(AppServiceStatus::requiresApproval);
  run(0);
  EXPECT_EQ(daemon->calls(), (std::vector<std::string>{"status", "unregister", "register"}));
  EXPECT_EQ(agent->calls(), (std::vector<std::string>{"status", "unregister", "register"}));
}

TEST_F(HeadlessInstallerTest, OnlyTheRegistrationsDecideTheExitStatus) {
  // The error lists are used up one per registration attempt. The daemon has one attempt, so
  // "boom" alone gives status 1; the agent has two, so {"first"} still ends in 0, while {"first",
  // "second"} gives 1 and prints the second error.
  struct Case {
    const char* name;
    std::vector<std::string> daemonErrors, agentErrors;
    int status;
    std::vector<std::string> firstLines;
  } cases[] = {
      {"daemon fails", {"boom"}, {}, 1, {"Daemon: failed - boom", "TarnAgent: registered"}},
      {"agent retried",
       {},
       {"first"},
       0,
       {"Daemon: registered", "TarnAgent: retrying registration...", "TarnAgent: registered"}},
      {"agent fails twice",
       {},
       {"first", "second"},
       1,
       {"Daemon: registered", "TarnAgent: retrying registration...", "TarnAgent: failed - second"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    daemon->failRegister(c.daemonErrors);
    agent->failRegister(c.agentErrors);
    const auto lines = run(c.status);
    // Guards the iterator range below: begin() plus a count larger than the vector would be
    // undefined.
    ASSERT_GE(lines.size(), c.firstLines.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + c.firstLines.size()),
              c.firstLines);
    EXPECT_EQ(lines.back(), "Network Filter: enabled");  // the later steps still ran
  }
}

TEST_F(HeadlessInstallerTest, TheActivationsFirstReportEndsTheInstaller) {
  struct Case {
    // In the first case a success follows the approval report; it must be ignored, or the filter
    // would be enabled and its line printed last.
    std::vector<platform::ExtensionActivationResult> reports;
    std::string last;
  } cases[] = {
      {{{Kind::requiresApproval, ""}, {Kind::success, ""}},
       "Network Extension: requires approval; register the services as root (sudo "
       "scripts/install)"},
      {{{Kind::needsReboot, ""}},
       "Network Extension: replaced \u2014 reboot required to complete the update"},
      {{{Kind::failure, "no filter"}}, "Network Extension: failed - no filter"},
  };
  for (const auto& c : cases) {
    activation->script(c.reports);
    // Resets the configuration so that the check below speaks of this run alone.
    filter->set({});
    const auto lines = run(0);
    EXPECT_EQ(lines.back(), c.last);
    EXPECT_FALSE(filter->current().enabled);  // not touched
  }
  // A single report with default values lets the run continue to the filter step. The reason for
  // the failed save goes to the log, not to the printed line, and the status remains 0.
  activation->script({{}});
  filter->failSaves({"read-only"});
  EXPECT_EQ(run(0).back(), "Network Filter: failed to enable");
  EXPECT_TRUE(log->contains("xyz.quorlin.tarn", "Failed to enable filter: read-only"));
}

TEST_F(HeadlessInstallerTest, TheCommandLinkReplacesAFileAndADanglingLinkButNotADirectory) {
  std::filesystem::create_directories(deps.commandLink.directory);
  // A check that follows links would take this one for absent, although its name is in use. Index
  // 2 is the link's line, after those of the daemon and the agent.
  std::filesystem::create_symlink(dir.path() + "/gone", deps.commandLink.linkPath);
  EXPECT_EQ(run(0)[2], "CLI symlink: created");
  // The link from the previous run has to go first, since opening the path for writing would
  // follow it and create the program instead of a plain file here.
  std::filesystem::remove(deps.commandLink.linkPath);
  std::ofstream(deps.commandLink.linkPath) << "old";
  EXPECT_EQ(run(0)[2], "CLI symlink: created");
  std::filesystem::remove(deps.commandLink.linkPath);
  std::filesystem::create_directory(deps.commandLink.linkPath);
  EXPECT_EQ(run(0)[2], "CLI symlink: failed - " + deps.commandLink.linkPath +
                           " is a directory (may need sudo)");
  EXPECT_TRUE(std::filesystem::is_directory(deps.commandLink.linkPath));
}

}  // namespace
}  // namespace tarn::app
