/*
 * Drives the daemon client against a fake daemon whose script decides whether an override is
 * accepted or refused. The tests follow one override from its first send through retries to
 * delivery, giving up or timing out, and check both the completion callback and the
 * persistent-failure callback. A serial queue stands in for the agent's main thread, so results
 * that arrive later are collected in Awaited objects with a time limit. The last test leaves the
 * daemon out and looks at reconnecting.
 */
#include "AgentDaemonClient.h"

#include <gtest/gtest.h>

#include "AgentTestSupport.h"
#include "FakeDaemon.h"

namespace tarn::agent {
namespace {

using namespace std::chrono_literals;
using platform::testing::Awaited;

PolicyOverride sessionOverride() {
  return PolicyOverride{PolicyAction::allow, RuleLifetime::session,
                        FilesystemRule{"/etc/hosts", PolicyAction::allow, FileOperation::read},
                        Date::now(), "User allowed via notification"};
}

// Short delays, so that the whole course of retries takes well under a second.
AgentDaemonClient::Timing fast() {
  AgentDaemonClient::Timing t;
  t.baseRetryInterval = 10ms;
  t.maxRetryInterval = 300ms;
  t.sweepInterval = 5ms;
  t.reconnectUnit = 5ms;
  // Far longer than the other delays because it limits a real call, which a busy machine may slow
  // down.
  t.callTimeout = 2s;
  return t;
}

struct Outcome {
  bool success;
  std::optional<std::string> message;
};

class AgentDaemonClientIntegrationTest : public ::testing::Test {
 protected:
  std::shared_ptr<AgentDaemonClient> makeClient(
      AgentDaemonClient::Timing timing = fast(),
      std::shared_ptr<SteadyClock> clock = systemSteadyClock()) {
    auto client = AgentDaemonClient::create(main, timing, std::move(clock));
    // Joins session, lifetime and reason into one string, so a test can compare the whole report
    // at once, as in "S1 session Failed after 5 retry attempts".
    client->setOnPersistentFailure([this](std::string s, RuleLifetime l, std::string reason) {
      failure.set(s + " " + std::string(description(l)) + " " + reason);
    });
    return client;
  }
  std::size_t overrideCalls() { return service.daemon->calls().size(); }

  tarn::testing::FakeDaemonService service;
  std::shared_ptr<agent::testing::SerialMainQueue> main =
      std::make_shared<agent::testing::SerialMainQueue>();
  Awaited<std::string> failure;
};

TEST_F(AgentDaemonClientIntegrationTest, AcceptedAtOnceCompletesBeforeReturning) {
  ASSERT_TRUE(service.started);
  auto client = makeClient();
  std::optional<Outcome> outcome;
  client->addOverride(sessionOverride(), "S1", "/p/policy.yml",
                      [&](bool ok, std::optional<std::string> m) {
                        outcome = Outcome{ok, m};
                      });
  // Checked without waiting: the callback has to run inside addOverride when the daemon accepts
  // the first send.
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->success);
  EXPECT_FALSE(outcome->message);
  EXPECT_EQ(client->pendingCount(), 0u);
  // The fake daemon records a call as a list: its name, the session, the policy path and the
  // encoded override, which is decoded below to prove that it survives the trip.
  auto call = service.daemon->calls().at(0);
  EXPECT_EQ(call[0], "override");
  EXPECT_EQ(call[1], "S1");
  EXPECT_EQ(call[2], "/p/policy.yml");
  auto sent = decodePolicyOverride(call[3].get<std::string>());
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->lifetime, RuleLifetime::session);
  // An accepted override must not be reported as a failure, so this waits briefly for a report
  // that should not come.
  EXPECT_FALSE(failure.wait(50ms));
}

TEST_F(AgentDaemonClientIntegrationTest, ARefusalIsRetriedFiveTimesThenGivenUp) {
  service.daemon->setScript(tarn::testing::FakeDaemon::Script().saying("Session not found"));
  auto client = makeClient();
  Awaited<Outcome> outcome;
  client->addOverride(sessionOverride(), "S1", "/p", [&](bool ok, std::optional<std::string> m) {
    outcome.set({ok, m});
  });
  // The first refusal queues the override and is not reported to the caller; the outcome comes
  // when the retries are used up.
  EXPECT_FALSE(outcome.isSet());
  EXPECT_EQ(client->pendingCount(), 1u);
  auto result = outcome.wait(10s);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->success);
  EXPECT_EQ(result->message, "Max retries exceeded - daemon unreachable");
  // The failure callback has its own wording, apart from the message given to the completion
  // callback above.
  EXPECT_EQ(failure.wait(5s), "S1 session Failed after 5 retry attempts");
  EXPECT_EQ(overrideCalls(), 6u);  // the first send and five retries
  EXPECT_EQ(client->pendingCount(), 0u);
}

TEST_F(AgentDaemonClientIntegrationTest, ADaemonThatComesBackTakesTheRetry) {
  service.daemon->setScript(tarn::testing::FakeDaemon::Script().saying("Session not found"));
  auto client = makeClient();
  Awaited<Outcome> first, second;
  client->addOverride(sessionOverride(), "S1", "/p", [&](bool ok, std::optional<std::string> m) {
    first.set({ok, m});
  });
  client->addOverride(sessionOverride(), "S2", "/p", [&](bool ok, std::optional<std::string> m) {
    second.set({ok, m});
  });
  // The empty script accepts calls again while both overrides are queued, so their next retries
  // succeed. Two sessions show that one delivery does not stand in for the other.
  service.daemon->setScript(tarn::testing::FakeDaemon::Script());
  ASSERT_TRUE(first.wait(5s));
  ASSERT_TRUE(second.wait(5s));
  EXPECT_TRUE(first.wait()->success);
  EXPECT_TRUE(second.wait()->success);
  EXPECT_FALSE(failure.wait(100ms));
  EXPECT_EQ(client->pendingCount(), 0u);
}

TEST_F(AgentDaemonClientIntegrationTest, SixtySecondsAfterQueuingIsStillInTimeButNoLater) {
  service.daemon->setScript(tarn::testing::FakeDaemon::Script().saying("Session not found"));
  // Time moves only when the test advances it, so the 60-second limit is tested exactly and
  // without real waiting.
  auto clock = std::make_shared<ManualClock>();
  auto timing = fast();
  timing.sweepInterval = {};  // the test sweeps
  timing.baseRetryInterval = 1s;
  timing.maxRetryInterval = 30s;
  auto client = makeClient(timing, clock);
  Awaited<Outcome> outcome;
  client->addOverride(sessionOverride(), "S1", "/p", [&](bool ok, std::optional<std::string> m) {
    outcome.set({ok, m});
  });
  clock->advance(60s);
  // The daemon refuses this retry too, so the override stays queued and the next sweep, at 62 s,
  // is the one that ends it.
  client->processPendingRetries();
  EXPECT_EQ(overrideCalls(), 2u);  // sent at exactly 60 s
  clock->advance(2s);
  client->processPendingRetries();
  EXPECT_EQ(overrideCalls(), 2u);  // past the limit: ended without a send
  ASSERT_TRUE(outcome.isSet());
  EXPECT_EQ(outcome.wait()->message, "Request timed out - daemon unreachable");
  EXPECT_EQ(failure.wait(5s), "S1 session Request timed out after 60 seconds");
}

// Does not use the fixture above, which brings a fake daemon with it.
TEST(AgentDaemonClientWithoutDaemonIntegrationTest, FailsQuicklyAndReconnectsOnTheMainQueue) {
  platform::testing::RuntimeDirectory dir;  // no daemon listens here
  auto main = std::make_shared<agent::testing::SerialMainQueue>();
  auto client = AgentDaemonClient::create(main, fast());
  Awaited<Outcome> outcome;
  const auto start = std::chrono::steady_clock::now();
  client->addOverride(sessionOverride(), "S1", "/p", [&](bool ok, std::optional<std::string> m) {
    outcome.set({ok, m});
  });
  // With no daemon the first send must fail at once; the bound is below the 2 s call timeout, so
  // waiting that timeout out would fail the test.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  auto result = outcome.wait(10s);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->message, "Max retries exceeded - daemon unreachable");
  main->drain();
  int attempts = -1;
  // Reads the counter on the main queue, where the client's reconnecting runs. The initial -1
  // would remain if this work did not run, and the check below would fail.
  main->async([&] { attempts = client->reconnectAttempt(); });
  main->drain();
  EXPECT_GE(attempts, 1);
}

}  // namespace
}  // namespace tarn::agent
