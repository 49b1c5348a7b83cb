/*
 * Drives the app's link to the agent with real processes: the link talks to a test agent in a
 * child process, which passes decisions on to a fake daemon. Denials go in through the agent's
 * standard input and come out as prompts in the AppState. The state is read on the serial queue
 * that stands in for the main thread, hence the many main->run calls. Effects that cross a process
 * boundary are awaited with eventually, while fixed sleeps serve to show that something does not
 * happen.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "AgentProcess.h"
#include "AppTestSupport.h"
#include "FakeDaemon.h"
#include "NotificationHandler.h"
#include "TarnShared/Identity.h"
#include "log/Log.h"

namespace tarn::app {
namespace {

using namespace std::chrono_literals;
using testing::AgentProcess;
using testing::eventually;

const std::string kPolicy = "/w/.tarn/policy.yml";
// Each denial must stay on one line, because AgentProcess::deny sends it as the last field of a
// line. The prompts show them as "/etc/hosts", "/etc/passwd" and "example.com:443".
const std::string kHosts = R"({"file":{"_0":{"path":"/etc/hosts","operation":"read"}}})";
const std::string kPasswd = R"({"file":{"_0":{"path":"/etc/passwd","operation":"write"}}})";
const std::string kNet = R"({"network":{"_0":{"host":"example.com","port":443}}})";

// What a completion reported. The count lets a test tell a completion that ran once from one that
// ran twice or not at all.
struct Outcome {
  int calls = 0;
  bool ok = false;
  std::optional<std::string> message;
};

// The members are built in the order written, so the daemon and its runtime directory exist before
// the link and outlast it. An AgentProcess is created in the test body, after that directory is
// set up.
class AgentLinkIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon.started);
    platform::setLogSink(log);
    main->run([&] { link->setAppState(state); });
  }
  // Disconnects while the capturing sink is still installed, then takes the sink away before the
  // fixture releases it.
  void TearDown() override {
    main->run([&] { link->disconnect(); });
    platform::setLogSink(nullptr);
  }

  void connect() {
    main->run([&] { link->connect(); });
  }
  // Copies the targets out on the queue, in the store's order with the front prompt first, so the
  // caller can compare them on its own thread.
  std::vector<std::string> targets() {
    return main->run([&] {
      std::vector<std::string> out;
      for (const auto& p : state->promptStore().prompts()) out.push_back(p.denial.target());
      return out;
    });
  }
  // Returns the first match, or nullopt if no prompt has that target. The tests dereference the
  // result only after waiting for the prompt to arrive.
  std::optional<Uuid> idOf(const std::string& target) {
    return main->run([&]() -> std::optional<Uuid> {
      for (const auto& p : state->promptStore().prompts()) {
        if (p.denial.target() == target) return p.id;
      }
      return std::nullopt;
    });
  }
  // Returns once the request is made, possibly before it is answered. The completion shares
  // ownership of the outcome, so a late answer still writes to a live object.
  std::shared_ptr<Outcome> decide(const Uuid& id, const std::string& action,
                                  const std::string& lifetime) {
    auto outcome = std::make_shared<Outcome>();
    main->run([&] {
      link->handlePrompt(id, action, lifetime, kPolicy,
                         [outcome](bool ok, std::optional<std::string> m) {
                           ++outcome->calls;
                           outcome->ok = ok;
                           outcome->message = m;
                         });
    });
    return outcome;
  }
  // Goes through the queue, so a completion already queued ahead of this call is counted.
  int callsOf(const Outcome& o) {
    return main->run([&] { return o.calls; });
  }

  tarn::testing::FakeDaemonService daemon;  // also the private runtime directory
  std::shared_ptr<platform::CapturingSink> log = std::make_shared<platform::CapturingSink>();
  std::shared_ptr<testing::SerialMainQueue> main = std::make_shared<testing::SerialMainQueue>();
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::shared_ptr<NotificationHandler> link =
      NotificationHandler::create({main, kAgentAppServiceName, 10ms});
};

TEST_F(AgentLinkIntegrationTest, SyncsAfterConnectingAndFollowsTheAgentsNotices) {
  AgentProcess agent;
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(agent.deny("S1", kPolicy, kHosts));
  ASSERT_TRUE(agent.deny("S1", kPolicy, kNet));
  connect();
  // The agent sends newest first; each add goes to the front.
  ASSERT_TRUE(eventually([&] { return targets().size() == 2; }));
  // The network denial is newer, so it arrives first; the hosts denial follows and is put in front
  // of it.
  EXPECT_EQ(targets(), (std::vector<std::string>{"/etc/hosts", "example.com:443"}));
  EXPECT_TRUE(log->contains("xyz.quorlin.tarn", "Synced 2 prompts from TarnAgent"));

  ASSERT_TRUE(agent.deny("S2", kPolicy, kPasswd));
  ASSERT_TRUE(eventually([&] { return targets().size() == 3; }));
  EXPECT_EQ(targets().front(), "/etc/passwd");

  // A decision goes through the agent to the daemon; the agent's removal notice follows.
  auto decided = decide(*idOf("/etc/hosts"), "allow", "once");
  ASSERT_TRUE(eventually([&] { return callsOf(*decided) == 1; }));
  EXPECT_TRUE(decided->ok);
  // Needs no wait: the decision's successful answer has come back, so the daemon has already been
  // called.
  ASSERT_EQ(daemon.daemon->calls().size(), 1u);
  EXPECT_EQ(daemon.daemon->calls()[0][0], "override");
  // The removal is a notice separate from the answer, so it gets a wait of its own.
  ASSERT_TRUE(eventually([&] { return targets().size() == 2; }));

  auto dismissed = std::make_shared<Outcome>();
  // Looked up outside the block below: idOf itself uses main->run, and calling that from the
  // queue's own thread would wait for itself forever.
  const Uuid net = *idOf("example.com:443");
  main->run([&] {
    link->dismissPrompt(net, [dismissed](bool ok, auto m) {
      ++dismissed->calls;
      dismissed->ok = ok;
      dismissed->message = m;
    });
  });
  ASSERT_TRUE(eventually([&] { return callsOf(*dismissed) == 1; }));
  EXPECT_TRUE(dismissed->ok);
  ASSERT_TRUE(eventually([&] { return targets().size() == 1; }));

  const auto build = link->getAgentBuildNumber();
  EXPECT_EQ(build, tarnBuildNumber());
}

TEST_F(AgentLinkIntegrationTest, AnAgentStartedLaterIsFoundByTheReconnects) {
  connect();
  // No agent runs yet, so a count of at least 1 shows that the first connection failed and a retry
  // was begun.
  ASSERT_TRUE(eventually([&] { return main->run([&] { return link->reconnectAttempt() >= 1; }); }));
  EXPECT_TRUE(log->contains("xyz.quorlin.tarn", "TarnAgent connection invalidated"));
  AgentProcess agent;
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(agent.deny("S1", kPolicy, kHosts));
  ASSERT_TRUE(eventually([&] { return targets().size() == 1; }));
  // The agent answered: the count starts again.
  EXPECT_EQ(main->run([&] { return link->reconnectAttempt(); }), 0);
}

TEST_F(AgentLinkIntegrationTest, ARestartedAgentIsSyncedAndOldPromptsStay) {
  auto first = std::make_unique<AgentProcess>();
  ASSERT_TRUE(first->started());
  ASSERT_TRUE(first->deny("S1", kPolicy, kHosts));
  connect();
  ASSERT_TRUE(eventually([&] { return targets().size() == 1; }));
  // The prompt from S1 exists only in the app from here on. The second agent is told of S2 alone,
  // so a total of two proves that the old prompt was kept.
  first.reset();  // killed
  AgentProcess second;
  ASSERT_TRUE(second.started());
  ASSERT_TRUE(second.deny("S2", kPolicy, kNet));
  ASSERT_TRUE(eventually([&] { return targets().size() == 2; }));
  EXPECT_TRUE(log->contains("xyz.quorlin.tarn",
                            "TarnAgent connection interrupted, invalidating for clean reconnect"));
}

TEST_F(AgentLinkIntegrationTest, AfterGivingUpARefreshReconnects) {
  connect();
  // All ten attempts have to fail first, so this wait gets 20 seconds instead of the default 10.
  ASSERT_TRUE(eventually(
      [&] {
        return log->contains("xyz.quorlin.tarn",
                             "Giving up on TarnAgent connection after 10 attempts");
      },
      20s));
  EXPECT_TRUE(log->contains("xyz.quorlin.tarn", "Reconnecting to TarnAgent (attempt 10/10)"));
  AgentProcess agent;
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(agent.deny("S1", kPolicy, kHosts));
  // Time for a stray reconnect to show itself; with an agent running and holding a prompt, it
  // would fill the list.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(targets().empty());  // given up: nothing reconnects by itself
  main->run([&] { link->reconnectIfDisconnected(); });
  ASSERT_TRUE(eventually([&] { return targets().size() == 1; }));
}

TEST_F(AgentLinkIntegrationTest, ADecisionWhoseAgentGoesAwayCompletesOnceWithTheFailure) {
  daemon.daemon->setScript(tarn::testing::FakeDaemon::Script().held());
  AgentProcess agent;
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(agent.deny("S1", kPolicy, kHosts));
  connect();
  ASSERT_TRUE(eventually([&] { return targets().size() == 1; }));
  auto decided = decide(*idOf("/etc/hosts"), "allow", "session");
  // Waits until the daemon has the call, so that the decision is under way when the agent is
  // killed.
  ASSERT_TRUE(eventually([&] { return !daemon.daemon->calls().empty(); }));
  agent.stop();
  ASSERT_TRUE(eventually([&] { return callsOf(*decided) == 1; }));
  EXPECT_FALSE(decided->ok);
  EXPECT_TRUE(decided->message.has_value());
  // Leaves room for a second completion of the same request, which would raise the count to 2.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(callsOf(*decided), 1);
}

// Nothing calls connect() here. The completion has run by the time decide returns, so the outcome
// is read without waiting.
TEST_F(AgentLinkIntegrationTest, WithoutAConnectionCallsFailAtOnce) {
  auto decided = decide(Uuid::random(), "allow", "once");
  EXPECT_EQ(decided->calls, 1);
  EXPECT_FALSE(decided->ok);
  EXPECT_EQ(decided->message, "Not connected to TarnAgent");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(link->getAgentBuildNumber(), std::nullopt);
  // The bound shows that the missing connection is reported directly and not after a long timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_TRUE(
      log->contains("xyz.quorlin.tarn", "No connection to TarnAgent for build number check"));
}

TEST_F(AgentLinkIntegrationTest, AfterDisconnectNoticesNoLongerArrive) {
  AgentProcess agent;
  ASSERT_TRUE(agent.started());
  connect();
  // The sync message proves that the link was up. Without this wait the list could be empty merely
  // because the connection had not been made yet.
  ASSERT_TRUE(eventually(
      [&] { return log->contains("xyz.quorlin.tarn", "Synced 0 prompts from TarnAgent"); }));
  main->run([&] { link->disconnect(); });
  ASSERT_TRUE(agent.deny("S1", kPolicy, kHosts));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(targets().empty());
  EXPECT_FALSE(main->run([&] { return link->isConnected(); }));
}

}  // namespace
}  // namespace tarn::app
