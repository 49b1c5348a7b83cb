/*
 * Runs a DaemonConnection against a FakeDaemonService and checks what reaches the daemon, how
 * replies and failures come back, and when a connection is kept, dropped or invalidated. A test
 * makes a client for kDaemonServiceName and steers the fake with a Script that shapes, delays or
 * holds its replies. The results are read from the fake's recorded calls, its count of accepted
 * connections, and the log records caught by the fixture's sink. A connection's handlers run on
 * its own queue, so tests that depend on them poll or wait before they assert.
 */
#include "TarnShared/DaemonConnection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "FakeDaemon.h"
#include "TarnShared/OverrideModel.h"

namespace tarn::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

class DaemonConnectionIntegrationTest : public ::testing::Test {
 protected:
  // A fresh sink for each test makes the log checks and exact counts start from nothing.
  void SetUp() override {
    capture_ = std::make_shared<platform::CapturingSink>();
    platform::setLogSink(capture_);
  }
  void TearDown() override { platform::setLogSink(nullptr); }

  // Each call gives a new instance with no connection yet; the first call on it dials. The 5 s
  // default is long enough that the tests about time-outs pass their own, shorter value.
  std::shared_ptr<DaemonConnection> client(DaemonConnection::Duration timeout = 5s) {
    return std::make_shared<DaemonConnection>(kDaemonServiceName, timeout);
  }
  bool logged(std::string_view text) { return capture_->contains("xyz.quorlin.tarn", text); }
  // Counts records whose whole message equals the text, where each match adds 1. Unlike logged(),
  // it doesn't filter by "xyz.quorlin.tarn".
  std::size_t count(std::string_view text) {
    std::size_t n = 0;
    for (const auto& r : capture_->records()) n += r.message == text;
    return n;
  }

  std::shared_ptr<platform::CapturingSink> capture_;
};

TEST_F(DaemonConnectionIntegrationTest, EveryCallCarriesItsArgumentsInOrder) {
  FakeDaemonService service;
  ASSERT_TRUE(service.started);
  auto d = client();
  // Encoded once and kept, so that the same text can be compared with what the daemon recorded.
  const Bytes overrideJSON = bytesOf(
      encodePolicyOverride(PolicyOverride{PolicyAction::allow,
                                          RuleLifetime::once,
                                          FilesystemRule{"/a", PolicyAction::allow, std::nullopt},
                                          Date{1},
                                          {}}));

  EXPECT_TRUE(d->ping());
  // The absent policy path must arrive as null, and observeOverwrite as its raw value 2.
  EXPECT_EQ(d->registerSession("S1", std::nullopt, "/cwd", "/home/u", "u", "https://r", 77,
                               XPCSandboxMode::observeOverwrite),
            (std::pair<bool, std::optional<std::string>>{true, std::nullopt}));
  // Here the edge values are the empty registry, which must stay "" and not become null, and the
  // root pid -1, which must keep its sign.
  EXPECT_EQ(
      d->registerSession("S2", "/p.yml", "/c", "/h", "v", "", -1, XPCSandboxMode::sandbox).first,
      true);
  EXPECT_TRUE(d->deregisterSession("S1"));
  auto status = d->getStatus();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->esClientResult, 0);
  EXPECT_EQ(status->version, "1.2.3");
  EXPECT_EQ(status->buildNumber, "42");
  EXPECT_FALSE(d->getNetworkExtensionBuildNumber());
  EXPECT_TRUE(d->pingNetworkExtension());
  EXPECT_EQ(d->getMonitoredPIDs(), (std::vector<std::int32_t>{1, 2, -3}));
  EXPECT_TRUE(d->addPolicyOverride("S1", "/p.yml", overrideJSON).first);
  EXPECT_TRUE(d->shutdown());
  EXPECT_TRUE(logged("Daemon shutdown XPC succeeded"));
  // The results of these five calls are ignored; only the arguments the fake records matter here.
  d->testFile("/c", std::nullopt, XPCFileOperation::rename, "/f", false);
  d->testNetwork("/c", "/p", "h", 443, XPCNetworkDirection::outbound, XPCNetworkTransport::udp,
                 false);
  d->testExec("/c", std::nullopt, "git", {}, false);
  d->testEnvironment("/c", std::nullopt, "HOME", false);
  d->testIoDevice("/c", std::nullopt, "IOHID", false);

  // Each inner list becomes a JSON array with the call's name first. The enumerations appear as
  // raw numbers: rename is 4, outbound and udp are both 1. The empty argument list needs
  // json::array(), because plain braces would not give an empty array.
  const std::vector<json> expected{
      {"ping"},
      {"register", "S1", nullptr, "/cwd", "/home/u", "u", "https://r", 77, 2},
      {"register", "S2", "/p.yml", "/c", "/h", "v", "", -1, 0},
      {"deregister", "S1"},
      {"status"},
      {"neBuild"},
      {"nePing"},
      {"pids"},
      {"override", "S1", "/p.yml", std::string(textOf(overrideJSON))},
      {"shutdown"},
      {"testFile", "/c", nullptr, 4, "/f", false},
      {"testNetwork", "/c", "/p", "h", 443, 1, 1, false},
      {"testExec", "/c", nullptr, "git", json::array(), false},
      {"testEnvironment", "/c", nullptr, "HOME", false},
      {"testIoDevice", "/c", nullptr, "IOHID", false},
  };
  // Comparing the full list also fails on a call that is extra, missing or out of order.
  EXPECT_EQ(service.daemon->calls(), expected);
  EXPECT_EQ(*service.accepted, 1);  // one connection carried every call
}

// A raw 0 means allow only when no message comes with it: 0 with "policy not found" must give
// unknown, so that an error is not taken for permission. Values outside the known range, such as 7
// and -1, also become unknown, and a message is passed on unchanged.
TEST_F(DaemonConnectionIntegrationTest, TestRepliesMapToADecisionAndMessage) {
  FakeDaemonService service;
  auto d = client();
  const struct {
    std::int64_t decision;
    std::optional<std::string> message;
    DaemonConnection::TestResult expected;
  } cases[] = {
      {0, "policy not found", {PolicyDecision::unknown, "policy not found"}},
      {1, std::nullopt, {PolicyDecision::deny, std::nullopt}},
      {0, std::nullopt, {PolicyDecision::allow, std::nullopt}},
      {2, std::nullopt, {PolicyDecision::unknown, std::nullopt}},
      {7, std::nullopt, {PolicyDecision::unknown, std::nullopt}},
      {-1, "m", {PolicyDecision::unknown, "m"}},
  };
  for (const auto& c : cases) {
    service.daemon->setScript(FakeDaemon::Script().deciding(c.decision).saying(c.message));
    EXPECT_EQ(d->testFile("/", std::nullopt, XPCFileOperation::read, "/x", false), c.expected);
    EXPECT_EQ(d->testIoDevice("/", std::nullopt, "X", false), c.expected);
  }
  service.daemon->setScript(FakeDaemon::Script().saying("refused"));
  EXPECT_EQ(d->registerSession("S", std::nullopt, "/", "/", "u", "", 1, XPCSandboxMode::sandbox),
            (std::pair<bool, std::optional<std::string>>{false, "refused"}));
}

TEST_F(DaemonConnectionIntegrationTest, NoDaemonFailsAtOnceAndTheNextCallDialsAgain) {
  // Declared first, so it is destroyed after the client and the service created below it.
  platform::testing::RuntimeDirectory dir;
  auto d = client();
  const auto start = Clock::now();
  EXPECT_FALSE(d->ping());
  auto [ok, message] =
      d->registerSession("S", std::nullopt, "/", "/", "u", "", 1, XPCSandboxMode::sandbox);
  // Two failed calls within 2 s, under a 5 s time-out, show that the connection error ended them
  // and not the deadline.
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_FALSE(ok);
  ASSERT_TRUE(message);
  EXPECT_NE(message->find(kDaemonServiceName), std::string::npos) << *message;
  EXPECT_EQ(d->testFile("/", std::nullopt, XPCFileOperation::read, "/x", false).first,
            PolicyDecision::unknown);
  EXPECT_FALSE(d->getStatus());
  EXPECT_TRUE(d->getMonitoredPIDs().empty());
  EXPECT_TRUE(logged("Daemon connection invalidated"));
  // Five calls have failed by now. The lower bound of two proves that a dead connection gets
  // replaced, without fixing how many of the calls found an earlier one still current.
  EXPECT_GE(count("Creating XPC connection to daemon"), 2u);

  FakeDaemonService service;  // the daemon starts: the next call reaches it
  // Retries for about a second (50 pauses of 20 ms), since the first attempts may still meet the
  // failed connection. The loop can also end by running out, so the ping after it is the real
  // check.
  for (int i = 0; i < 50 && !d->ping(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(d->ping());
}

TEST_F(DaemonConnectionIntegrationTest, ATimeOutInvalidatesThatConnectionAndTheNextCallReconnects) {
  FakeDaemonService service;
  auto d = client(300ms);
  ASSERT_TRUE(d->ping());
  // Holding this reference keeps the old object alive, so the later inequality check cannot be
  // fooled by a new connection placed at the same address.
  auto first = d->currentConnection();
  ASSERT_TRUE(first);

  // A held script keeps replies back until releaseHeld(), so the next call can only end by its 300
  // ms deadline.
  service.daemon->setScript(FakeDaemon::Script().held());
  const auto start = Clock::now();
  auto [ok, message] =
      d->registerSession("S", std::nullopt, "/", "/", "u", "", 1, XPCSandboxMode::sandbox);
  EXPECT_GE(Clock::now() - start, 300ms);
  EXPECT_FALSE(ok);
  EXPECT_EQ(message, "XPC timeout: daemon not responding");
  EXPECT_TRUE(logged("XPC call timed out - invalidating connection"));
  EXPECT_FALSE(d->currentConnection());
  EXPECT_TRUE(first->isInvalidated());

  service.daemon->releaseHeld();  // the late reply changes nothing
  service.daemon->setScript(FakeDaemon::Script());
  EXPECT_TRUE(d->ping());
  EXPECT_NE(d->currentConnection(), first);
  // One accepted connection for the first ping and one for the ping after the time-out.
  EXPECT_EQ(*service.accepted, 2);
}

TEST_F(DaemonConnectionIntegrationTest, ADaemonThatGoesAwayMidCallFailsTheCallAtOnce) {
  FakeDaemonService service;
  // The 10 s time-out lies far above the 3 s limit checked below, which separates a prompt error
  // from an expired deadline.
  auto d = client(10s);
  ASSERT_TRUE(d->ping());
  auto first = d->currentConnection();
  service.daemon->setScript(FakeDaemon::Script().held());
  // registerSession blocks this thread, so the drop has to come from another one. The 100 ms pause
  // lets the call get under way first.
  std::thread goAway([&] {
    std::this_thread::sleep_for(100ms);
    service.dropClients();
  });
  const auto start = Clock::now();
  auto [ok, message] =
      d->registerSession("S", std::nullopt, "/", "/", "u", "", 1, XPCSandboxMode::sandbox);
  // Joined before any assertion that can return early, because destroying a thread that is still
  // joinable ends the program.
  goAway.join();
  EXPECT_LT(Clock::now() - start, 3s);  // the error, not the deadline
  EXPECT_FALSE(ok);
  ASSERT_TRUE(message);
  EXPECT_NE(*message, DaemonConnection::kTimeoutMessage);
  // The failed call may return before the interruption handler has run on the connection's queue,
  // so this waits up to a second for the handler to drop the connection.
  for (int i = 0; i < 100 && d->currentConnection(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(logged("Daemon connection interrupted"));
  EXPECT_FALSE(d->currentConnection());  // dropped by the handler, not invalidated
  EXPECT_FALSE(first->isInvalidated());

  service.daemon->setScript(FakeDaemon::Script());
  EXPECT_TRUE(d->ping());
  EXPECT_EQ(count("Creating XPC connection to daemon"), 2u);
  EXPECT_EQ(*service.accepted, 2);
}

// Both calls meet the same 600 ms delay on a client with a 200 ms time-out. With promptOnUnknown
// true the reply still arrives and gives allow; with false the call times out and gives unknown
// with the time-out message.
TEST_F(DaemonConnectionIntegrationTest, PromptingTestsWaitLongerThanOtherCalls) {
  FakeDaemonService service;
  auto d = client(200ms);
  service.daemon->setScript(FakeDaemon::Script().delayed(600ms).deciding(0));
  EXPECT_EQ(d->testFile("/", std::nullopt, XPCFileOperation::read, "/x", true),
            (DaemonConnection::TestResult{PolicyDecision::allow, std::nullopt}));
  EXPECT_EQ(d->testExec("/", std::nullopt, "ls", {"ls"}, false),
            (DaemonConnection::TestResult{PolicyDecision::unknown,
                                          "XPC timeout: daemon not responding"}));
}

TEST_F(DaemonConnectionIntegrationTest, TheFilterPingWaitsOnlyAsLongAsItsCallerSays) {
  FakeDaemonService service;
  auto d = client();
  service.daemon->setScript(FakeDaemon::Script().held());
  const auto start = Clock::now();
  // The 500 ms argument replaces the client's 5 s time-out for this call. The upper limit of 3 s
  // would fail if the client's own value were used.
  EXPECT_FALSE(d->pingNetworkExtension(500ms));
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 500ms);
  EXPECT_LT(waited, 3s);
}

// Only an array of objects is accepted. No data, a single object, or an array of numbers gives
// nothing and logs nothing, while text that is not JSON also logs a parse error.
TEST_F(DaemonConnectionIntegrationTest, TrackedProcessesAreReadOrDropped) {
  FakeDaemonService service;
  auto d = client();
  service.daemon->setScript(FakeDaemon::Script().tracking(
      bytesOf(R"([{"pid":5,"ppid":1,"path":"/bin/sh","session_id":"S"}])")));
  auto list = d->getTrackedProcesses("S");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].at("pid"), 5);
  EXPECT_EQ((*list)[0].at("path"), "/bin/sh");

  service.daemon->setScript(FakeDaemon::Script().tracking(std::nullopt));
  EXPECT_FALSE(d->getTrackedProcesses("S"));
  service.daemon->setScript(FakeDaemon::Script().tracking(bytesOf(R"({"pid":5})")));
  EXPECT_FALSE(d->getTrackedProcesses("S"));
  service.daemon->setScript(FakeDaemon::Script().tracking(bytesOf(R"([1,2])")));
  EXPECT_FALSE(d->getTrackedProcesses("S"));
  // Has to come before the malformed reply below, because the sink keeps its records for the whole
  // test.
  EXPECT_FALSE(logged("JSON parse error"));
  service.daemon->setScript(FakeDaemon::Script().tracking(bytesOf("[{")));
  EXPECT_FALSE(d->getTrackedProcesses("S"));
  EXPECT_TRUE(logged("JSON parse error: "));
}

// The command-line program's side: it exports callbacks on a connection it hands in.
class Callbacks final : public TarnCLICallbackProtocol {
 public:
  // These are the three pure virtual operations. The base class gives
  // receiveRuleRefusalWithSessionId an empty body, so it can be left out.
  void receiveDenialNotificationWithSessionId(std::string, Bytes) override {}
  void promptForTestDecisionWithDetailsData(Bytes, ReplyBlock<std::int64_t> reply) override {
    reply(0);
  }
  void receiveWriteBackFailureWithSessionId(std::string, std::string) override {}
};

TEST_F(DaemonConnectionIntegrationTest, AHandedInConnectionIsUsedAndEndedByATimeOut) {
  FakeDaemonService service;
  auto d = client(300ms);
  auto own = platform::XPCConnection::forService(kDaemonServiceName, kDaemonServiceScope);
  // The remote interface must be the daemon's, or the client gets no proxy from this connection.
  // Everything is set before resume() and before the connection is handed over.
  own->setRemoteObjectInterface(tarnDaemonProtocol().interface());
  own->setExportedInterface(tarnCLICallbackProtocol().interface());
  own->setExportedObject(tarnCLICallbackProtocol().exporting(std::make_shared<Callbacks>()));
  platform::testing::Awaited<bool> ownInvalidated;
  // This handler must still run when the client's time-out invalidates the connection, so
  // setConnection may not put another in its place.
  own->setInvalidationHandler([ownInvalidated] { ownInvalidated.set(true); });
  own->resume();
  d->setConnection(own);
  EXPECT_EQ(d->currentConnection(), own);
  EXPECT_TRUE(d->ping());

  service.daemon->setScript(FakeDaemon::Script().held());
  EXPECT_FALSE(d->ping());
  EXPECT_TRUE(ownInvalidated.wait());
  EXPECT_FALSE(d->currentConnection());
  service.daemon->setScript(FakeDaemon::Script());
  // After the time-out the client dials a connection of its own; it doesn't go back to the one
  // handed in.
  EXPECT_TRUE(d->ping());
  auto plain = d->currentConnection();
  ASSERT_TRUE(plain);
  EXPECT_NE(plain, own);

  d->clearConnection();
  EXPECT_FALSE(d->currentConnection());
  EXPECT_FALSE(plain->isInvalidated());  // dropped, not invalidated
  // The connection is still usable after clearConnection(), so it can be handed in again to show
  // the contrast: disconnect() invalidates what it drops.
  d->setConnection(plain);
  d->disconnect();
  EXPECT_TRUE(plain->isInvalidated());
  EXPECT_FALSE(d->currentConnection());
}

// A connection's handlers run later on its own queue; by then another connection may be current
// (made by a call on another thread, or handed in), and it must stay.
TEST_F(DaemonConnectionIntegrationTest, AnOldConnectionsLateHandlersLeaveTheNewerOneInPlace) {
  FakeDaemonService service;
  auto d = client();
  // Polls for up to a second (200 pauses of 5 ms) and checks once more at the end, so that a line
  // logged during the last pause still counts.
  auto waitLogged = [&](std::string_view text) {
    for (int i = 0; i < 200 && !logged(text); ++i) std::this_thread::sleep_for(5ms);
    return logged(text);
  };
  auto handIn = [&] {
    auto c = platform::XPCConnection::forService(kDaemonServiceName, kDaemonServiceScope);
    c->setRemoteObjectInterface(tarnDaemonProtocol().interface());
    c->resume();  // dials at its first message
    d->setConnection(c);
    return c;
  };

  ASSERT_TRUE(d->ping());
  auto interrupted = d->currentConnection();
  auto newer = handIn();
  service.dropClients();  // only the dialled, older connection had a peer
  ASSERT_TRUE(waitLogged("Daemon connection interrupted"));
  EXPECT_EQ(d->currentConnection().get(), newer.get());

  // Without this the ping would go out on the newer connection, and no second dialled one would
  // exist to invalidate.
  d->clearConnection();
  ASSERT_TRUE(d->ping());
  auto invalidated = d->currentConnection();
  ASSERT_NE(invalidated, interrupted);
  newer = handIn();
  invalidated->invalidate();
  ASSERT_TRUE(waitLogged("Daemon connection invalidated"));
  EXPECT_EQ(d->currentConnection().get(), newer.get());
  // The newer connection dials only now, which shows that it is not just still current but also
  // works.
  EXPECT_TRUE(d->ping());
  EXPECT_EQ(d->currentConnection().get(), newer.get());
  newer->invalidate();
}

TEST_F(DaemonConnectionIntegrationTest, AConnectionOfAnotherProtocolGivesNoDaemonProxy) {
  FakeDaemonService service;
  auto d = client();
  auto other = platform::XPCConnection::forService(kDaemonServiceName, kDaemonServiceScope);
  // The agent's interface is set on purpose, so asking for a daemon proxy must fail with a
  // message. This is not a connection failure, so the connection stays current.
  other->setRemoteObjectInterface(tarnAgentProtocol().interface());
  other->resume();
  d->setConnection(other);
  EXPECT_EQ(d->registerSession("S", std::nullopt, "/", "/", "u", "", 1, XPCSandboxMode::sandbox),
            (std::pair<bool, std::optional<std::string>>{false, "Failed to get daemon proxy"}));
  EXPECT_EQ(d->currentConnection(), other);  // kept
  other->invalidate();
}

// Eight threads with 25 pings each give 200 successes. Exactly one accepted connection shows that
// threads racing to make the first call don't each dial their own.
TEST_F(DaemonConnectionIntegrationTest, CallsFromManyThreadsShareOneConnection) {
  FakeDaemonService service;
  auto d = client();
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) ok += d->ping();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 200);
  EXPECT_EQ(*service.accepted, 1);
}

TEST_F(DaemonConnectionIntegrationTest, AnInstanceCanGoWhileItsConnectionLives) {
  FakeDaemonService service;
  std::shared_ptr<platform::XPCConnection> connection;
  {
    auto d = client();
    ASSERT_TRUE(d->ping());
    // This reference outlives the client, whose own shared pointer goes at the end of the block.
    connection = d->currentConnection();
  }
  connection->invalidate();  // its handlers find no instance and do nothing
  // Gives the handlers time to run on the connection's queue. The log line must appear even though
  // the instance is gone.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(logged("Daemon connection invalidated"));
}

}  // namespace
}  // namespace tarn::testing
