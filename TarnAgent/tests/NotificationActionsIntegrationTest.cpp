// The notification actions end to end on the desktop side: the agent's freedesktop centre on a
// private session bus, a notification server the test acts through, and a daemon stand-in on a
// real socket.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <algorithm>
#include <map>

#include "AgentNotificationHandler.h"
#include "AgentTestSupport.h"
#include "FakeDaemon.h"
#include "PrivateSessionBus.h"
#include "app/QtMainQueue.h"
#include "notifications/FakeNotificationServer.h"
#include "notifications/FreedesktopNotificationCenter.h"

namespace tarn::agent {
namespace {

const std::string kPolicy = "/w/.tarn/policy.yml";

// Polls `done` while running this thread's Qt events, without which work queued for the main
// thread would never run. The condition is tested before the time limit, so one that already holds
// returns at once. A condition that is always false turns the call into a fixed wait, used where a
// test has to show that nothing happens.
bool spinUntil(const std::function<bool()>& done, int limitMs = 5000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > limitMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
  return true;
}

// Each test starts with one notification on the server and one stored prompt, both for /etc/hosts,
// so the prompt counts below include that one until it is answered.
class NotificationActionsIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so a machine without the bus daemon
    // reports a skip and not a failure.
    if (!bus.running()) GTEST_SKIP() << "dbus-daemon is not available";
    ASSERT_TRUE(service.started);
    server = std::make_unique<platform::FakeNotificationServer>(bus.address());
    ASSERT_TRUE(server->registered());
    auto main = std::make_shared<QtMainQueue>();
    auto center =
        std::make_shared<platform::FreedesktopNotificationCenter>("tarn-agent", bus.address());
    // Unlike the unit tests, no clock-driven queue is handed in: batches run in real time, and the
    // tests have to wait for their effects.
    handler = AgentNotificationHandler::create(
        {main, center, AgentDaemonClient::create(main), opener, {}, {}, nullptr});
    ASSERT_TRUE(handler->start());
    handler->handleDenial("S1", kPolicy, FileDenial{"/etc/hosts", "read", "cat"});
    // Waiting until this notification is shown closes its batch, so denials handed in by a test
    // start a new one.
    ASSERT_TRUE(spinUntil([&] { return server->latest().has_value(); }));
  }

  // The bus is declared first and so destroyed last, after the server and the handler that are
  // connected to it.
  platform::testing::PrivateSessionBus bus;
  tarn::testing::FakeDaemonService service;
  std::unique_ptr<platform::FakeNotificationServer> server;
  std::shared_ptr<testing::RecordingOpener> opener = std::make_shared<testing::RecordingOpener>();
  std::shared_ptr<AgentNotificationHandler> handler;
};

TEST_F(NotificationActionsIntegrationTest, AllowActionsDeliverTheirLifetime) {
  const auto shown = *server->latest();
  EXPECT_EQ(shown.summary, "Tarn: File Access Blocked");
  EXPECT_EQ(shown.body, "cat tried to read /etc/hosts");
  // The list alternates keys and labels, so five actions make ten strings. View Details is offered
  // under the key "default", which is also what a click on the notification itself reports.
  EXPECT_EQ(shown.actions,
            (std::vector<std::string>{"default", "View Details", "ALLOW_ONCE", "Allow Once",
                                      "ALLOW_SESSION", "Allow Session", "ALLOW_ALWAYS",
                                      "Allow Always", "DISMISS", "Dismiss"}));
  server->invokeAction(shown.id, "ALLOW_ALWAYS");
  ASSERT_TRUE(spinUntil([&] { return !service.daemon->calls().empty(); }));
  // In a recorded call, element 1 is the session, 2 the policy path and 3 the encoded override.
  auto call = service.daemon->calls()[0];
  EXPECT_EQ(call[2], kPolicy);
  auto sent = decodePolicyOverride(call[3].get<std::string>());
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->lifetime, RuleLifetime::permanent);
  EXPECT_EQ(sent->reason, "User allowed via notification");
  EXPECT_EQ(std::get<FilesystemRule>(sent->rule),
            (FilesystemRule{"/etc/hosts", PolicyAction::allow, FileOperation::read}));
  // An allow uses up the prompt, which must be gone by the time the call has been seen.
  EXPECT_EQ(handler->promptStore().count(), 0u);
}

TEST_F(NotificationActionsIntegrationTest, ViewDetailsOpensThePromptAndDismissKeepsIt) {
  const auto id = handler->promptStore().find(kPolicy, "file", "/etc/hosts");
  // The handler also accepts the VIEW_DETAILS key itself, although the server lists this action as
  // "default". Viewing decides nothing, so the prompt stays and the daemon hears nothing.
  server->invokeAction(server->latest()->id, "VIEW_DETAILS");
  ASSERT_TRUE(spinUntil([&] { return !opener->all().empty(); }));
  EXPECT_EQ(opener->all()[0], "tarn://prompt/" + id->text());
  EXPECT_EQ(handler->promptStore().count(), 1u);
  EXPECT_TRUE(service.daemon->calls().empty());
}

TEST_F(NotificationActionsIntegrationTest, AForgedActionAllowsNothing) {
  // The identifier and the key are those of a genuine allow; what differs is that the signal does
  // not come from the notification server.
  platform::sendForgedActionInvoked(bus.address(), server->latest()->id, "ALLOW_ALWAYS");
  // An absence cannot be waited for, so events run for 300 ms to give a wrongly accepted action
  // time to show.
  spinUntil([] { return false; }, 300);
  EXPECT_TRUE(service.daemon->calls().empty());
  EXPECT_EQ(handler->promptStore().count(), 1u);
}

// Every response the server can give, each on a notification of its own: what reaches the daemon,
// what opens the app, whether the notification is withdrawn and the prompt kept.
TEST_F(NotificationActionsIntegrationTest, EveryResponseThroughTheServer) {
  // A row with a `lifetime` expects an override to be sent and must also give its `rule`, which is
  // dereferenced below. A row without one expects no daemon call and a kept prompt.
  struct Case {
    const char* name;
    Denial denial;
    const char* action;  // none: the user closes the notification
    std::optional<RuleLifetime> lifetime;
    std::optional<OverrideRule> rule;  // what an allow sends
    bool opensPrompt;
  };
  // Each row has a target of its own: a repeat of one within five seconds would not be notified,
  // and the wait for a new notification would fail. The signal row chooses an allow yet expects
  // nothing to be sent, because no override rule exists for signals.
  const std::vector<Case> cases{
      {"allow once", FileDenial{"/w/once", "write", "sh"}, "ALLOW_ONCE", RuleLifetime::once,
       FilesystemRule{"/w/once", PolicyAction::allow, FileOperation::write}, false},
      {"allow session, an IPv6 address", NetworkDenial{"2001:db8::1", 443, "curl"}, "ALLOW_SESSION",
       RuleLifetime::session,
       NetworkRule{"2001:db8::1", PolicyAction::allow, std::vector<std::uint16_t>{443}, {}, {}, {}},
       false},
      {"allow always", ExecDenial{"/usr/bin/git", {"git", "push"}, "sh"}, "ALLOW_ALWAYS",
       RuleLifetime::permanent,
       ExecRule::fromArgs("/usr/bin/git", {"git", "push"}, PolicyAction::allow), false},
      {"allow on a signal", SignalDenial{9, 1, "sh"}, "ALLOW_ONCE", {}, {}, false},
      {"the notification clicked", FileDenial{"/w/click", "read", "cat"}, "default", {}, {}, true},
      {"dismiss", FileDenial{"/w/dismiss", "read", "cat"}, "DISMISS", {}, {}, false},
      {"closed by the user", FileDenial{"/w/closed", "read", "cat"}, nullptr, {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server, the daemon and the opener keep their records across rows and from SetUp, so each
    // row compares against the counts taken here.
    const auto shownBefore = server->notifications().size();
    const auto callsBefore = service.daemon->calls().size();
    const auto openedBefore = opener->all().size();
    handler->handleDenial("S1", kPolicy, c.denial);
    ASSERT_TRUE(spinUntil([&] { return server->notifications().size() > shownBefore; }));
    const auto shown = *server->latest();
    // The prompt's identifier is fetched before the action, since an allow removes the prompt and
    // it could not be found afterwards.
    const auto id = handler->promptStore().find(kPolicy, c.denial.typeString(), c.denial.target());
    ASSERT_TRUE(id);
    if (c.action) {
      server->invokeAction(shown.id, c.action);
    } else {
      server->dismiss(shown.id);
    }

    if (c.lifetime) {
      ASSERT_TRUE(spinUntil([&] { return service.daemon->calls().size() > callsBefore; }));
      auto sent = decodePolicyOverride(service.daemon->calls().back()[3].get<std::string>());
      ASSERT_TRUE(sent);
      EXPECT_EQ(sent->lifetime, *c.lifetime);
      EXPECT_EQ(sent->rule, *c.rule);
      EXPECT_FALSE(handler->promptStore().get(*id));
      // The answered notification must have been withdrawn, not merely acted on.
      for (const auto& open : server->openNotifications()) EXPECT_NE(open.id, shown.id);
      continue;
    }
    if (c.opensPrompt) {
      ASSERT_TRUE(spinUntil([&] { return opener->all().size() > openedBefore; }));
      EXPECT_EQ(opener->all().back(), "tarn://prompt/" + id->text());
    } else {
      // Dismissing, closing and the signal row should have no effect, so this waits a fixed time
      // before comparing.
      spinUntil([] { return false; }, 300);
      EXPECT_EQ(opener->all().size(), openedBefore);
    }
    EXPECT_EQ(service.daemon->calls().size(), callsBefore);
    EXPECT_TRUE(handler->promptStore().get(*id));
  }
}

// An allow withdraws the batch notification of its policy too; the batch's prompts stay.
TEST_F(NotificationActionsIntegrationTest, AnAllowWithdrawsTheBatchOfItsPolicy) {
  const auto single = *server->latest();
  const auto shownBefore = server->notifications().size();
  // Both denials fall into one window and form a batch, apart from the single notification that
  // SetUp has already shown.
  handler->handleDenial("S1", kPolicy, FileDenial{"/w/1", "read", "cat"});
  handler->handleDenial("S1", kPolicy, FileDenial{"/w/2", "read", "cat"});
  ASSERT_TRUE(spinUntil([&] { return server->notifications().size() > shownBefore; }));
  const auto batch = *server->latest();
  ASSERT_EQ(batch.summary, "Tarn: 2 Operations Blocked");
  server->invokeAction(single.id, "ALLOW_ONCE");
  // Looks among the notifications the agent itself closed, so a closing by the user would not
  // count.
  auto withdrawn = [&] {
    const auto ids = server->closedByClient();
    return std::find(ids.begin(), ids.end(), batch.id) != ids.end();
  };
  ASSERT_TRUE(spinUntil(withdrawn));
  EXPECT_TRUE(server->openNotifications().empty());
  // Only /etc/hosts is allowed, hence one call. Of three prompts, those for /w/1 and /w/2 remain.
  EXPECT_EQ(service.daemon->calls().size(), 1u);
  EXPECT_FALSE(handler->promptStore().find(kPolicy, "file", "/etc/hosts"));
  EXPECT_EQ(handler->promptStore().count(), 2u);
}

// An allow chosen on a batch acts on every denial of the batch; the batch's prompts are
// answered. Clicking a batch opens the app without a prompt.
TEST_F(NotificationActionsIntegrationTest, ABatchAllowActsOnEveryDenialOfTheBatch) {
  const auto shownBefore = server->notifications().size();
  handler->handleDenial("S1", kPolicy, FileDenial{"/w/1", "read", "cat"});
  handler->handleDenial("S1", kPolicy, FileDenial{"/w/2", "write", "sh"});
  ASSERT_TRUE(spinUntil([&] { return server->notifications().size() > shownBefore; }));
  const auto batch = *server->latest();
  EXPECT_EQ(batch.summary, "Tarn: 2 Operations Blocked");
  EXPECT_EQ(batch.expireTimeout, 0);  // stays until answered
  server->invokeAction(batch.id, "ALLOW_SESSION");
  ASSERT_TRUE(spinUntil([&] { return service.daemon->calls().size() >= 2; }));
  std::vector<OverrideRule> rules;
  for (const auto& call : service.daemon->calls()) {
    EXPECT_EQ(call[2], kPolicy);
    auto sent = decodePolicyOverride(call[3].get<std::string>());
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->lifetime, RuleLifetime::session);
    rules.push_back(sent->rule);
  }
  // The overrides arrive in the order of the denials, and each keeps its own operation: read for
  // /w/1, write for /w/2.
  EXPECT_EQ(rules, (std::vector<OverrideRule>{
                       FilesystemRule{"/w/1", PolicyAction::allow, FileOperation::read},
                       FilesystemRule{"/w/2", PolicyAction::allow, FileOperation::write}}));
  EXPECT_FALSE(handler->promptStore().find(kPolicy, "file", "/w/1"));
  EXPECT_FALSE(handler->promptStore().find(kPolicy, "file", "/w/2"));
  // What is left is the prompt for /etc/hosts from SetUp, which was not part of the batch.
  EXPECT_EQ(handler->promptStore().count(), 1u);

  // A second batch is needed for the click, as the first has been answered. Its paths are new, so
  // they are not held back as repeats.
  const auto shownAfterFirst = server->notifications().size();
  handler->handleDenial("S1", kPolicy, FileDenial{"/w/3", "read", "cat"});
  handler->handleDenial("S1", kPolicy, FileDenial{"/w/4", "read", "cat"});
  ASSERT_TRUE(spinUntil([&] { return server->notifications().size() > shownAfterFirst; }));
  server->invokeAction(server->latest()->id, "default");
  ASSERT_TRUE(spinUntil([&] { return !opener->all().empty(); }));
  EXPECT_EQ(opener->all(), std::vector<std::string>{"<app>"});
}

// Two sessions of one project share a batch: each of its actions acts on every denial in the
// session the denial was refused in, not all in the latest session.
TEST_F(NotificationActionsIntegrationTest, ABatchActsOnEachDenialInItsOwnSession) {
  for (const char* action : {"ALLOW_SESSION", "ALLOW_ONCE", "ALLOW_ALWAYS"}) {
    SCOPED_TRACE(action);
    // The action's name goes into the paths to make them differ from round to round; otherwise the
    // later rounds would repeat targets within five seconds and show no notification.
    const std::string tag = action;
    const auto shownBefore = server->notifications().size();
    const auto callsBefore = service.daemon->calls().size();
    // The first and the last denial share a session and the middle one does not. Using one session
    // for the whole batch, be it the first or the latest, would put /w/b- under EARLIER and fail
    // the comparison.
    handler->handleDenial("EARLIER", kPolicy, FileDenial{"/w/a-" + tag, "read", "cat"});
    handler->handleDenial("LATER", kPolicy, FileDenial{"/w/b-" + tag, "read", "cat"});
    handler->handleDenial("EARLIER", kPolicy, FileDenial{"/w/c-" + tag, "read", "cat"});
    ASSERT_TRUE(spinUntil([&] { return server->notifications().size() > shownBefore; }));
    const auto batch = *server->latest();
    ASSERT_EQ(batch.summary, "Tarn: 3 Operations Blocked");
    server->invokeAction(batch.id, action);
    ASSERT_TRUE(spinUntil([&] { return service.daemon->calls().size() >= callsBefore + 3; }));
    std::map<std::string, std::string> sessionOf;
    // One copy is taken so that both iterators belong to the same vector. The loop skips the calls
    // of earlier rounds, three of them in the second round and six in the third.
    const auto calls = service.daemon->calls();
    for (auto call = calls.begin() + static_cast<std::ptrdiff_t>(callsBefore); call != calls.end();
         ++call) {
      auto sent = decodePolicyOverride((*call)[3].get<std::string>());
      ASSERT_TRUE(sent);
      // Keyed by path, the comparison does not depend on the order in which the overrides arrive.
      sessionOf[std::get<FilesystemRule>(sent->rule).path] = (*call)[1].get<std::string>();
    }
    EXPECT_EQ(sessionOf, (std::map<std::string, std::string>{{"/w/a-" + tag, "EARLIER"},
                                                             {"/w/b-" + tag, "LATER"},
                                                             {"/w/c-" + tag, "EARLIER"}}));
  }
}

}  // namespace
}  // namespace tarn::agent

int main(int argc, char** argv) {
  // The application object has to exist before a test runs Qt events, which is why these tests
  // bring their own main.
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
