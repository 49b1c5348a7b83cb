// The notification actions end to end on the desktop side: the agent's freedesktop centre on a
// private session bus, a notification server the test acts through, and a daemon stand-in on a
// real socket.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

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

class NotificationActionsIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bus.running()) GTEST_SKIP() << "dbus-daemon is not available";
    ASSERT_TRUE(service.started);
    server = std::make_unique<platform::FakeNotificationServer>(bus.address());
    ASSERT_TRUE(server->registered());
    auto main = std::make_shared<QtMainQueue>();
    auto center =
        std::make_shared<platform::FreedesktopNotificationCenter>("tarn-agent", bus.address());
    handler = AgentNotificationHandler::create(
        {main, center, AgentDaemonClient::create(main), opener, {}, {}, nullptr});
    ASSERT_TRUE(handler->start());
    handler->handleDenial("S1", kPolicy, FileDenial{"/etc/hosts", "read", "cat"});
    ASSERT_TRUE(spinUntil([&] { return server->latest().has_value(); }));
  }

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
  EXPECT_EQ(shown.actions, (std::vector<std::string>{"default", "Open", "ALLOW_ONCE", "Allow Once",
                                                     "ALLOW_SESSION", "Allow Session",
                                                     "ALLOW_ALWAYS", "Allow Always", "VIEW_DETAILS",
                                                     "View Details", "DISMISS", "Dismiss"}));
  server->invokeAction(shown.id, "ALLOW_ALWAYS");
  ASSERT_TRUE(spinUntil([&] { return !service.daemon->calls().empty(); }));
  auto call = service.daemon->calls()[0];
  EXPECT_EQ(call[2], kPolicy);
  auto sent = decodePolicyOverride(call[3].get<std::string>());
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->lifetime, RuleLifetime::permanent);
  EXPECT_EQ(sent->reason, "User allowed via notification");
  EXPECT_EQ(std::get<FilesystemRule>(sent->rule),
            (FilesystemRule{"/etc/hosts", PolicyAction::allow, FileOperation::read}));
  EXPECT_EQ(handler->promptStore().count(), 0u);
}

TEST_F(NotificationActionsIntegrationTest, ViewDetailsOpensThePromptAndDismissKeepsIt) {
  const auto id = handler->promptStore().find(kPolicy, "file", "/etc/hosts");
  server->invokeAction(server->latest()->id, "VIEW_DETAILS");
  ASSERT_TRUE(spinUntil([&] { return !opener->all().empty(); }));
  EXPECT_EQ(opener->all()[0], "tarn://prompt/" + id->text());
  EXPECT_EQ(handler->promptStore().count(), 1u);
  EXPECT_TRUE(service.daemon->calls().empty());
}

TEST_F(NotificationActionsIntegrationTest, AForgedActionAllowsNothing) {
  platform::sendForgedActionInvoked(bus.address(), server->latest()->id, "ALLOW_ALWAYS");
  spinUntil([] { return false; }, 300);
  EXPECT_TRUE(service.daemon->calls().empty());
  EXPECT_EQ(handler->promptStore().count(), 1u);
}

}  // namespace
}  // namespace tarn::agent

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
