/*
 * Drives FreedesktopNotificationCenter over D-Bus against a FakeNotificationServer, both connected
 * to a dbus-daemon started for the test. Answers come through the Qt event loop, so tests spin it
 * with spinUntil(), also where they show that nothing arrives. The fixture builds bus, server and
 * centre in that order and collects the user's responses in a vector. The last two tests do
 * without the fixture, to cover a bus with no notification service and no bus at all.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "PrivateSessionBus.h"
#include "notifications/FakeNotificationServer.h"
#include "notifications/FreedesktopNotificationCenter.h"

namespace tarn::platform {
namespace {

using testing::PrivateSessionBus;

// Runs the event loop until `done` holds or the limit passes.
bool spinUntil(const std::function<bool()>& done, int limitMs = 5000) {
  // The condition is tested before the clock, so one that already holds returns true without
  // running any events. The short sleep keeps the loop from using a full core while nothing is
  // pending. A condition that is never true makes this a plain wait: with a limit of 100 it runs
  // events for about 100 ms and returns false.
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > limitMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
  return true;
}

NotificationRequest request(std::string identifier, std::string title = "Title") {
  NotificationRequest r;
  r.identifier = std::move(identifier);
  r.content.title = std::move(title);
  r.content.body = "Body";
  // Has to match the category set in SetUp(), which supplies the action buttons.
  r.content.categoryIdentifier = "CAT";
  // The nested braces make a JSON object, {"k": "v"}, which the response test reads back.
  r.content.userInfo = {{"k", "v"}};
  return r;
}

class FreedesktopNotificationCenterIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed ASSERT here keeps the test body from running, so the tests can use server
    // and center unchecked.
    if (!bus.running()) GTEST_SKIP() << "dbus-daemon is not available";
    server = std::make_unique<FakeNotificationServer>(bus.address());
    ASSERT_TRUE(server->registered());
    center = std::make_unique<FreedesktopNotificationCenter>("tarn-agent", bus.address());
    ASSERT_TRUE(center->busConnected());
    center->setNotificationCategories(
        {{"CAT", {{"ALLOW_ONCE", "Allow Once", false}, {"DISMISS", "Dismiss", false}}}});
    // Completes at once and keeps a copy, so tests can look at the responses after the handler has
    // returned.
    center->setResponseHandler([this](const NotificationResponse& r, std::function<void()> done) {
      responses.push_back(r);
      done();
    });
  }

  // Posts and waits until the server has it; its server id.
  std::uint32_t post(NotificationRequest r) {
    // The outer optional tells whether the completion ran, the inner one holds its error. Success
    // is thus an engaged outer with an empty inner, distinct from no answer yet.
    std::optional<std::optional<std::string>> result;
    center->add(std::move(r), [&](std::optional<std::string> e) { result = e; });
    // EXPECT, not ASSERT: the fatal form returns without a value and does not compile in a
    // function that returns one.
    EXPECT_TRUE(spinUntil([&] { return result.has_value(); }));
    EXPECT_FALSE(result && *result) << **result;
    return server->latest() ? server->latest()->id : 0;
  }

  // Members are destroyed in reverse order, so the centre and the server go before the bus they
  // are connected to.
  PrivateSessionBus bus;
  std::unique_ptr<FakeNotificationServer> server;
  std::unique_ptr<FreedesktopNotificationCenter> center;
  std::vector<NotificationResponse> responses;
};

TEST_F(FreedesktopNotificationCenterIntegrationTest, PostsWithTheCategoryActions) {
  post(request("a", "Tarn: File Access Blocked"));
  auto shown = server->latest();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->appName, "tarn-agent");
  EXPECT_EQ(shown->summary, "Tarn: File Access Blocked");
  EXPECT_EQ(shown->body, "Body");
  // The list alternates key and label. The "default" pair comes from the centre itself, since
  // SetUp() names only the other two.
  EXPECT_EQ(shown->actions, (std::vector<std::string>{"default", "Open", "ALLOW_ONCE", "Allow Once",
                                                      "DISMISS", "Dismiss"}));
}

TEST_F(FreedesktopNotificationCenterIntegrationTest, ARepeatedIdentifierReplacesAndOthersDoNot) {
  const auto first = post(request("a"));
  const auto second = post(request("a", "again"));
  const auto other = post(request("b"));
  EXPECT_EQ(second, first);
  // Index 1 is the second post, which must name the first one's id as the notification to replace.
  EXPECT_EQ(server->notifications()[1].replacesId, first);
  EXPECT_NE(other, first);
  EXPECT_EQ(server->openNotifications().size(), 2u);
}

TEST_F(FreedesktopNotificationCenterIntegrationTest, WithdrawalClosesOnlyKnownNotifications) {
  const auto id = post(request("a"));
  center->removeDeliveredNotifications({"a", "never-posted"});
  ASSERT_TRUE(spinUntil([&] { return !server->closedByClient().empty(); }));
  // Comparing the whole list shows that "never-posted" caused no close of its own.
  EXPECT_EQ(server->closedByClient(), std::vector<std::uint32_t>{id});
}

// A decision can come before the server has named the notification: it is closed once named,
// and answers for it are not taken.
TEST_F(FreedesktopNotificationCenterIntegrationTest, AWithdrawalBeforeTheServerAnswersClosesIt) {
  // With replies held, the server has the notification while the centre does not yet know its id,
  // which is the state this test needs.
  server->holdReplies();
  std::optional<std::optional<std::string>> result;
  center->add(request("a"), [&](std::optional<std::string> e) { result = e; });
  ASSERT_TRUE(spinUntil([&] { return server->latest().has_value(); }));
  center->removeDeliveredNotifications({"a"});
  // Gives a completion time to arrive by mistake; the result is ignored because the wait is meant
  // to run out.
  spinUntil([] { return false; }, 100);
  EXPECT_FALSE(result.has_value());
  server->releaseReplies();
  ASSERT_TRUE(spinUntil([&] { return !server->closedByClient().empty(); }));
  const auto id = server->latest()->id;
  EXPECT_EQ(server->closedByClient(), std::vector<std::uint32_t>{id});
  EXPECT_TRUE(server->openNotifications().empty());
  // The withdrawn request is still completed; withdrawal does not swallow its answer.
  ASSERT_TRUE(result.has_value());
  server->invokeAction(id, "ALLOW_ONCE");
  spinUntil([] { return false; }, 100);
  EXPECT_TRUE(responses.empty());
}

TEST_F(FreedesktopNotificationCenterIntegrationTest, UserResponsesCarryTheRequest) {
  struct Case {
    const char* key;       // what the user did; "" dismisses
    const char* expected;  // the response's action
  } cases[] = {
      {"ALLOW_ONCE", "ALLOW_ONCE"},
      {"default", kNotificationDefaultActionIdentifier},
      {"", kNotificationDismissActionIdentifier},
  };
  for (const auto& c : cases) {
    responses.clear();
    // Each case has its own identifier, such as "n-default", so it posts a new notification and
    // does not replace the one before.
    const auto id = post(request(std::string("n-") + c.key));
    if (*c.key) {
      server->invokeAction(id, c.key);
    } else {
      server->dismiss(id);
    }
    ASSERT_TRUE(spinUntil([&] { return !responses.empty(); })) << c.key;
    // The close that follows an action is not a second answer.
    spinUntil([] { return false; }, 100);
    ASSERT_EQ(responses.size(), 1u) << c.key;
    EXPECT_EQ(responses[0].actionIdentifier, c.expected);
    EXPECT_EQ(responses[0].request.identifier, std::string("n-") + c.key);
    EXPECT_EQ(responses[0].request.content.userInfo["k"], "v");
  }
}

TEST_F(FreedesktopNotificationCenterIntegrationTest, AForgedActionFromAnotherConnectionIsIgnored) {
  const auto id = post(request("a"));
  // The forged signal carries the right id and a valid action, so only its sender can give it
  // away.
  sendForgedActionInvoked(bus.address(), id, "ALLOW_ONCE");
  spinUntil([] { return false; }, 300);
  EXPECT_TRUE(responses.empty());
  // The real server's answer still goes through.
  server->invokeAction(id, "ALLOW_ONCE");
  // Exactly one response also shows that the forged signal was not merely late.
  EXPECT_TRUE(spinUntil([&] { return responses.size() == 1; }));
}

TEST(FreedesktopNotificationCenterWithoutServerIntegrationTest, FailsWithoutHanging) {
  PrivateSessionBus bus;
  if (!bus.running()) GTEST_SKIP() << "dbus-daemon is not available";
  FreedesktopNotificationCenter center("tarn-agent", bus.address());
  std::optional<bool> granted;
  center.requestAuthorization([&](bool g, std::optional<std::string>) { granted = g; });
  std::optional<std::optional<std::string>> added;
  center.add(request("a"), [&](std::optional<std::string> e) { added = e; });
  // Tests whether both callbacks have run, not what they said: an optional holding false still
  // counts as answered.
  ASSERT_TRUE(spinUntil([&] { return granted && added; }));
  EXPECT_FALSE(*granted);
  EXPECT_TRUE(added->has_value());
}

TEST(FreedesktopNotificationCenterWithoutServerIntegrationTest, NoBusAtAll) {
  FreedesktopNotificationCenter center("tarn-agent", "unix:path=/nonexistent/tarn-bus");
  EXPECT_FALSE(center.busConnected());
  std::optional<std::string> error;
  // One optional is enough here because an error is the only accepted outcome; a success would
  // leave it empty and the wait would run out.
  center.add(request("a"), [&](std::optional<std::string> e) { error = e; });
  ASSERT_TRUE(spinUntil([&] { return error.has_value(); }));
}

}  // namespace
}  // namespace tarn::platform

int main(int argc, char** argv) {
  // The application object has to exist before any test runs the event loop, and it lives until
  // all tests have finished.
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
