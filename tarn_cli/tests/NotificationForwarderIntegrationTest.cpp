/*
 * Drives the notification forwarder through a real XPC listener running inside the test, and also
 * with no listener at all. The fixture points TARN_RUNTIME_DIR at a temporary directory, serve()
 * publishes a recording agent there, and the tests check the calls it recorded or the time the
 * forwarder took. Where an agent is wanted, serve() must come before the forwarder connects.
 */
#include "NotificationForwarder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "RecordingAgent.h"
#include "TempDir.h"
#include "xpc/XPCListener.h"

namespace tarn::cli {
namespace {

using namespace std::chrono_literals;
using testing::RecordingAgent;

class NotificationForwarderIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("TARN_RUNTIME_DIR", dir_.path().c_str(), 1); }
  void TearDown() override {
    // Null in a test that never calls serve().
    if (listener_) listener_->invalidate();
    ::unsetenv("TARN_RUNTIME_DIR");
  }

  void serve() {
    listener_ = platform::XPCListener::forService(kAgentServiceName, kAgentServiceScope);
    listener_->setDelegate([this](const std::shared_ptr<platform::XPCConnection>& connection) {
      connection->setExportedInterface(tarnNotificationProtocol().interface());
      connection->setExportedObject(tarnNotificationProtocol().exporting(agent_));
      connection->resume();
      return true;
    });
    ASSERT_TRUE(listener_->resume());
  }

  // Polls every 10 ms for up to 5 s, because a forwarded call may reach the agent after the
  // forwarder has returned. It stops at `calls` or more, so the tests compare the exact list
  // themselves.
  bool eventually(std::size_t calls) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (agent_->calls().size() < calls) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  testing::TempDir dir_;
  std::shared_ptr<RecordingAgent> agent_ = std::make_shared<RecordingAgent>();
  // Declared last, so this reference is dropped first, while the agent and the directory still
  // exist.
  std::shared_ptr<platform::XPCListener> listener_;
};

TEST_F(NotificationForwarderIntegrationTest, ForwardsTheSessionToTheAgent) {
  serve();
  auto forwarder = NotificationForwarder::create();
  forwarder->connectToAgent();
  EXPECT_TRUE(forwarder->isConnected());
  forwarder->forwardSessionStarted("ABC123", "claude", "file", "sandbox");
  forwarder->forwardDenial("ABC123", "/p/.tarn/policy.yml",
                           Denial{FileDenial{"/etc/shadow", "read", "cat"}});
  forwarder->forwardSessionEnded("ABC123", 42, "normal", 3);
  forwarder->forwardTelemetryEnabled(false);
  // Five is the ping from connectToAgent() plus the four forwarded calls.
  ASSERT_TRUE(eventually(5));
  EXPECT_EQ(agent_->calls(),
            (std::vector<std::string>{"ping", "start ABC123 claude file sandbox", "denial ABC123",
                                      "end ABC123 42 normal 3", "telemetry off"}));
  forwarder->disconnect();
  EXPECT_FALSE(forwarder->isConnected());
}

// Best effort: with no agent every call returns at once; a connection that failed ends the
// ping's wait instead of running it out (a session start and end reconnect each time).
TEST_F(NotificationForwarderIntegrationTest, AnAbsentAgentDelaysNothing) {
  auto forwarder = NotificationForwarder::create();
  const auto started = std::chrono::steady_clock::now();
  forwarder->connectToAgent();
  forwarder->forwardSessionStarted("ABC123", "sh", "default", "observe");
  forwarder->forwardSessionEnded("ABC123", 1, "error", 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  forwarder->disconnect();
}

TEST_F(NotificationForwarderIntegrationTest, ATelemetryToggleWaitsTwoSecondsAtMost) {
  // Set before serve() so that even the first ping goes unanswered; calls are still recorded, as
  // the final check shows.
  agent_->silent = true;
  serve();
  auto forwarder = NotificationForwarder::create();
  const auto started = std::chrono::steady_clock::now();
  // Connects (the ping's reply is dropped, which fails it at once), then the call, whose answer
  // is waited for 2 s.
  forwarder->forwardTelemetryEnabled(true);
  const auto waited = std::chrono::steady_clock::now() - started;
  // The lower bound leaves 100 ms of slack under the 2 s wait. The upper one leaves 1.5 s for
  // connecting, yet a second full wait, 4 s in all, would fail.
  EXPECT_GE(waited, 1900ms);
  EXPECT_LT(waited, 3500ms);
  EXPECT_EQ(agent_->calls(), (std::vector<std::string>{"ping", "telemetry on"}));
  forwarder->disconnect();
}

}  // namespace
}  // namespace tarn::cli
