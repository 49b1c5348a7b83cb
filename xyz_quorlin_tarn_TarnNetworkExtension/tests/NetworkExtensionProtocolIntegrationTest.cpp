// The filter's service through real sockets: every operation, the reports that come back on the
// same connection, and the connection handling of the provider.

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "FilterDataProvider.h"
#include "ProviderTestSupport.h"
#include "XPCTestSupport.h"
#include "log/Log.h"
#include "xpc/XPCConnection.h"

namespace tarn::netext {
namespace {

using namespace testing;
using platform::testing::Awaited;
using P = NetworkExtensionProtocol;

// The provider listens under this name and connect() looks it up, so both must use the same
// constant.
constexpr const char* kService = "group.xyz.quorlin.tarn.TarnNetworkExtension.test";

// One callback's arguments in order. The defaulted comparison lets a test check a whole report
// with a single EXPECT_EQ.
struct Report {
  std::string sessionId;
  std::string host;
  std::uint16_t port;
  std::int32_t pid;
  std::int64_t decision;
  bool observed;
  // Empty unless the flow was judged by a name, so expectations for plain addresses can leave it
  // out.
  std::string address = "";
  bool operator==(const Report&) const = default;
};

// The daemon's side of the reports.
class ReportRecorder final : public NEDaemonCallbackProtocol {
 public:
  void reportNetworkConnectionWithSessionId(std::string sessionId, std::string host,
                                            std::uint16_t port, std::int32_t pid,
                                            std::int64_t decision, bool observed,
                                            std::string address, ReplyBlock<bool> reply) override {
    {
      // The lock ends with this block, before notify_all, so the woken test thread does not run
      // straight into a held mutex.
      std::lock_guard lock(mutex_);
      reports_.push_back({sessionId, host, port, pid, decision, observed, address});
    }
    arrived_.notify_all();
    reply(true);
  }
  std::optional<Report> next() {
    std::unique_lock lock(mutex_);
    // The predicate also catches a report that came in before the wait began. After five seconds
    // without one the result is empty, which fails the comparison with a Report instead of hanging
    // the test.
    if (!arrived_.wait_for(lock, std::chrono::seconds(5), [&] { return !reports_.empty(); })) {
      return std::nullopt;
    }
    Report r = reports_.front();
    // Taking from the front hands reports out in order of arrival, so each next() belongs to the
    // earliest report not yet checked.
    reports_.erase(reports_.begin());
    return r;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Report> reports_;
};

class NetworkExtensionProtocolIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the provider exists, so that its start is captured too.
    platform::setLogSink(log_);
    provider_ = makeProvider(XPCVerificationResult::Kind::success);
    provider_->startFilterWithCompletionHandler(nullptr);
    ASSERT_NE(provider_->xpcListener(), nullptr);
  }
  void TearDown() override {
    // Some tests have already stopped or shut down the provider, so this may be a second stop. The
    // sink is removed afterwards and still receives what the stop logs.
    provider_->stopFilterWithReason(platform::ne::NEProviderStopReason::none, nullptr);
    platform::setLogSink(nullptr);
  }

  // The verdict given here is the answer for any connecting peer, which lets a test choose between
  // acceptance and refusal without a signed client.
  std::shared_ptr<FilterDataProvider> makeProvider(XPCVerificationResult::Kind verdict) {
    FilterDataProvider::Environment environment;
    environment.infoDictionary = {{"CFBundleVersion", "42"},
                                  {"NetworkExtension", {{"NEMachServiceName", kService}}}};
    environment.verifyClient = [verdict](const platform::XPCConnection&, const platform::Logger&) {
      return XPCVerificationResult::of(verdict);
    };
    // Shutdown ends in this hook. Recording the call keeps the test process alive and gives the
    // test something to wait for.
    environment.exitProcess = [this] { exited_.set(true); };
    return FilterDataProvider::create(std::move(environment));
  }

  // A daemon's connection: the filter's operations one way, the reports the other.
  std::shared_ptr<platform::XPCConnection> connect(std::shared_ptr<ReportRecorder> recorder) {
    auto c = platform::XPCConnection::forService(kService);
    // Both interfaces and the exported object are in place before resume(), so a report cannot
    // reach a connection that has nothing to receive it.
    c->setRemoteObjectInterface(networkExtensionProtocol().interface());
    c->setExportedInterface(neDaemonCallbackProtocol().interface());
    c->setExportedObject(neDaemonCallbackProtocol().exporting(std::move(recorder)));
    c->resume();
    return c;
  }

  // One call and its reply; nothing when the call failed.
  template <auto Op, typename R, typename... A>
  std::optional<R> call(const std::shared_ptr<platform::XPCConnection>& c, const A&... args) {
    // Both handlers hold copies of this object, and the wait below sees whichever of them sets a
    // value.
    Awaited<std::optional<R>> result;
    auto proxy = c->remoteObjectProxyWithErrorHandler(
        [result](const platform::XPCError&) { result.set(std::nullopt); });
    networkExtensionProtocol().call<Op>(
        proxy, std::function<void(R)>([result](R value) { result.set(value); }), args...);
    auto got = result.wait();
    // Two levels of optional collapse into one: the outer is empty when no answer came in time,
    // the inner when the error handler ran. Callers see std::nullopt for both.
    return got ? *got : std::nullopt;
  }

  bool logged(std::string_view text) const {
    return log_->contains("xyz.quorlin.tarn.network-extension", text);
  }
  // Log lines may be written on another thread after the call that causes them. This polls up to
  // 200 times at 10 ms, about two seconds, then looks one last time.
  bool waitForLog(std::string_view text) const {
    for (int i = 0; i < 200 && !logged(text); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return logged(text);
  }

  // Declared first, so it is set up before the provider and destroyed after it.
  platform::testing::RuntimeDirectory dir_;
  std::shared_ptr<platform::CapturingSink> log_ = std::make_shared<platform::CapturingSink>();
  std::shared_ptr<FilterDataProvider> provider_;
  Awaited<bool> exited_;
  // The test process is both the session's process and the source of the flows, so its audit token
  // comes from a live process.
  const pid_t self_ = ::getpid();
};

// The steps build on each other: session, process, flows, override, deregistration, shutdown.
// Moving one changes what the later ones should see.
TEST_F(NetworkExtensionProtocolIntegrationTest, EveryOperationAndTheReports) {
  auto recorder = std::make_shared<ReportRecorder>();
  auto daemon = connect(recorder);

  EXPECT_EQ((call<&P::pingWithReply, bool>(daemon)), true);
  EXPECT_EQ((call<&P::getBuildNumberWithReply, std::string>(daemon)), "42");
  // Empty rule data is refused, and the refusal leaves the id free: the same "S1" registers with
  // real rules just below.
  EXPECT_EQ((call<&P::registerSession, bool>(daemon, std::string("S1"), Bytes{}, std::int64_t{0})),
            false);
  const std::string rules = R"({"rules":[{"host":"192.0.2.7","ports":[80]}]})";
  EXPECT_EQ(
      (call<&P::registerSession, bool>(daemon, std::string("S1"), bytesOf(rules), std::int64_t{0})),
      true);
  // Flows are matched to a session through its processes, so this has to come before the first
  // flow.
  EXPECT_EQ((call<&P::updateSessionPIDs, bool>(daemon, std::string("S1"),
                                               std::vector<std::int32_t>{self_})),
            true);

  // Judged flows come back as reports on the daemon's connection.
  EXPECT_FALSE(provider_->handleNewFlow(flowFrom(self_, ipv4("192.0.2.7", 80))).drops());
  EXPECT_EQ(recorder->next(), (Report{"S1", "192.0.2.7", 80, self_, 0, false}));
  EXPECT_TRUE(provider_->handleNewFlow(flowFrom(self_, ipv4("192.0.2.8", 81))).drops());
  EXPECT_EQ(recorder->next(), (Report{"S1", "192.0.2.8", 81, self_, 2, false}));
  EXPECT_TRUE(waitForLog("Reported network decision to daemon: 192.0.2.8:81"));
  // A flow judged by the name the machine's answers gave its address carries the address too.
  auto named = flowFrom(self_, NWHostEndpoint{NWHostEndpoint::HostKind::ipv6, "2001:db8::5", 8000});
  // With a name set, the report's host is "localhost" and the address moves to the last field.
  named.remoteHostname = "localhost";
  EXPECT_TRUE(provider_->handleNewFlow(named).drops());
  EXPECT_EQ(recorder->next(), (Report{"S1", "localhost", 8000, self_, 2, false, "2001:db8::5"}));

  // This endpoint was already dropped for want of a rule, so the drop alone proves nothing. The
  // decision changing from 2 to 1 shows that the override took effect.
  EXPECT_EQ((call<&P::updateNetworkPolicy, bool>(
                daemon, std::string("S1"),
                networkOverride("192.0.2.8", 81, RuleLifetime::session, PolicyAction::deny))),
            true);
  EXPECT_TRUE(provider_->handleNewFlow(flowFrom(self_, ipv4("192.0.2.8", 81))).drops());
  EXPECT_EQ(recorder->next(), (Report{"S1", "192.0.2.8", 81, self_, 1, false}));
  // No session "S2" was registered, so there is nothing to apply the override to.
  EXPECT_EQ((call<&P::updateNetworkPolicy, bool>(daemon, std::string("S2"),
                                                 networkOverride("x", 1, RuleLifetime::session))),
            false);

  EXPECT_EQ((call<&P::deregisterSession, bool>(daemon, std::string("S1"))), true);
  // A second removal finds no session and answers false, as does the process update that follows.
  EXPECT_EQ((call<&P::deregisterSession, bool>(daemon, std::string("S1"))), false);
  EXPECT_EQ((call<&P::updateSessionPIDs, bool>(daemon, std::string("S1"),
                                               std::vector<std::int32_t>{self_})),
            false);

  EXPECT_EQ((call<&P::shutdownWithReply, bool>(daemon)), true);
  // The exit hook may run after the reply has arrived, hence the wait. The listener and connection
  // are then checked without polling, so they must be gone before the hook is called.
  EXPECT_TRUE(exited_.wait());
  EXPECT_EQ(provider_->xpcListener(), nullptr);
  EXPECT_FALSE(provider_->hasDaemonConnection());
}

TEST_F(NetworkExtensionProtocolIntegrationTest, APeerThatFailsTheCheckIsRefused) {
  // The provider from SetUp holds the service name and accepts its peers, so it has to stop before
  // the refusing one starts under that name.
  provider_->stopFilterWithReason(platform::ne::NEProviderStopReason::none, nullptr);
  provider_ = makeProvider(XPCVerificationResult::Kind::teamMismatch);
  provider_->startFilterWithCompletionHandler(nullptr);
  auto daemon = connect(std::make_shared<ReportRecorder>());
  // The client sees the refusal as a failed call, not as a false reply.
  EXPECT_EQ((call<&P::pingWithReply, bool>(daemon)), std::nullopt);
  EXPECT_TRUE(logged("verification failed: teamMismatch"));
  EXPECT_FALSE(provider_->hasDaemonConnection());
}

TEST_F(NetworkExtensionProtocolIntegrationTest, TheLatestConnectionIsTheDaemons) {
  auto firstRecorder = std::make_shared<ReportRecorder>();
  auto secondRecorder = std::make_shared<ReportRecorder>();
  auto first = connect(firstRecorder);
  // The completed ping proves the first connection was taken up before the second is opened, which
  // fixes their order.
  ASSERT_EQ((call<&P::pingWithReply, bool>(first)), true);
  auto second = connect(secondRecorder);
  ASSERT_EQ((call<&P::pingWithReply, bool>(second)), true);
  const std::string rules = R"({"rules":[]})";
  // The older connection can still operate the filter. The session belongs to the provider, so its
  // reports later go to the second recorder.
  ASSERT_EQ(
      (call<&P::registerSession, bool>(first, std::string("S1"), bytesOf(rules), std::int64_t{0})),
      true);
  ASSERT_EQ((call<&P::updateSessionPIDs, bool>(first, std::string("S1"),
                                               std::vector<std::int32_t>{self_})),
            true);

  // The first connection's end changes nothing for the second.
  first->invalidate();
  // Waiting for this line makes sure the provider has handled the invalidation; otherwise the next
  // checks could pass too early.
  EXPECT_TRUE(waitForLog("XPC: ignoring invalidation for stale connection"));
  EXPECT_TRUE(provider_->hasDaemonCallback());
  EXPECT_TRUE(provider_->handleNewFlow(flowFrom(self_, ipv4("192.0.2.9", 9))).drops());
  EXPECT_EQ(secondRecorder->next(), (Report{"S1", "192.0.2.9", 9, self_, 2, false}));

  // Once the daemon's connection is gone, reports are dropped; flows are still judged.
  second->invalidate();
  // Invalidation reaches the provider asynchronously, so this polls for up to about two seconds.
  for (int i = 0; i < 200 && provider_->hasDaemonConnection(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(provider_->hasDaemonCallback());
  EXPECT_TRUE(provider_->handleNewFlow(flowFrom(self_, ipv4("192.0.2.9", 9))).drops());
  EXPECT_TRUE(logged("No daemon callback available, skipping network report for 192.0.2.9:9"));
}

TEST_F(NetworkExtensionProtocolIntegrationTest, StoppingTheFilterEndsTheDaemonsConnection) {
  auto daemon = connect(std::make_shared<ReportRecorder>());
  // Without a finished ping the provider might not hold the connection yet, and the expected log
  // text says hasDaemonConn: true.
  ASSERT_EQ((call<&P::pingWithReply, bool>(daemon)), true);
  provider_->stopFilterWithReason(platform::ne::NEProviderStopReason::userInitiated, nullptr);
  EXPECT_TRUE(
      logged("stopFilter called (reason: userInitiated, filterStarted: true, "
             "hasListener: true, hasDaemonConn: true)"));
  // The provider has let go of the connection by the time its invalidation arrives, so even the
  // current daemon's connection is logged as stale.
  EXPECT_TRUE(waitForLog("XPC: ignoring invalidation for stale connection"));
  EXPECT_EQ((call<&P::pingWithReply, bool>(daemon)), std::nullopt);
  EXPECT_FALSE(provider_->filterStarted());
}

}  // namespace
}  // namespace tarn::netext
