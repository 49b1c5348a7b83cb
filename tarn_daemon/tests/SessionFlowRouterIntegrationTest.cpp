// The event source's judge of network flows against the filter as a real process: who is asked,
// and that a flow the filter cannot decide in time is refused with a log line, within the bound.

#include "SessionFlowRouter.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "NetworkTestSupport.h"
#include "TrackerTestSupport.h"
#include "XPCTestSupport.h"

namespace tarn::daemon {
namespace {

using namespace testing;
using namespace std::chrono_literals;

constexpr const char* kRules = R"({"rules":[{"host":"192.0.2.7","ports":[80]}]})";
constexpr auto kBound = 500ms;

AuditToken auditTokenOf(pid_t pid) {
  platform::es::audit_token_t raw;
  raw.val = *platform::tokenOf(pid);
  return AuditToken{raw};
}

// Stops a process and waits until every thread of it has stopped: a stop signal only asks.
bool stopProcess(pid_t pid) {
  ::kill(pid, SIGSTOP);
  const auto allStopped = [pid] {
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      std::ifstream in(task.path() / "stat");
      std::string stat((std::istreambuf_iterator<char>(in)), {});
      const auto end = stat.rfind(')');
      if (end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] != 'T') return false;
    }
    return !ec;
  };
  return eventually(allStopped);
}

class SessionFlowRouterIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(filter_.start());
    // The member is the first process the session's owner (this test) starts.
    tracker_.registerSession("S1", nullptr, ::getpid(), ::getpid(), std::nullopt);
    tracker_.handleFork(auditTokenOf(::getpid()), auditTokenOf(member_.pid()));
    ASSERT_EQ(tracker_.getSessionByPid(member_.pid()), "S1");
    link_->registerSession("S1", kRules, 0);
  }

  platform::SyscallEvent flowOf(pid_t pid, const std::string& address, std::uint16_t port) {
    platform::SyscallEvent event;
    event.kind = platform::SyscallEventKind::NetworkFlow;
    event.process = *platform::readProcess(pid);
    event.flow = {AF_INET, address, port, SOCK_STREAM, IPPROTO_TCP};
    return event;
  }
  // The verdict, and whether it came within the bound (with room for a loaded machine).
  bool judgeInTime(const platform::SyscallEvent& event) {
    const auto start = std::chrono::steady_clock::now();
    const bool allowed = router_.judge(event);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kBound + 1s);
    return allowed;
  }

  CapturedLog log_;
  platform::testing::RuntimeDirectory dir_;
  FilterProcess filter_{dir_.path()};
  std::shared_ptr<NEConnection> link_ = NEConnection::create();
  ProcessTracker tracker_{daemonLogger(), link_.get()};
  SessionFlowRouter router_{tracker_, *link_, platform::ne::flowServiceName(tarnBuildNumber()),
                            std::chrono::duration_cast<std::chrono::milliseconds>(kBound)};
  platform::testing::ChildProcess member_{{"/bin/sleep", "30"}};
};

TEST_F(SessionFlowRouterIntegrationTest, TheFilterDecidesTheSessionsFlowsOnly) {
  EXPECT_TRUE(judgeInTime(flowOf(member_.pid(), "192.0.2.7", 80)));
  EXPECT_FALSE(judgeInTime(flowOf(member_.pid(), "192.0.2.8", 80)));
  // A process outside every session (this test's parent) is not the filter's business.
  EXPECT_TRUE(judgeInTime(flowOf(::getppid(), "192.0.2.8", 80)));

  // A session the filter was never told of has no unfiltered network.
  platform::testing::ChildProcess stranger({"/bin/sleep", "30"});
  tracker_.registerSession("S2", nullptr, ::getppid(), ::getppid(), std::nullopt);
  tracker_.handleFork(auditTokenOf(::getppid()), auditTokenOf(stranger.pid()));
  ASSERT_EQ(tracker_.getSessionByPid(stranger.pid()), "S2");
  EXPECT_FALSE(judgeInTime(flowOf(stranger.pid(), "192.0.2.7", 80)));
  EXPECT_TRUE(log_.contains(
      fmt::format("network flow of session S2 (pid {}) to 192.0.2.7 port 80 refused: the session "
                  "is not registered with the network filter",
                  stranger.pid())));
}

TEST_F(SessionFlowRouterIntegrationTest, AFilterThatDoesNotAnswerIsRefusedWithinTheBound) {
  networkAuditDirectory();
  std::vector<std::pair<std::string, Denial>> notices;
  router_.setDenialSender([&](const std::string& session, const Denial& denial) {
    notices.emplace_back(session, denial);
  });
  ASSERT_TRUE(judgeInTime(flowOf(member_.pid(), "192.0.2.7", 80)));

  // Stopped: alive, connected, and silent. A flow not judged before, as the first one's allow
  // may have been kept (when the filter knew the process in time) and be given again.
  ASSERT_TRUE(stopProcess(filter_.pid()));
  EXPECT_FALSE(judgeInTime(flowOf(member_.pid(), "192.0.2.7", 81)));
  EXPECT_TRUE(log_.contains(
      fmt::format("network flow of session S1 (pid {}) to 192.0.2.7 port 81 refused: the network "
                  "filter did not answer in time",
                  member_.pid())));
  ::kill(filter_.pid(), SIGCONT);
  EXPECT_TRUE(judgeInTime(flowOf(member_.pid(), "192.0.2.7", 80)));

  filter_.crash();
  EXPECT_FALSE(judgeInTime(flowOf(member_.pid(), "192.0.2.7", 80)));
  const std::string unreachable = fmt::format(
      "network flow of session S1 (pid {}) to 192.0.2.7 port 80 refused: the network "
      "filter is unreachable",
      member_.pid());
  EXPECT_TRUE(log_.contains(unreachable));
  // While the filter stays down every connect is refused alike: each is on record, and the log
  // and the session's terminal are told of the kind once a second, then with how many were not.
  constexpr std::size_t kBurst = 50;
  const auto burst = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < kBurst; ++i) {
    EXPECT_FALSE(router_.judge(flowOf(member_.pid(), "192.0.2.7", 80)));
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - burst)
          .count();
  EXPECT_LE(log_.countContaining(unreachable), static_cast<std::size_t>(seconds) + 2);
  std::this_thread::sleep_for(1100ms);
  EXPECT_FALSE(judgeInTime(flowOf(member_.pid(), "192.0.2.7", 80)));
  EXPECT_TRUE(log_.contains(" more refused so since the last line)"));
  const std::size_t told = log_.countContaining(unreachable);
  // Each refusal is on record, and noticed as the log tells it: the one in time, then those
  // the filter never decided.
  const std::string pid = fmt::format("\"pid\":{},", member_.pid());
  const auto refusedOnRecord = [&](int port) {
    std::istringstream lines(networkAuditLog());
    std::size_t records = 0;
    const std::string refused = fmt::format(
        "\"event_type\":\"network\",\"host\":\"192.0.2.7\",\"port\":{},\"decision\":\"deny\"",
        port);
    for (std::string line; std::getline(lines, line);) {
      records += line.find(pid) != std::string::npos && line.find(refused) != std::string::npos;
    }
    return records;
  };
  EXPECT_EQ(refusedOnRecord(81), 1u) << networkAuditLog();
  EXPECT_EQ(refusedOnRecord(80), kBurst + 2) << networkAuditLog();
  ASSERT_EQ(notices.size(), told + 1);
  for (std::size_t i = 0; i < notices.size(); ++i) {
    EXPECT_EQ(notices[i].first, "S1");
    EXPECT_EQ(notices[i].second.target(), i == 0 ? "192.0.2.7:81" : "192.0.2.7:80");
  }
}

// A flow that may not wait is allowed on a kept allow alone and never waits for the filter (here
// stopped); without one the answer is no, with nothing refused on record, since the call is
// judged again where it may wait.
TEST_F(SessionFlowRouterIntegrationTest, AFlowThatMayNotWaitIsAllowedOnAKeptAllowAlone) {
  networkAuditDirectory();
  std::vector<std::string> noticed;
  router_.setDenialSender(
      [&](const std::string&, const Denial& denial) { noticed.push_back(denial.target()); });
  const auto keptOnly = [&](const std::string& address) {
    platform::SyscallEvent event = flowOf(member_.pid(), address, 80);
    event.flow.keptVerdictOnly = true;
    const auto start = std::chrono::steady_clock::now();
    const bool allowed = router_.judge(event);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kBound / 2);
    return allowed;
  };
  ASSERT_TRUE(stopProcess(filter_.pid()));
  EXPECT_FALSE(keptOnly("192.0.2.7"));  // nothing kept yet
  // A verdict is kept until the filter next looks at the hosts file, a second at most after the
  // first flow made it look: where stopping the filter took longer (a loaded machine), the round
  // is tried again.
  bool kept = false;
  for (int round = 0; round < 5 && !kept; ++round) {
    ::kill(filter_.pid(), SIGCONT);
    const auto judged = std::chrono::steady_clock::now();
    // The first flow of a process tells the filter of it, which a verdict kept before does not
    // outlast: the second is kept.
    ASSERT_TRUE(judgeInTime(flowOf(member_.pid(), "192.0.2.7", 80)));
    ASSERT_TRUE(judgeInTime(flowOf(member_.pid(), "192.0.2.7", 80)));
    ASSERT_EQ(router_.reusableVerdicts(), 1u);
    ASSERT_TRUE(stopProcess(filter_.pid()));
    kept = keptOnly("192.0.2.7");
    if (!kept) {
      EXPECT_GE(std::chrono::steady_clock::now() - judged, 1s)
          << "a kept allow was not given within its second";
    }
  }
  EXPECT_TRUE(kept);
  EXPECT_FALSE(keptOnly("192.0.2.8"));
  ::kill(filter_.pid(), SIGCONT);
  EXPECT_TRUE(noticed.empty());
  EXPECT_FALSE(log_.contains("refused"));
  std::istringstream lines(networkAuditLog());
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(line.find(fmt::format("\"pid\":{},", member_.pid())) != std::string::npos &&
                 line.find("\"decision\":\"deny\"") != std::string::npos)
        << line;
  }
}

}  // namespace
}  // namespace tarn::daemon
