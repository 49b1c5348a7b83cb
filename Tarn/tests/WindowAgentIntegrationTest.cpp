// Deciding prompts in the window with the real agent behind the link: a decision goes through
// the agent to the daemon and its row leaves the list; a signal prompt, which makes no rule,
// leaves the agent too.

#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QApplication>
#include <QLabel>

#include <memory>

#include "AgentProcess.h"
#include "FakeDaemon.h"
#include "WidgetTestSupport.h"
#include "app/MainWindow.h"
#include "app/QtMainQueue.h"
#include "log/Log.h"
#include "registration/FakeRegistration.h"

namespace tarn::app {
namespace {

using namespace std::chrono_literals;
using testing::AgentProcess;
using testing::pump;

const std::string kPolicy = "/w/.tarn/policy.yml";
const std::string kHosts = R"({"file":{"_0":{"path":"/etc/hosts","operation":"read"}}})";

class WindowAgentIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon.started);
    platform::setLogSink(log);
    auto deps = testing::fakedSetupDependencies(
        background, main, link, kDaemonServiceName, std::chrono::seconds(2),
        {daemon.dir.path() + "/tarn", "/opt/tarn/bin/tarn", daemon.dir.path()});
    deps.second = 5ms;
    setup = SetupModel::create(deps);
    link->setAppState(state);
    window = std::make_unique<MainWindow>(WindowDependencies{
        state, link, setup, [](const std::string&) {}, [](const std::string&) {}});
    window->show();
  }
  void TearDown() override {
    window.reset();
    if (setup) setup->stop();
    link->disconnect();
    testing::drain(*background);
    testing::settle();
    platform::setLogSink(nullptr);
  }

  std::optional<Uuid> idOf(const std::string& target) {
    for (const auto& p : state->promptStore().prompts()) {
      if (p.denial.target() == target) return p.id;
    }
    return std::nullopt;
  }
  QWidget* rowOf(const Uuid& id) {
    for (auto* w : window->findChildren<QWidget*>("prompt-row")) {
      if (w->property("promptId").toString().toStdString() == id.text()) return w;
    }
    return nullptr;
  }
  // The daemon's override calls; the setup page asks it for its status meanwhile.
  std::vector<nlohmann::json> overrides() {
    std::vector<nlohmann::json> out;
    for (const auto& call : daemon.daemon->calls()) {
      if (call.is_array() && call.size() == 4 && call[0] == "override") out.push_back(call);
    }
    return out;
  }

  tarn::testing::FakeDaemonService daemon;  // also the private runtime directory
  std::shared_ptr<platform::CapturingSink> log = std::make_shared<platform::CapturingSink>();
  // Destroyed after the setup model and the window, whose work runs on its threads.
  std::shared_ptr<BackgroundWork> background = std::make_shared<BackgroundWork>();
  std::shared_ptr<QtMainQueue> main = std::make_shared<QtMainQueue>();
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::shared_ptr<NotificationHandler> link = NotificationHandler::create({main});
  std::shared_ptr<SetupModel> setup;
  std::unique_ptr<MainWindow> window;
};

TEST_F(WindowAgentIntegrationTest, ADecisionGoesThroughTheAgentAndASignalPromptLeavesItToo) {
  AgentProcess agent;
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(agent.deny("S1", kPolicy, kHosts));
  ASSERT_TRUE(agent.deny("S1", kPolicy, encodeDenial(SignalDenial{15, 4242, std::string("node")})));
  link->connect();
  ASSERT_TRUE(pump([&] { return state->promptStore().prompts().size() == 2; }, 30s));
  ASSERT_TRUE(pump([&] { return rowOf(*idOf("/etc/hosts")) != nullptr; }));

  // Allow for the session: the row waits, dimmed, for the agent's delivery, then leaves.
  const Uuid hosts = *idOf("/etc/hosts");
  auto* allow = rowOf(hosts)->findChild<QAbstractButton*>("allow-session");
  ASSERT_NE(allow, nullptr);
  allow->click();
  ASSERT_TRUE(pump([&] { return rowOf(hosts) == nullptr; }, 30s));
  EXPECT_FALSE(idOf("/etc/hosts").has_value());
  ASSERT_EQ(overrides().size(), 1u);
  const auto call = overrides().front();
  EXPECT_EQ(call[1], "S1");
  EXPECT_EQ(call[2], kPolicy);
  EXPECT_NE(call[3].get<std::string>().find("/etc/hosts"), std::string::npos);
  // The agent may tell the prompt gone before its answer to the call is taken on the main queue.
  EXPECT_TRUE(
      pump([&] { return log->contains("xyz.quorlin.tarn", "Override handled for file: /etc/hosts"); }));

  // A signal prompt: no override, and the agent drops it as well.
  const Uuid sig = state->promptStore().prompts().front().id;
  ASSERT_EQ(state->promptStore().prompts().front().denial.typeString(), "signal");
  rowOf(sig)->findChild<QAbstractButton*>("deny-always")->click();
  ASSERT_TRUE(pump([&] { return rowOf(sig) == nullptr; }));
  EXPECT_TRUE(state->promptStore().prompts().empty());

  // A fresh link to the agent finds nothing left to sync.
  auto otherState = std::make_shared<AppState>();
  auto other = NotificationHandler::create({main});
  other->setAppState(otherState);
  log->clear();
  other->connect();
  EXPECT_TRUE(pump(
      [&] { return log->contains("xyz.quorlin.tarn", "Synced 0 prompts from TarnAgent"); }, 30s));
  other->disconnect();
  EXPECT_EQ(overrides().size(), 1u);
}

// A connection judged by a host name reaches the window through the agent with the address it
// used; the rule that the decision makes names the host.
TEST_F(WindowAgentIntegrationTest, AConnectionsAddressIsShownAndItsRuleNamesTheHost) {
  AgentProcess agent;
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(agent.deny("S1", kPolicy,
                         encodeDenial(NetworkDenial{"localhost", 8000, "curl", "127.0.0.1"})));
  link->connect();
  ASSERT_TRUE(pump([&] { return idOf("localhost:8000") && rowOf(*idOf("localhost:8000")); }, 30s));
  auto* row = rowOf(*idOf("localhost:8000"));
  EXPECT_EQ(row->findChild<QLabel*>("prompt-target")->text(), "localhost:8000");
  EXPECT_EQ(row->findChild<QLabel*>("prompt-address")->text(), "at 127.0.0.1");

  row->findChild<QAbstractButton*>("allow-always")->click();
  ASSERT_TRUE(pump([&] { return state->promptStore().prompts().empty(); }, 30s));
  ASSERT_EQ(overrides().size(), 1u);
  const std::string rule = overrides().front()[3].get<std::string>();
  EXPECT_NE(rule.find("\"localhost\""), std::string::npos) << rule;
  EXPECT_NE(rule.find("8000"), std::string::npos) << rule;
  EXPECT_EQ(rule.find("127.0.0.1"), std::string::npos) << rule;
}

}  // namespace
}  // namespace tarn::app
