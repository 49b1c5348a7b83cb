#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "PolicyCommandRun.h"
#include "TarnShared/XPCProtocols.h"
#include "xpc/XPCListener.h"

namespace tarn::cli {
namespace {

using testing::PolicyProject;

// Settings files are compared as whole text, so the two-space indent and the absence of a final
// newline are part of what the tests require.
const std::string kDisabledFile = "{\n  \"telemetry_enabled\": false\n}";
const std::string kEnabledFile = "{\n  \"telemetry_enabled\": true\n}";

// The home lies beside the project directory, hence the step up. An absent file gives an empty
// optional, which differs from a file that is empty.
std::optional<std::string> settingsOf(const PolicyProject& project) {
  return project.read("../home/.tarn/settings.json");
}

// Stands in for the notification agent on its socket: answers pings, records the switch.
class AgentStandIn : public TarnNotificationProtocol {
 public:
  explicit AgentStandIn(bool accept) : accept_(accept) {}
  void pingWithReply(ReplyBlock<bool> reply) override { reply(true); }
  void sendDenialNotificationWithSessionId(std::string, std::string, Bytes,
                                           ReplyBlock<bool> reply) override {
    reply(true);
  }
  void sessionStartedWithSessionId(std::string, std::string, std::string, std::string,
                                   ReplyBlock<bool> reply) override {
    reply(true);
  }
  void sessionEndedWithSessionId(std::string, std::uint64_t, std::string, std::uint32_t,
                                 ReplyBlock<bool> reply) override {
    reply(true);
  }
  void setTelemetryEnabledWithEnabled(bool enabled, ReplyBlock<bool> reply) override {
    {
      // The value is stored before the reply goes out, so a caller that has its answer will find
      // it in switches(). The inner block ends first, so the reply block never runs with the mutex
      // held.
      std::lock_guard guard(mutex_);
      switches_.push_back(enabled);
    }
    reply(accept_);
  }
  std::vector<bool> switches() {
    // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
    std::lock_guard guard(mutex_);
    return switches_;
  }

 private:
  // Decides the answer to the telemetry switch alone; the other calls reply true whatever it
  // holds.
  const bool accept_;
  std::mutex mutex_;
  std::vector<bool> switches_;
};

// Each test has a project and home of its own; `startAgent` puts an agent on its socket.
class TelemetryCommandIntegrationTest : public ::testing::Test {
 protected:
  // The body runs before the members are destroyed, so the listener is shut down while the project
  // still exists. The variable is process-wide and would otherwise carry over into the next test.
  ~TelemetryCommandIntegrationTest() override {
    if (listener_) listener_->invalidate();
    ::unsetenv("TARN_RUNTIME_DIR");
  }

  std::shared_ptr<AgentStandIn> startAgent(bool accept) {
    // The runtime directory and the variable naming it are set up before the listener is created
    // and resumed, so the listener starts with both in place.
    std::filesystem::create_directories(project_.runtime());
    EXPECT_EQ(::setenv("TARN_RUNTIME_DIR", project_.runtime().c_str(), 1), 0);
    auto agent = std::make_shared<AgentStandIn>(accept);
    listener_ = platform::XPCListener::forService(kAgentServiceName, kAgentServiceScope);
    // The lambda holds its own shared_ptr, so the agent lives as long as the delegate even if the
    // test drops the returned pointer.
    listener_->setDelegate([agent](const std::shared_ptr<platform::XPCConnection>& connection) {
      connection->setExportedInterface(tarnNotificationProtocol().interface());
      connection->setExportedObject(tarnNotificationProtocol().exporting(agent));
      return true;
    });
    EXPECT_TRUE(listener_->resume());
    return agent;
  }

  PolicyProject project_;
  std::shared_ptr<platform::XPCListener> listener_;
};

TEST_F(TelemetryCommandIntegrationTest, ShowsAndSetsTheSwitch) {
  struct Step {
    std::vector<std::string> args;
    std::string out;
    std::optional<std::string> settings;  // afterwards; nothing: no file
  };
  // The steps share one home and build on each other: the first finds no file, and showing the
  // switch must not create one. The second disable checks that repeating a setting succeeds and
  // leaves the same text.
  const Step steps[] = {
      {{"telemetry"}, "Telemetry is enabled\n", std::nullopt},
      {{"telemetry", "disable"}, "Telemetry disabled\n", kDisabledFile},
      {{"telemetry"}, "Telemetry is disabled\n", kDisabledFile},
      {{"telemetry", "disable"}, "Telemetry disabled\n", kDisabledFile},
      {{"telemetry", "enable"}, "Telemetry enabled\n", kEnabledFile},
      {{"telemetry"}, "Telemetry is enabled\n", kEnabledFile},
  };
  const auto agent = startAgent(true);
  for (const auto& step : steps) {
    SCOPED_TRACE(::testing::PrintToString(step.args));
    const auto r = project_.run(step.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, step.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(settingsOf(project_), step.settings);
  }
  // Three of the six steps set the switch, and the repeated disable is sent again although nothing
  // differs. Showing the state sends nothing.
  EXPECT_EQ(agent->switches(), (std::vector<bool>{false, false, true}));
}

// Without an agent the command waits for it in vain, then reports the switch as set.
TEST_F(TelemetryCommandIntegrationTest, UnreachableAgentKeepsTheEndpointOverride) {
  // The file starts without a switch. After the rewrite telemetry_url is still there, while the
  // key named other is gone.
  project_.write("../home/.tarn/settings.json",
                 "{\"telemetry_url\": \"http://127.0.0.1:9/c\", \"other\": 1}");
  const auto r = project_.run({"telemetry", "disable"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Telemetry disabled\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(settingsOf(project_),
            "{\n  \"telemetry_enabled\": false,\n  \"telemetry_url\": \"http://127.0.0.1:9/c\"\n}");
}

TEST_F(TelemetryCommandIntegrationTest, UsageErrorsChangeNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {"telemetry", "on"},      {"telemetry", "Enable"}, {"telemetry", "enable", "disable"},
      {"telemetry", "--force"}, {"telemetry", ""},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    // A fresh project for each case keeps a file written by one bad command line from being blamed
    // on the next.
    PolicyProject project;
    const auto r = project.run(args);
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(r.err.empty());
    EXPECT_FALSE(settingsOf(project));
  }
}

// A switch that could not be saved is reported as a failure, not as set.
TEST_F(TelemetryCommandIntegrationTest, UnsavedSwitchIsAnError) {
  const auto agent = startAgent(true);
  PolicyProject& project = project_;
  // A regular file in place of the directory makes saving fail even for root, which a permission
  // change would not.
  project.write("../home/.tarn", "a file where the settings directory belongs\n");
  for (const char* action : {"disable", "enable"}) {
    SCOPED_TRACE(action);
    const auto r = project.run({"telemetry", action});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: Failed to save the telemetry setting in ~/.tarn/settings.json\n");
  }
  // With no readable settings the command shows the default, so the failed disable has left no
  // trace.
  const auto shown = project.run({"telemetry"});
  EXPECT_EQ(shown.out, "Telemetry is enabled\n");
  EXPECT_TRUE(agent->switches().empty());  // nothing changed, so the agent is not told
}

// The agent replies false here, yet the saved file alone decides the outcome: status 0, the usual
// message and nothing on the error stream.
TEST_F(TelemetryCommandIntegrationTest, AgentThatRefusesChangesNothingForTheCommand) {
  const auto agent = startAgent(false);
  const auto r = project_.run({"telemetry", "enable"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Telemetry enabled\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(settingsOf(project_), kEnabledFile);
  EXPECT_EQ(agent->switches(), std::vector<bool>{true});
}

}  // namespace
}  // namespace tarn::cli
