/*
 * Drives the agent's two socket services from end to end inside one process, with a fake daemon on
 * one side and recorders for notifications, opened URLs and app callbacks on the other. A test
 * sends denials as the command line does, decides on them as the app does, then checks the prompt
 * store, the calls that reached the daemon and the notifications withdrawn. Replies come back
 * asynchronously, so the helpers wait for them and drain the main queue before state is read.
 * Further tests cover a daemon that is gone, handlers without an agent, the peer check and the
 * socket directory.
 */
#include "AgentXPCServices.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "AgentNotificationHandler.h"
#include "AgentTestSupport.h"
#include "FakeDaemon.h"
#include "notifications/RecordingNotificationCenter.h"

namespace tarn::agent {
namespace {

using namespace std::chrono_literals;
using platform::testing::Awaited;

const std::string kPolicy = "/w/.tarn/policy.yml";
using Answer = std::pair<bool, std::optional<std::string>>;

// Takes every peer, so the test's own connections are served; the peer check test below passes
// verifyXPCClient instead.
XPCVerificationResult acceptAll(const platform::XPCConnection&, const platform::Logger&) {
  return XPCVerificationResult::of(XPCVerificationResult::Kind::success);
}

class AgentXPCServicesIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.started);
    // The daemon client gets its timing here, so a derived fixture must change `timing` before it
    // calls this SetUp.
    handler = AgentNotificationHandler::create(
        {main, center, AgentDaemonClient::create(main, timing), opener, {}, {}, acceptAll});
    ASSERT_TRUE(handler->start());
  }

  // Opens a new connection and configures it fully before resume(). Only the app service gets an
  // exported object: the agent pushes prompt events back over that same connection, while the
  // command-line service is used for calls and replies alone.
  std::shared_ptr<platform::XPCConnection> dial(const char* name) {
    auto c = platform::XPCConnection::forService(name, kAgentServiceScope);
    if (std::string(name) == kAgentAppServiceName) {
      c->setRemoteObjectInterface(tarnAgentProtocol().interface());
      c->setExportedInterface(tarnAppCallbackProtocol().interface());
      c->setExportedObject(tarnAppCallbackProtocol().exporting(app));
    } else {
      c->setRemoteObjectInterface(tarnNotificationProtocol().interface());
    }
    c->resume();
    return c;
  }
  // Dials on first use and keeps the connection, so later calls of a test share it.
  TarnNotificationProxy cli() {
    if (!cliConnection) cliConnection = dial(kAgentServiceName);
    return TarnNotificationProxy(cliConnection->remoteObjectProxyWithErrorHandler(
        [this](const platform::XPCError& e) { lastError.set(e.description); }));
  }
  TarnAgentProxy appProxy() {
    if (!appConnection) appConnection = dial(kAgentAppServiceName);
    return TarnAgentProxy(appConnection->remoteObjectProxy());
  }
  // Returns the agent's answer, or false when none arrives. The drain lets work that the call left
  // on the main queue finish, so the caller can check the store or the notifications at once.
  bool sendDenial(const std::string& json, const std::string& session = "S1") {
    Awaited<bool> answer;
    cli().sendDenialNotificationWithSessionId(session, kPolicy, bytesOf(json),
                                              [&](bool ok) { answer.set(ok); });
    auto r = answer.wait();
    main->drain();
    return r.value_or(false);
  }
  // Blocks until the reply comes. A timeout yields "no answer", which a test can tell from a
  // refusal by the agent.
  Answer decide(std::string id, std::string action, std::string lifetime,
                std::string policy = kPolicy) {
    Awaited<Answer> answer;
    appProxy().handlePromptWithPromptId(id, action, lifetime, policy,
                                        [&](bool ok, std::optional<std::string> m) {
                                          answer.set({ok, m});
                                        });
    return answer.wait(10s).value_or(Answer{false, "no answer"});
  }
  Answer dismiss(std::string id) {
    Awaited<Answer> answer;
    appProxy().dismissPromptWithPromptId(id, [&](bool ok, std::optional<std::string> m) {
      answer.set({ok, m});
    });
    return answer.wait().value_or(Answer{false, "no answer"});
  }
  std::string prompts() {
    Awaited<std::string> answer;
    appProxy().getPromptsWithReply([&](Bytes b) { answer.set(std::string(textOf(b))); });
    return answer.wait().value_or("<none>");
  }

  AgentDaemonClient::Timing timing;
  // Declared ahead of the handler and the connections, so those members are released first, while
  // the directory with their sockets still stands.
  tarn::testing::FakeDaemonService service;  // also the runtime directory of every socket
  std::shared_ptr<testing::SerialMainQueue> main = std::make_shared<testing::SerialMainQueue>();
  std::shared_ptr<platform::RecordingNotificationCenter> center =
      std::make_shared<platform::RecordingNotificationCenter>();
  std::shared_ptr<testing::RecordingOpener> opener = std::make_shared<testing::RecordingOpener>();
  std::shared_ptr<testing::RecordingAppCallback> app =
      std::make_shared<testing::RecordingAppCallback>();
  std::shared_ptr<AgentNotificationHandler> handler;
  std::shared_ptr<platform::XPCConnection> cliConnection, appConnection;
  Awaited<std::string> lastError;
};

// The outer key names the kind of denial and "_0" holds its fields.
const std::string kFileDenial = R"({"file":{"_0":{"path":"/etc/hosts","operation":"read"}}})";
const std::string kSignalDenial = R"({"signal":{"_0":{"sig":9,"targetPid":1}}})";

TEST_F(AgentXPCServicesIntegrationTest, CommandLineCallsAnswerAsSpecified) {
  Awaited<bool> ping, started, ended, telemetry;
  cli().pingWithReply([&](bool ok) { ping.set(ok); });
  cli().sessionStartedWithSessionId("S1", "claude", "local", "sandbox",
                                    [&](bool ok) { started.set(ok); });
  cli().setTelemetryEnabledWithEnabled(false, [&](bool ok) { telemetry.set(ok); });
  EXPECT_EQ(ping.wait(), true);
  EXPECT_EQ(started.wait(), true);
  EXPECT_EQ(telemetry.wait(), true);

  // A "mount" denial without fields and a text that is not JSON are both answered false and leave
  // no prompt behind.
  EXPECT_FALSE(sendDenial(R"({"mount":{"_0":{}}})"));
  EXPECT_FALSE(sendDenial("not json"));
  EXPECT_EQ(handler->promptStore().count(), 0u);
  EXPECT_TRUE(sendDenial(kFileDenial));
  EXPECT_EQ(handler->promptStore().count(), 1u);

  prompts();  // the app is connected and registered
  cli().sessionEndedWithSessionId("S-without-prompts", 3, "exit", 1,
                                  [&](bool ok) { ended.set(ok); });
  EXPECT_EQ(ended.wait(), true);
  main->drain();
  // The drain covers the agent's queue but not the trip to the app, so this polls for up to 100 x
  // 10 ms, or one second. The app connected after the denial was sent, so no "added" event ends
  // the wait early.
  for (int i = 0; i < 100 && app->all().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(app->all().empty());
  EXPECT_EQ(app->all().back(), "cleared:S-without-prompts");
}

TEST_F(AgentXPCServicesIntegrationTest, InvalidDecisionsAreRefusedInOrder) {
  ASSERT_TRUE(sendDenial(kFileDenial));
  const auto id = handler->promptStore().find(kPolicy, "file", "/etc/hosts")->text();
  // Each case fails at the first check it does not pass: id form, action, lifetime, then lookup.
  // The second case has a wrong action and a wrong lifetime and reports the action; the last is
  // well formed throughout and fails only because no prompt has that id.
  struct Case {
    std::string id, action, lifetime;
    Answer expected;
  } cases[] = {
      {"nope", "Allow", "always", {false, "Invalid prompt ID"}},
      {id, "Allow", "always", {false, "Invalid action: Allow"}},
      {id, "allow", "always", {false, "Invalid lifetime: always"}},
      {PromptId::random().text(), "allow", "once", {false, "Prompt not found"}},
  };
  for (const auto& c : cases) EXPECT_EQ(decide(c.id, c.action, c.lifetime), c.expected);
  EXPECT_EQ(dismiss("nope"), (Answer{false, "Invalid prompt ID"}));
  EXPECT_EQ(dismiss(PromptId::random().text()), (Answer{false, "Prompt not found"}));
  // A refused request changes nothing: the prompt is still there and the daemon has heard nothing.
  EXPECT_EQ(handler->promptStore().count(), 1u);
  EXPECT_TRUE(service.daemon->calls().empty());
}

TEST_F(AgentXPCServicesIntegrationTest, ADecisionUsesThePromptsOwnPolicyPath) {
  ASSERT_TRUE(sendDenial(kFileDenial));
  const auto id = handler->promptStore().find(kPolicy, "file", "/etc/hosts")->text();
  // The path sent with the decision differs from the prompt's on purpose; the daemon must receive
  // the one stored with the prompt, or the rule would land in another policy.
  EXPECT_EQ(decide(id, "deny", "permanent", "/somewhere/else.yml"), (Answer{true, std::nullopt}));
  auto calls = service.daemon->calls();
  ASSERT_EQ(calls.size(), 1u);
  // Elements 1 to 3 of a recorded call are the session, the policy path and the override as JSON
  // text.
  EXPECT_EQ(calls[0][1], "S1");
  EXPECT_EQ(calls[0][2], kPolicy);
  auto sent = decodePolicyOverride(calls[0][3].get<std::string>());
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->action, PolicyAction::deny);
  EXPECT_EQ(sent->lifetime, RuleLifetime::permanent);
  EXPECT_EQ(sent->reason, "User denied via prompts tab");
  EXPECT_EQ(handler->promptStore().count(), 0u);
  // Two notifications are withdrawn: the one for this denial and the batch one for its policy.
  auto removed = center->removedIdentifiers();
  EXPECT_EQ(removed, (std::vector<std::string>{"denial:" + kPolicy + ":file:/etc/hosts",
                                               "denial-batch:" + kPolicy}));
}

TEST_F(AgentXPCServicesIntegrationTest, SignalDecisionsAndDismissalsSendNothing) {
  ASSERT_TRUE(sendDenial(kSignalDenial));
  ASSERT_TRUE(sendDenial(kFileDenial));
  // Signal 9 to process 1 is filed under the target "SIGKILL->pid(1)", so a lookup needs the
  // signal's name and not its number.
  const auto signal = handler->promptStore().find(kPolicy, "signal", "SIGKILL->pid(1)");
  ASSERT_TRUE(signal);
  // An allowed signal is answered with success and its prompt goes, yet no override is sent, just
  // as for the dismissal below.
  EXPECT_EQ(decide(signal->text(), "allow", "once"), (Answer{true, std::nullopt}));
  const auto file = handler->promptStore().find(kPolicy, "file", "/etc/hosts")->text();
  EXPECT_EQ(dismiss(file), (Answer{true, std::nullopt}));
  EXPECT_EQ(handler->promptStore().count(), 0u);
  EXPECT_TRUE(service.daemon->calls().empty());
}

TEST_F(AgentXPCServicesIntegrationTest, PromptsAndPushesReachEveryConnectedApp) {
  // Connects the first app before the denial, so it is there for the push.
  EXPECT_EQ(prompts(), "[]");
  auto second = std::make_shared<testing::RecordingAppCallback>();
  auto other = platform::XPCConnection::forService(kAgentAppServiceName, kAgentServiceScope);
  other->setRemoteObjectInterface(tarnAgentProtocol().interface());
  other->setExportedInterface(tarnAppCallbackProtocol().interface());
  other->setExportedObject(tarnAppCallbackProtocol().exporting(second));
  other->resume();
  Awaited<std::string> build;
  // Waiting for this reply shows that the agent is serving the second connection before the denial
  // is sent; without it the push could come too early for that app.
  TarnAgentProxy(other->remoteObjectProxy()).getBuildNumberWithReply([&](std::string b) {
    build.set(b);
  });
  EXPECT_EQ(build.wait(), tarnBuildNumber());

  ASSERT_TRUE(sendDenial(kFileDenial));
  for (int i = 0; i < 100 && (app->all().empty() || second->all().empty()); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(app->all().size(), 1u);
  ASSERT_EQ(second->all().size(), 1u);
  // Skips the six characters of "added:" to reach the JSON of the prompt.
  auto item = decodePromptItem(app->all()[0].substr(6));
  ASSERT_TRUE(item);
  EXPECT_EQ(item->policyPath, kPolicy);
  auto listed = decodePromptItems(prompts());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->at(0).id, item->id);
  other->invalidate();
}

// The daemon gone, with retries fifty times faster than the agent's (about 0.6 s in all).
class AgentXPCServicesWithoutDaemonIntegrationTest : public AgentXPCServicesIntegrationTest {
 protected:
  // The short timing is set first because the base SetUp builds the daemon client from it. The
  // daemon goes away only after the agent has started: closing the listener stops new connections
  // and dropping the clients ends those already open.
  void SetUp() override {
    timing.baseRetryInterval = 20ms;
    timing.maxRetryInterval = 600ms;
    timing.sweepInterval = 5ms;
    timing.reconnectUnit = 20ms;
    AgentXPCServicesIntegrationTest::SetUp();
    service.listener->invalidate();
    service.dropClients();
  }
};

TEST_F(AgentXPCServicesWithoutDaemonIntegrationTest, ADecisionAnswersOnlyWhenItsDeliveryIsGivenUp) {
  ASSERT_TRUE(sendDenial(kFileDenial));
  const auto id = handler->promptStore().find(kPolicy, "file", "/etc/hosts")->text();
  const auto start = std::chrono::steady_clock::now();
  Awaited<Answer> answer;
  // Called directly because decide() would block until the answer, and the state before the answer
  // is what is checked next.
  appProxy().handlePromptWithPromptId(id, "allow", "session", kPolicy,
                                      [&](bool ok, std::optional<std::string> m) {
                                        answer.set({ok, m});
                                      });
  // Withdrawn at once; the prompt stays while the delivery retries.
  for (int i = 0; i < 200 && center->removedIdentifiers().empty(); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  // The single and the batch notification are gone while the answer is still open and the prompt
  // still stored.
  EXPECT_EQ(center->removedIdentifiers().size(), 2u);
  EXPECT_FALSE(answer.isSet());
  EXPECT_EQ(handler->promptStore().count(), 1u);

  EXPECT_EQ(answer.wait(10s), (Answer{false, "Max retries exceeded - daemon unreachable"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Giving up also removes the prompt, so a failed delivery does not leave it waiting for another
  // decision.
  EXPECT_EQ(handler->promptStore().count(), 0u);
  // And the error notification tells the user.
  auto errorShown = [&] {
    main->drain();
    for (const auto& r : center->posted()) {
      if (r.content.title == "Tarn: Failed to Apply Override") return true;
    }
    return false;
  };
  for (int i = 0; i < 200 && !errorShown(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(errorShown());
}

// A connection can outlive the agent's handler: the command-line calls still answer true, the
// app's answer as they would without a handler, and nothing is touched.
TEST(AgentXPCHandlersTest, WithoutTheHandlerCallsAnswerAndDoNothing) {
  // An empty weak pointer locks to null, as one does after its handler is destroyed. The two
  // handlers are called directly here, without sockets, so each reply has already run when the
  // next line reads it.
  const std::weak_ptr<AgentNotificationHandler> gone;
  CLIXPCHandler cli(gone);
  std::vector<bool> answers;
  auto record = [&](bool ok) { answers.push_back(ok); };
  cli.pingWithReply(record);
  cli.sendDenialNotificationWithSessionId("S1", kPolicy, bytesOf(kFileDenial), record);
  cli.sessionStartedWithSessionId("S1", "claude", "local", "sandbox", record);
  cli.sessionEndedWithSessionId("S1", 3, "exit", 1, record);
  cli.setTelemetryEnabledWithEnabled(false, record);
  EXPECT_EQ(answers, std::vector<bool>(5, true));

  AppXPCHandler app(gone);
  std::optional<Bytes> prompts;
  app.getPromptsWithReply([&](Bytes b) { prompts = b; });
  ASSERT_TRUE(prompts);
  // Without a handler the reply holds no bytes at all, not the "[]" of an empty store.
  EXPECT_TRUE(prompts->empty());
  std::vector<Answer> replies;
  auto reply = [&](bool ok, std::optional<std::string> m) { replies.push_back({ok, m}); };
  const auto id = PromptId::random().text();
  app.handlePromptWithPromptId(id, "allow", "once", kPolicy, reply);
  app.dismissPromptWithPromptId(id, reply);
  EXPECT_EQ(replies, (std::vector<Answer>(2, Answer{false, "Handler not available"})));
  std::optional<std::string> build;
  app.getBuildNumberWithReply([&](std::string b) { build = b; });
  // The build number does not depend on the handler and is still given.
  EXPECT_EQ(build, tarnBuildNumber());
}

TEST(AgentPeerCheckIntegrationTest, AProcessOutsideTheInstallationIsRefused) {
  tarn::testing::FakeDaemonService service;
  auto main = std::make_shared<testing::SerialMainQueue>();
  // Uses the real peer check in place of acceptAll; no app is opened here, so the opener is null.
  auto handler =
      AgentNotificationHandler::create({main,
                                        std::make_shared<platform::RecordingNotificationCenter>(),
                                        AgentDaemonClient::create(main),
                                        nullptr,
                                        {},
                                        {},
                                        verifyXPCClient});
  ASSERT_TRUE(handler->start());
  auto c = platform::XPCConnection::forService(kAgentServiceName, kAgentServiceScope);
  c->setRemoteObjectInterface(tarnNotificationProtocol().interface());
  c->resume();
  Awaited<bool> answered;
  Awaited<std::string> refused;
  TarnNotificationProxy(c->remoteObjectProxyWithErrorHandler([&](const platform::XPCError& e) {
    refused.set(e.description);
  })).pingWithReply([&](bool ok) { answered.set(ok); });
  // The caller learns of the refusal through the proxy's error handler, and the ping's own reply
  // does not run.
  EXPECT_TRUE(refused.wait());
  EXPECT_FALSE(answered.isSet());
}

TEST(AgentSocketDirectoryIntegrationTest, TheDirectoryIsMadePrivateOrRefused) {
  platform::testing::RuntimeDirectory dir;
  ::chmod(dir.path().c_str(), 0755);
  // The directory starts as 0755 and must end as 0700, closed to group and others.
  auto prepared = prepareAgentSocketDirectory();
  ASSERT_TRUE(prepared) << prepared.error();
  struct stat st {};
  ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  platform::testing::RuntimeDirectory other;
  const std::string file = other.path() + "/plain-file";
  ::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0600));
  ::setenv("TARN_RUNTIME_DIR", file.c_str(), 1);
  // A plain file where the directory should be makes the preparation fail.
  EXPECT_FALSE(prepareAgentSocketDirectory());
  ::setenv("TARN_RUNTIME_DIR", other.path().c_str(), 1);
}

}  // namespace
}  // namespace tarn::agent
