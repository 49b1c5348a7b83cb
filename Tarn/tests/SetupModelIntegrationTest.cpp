/*
 * Drives SetupModel through checks, repairs, restarts and polling, with a scripted daemon service
 * and fakes for registration, the filter, extension activation and the privileged runner. Button
 * presses and status reads go through onMain() to the main queue; the model sends slow work to
 * background threads, and its results return to that queue. settle() follows this back and forth
 * until the results are in, while eventually() waits for things that depend on timers or on
 * another process. Some check and replace methods are called directly on the test's thread and
 * return their answer. The outcome is then read from the model's state, the fakes' call records
 * and the captured log.
 */
#include "SetupModel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "AgentProcess.h"
#include "AppTestSupport.h"
#include "CommandLinkCheck.h"
#include "ScriptedDaemon.h"
#include "TarnShared/Identity.h"
#include "XPCTestSupport.h"
#include "log/Log.h"
#include "registration/FakeRegistration.h"

namespace tarn::app {
namespace {

using namespace std::chrono_literals;
using platform::AppServiceStatus;
using platform::ExtensionActivationResult;
using platform::FilterConfiguration;
using Kind = ExtensionActivationResult::Kind;
using testing::eventually;
using testing::Threads;

// The last member is the enabled flag: the filter check passes the same value with false in that
// place and expects needAuthForNetworkFilter.
FilterConfiguration enabledFilter() { return {true, true, false, "Tarn", true}; }

// GoogleTest builds a new fixture for each test, so the runtime directory, fakes, log and call
// records start fresh and counts begin at zero.
class SetupModelIntegrationTest : public ::testing::Test {
 protected:
  // Leaves the filter enabled but creates no command link and starts no agent process, so a test
  // that wants everything in order must add those two itself.
  void SetUp() override {
    // The sink is process-wide state, installed before the model exists so that lines logged
    // during its creation are captured too. TearDown() takes it out again.
    platform::setLogSink(log);
    ASSERT_TRUE(service.started);
    links = std::filesystem::path(runtime.path()) / "bin";
    std::filesystem::create_directories(links);
    const std::string program = runtime.path() + "/tarn-program";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before anything looks at it.
    std::ofstream(program) << "#!/bin/sh\n";
    // The link belongs at bin/tarn and should point to tarn-program, both inside the runtime
    // directory, so the real /usr/local/bin is not touched.
    paths = {(links / "tarn").string(), program, links.string()};
    filter->set(enabledFilter());
    SetupModel::Dependencies deps;
    deps.mainQueue = main;
    // Background work lands in threads, which is what lets settle() and TearDown() wait for it.
    deps.background = [this](std::function<void()> w) { threads.run(std::move(w)); };
    deps.daemon = std::make_shared<DaemonConnection>(kDaemonServiceName, std::chrono::seconds(2));
    deps.agentLink = link;
    deps.daemonService = daemonService;
    deps.agentService = agentService;
    deps.filterManager = filter;
    deps.extensionActivation = activation;
    deps.runner = runner;
    deps.commandLink = paths;
    deps.openURL = [this](const std::string& url) { opened.push_back(url); };
    // The model's second lasts 5 ms here, a 200th of a real one, which keeps the polling tests
    // short.
    deps.second = 5ms;
    model = SetupModel::create(deps);
    main->run([&] {
      // Runs on the main queue, so reports needs no lock as long as tests also read it through
      // onMain().
      model->setOnStatusChange([this](bool ok) { reports.push_back(ok); });
      link->setAppState(state);
    });
  }
  // The order matters. The model and the link are told first, then running background work is
  // joined, and then the results it handed to the main queue are drained while the fixture's
  // members still exist. The sink goes last, so lines logged on the way still reach it.
  void TearDown() override {
    main->run([&] {
      model->disappeared();
      link->disconnect();
    });
    threads.join();
    main->drain();
    platform::setLogSink(nullptr);
  }

  // Runs f on the main queue and returns its result by value. A lambda that returns reports
  // therefore gives the test a copy, which later callbacks cannot change.
  template <typename F>
  auto onMain(F f) {
    return main->run(f);
  }
  // Background work and what it hands back to the main queue, which may start more.
  void settle() {
    // One round covers one trip to the background and back. A repair that registers a service and
    // then checks it may need several, so a flow with more than four trips would not be finished
    // when this returns.
    for (int round = 0; round < 4; ++round) {
      threads.join();
      main->drain();
    }
  }
  // Nothing here clears the sink between steps, so a match may stem from an earlier step of the
  // same test. Use a text that only the step in question can log.
  bool logged(const std::string& text) { return log->contains("xyz.quorlin.tarn", text); }

  // Must stay ahead of service. Members are built in order of declaration, and a RuntimeDirectory
  // decides where the daemon is looked for, so the service has to start after it.
  platform::testing::RuntimeDirectory runtime;
  testing::ScriptedDaemonService service;
  std::shared_ptr<platform::CapturingSink> log = std::make_shared<platform::CapturingSink>();
  // Must be declared before link, whose initializer already uses it.
  std::shared_ptr<testing::SerialMainQueue> main = std::make_shared<testing::SerialMainQueue>();
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::shared_ptr<NotificationHandler> link =
      NotificationHandler::create({main, kAgentAppServiceName, 10ms});
  std::shared_ptr<platform::testing::FakeAppService> daemonService =
      std::make_shared<platform::testing::FakeAppService>();
  std::shared_ptr<platform::testing::FakeAppService> agentService =
      std::make_shared<platform::testing::FakeAppService>();
  std::shared_ptr<platform::testing::FakeFilterManager> filter =
      std::make_shared<platform::testing::FakeFilterManager>();
  std::shared_ptr<platform::testing::FakeExtensionActivation> activation =
      std::make_shared<platform::testing::FakeExtensionActivation>();
  std::shared_ptr<platform::testing::RecordingRunner> runner =
      std::make_shared<platform::testing::RecordingRunner>([this](const std::vector<std::string>&) {
        // Performs the link command inside the test process, so the link on disk really changes.
        // paths is declared further down and filled by SetUp(), which works because the lambda
        // reads it when called, not when created.
        return platform::privileged::linkCommand(paths);
      });
  std::filesystem::path links;
  platform::CommandLinkPaths paths;
  Threads threads;
  std::shared_ptr<SetupModel> model;
  std::vector<bool> reports;
  std::vector<std::string> opened;
};

// Checks how the daemon's result code and build number become a status. Build numbers must match
// exactly: the second case appends "0" to the current one and expects staleVersion. A code outside
// the known ones, 99, ends as cannotConnect with the bare number in the log.
TEST_F(SetupModelIntegrationTest, TheDaemonsAnswerMapsToItsStatus) {
  struct Case {
    std::int32_t result;
    std::string build;
    DaemonStatus expected;
    // Empty means that the log is not examined, not that it must be silent.
    std::string line;
  } cases[] = {
      {0, tarnBuildNumber(), DaemonStatus::ok, ""},
      {0, tarnBuildNumber() + "0", DaemonStatus::staleVersion, ""},
      {1, "", DaemonStatus::esInvalidArgument,
       "unexpected ES client result: ES_NEW_CLIENT_RESULT_ERR_INVALID_ARGUMENT"},
      {2, "", DaemonStatus::esInternalError,
       "unexpected ES client result: ES_NEW_CLIENT_RESULT_ERR_INTERNAL"},
      {3, "", DaemonStatus::esNotEntitled,
       "unexpected ES client result: ES_NEW_CLIENT_RESULT_ERR_NOT_ENTITLED"},
      {4, "", DaemonStatus::needAuthForFullDiskAccess,
       "Tarn does not yet have full disk access (ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED)"},
      {5, "", DaemonStatus::esNotPrivileged,
       "unexpected ES client result: ES_NEW_CLIENT_RESULT_ERR_NOT_PRIVILEGED"},
      {6, "", DaemonStatus::esTooManyClients,
       "unexpected ES client result: ES_NEW_CLIENT_RESULT_ERR_TOO_MANY_CLIENTS"},
      {99, "", DaemonStatus::cannotConnect, "unexpected ES client result: 99"},
  };
  for (const auto& c : cases) {
    // The members are the result code, the daemon's build, whether the filter answers a ping, and
    // the filter's own build if it gives one. The later tests use the same order.
    service.daemon->set({c.result, c.build, true, std::nullopt});
    EXPECT_EQ(model->checkDaemon(), c.expected) << c.result;
    if (!c.line.empty()) {
      EXPECT_TRUE(logged(c.line)) << c.line;
    }
  }
}

TEST_F(SetupModelIntegrationTest, ADaemonThatDoesNotAnswerIsNotRunningOrAwaitsApproval) {
  platform::testing::RuntimeDirectory empty;  // no daemon here
  EXPECT_EQ(model->checkDaemon(), DaemonStatus::cannotConnect);
  // The connection still fails as before; only the registration state differs, and it turns the
  // same failure into a request for approval.
  daemonService->setStatus(AppServiceStatus::requiresApproval);
  EXPECT_EQ(model->checkDaemon(), DaemonStatus::needAuthForDaemonService);
}

// checkNE() takes the daemon status already found. With ok, esInternalError or staleVersion it
// goes on to ask the daemon about the filter; with the three statuses in the loop it stops at
// once.
TEST_F(SetupModelIntegrationTest, TheNetworkFilterCheck) {
  service.daemon->set({0, tarnBuildNumber(), true, std::nullopt});
  EXPECT_EQ(model->checkNE(DaemonStatus::ok), NEStatus::ok);  // no build number: ok
  service.daemon->set({0, tarnBuildNumber(), true, tarnBuildNumber()});
  EXPECT_EQ(model->checkNE(DaemonStatus::esInternalError), NEStatus::ok);
  service.daemon->set({0, tarnBuildNumber(), true, "other"});
  EXPECT_EQ(model->checkNE(DaemonStatus::staleVersion), NEStatus::staleVersion);

  // The checks above may already have pinged, so the loop is measured against this count rather
  // than zero.
  const int pings = service.daemon->pingCalls();
  for (auto d : {DaemonStatus::cannotConnect, DaemonStatus::needAuthForDaemonService,
                 DaemonStatus::needAuthForFullDiskAccess}) {
    EXPECT_EQ(model->checkNE(d), NEStatus::cannotConnectToDaemon);
  }
  EXPECT_EQ(service.daemon->pingCalls(), pings);  // not asked

  // The daemon still reports the build "other", yet the result is not staleVersion: a disabled
  // filter is noticed ahead of a version mismatch. The load failure below in turn outranks the
  // disabled flag.
  filter->set({true, true, false, "Tarn", false});
  EXPECT_EQ(model->checkNE(DaemonStatus::ok), NEStatus::needAuthForNetworkFilter);
  filter->failLoad("unreadable");
  EXPECT_EQ(model->checkNE(DaemonStatus::ok), NEStatus::cannotLoadPreferences);
}

// The third member is false, so pings go unanswered. The model switches the filter off and on,
// asks once more and then gives up; without that limit a dead filter would be cycled endlessly.
TEST_F(SetupModelIntegrationTest, AFilterThatDoesNotAnswerIsCycledOnceThenNotResponding) {
  service.daemon->set({0, tarnBuildNumber(), false, std::nullopt});
  EXPECT_EQ(model->checkNE(DaemonStatus::ok), NEStatus::cannotConnect);
  // One ping before the cycle and one after it.
  EXPECT_EQ(service.daemon->pingCalls(), 2);
  EXPECT_TRUE(logged("NE not responding, re-enabling filter configuration"));
  EXPECT_TRUE(logged("Filter already enabled, cycling to force startFilter()"));
  // Holds what the model saved, in order. The configuration placed by SetUp() through set() is not
  // among the entries, so the two are the switch-off and the switch-on.
  const auto saved = filter->saved();
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_FALSE(saved[0].enabled);
  EXPECT_TRUE(saved[1].enabled);
  EXPECT_TRUE(logged("Network filter re-enabled successfully"));
}

TEST_F(SetupModelIntegrationTest, EnablingTheFilterConfiguration) {
  // None yet: made with sockets on, packets off and the description.
  filter->set({});
  model->enableFilterConfiguration();
  EXPECT_EQ(filter->current().localizedDescription, "Tarn");
  EXPECT_TRUE(filter->current().filterSockets);
  EXPECT_FALSE(filter->current().filterPackets);
  EXPECT_TRUE(filter->current().enabled);
  EXPECT_TRUE(logged("Network filter enabled successfully"));

  // An existing one keeps its description; a failed switch-off ends the cycle.
  filter->set({true, true, false, "Mine", true});
  // A single error, used up by the first save of the cycle, the switch-off. The switch-on is then
  // not attempted, which is why the total below is two and not three.
  filter->failSaves({"denied"});
  model->enableFilterConfiguration();
  EXPECT_TRUE(logged("Failed to disable filter for cycle: denied"));
  EXPECT_EQ(filter->saved().size(), 2u);  // the one above and the failed one
  EXPECT_EQ(filter->saved().back().localizedDescription, "Mine");

  filter->failLoad("gone");
  model->enableFilterConfiguration();
  EXPECT_TRUE(logged("Failed to load filter preferences: gone"));
}

// Needs all four parts to be right: a current daemon, a running agent, the command link made here
// and the filter that SetUp() enabled.
TEST_F(SetupModelIntegrationTest, AllInOrderReportsOnceAndArmsNoTimer) {
  service.daemon->set({0, tarnBuildNumber(), true, std::nullopt});
  testing::AgentProcess agent;
  ASSERT_TRUE(agent.started());
  std::filesystem::create_symlink(paths.target, paths.linkPath);
  onMain([&] { link->connect(); });
  // The sync line shows that the agent has answered. Starting the model before that could make its
  // first report false and arm the poll.
  ASSERT_TRUE(eventually([&] { return logged("Synced 0 prompts from TarnAgent"); }));
  onMain([&] { model->appeared(); });
  ASSERT_TRUE(eventually([&] { return onMain([&] { return !reports.empty(); }); }));
  // The first report has arrived by now. Settling gives a surplus second one time to show up, so
  // the comparison with exactly one true means something.
  settle();
  EXPECT_EQ(onMain([&] { return reports; }), std::vector<bool>{true});
  EXPECT_TRUE(onMain([&] { return model->allOK(); }));
  EXPECT_FALSE(onMain([&] { return model->isPollArmed(); }));
}

// No agent runs and no command link exists, so these two keep the poll going while the daemon is
// in order.
TEST_F(SetupModelIntegrationTest, WhileSomethingIsWrongOnlyThatIsPolled) {
  service.daemon->set({0, tarnBuildNumber(), true, std::nullopt});
  onMain([&] { model->refresh(); });
  // The refresh accounts for one report, so three mean that polls have followed it.
  ASSERT_TRUE(eventually([&] { return onMain([&] { return reports.size() >= 3; }); }));
  const auto seen = onMain([&] { return reports; });
  EXPECT_EQ(seen[0], false);
  EXPECT_EQ(onMain([&] { return model->agentStatus(); }), AgentStatus::cannotConnect);
  EXPECT_EQ(onMain([&] { return model->cliStatus(); }), CLISymlinkStatus::missing);
  EXPECT_EQ(onMain([&] { return model->daemonStatus(); }), DaemonStatus::ok);
  // The daemon was checked by the refresh only: the polls skip what is in order.
  EXPECT_EQ(service.daemon->statusCalls(), 1);
  // The link becomes right: the next poll notices it.
  std::filesystem::create_symlink(paths.target, paths.linkPath);
  // The agent is still unreachable, so polling has not stopped and can pick up the new link
  // without another refresh.
  ASSERT_TRUE(eventually(
      [&] { return onMain([&] { return model->cliStatus() == CLISymlinkStatus::ok; }); }));
}

// The registration fake does not alter the scripted daemon. The status after a repair therefore
// comes from the check that follows it, and the daemon's answer has to be set before the button is
// pressed.
TEST_F(SetupModelIntegrationTest, RepairingTheDaemon) {
  service.daemon->set({0, tarnBuildNumber(), true, std::nullopt});
  onMain([&] { model->fixDaemon(); });  // not registered: registered at once
  settle();
  // calls() is cumulative, so the comparison further down repeats these two entries before the new
  // ones.
  EXPECT_EQ(daemonService->calls(), (std::vector<std::string>{"status", "register"}));
  EXPECT_EQ(onMain([&] { return model->daemonStatus(); }), DaemonStatus::ok);
  EXPECT_EQ(onMain([&] { return reports.size(); }), 1u);
  // No check has run yet at the press, so the logged status is the initial one, checking.
  EXPECT_TRUE(logged("User clicked Fix Sandbox Daemon button (status: checking)"));
  EXPECT_TRUE(logged("Daemon registered successfully"));

  // The single error hits the next register call. The unregister before it succeeds, so the list
  // below still ends with an attempt to register.
  daemonService->failRegister({"no luck"});
  onMain([&] { model->fixDaemon(); });  // registered: unregistered first
  settle();
  EXPECT_EQ(daemonService->calls(),
            (std::vector<std::string>{"status", "register", "status", "unregister", "register"}));
  EXPECT_TRUE(logged("Unregistering existing daemon before re-registration"));
  EXPECT_TRUE(logged("Failed to register daemon: no luck"));

  // An event source that is not permitted (a daemon not running as root): 'Approve' registers
  // the services again, as its instruction says, and opens no settings view.
  service.daemon->set({4, "", true, std::nullopt});
  onMain([&] { model->refresh(); });
  settle();
  ASSERT_EQ(onMain([&] { return model->daemonStatus(); }), DaemonStatus::needAuthForFullDiskAccess);
  // The refresh may have added calls of its own, so the repair is judged by growth from here and
  // by the last entry, not by a full list.
  const auto before = daemonService->calls();
  service.daemon->set({0, tarnBuildNumber(), true, std::nullopt});
  onMain([&] { model->fixDaemon(); });
  settle();
  EXPECT_TRUE(opened.empty());
  const auto after = daemonService->calls();
  ASSERT_GT(after.size(), before.size());
  EXPECT_EQ(after.back(), "register");
  EXPECT_EQ(onMain([&] { return model->daemonStatus(); }), DaemonStatus::ok);
}

TEST_F(SetupModelIntegrationTest, AnAgentThatFailsTwiceIsRetriedOnce) {
  // Two errors for two attempts: "first" causes an unregister and a retry, and "second" ends the
  // repair. A third register call would appear in the list below.
  agentService->failRegister({"first", "second"});
  onMain([&] { model->fixAgent(); });
  settle();
  EXPECT_EQ(agentService->calls(),
            (std::vector<std::string>{"status", "register", "unregister", "register"}));
  EXPECT_TRUE(logged("Initial agent registration failed, retrying: first"));
  EXPECT_TRUE(logged("Failed to register TarnAgent: second"));
  EXPECT_EQ(onMain([&] { return model->agentStatus(); }), AgentStatus::cannotConnect);
}

// For an outdated daemon fixDaemon() takes the restart path, as the "Restart Services" log line
// shows, instead of registering the daemon alone.
TEST_F(SetupModelIntegrationTest, AnOutdatedServiceIsRestartedAndAFailedRestartKeepsItsError) {
  service.daemon->set({0, "old", true, std::nullopt});
  onMain([&] { model->refresh(); });
  settle();
  ASSERT_EQ(onMain([&] { return model->daemonStatus(); }), DaemonStatus::staleVersion);
  EXPECT_TRUE(onMain([&] { return model->anyOutdated(); }));

  // Makes the restart fail at the daemon, its first step. The checks below show that the agent and
  // the extension are then left alone.
  daemonService->failUnregister({"cannot stop"});
  // Within the same turn of the main queue: the restart's end comes on a later one.
  EXPECT_TRUE(onMain([&] {
    model->fixDaemon();
    return model->isRestarting();
  }));
  settle();
  EXPECT_TRUE(logged("User clicked Restart Services button"));
  EXPECT_EQ(onMain([&] { return model->restartError(); }), "cannot stop");
  EXPECT_TRUE(logged("Restart failed: cannot stop"));
  EXPECT_FALSE(onMain([&] { return model->isRestarting(); }));
  EXPECT_TRUE(agentService->calls().empty());  // the agent was not touched
  EXPECT_EQ(activation->submitted(), 0);

  // A second press clears the error; this run goes through.
  service.daemon->set({0, tarnBuildNumber(), true, std::nullopt});
  // Press and read share one turn of the main queue, so the missing error proves that the press
  // itself clears it, not the successful end of the run.
  EXPECT_EQ(onMain([&] {
              model->restartServices();
              return model->restartError();
            }),
            std::nullopt);
  settle();
  EXPECT_TRUE(logged("Restart: complete"));
  EXPECT_EQ(onMain([&] { return model->restartError(); }), std::nullopt);
  // The failed run left no calls here, so both entries belong to the second run. Unlike a repair,
  // a restart does not ask for the status first.
  EXPECT_EQ(agentService->calls(), (std::vector<std::string>{"unregister", "register"}));
}

// The call returns one answer although the activation reports twice; the log shows that both
// reports were received. An approval still pending and a required reboot count as success, and
// only a failure gives an error.
TEST_F(SetupModelIntegrationTest, AReplacementThatReportsTwiceEndsItsWaitOnce) {
  activation->script({{Kind::requiresApproval, ""}, {Kind::success, ""}});
  EXPECT_TRUE(model->replaceNetworkExtension());
  settle();
  EXPECT_TRUE(logged("Restart: network extension replacement requires approval"));
  EXPECT_TRUE(logged("Restart: network extension replaced successfully"));

  activation->script({{Kind::failure, "refused"}});
  const auto failed = model->replaceNetworkExtension();
  // Stops the test here if the call succeeded, since a successful result has no error to read in
  // the next line.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "refused");
  activation->script({{Kind::needsReboot, ""}});
  EXPECT_TRUE(model->replaceNetworkExtension());
}

TEST_F(SetupModelIntegrationTest, ActivatingTheFilterAfterAnApproval) {
  service.daemon->set({0, tarnBuildNumber(), true, std::nullopt});
  activation->script({{Kind::requiresApproval, ""}});
  onMain([&] { model->fixNetworkExtension(); });
  settle();
  EXPECT_EQ(onMain([&] { return model->neStatus(); }), NEStatus::needAuthForNetworkExtension);

  // Removes the configuration, so that the enabled filter found at the end must have been created
  // by the activation.
  filter->set({});
  activation->script({{Kind::requiresApproval, ""}, {Kind::success, ""}});
  onMain([&] { model->fixNetworkExtension(); });
  // Waits for the log line first, because enabling the filter follows the activation's second
  // report and settle() alone may come too early.
  ASSERT_TRUE(eventually([&] { return logged("Network extension activated successfully"); }));
  settle();
  EXPECT_EQ(onMain([&] { return model->neStatus(); }), NEStatus::ok);
  EXPECT_TRUE(filter->current().enabled);

  EXPECT_TRUE(logged("Network extension requires user approval in System Settings"));
  EXPECT_TRUE(logged("Network extension activation completed"));

  // Each outcome: the request's own line, then the setup page's.
  struct Case {
    Kind kind;
    NEStatus expected;
    std::string requestLine;
    std::string line;
  } cases[] = {
      {Kind::needsReboot, NEStatus::needSystemReboot,
       "Network extension will complete after reboot",
       "Network extension requires reboot to complete replacement"},
      {Kind::failure, NEStatus::cannotConnect, "Network extension request failed: nope",
       "Network extension activation failed: nope"},
  };
  for (const auto& c : cases) {
    // Both cases get the text "nope", but it appears only in the failure's log lines; the reboot
    // lines have no room for a reason.
    activation->script({{c.kind, "nope"}});
    onMain([&] { model->fixNetworkExtension(); });
    settle();
    EXPECT_EQ(onMain([&] { return model->neStatus(); }), c.expected);
    EXPECT_TRUE(logged(c.requestLine)) << c.requestLine;
    EXPECT_TRUE(logged(c.line)) << c.line;
  }
}

TEST_F(SetupModelIntegrationTest, StoppingAllServices) {
  // The flag is read in the same turn as the press, before the background work can report its end
  // and reset it.
  EXPECT_TRUE(onMain([&] {
    model->stopAllServices();
    return model->isStopping();
  }));
  settle();
  EXPECT_FALSE(onMain([&] { return model->isStopping(); }));
  EXPECT_EQ(onMain([&] { return model->stopError(); }), std::nullopt);
  EXPECT_EQ(activation->submitted(), 0);  // the filter stays

  // The first stop ended without an error. This one fails at the agent, and the service's own
  // message must reach both stopError() and the log.
  agentService->failUnregister({"busy"});
  onMain([&] { model->stopAllServices(); });
  settle();
  EXPECT_EQ(onMain([&] { return model->stopError(); }), "busy");
  EXPECT_TRUE(logged("Stop all failed: busy"));
}

TEST_F(SetupModelIntegrationTest, RepairingTheCommandLink) {
  // A valid symlink to an existing program, but not to paths.target, which separates wrongTarget
  // from missing.
  std::filesystem::create_symlink("/bin/sh", paths.linkPath);
  onMain([&] { model->refresh(); });
  settle();
  EXPECT_EQ(onMain([&] { return model->cliStatus(); }), CLISymlinkStatus::wrongTarget);
  // The status must fall back to checking within the press itself, so the page does not show the
  // old fault while the repair runs.
  EXPECT_EQ(onMain([&] {
              model->fixCLISymlink();
              return model->cliStatus();
            }),
            CLISymlinkStatus::checking);
  settle();
  EXPECT_EQ(onMain([&] { return model->cliStatus(); }), CLISymlinkStatus::ok);
  // Exactly one privileged run, with this single argument. The runner really rewrites the link, so
  // the ok above was read from disk.
  EXPECT_EQ(runner->runs(), (std::vector<std::vector<std::string>>{{"link-command"}}));
  // Names the status from before the press, so the line has to be logged before the status is set
  // to checking.
  EXPECT_TRUE(logged("User clicked Fix CLI Symlink button (status: wrongTarget)"));
}

}  // namespace
}  // namespace tarn::app
