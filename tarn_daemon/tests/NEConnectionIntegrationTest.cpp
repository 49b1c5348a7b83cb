// The daemon's link against the filter as a real process: the calls, their failures without a
// filter, the filter's restart, and the admission of a session's flows.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "NEConnection.h"
#include "NetworkExtensionProtocol.h"
#include "NetworkTestSupport.h"
#include "TrackerTestSupport.h"
#include "XPCTestSupport.h"
#include "es/linux/ProcessInfo.h"
#include "ne/FlowDelivery.h"
#include "xpc/XPCListener.h"

namespace tarn::daemon {
namespace {

using namespace testing;
using netext::networkExtensionProtocol;
using Admission = NEConnection::FlowAdmission;
using Outcome = platform::ne::FlowClient::Outcome;

constexpr const char* kRules = R"({"rules":[{"host":"192.0.2.7","ports":[80]}]})";

// A filter in this process that answers every call, its shutdown as the test says.
class ScriptedFilterService final : public netext::NetworkExtensionProtocol {
 public:
  void pingWithReply(ReplyBlock<bool> reply) override { reply(true); }
  void registerSession(std::string, Bytes, std::int64_t, ReplyBlock<bool> reply) override {
    reply(true);
  }
  void updateSessionPIDs(std::string, std::vector<std::int32_t> pids,
                         ReplyBlock<bool> reply) override {
    record("whole", pids);
    reply(true);
  }
  void changeSessionPIDs(std::string, std::vector<std::int32_t> added,
                         std::vector<std::int32_t> removed, ReplyBlock<bool> reply) override {
    record("joined", added);
    record("left", removed);
    reply(true);
  }
  // What the process-list calls said, in order ("whole 1 2", "joined 3", "left 1").
  std::vector<std::string> lists() {
    std::lock_guard lock(mutex_);
    return lists_;
  }
  void updateNetworkPolicy(std::string, Bytes, ReplyBlock<bool> reply) override { reply(true); }
  void deregisterSession(std::string, ReplyBlock<bool> reply) override { reply(true); }
  void getBuildNumberWithReply(ReplyBlock<std::string> reply) override { reply("7"); }
  void shutdownWithReply(ReplyBlock<bool> reply) override { reply(confirms.load()); }

  std::atomic<bool> confirms{true};

 private:
  void record(const char* what, std::vector<std::int32_t> pids) {
    std::sort(pids.begin(), pids.end());
    std::string line = what;
    for (const std::int32_t pid : pids) line += " " + std::to_string(pid);
    std::lock_guard lock(mutex_);
    lists_.push_back(line);
  }
  std::mutex mutex_;
  std::vector<std::string> lists_;
};

class NEConnectionIntegrationTest : public ::testing::Test {
 protected:
  NEConnection::TokenWords ownToken() const { return *platform::tokenOf(::getpid()); }
  auto soon() const { return NEConnection::Clock::now() + std::chrono::seconds(2); }
  Admission admit(const std::string& session) {
    return link_->admitFlow(session, ::getpid(), ownToken(), soon());
  }
  Outcome flowTo(const std::string& address, std::uint16_t port) {
    platform::ne::NEFilterSocketFlow flow;
    flow.sourceAppAuditToken = std::vector<std::uint8_t>(32);
    const auto token = ownToken();
    std::memcpy(flow.sourceAppAuditToken->data(), token.data(), 32);
    flow.direction = platform::ne::NETrafficDirectionOutbound;
    flow.socketType = 1;
    flow.remoteFlowEndpoint =
        platform::ne::NWHostEndpoint{platform::ne::NWHostEndpoint::HostKind::ipv4, address, port};
    return flows_.submit(flow, soon()).outcome;
  }
  static PolicyOverride allowRule(const std::string& host, std::uint16_t port,
                                  RuleLifetime lifetime) {
    PolicyOverride o;
    o.lifetime = lifetime;
    o.rule = NetworkRule{host, PolicyAction::allow, std::vector<std::uint16_t>{port}, {}, {}, {}};
    o.timestamp = Date::now();
    return o;
  }

  CapturedLog log_;
  platform::testing::RuntimeDirectory dir_;
  FilterProcess filter_{dir_.path()};
  std::shared_ptr<NEConnection> link_ = NEConnection::create();
  platform::ne::FlowClient flows_{platform::ne::flowServiceName(tarnBuildNumber())};
};

TEST_F(NEConnectionIntegrationTest, WithoutAFilterEveryCallFailsAtOnce) {
  const auto start = NEConnection::Clock::now();
  EXPECT_FALSE(link_->ping());
  EXPECT_TRUE(log_.find("NEConnection: ping XPC error: ").has_value());
  EXPECT_EQ(link_->getNEBuildNumber(), std::nullopt);
  // No filter listens on its service: none runs that a shutdown could leave behind.
  EXPECT_TRUE(link_->shutdownNE());
  EXPECT_TRUE(log_.contains("NEConnection: no network filter is running, nothing to shut down"));
  EXPECT_LT(NEConnection::Clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(log_.contains("NEConnection: connecting to NE mach service '" +
                            NEConnection::defaultMachServiceName() +
                            "' (pid: " + std::to_string(::getpid()) + ")"));

  // A session's flows are refused while no filter can confirm the session.
  link_->registerSession("S1", kRules, 0);
  EXPECT_EQ(admit("S1"), Admission::unreachable);
  EXPECT_EQ(admit("NEVER"), Admission::unregistered);
}

TEST_F(NEConnectionIntegrationTest, TheCallsAndTheAdmissionOfFlows) {
  ASSERT_TRUE(filter_.start());
  EXPECT_TRUE(link_->ping());
  EXPECT_TRUE(log_.contains("NEConnection: ping reply received: true"));
  EXPECT_EQ(link_->getNEBuildNumber(), tarnBuildNumber());

  link_->registerSession("S1", kRules, 0);
  EXPECT_EQ(admit("S1"), Admission::admitted);
  EXPECT_TRUE(log_.contains("NEConnection: registered session S1 with NE"));
  EXPECT_EQ(flowTo("192.0.2.7", 80), Outcome::allowed);
  EXPECT_EQ(flowTo("192.0.2.8", 80), Outcome::dropped);

  // A registration the filter refuses (no network policy) leaves the session's flows refused.
  link_->registerSession("S2", "", 0);
  EXPECT_EQ(admit("S2"), Admission::refused);
  EXPECT_TRUE(eventually(
      [&] { return log_.contains("NEConnection: NE rejected session registration for S2"); }));

  link_->deregisterSession("S1");
  EXPECT_EQ(admit("S1"), Admission::unregistered);
  EXPECT_TRUE(
      eventually([&] { return log_.contains("NEConnection: deregistered session S1 from NE"); }));
  EXPECT_EQ(flowTo("192.0.2.8", 80), Outcome::allowed) << "the filter forgot the session";
}

// The verdict of a flow reaches the session apart from the filter's report of it: a session that
// ends right after a refused connection waits for the report, and so has its notice.
TEST_F(NEConnectionIntegrationTest, AReportSentBeforeAVerdictIsHandledWhenTheReportsAreAwaited) {
  // Slow to name the program, as a busy daemon may be.
  class SlowDependencies final : public NECallbackDependencies {
   public:
    SessionPolicyRef sessionPolicy(const std::string&) override { return nullptr; }
    void sendDenialNotification(const std::string& sessionId, const Denial&) override {
      std::lock_guard lock(mutex);
      denied.push_back(sessionId);
    }
    void updateNetworkPolicy(const std::string&, const PolicyOverride&) override {}
    std::optional<std::string> processName(pid_t) override {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return "probe";
    }
    std::mutex mutex;
    std::vector<std::string> denied;
  };
  const auto deps = std::make_shared<SlowDependencies>();
  link_->setCallbackDependencies(deps);

  // No connection yet: nothing can be on its way, and nothing is dialled.
  const auto start = NEConnection::Clock::now();
  link_->awaitReports(soon());
  EXPECT_LT(NEConnection::Clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_EQ(link_->connectionInUse(), nullptr);

  ASSERT_TRUE(filter_.start());
  link_->registerSession("S1", kRules, 0);
  ASSERT_EQ(admit("S1"), Admission::admitted);
  ASSERT_EQ(flowTo("192.0.2.8", 80), Outcome::dropped);
  link_->awaitReports(soon());
  std::lock_guard lock(deps->mutex);
  EXPECT_EQ(deps->denied, std::vector<std::string>{"S1"});
}

TEST_F(NEConnectionIntegrationTest, ARestartedFilterIsToldTheLiveSessionsAgain) {
  ASSERT_TRUE(filter_.start());
  link_->registerSession("S1", kRules, 0);
  link_->updateSessionPIDs("S1", {::getpid()});
  // A permanent rule travels as a session rule: the filter holds no policy file.
  link_->updateNetworkPolicy("S1", allowRule("198.51.100.1", 9, RuleLifetime::permanent));
  ASSERT_EQ(admit("S1"), Admission::admitted);
  EXPECT_TRUE(eventually(
      [&] { return log_.contains("NEConnection: updated network policy for session S1"); }));
  EXPECT_EQ(flowTo("198.51.100.1", 9), Outcome::allowed);

  filter_.crash();
  EXPECT_EQ(admit("S1"), Admission::unreachable) << "no filter: the flow is refused";

  ASSERT_TRUE(filter_.start());
  EXPECT_EQ(admit("S1"), Admission::admitted);
  EXPECT_TRUE(log_.contains("NEConnection: telling the NE about 1 live sessions"));
  EXPECT_EQ(flowTo("192.0.2.7", 80), Outcome::allowed);
  EXPECT_EQ(flowTo("198.51.100.1", 9), Outcome::allowed) << "the session rule came back";
  EXPECT_EQ(flowTo("198.51.100.2", 9), Outcome::dropped);
}

TEST_F(NEConnectionIntegrationTest, AnEarlierConnectionsLateEndChangesNothing) {
  ASSERT_TRUE(filter_.start());
  ASSERT_TRUE(link_->ping());
  const auto first = link_->connectionInUse();
  ASSERT_NE(first, nullptr);
  filter_.crash();
  ASSERT_TRUE(filter_.start());
  ASSERT_TRUE(eventually([&] { return link_->connectionInUse() == nullptr; }))
      << "the first connection was interrupted";
  ASSERT_TRUE(link_->ping());
  const auto second = link_->connectionInUse();
  ASSERT_NE(second, first);

  first->invalidate();
  EXPECT_TRUE(eventually(
      [&] { return log_.contains("NEConnection: ignoring the end of an earlier connection"); }));
  EXPECT_EQ(link_->connectionInUse(), second);
  EXPECT_TRUE(link_->ping());
  EXPECT_EQ(link_->connectionInUse(), second);
}

TEST_F(NEConnectionIntegrationTest, ShutdownEndsTheFilter) {
  ASSERT_TRUE(filter_.start());
  EXPECT_TRUE(link_->shutdownNE());
  EXPECT_EQ(filter_.waitForExit(), 0);
  EXPECT_FALSE(link_->ping());
}

// A filter that answers the shutdown decides it: the link returns exactly what it replied.
TEST_F(NEConnectionIntegrationTest, ARunningFilterDecidesItsShutdown) {
  const auto filter = std::make_shared<ScriptedFilterService>();
  const auto listener = platform::XPCListener::forService(NEConnection::defaultMachServiceName(),
                                                          platform::XPCServiceScope::system);
  listener->setDelegate([filter](const std::shared_ptr<platform::XPCConnection>& c) {
    c->setExportedInterface(networkExtensionProtocol().interface());
    c->setExportedObject(networkExtensionProtocol().exporting(filter));
    return true;
  });
  ASSERT_TRUE(listener->resume());

  EXPECT_TRUE(link_->ping());
  filter->confirms = false;
  EXPECT_FALSE(link_->shutdownNE());
  filter->confirms = true;
  EXPECT_TRUE(link_->shutdownNE());
  listener->invalidate();
}

// The filter hears a session's process list as a flow is admitted, not at each change of it:
// whole once a connection, then as what changed, the flow's process always among those that
// joined (its pid may name another process by then). A filter met on a new connection hears the
// whole list again.
TEST_F(NEConnectionIntegrationTest, AProcessListGoesToTheFilterWithTheNextFlow) {
  std::vector<std::shared_ptr<platform::XPCConnection>> accepted;
  const auto listen = [&](const std::shared_ptr<ScriptedFilterService>& filter) {
    auto listener = platform::XPCListener::forService(NEConnection::defaultMachServiceName(),
                                                      platform::XPCServiceScope::system);
    listener->setDelegate([filter, &accepted](const std::shared_ptr<platform::XPCConnection>& c) {
      c->setExportedInterface(networkExtensionProtocol().interface());
      c->setExportedObject(networkExtensionProtocol().exporting(filter));
      accepted.push_back(c);
      return true;
    });
    EXPECT_TRUE(listener->resume());
    return listener;
  };
  const auto tokenNamed = [](std::uint32_t word) {
    NEConnection::TokenWords token{};
    token[7] = word;
    return token;
  };
  const auto admitAs = [&](std::int32_t pid, std::uint32_t token) {
    return link_->admitFlow("S1", pid, tokenNamed(token), soon());
  };
  const auto first = std::make_shared<ScriptedFilterService>();
  auto listener = listen(first);
  link_->registerSession("S1", kRules, 0);
  link_->updateSessionPIDs("S1", {102, 101});
  link_->updateSessionPIDs("S1", {101, 102, 103});
  // A round trip behind the calls above: nothing of the list went with them.
  ASSERT_TRUE(link_->ping());
  EXPECT_TRUE(first->lists().empty());

  EXPECT_EQ(admitAs(103, 1), Admission::admitted);
  link_->updateSessionPIDs("S1", {103, 104});
  EXPECT_EQ(admitAs(104, 2), Admission::admitted);
  EXPECT_EQ(admitAs(104, 2), Admission::admitted);  // confirmed already: nothing goes
  EXPECT_EQ(admitAs(104, 3), Admission::admitted);  // another process with that pid
  const std::vector<std::string> expected = {"whole 101 102 103", "joined 104", "left 101 102",
                                             "joined 104", "left"};
  EXPECT_EQ(first->lists(), expected);

  // The filter goes away, and another comes.
  listener->invalidate();
  for (const auto& c : accepted) c->invalidate();
  ASSERT_TRUE(eventually([&] { return link_->connectionInUse() == nullptr; }));
  const auto second = std::make_shared<ScriptedFilterService>();
  listener = listen(second);
  link_->updateSessionPIDs("S1", {103, 104, 105});
  EXPECT_EQ(admitAs(105, 4), Admission::admitted);
  // Told again on the new connection, then the flow's process as a change.
  EXPECT_EQ(second->lists(), (std::vector<std::string>{"whole 103 104 105", "joined 105", "left"}));
  listener->invalidate();
}

}  // namespace
}  // namespace tarn::daemon
