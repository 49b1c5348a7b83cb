#include "ProcessTracker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "TarnShared/SessionPolicy.h"
#include "TrackerTestSupport.h"

namespace tarn::daemon {
namespace {

using platform::es::FakeProcess;
using testing::CapturedLog;
using testing::RecordingFilterLink;
using ::testing::UnorderedElementsAre;

AuditToken tokenOf(const FakeProcess& p) { return {p.token()}; }

class ProcessTrackerTest : public ::testing::Test {
 protected:
  ProcessTrackerTest()
      : tracker_(testing::daemonLogger(), &filter_, [this] { return start_ + elapsed_; }) {
    tracker_.setOnAllSessionsRemoved([this] { ++hookRuns_; });
    tracker_.setOnSessionRemoved([this](const std::string& id) { removed_.push_back(id); });
  }

  void advance(double seconds) {
    elapsed_ +=
        std::chrono::duration_cast<TrackerClock::duration>(std::chrono::duration<double>(seconds));
  }
  void registerCli(const std::string& id, pid_t pid = kCli.pid) {
    tracker_.registerSession(id, nullptr, pid, pid, "/work/.tarn/policy.yml");
  }

  static inline const FakeProcess kCli{.pid = 500, .ppid = 1, .path = "/usr/bin/tarn"};
  static inline const FakeProcess kChild{.pid = 501, .ppid = 500, .path = "/usr/bin/tarn"};

  CapturedLog log_;
  RecordingFilterLink filter_;
  TrackerClock::time_point start_ = TrackerClock::now();
  TrackerClock::duration elapsed_{};
  int hookRuns_ = 0;
  std::vector<std::string> removed_;
  ProcessTracker tracker_;
};

TEST_F(ProcessTrackerTest, ActivationWindowForForkAndExec) {
  struct Case {
    const char* name;
    bool fork;
    double age;
    bool activated;
    bool sessionKept;
  };
  const Case cases[] = {
      {"fork at once", true, 0.0, true, true},
      {"fork at exactly 10 s", true, 10.0, true, true},
      {"fork after 10 s", true, 10.001, false, false},
      {"exec at exactly 10 s", false, 10.0, true, true},
      {"exec after 10 s", false, 10.5, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessTracker tracker(testing::daemonLogger(), nullptr, [&] { return start_ + elapsed_; });
    elapsed_ = {};
    tracker.registerSession("S", nullptr, kCli.pid, kCli.pid, std::nullopt);
    advance(c.age);
    if (c.fork) {
      tracker.handleFork(tokenOf(kCli), tokenOf(kChild));
    } else {
      tracker.handleExec(tokenOf(kChild), kCli.pid, "/bin/sh");
    }
    EXPECT_EQ(tracker.isMonitored(tokenOf(kChild)), c.activated);
    EXPECT_EQ(tracker.sessionCount(), c.sessionKept ? 1u : 0u);
    // The entry is consumed either way: a second try cannot activate.
    EXPECT_FALSE(tracker.isMonitoredByPid(kCli.pid) && !c.activated);
  }
}

TEST_F(ProcessTrackerTest, ForkActivationTracksTheCliAndPushesBoth) {
  registerCli("S");
  tracker_.handleFork(tokenOf(kCli), tokenOf(kChild));
  EXPECT_TRUE(log_.contains("Session S activated: CLI PID 500, child PID 501"));
  EXPECT_EQ(tracker_.getSessionByPid(kCli.pid), "S");
  EXPECT_TRUE(tracker_.isMonitored(tokenOf(kCli)));
  ASSERT_EQ(filter_.pushes().size(), 1u);
  EXPECT_EQ(filter_.pushes()[0].first, "S");
  EXPECT_THAT(filter_.pushes()[0].second, UnorderedElementsAre(500, 501));

  const auto json = tracker_.trackedProcessesJSON("S", kCli.pid);
  ASSERT_TRUE(json);
  auto doc = nlohmann::json::parse(*json);
  std::sort(doc.begin(), doc.end(), [](auto& a, auto& b) { return a["pid"] < b["pid"]; });
  EXPECT_EQ(doc, nlohmann::json::parse(R"([{"path":"<cli>","pid":500,"ppid":0,"session_id":"S"},
                                      {"path":"<fork>","pid":501,"ppid":500,"session_id":"S"}])"))
      << *json;
  EXPECT_EQ(tracker_.processName(kCli.pid), std::nullopt);
  EXPECT_EQ(tracker_.commandName("S"), "<fork>");
}

TEST_F(ProcessTrackerTest, ExecActivationLeavesTheCliUntracked) {
  registerCli("S");
  const FakeProcess child{.pid = 600, .ppid = kCli.pid, .path = "/usr/bin/tarn"};
  tracker_.handleExec(tokenOf(child), kCli.pid, "/usr/bin/make");
  EXPECT_TRUE(log_.contains("Session S activated via EXEC: PID 600 path=/usr/bin/make"));
  EXPECT_FALSE(tracker_.isMonitoredByPid(kCli.pid));
  EXPECT_EQ(tracker_.getSessionByPid(kCli.pid), std::nullopt);
  EXPECT_EQ(tracker_.getSession(tokenOf(child)), "S");
  EXPECT_EQ(tracker_.processName(600), "make");
  EXPECT_EQ(tracker_.commandName("S"), "make");
  ASSERT_EQ(filter_.pushes().size(), 1u);
  EXPECT_EQ(filter_.pushes()[0].second, std::vector<std::int32_t>{600});
}

TEST_F(ProcessTrackerTest, PendingRootIsKnownByPidOnly) {
  registerCli("S");
  EXPECT_FALSE(tracker_.isMonitored(tokenOf(kCli)));
  EXPECT_TRUE(tracker_.isMonitoredByPid(kCli.pid));
  EXPECT_FALSE(tracker_.isTrackedPid(kCli.pid));
  EXPECT_EQ(tracker_.getSessionByPid(kCli.pid), "S");
  EXPECT_EQ(tracker_.getSession(tokenOf(kCli)), std::nullopt);
  EXPECT_EQ(tracker_.processCount("S"), 0u);
  EXPECT_EQ(tracker_.processCount("nope"), std::nullopt);
  EXPECT_EQ(tracker_.trackedProcessesJSON("S", kCli.pid), std::nullopt);
  EXPECT_TRUE(tracker_.monitoredPIDs().empty());
}

TEST_F(ProcessTrackerTest, ChildrenInheritSessionAndParentPath) {
  registerCli("S");
  const FakeProcess worker{.pid = 600, .ppid = kCli.pid};
  tracker_.handleExec(tokenOf(worker), kCli.pid, "/usr/bin/python3");
  const FakeProcess grandchild{.pid = 601, .ppid = 600};
  tracker_.handleFork(tokenOf(worker), tokenOf(grandchild));
  EXPECT_TRUE(log_.contains("Tracking child PID 601 from session S"));
  EXPECT_EQ(tracker_.processName(601), "python3");
  EXPECT_THAT(filter_.pushes().back().second, UnorderedElementsAre(600, 601));

  // An untracked process spawned by a tracked one joins at its exec.
  const FakeProcess spawned{.pid = 602, .ppid = 600};
  tracker_.handleExec(tokenOf(spawned), 600, "/bin/ls");
  EXPECT_TRUE(log_.contains("Tracking spawned process PID 602 from session S"));
  EXPECT_EQ(filter_.pushes().size(), 3u);

  // Strangers stay out.
  const FakeProcess stranger{.pid = 700, .ppid = 1};
  tracker_.handleFork(tokenOf(stranger), tokenOf({.pid = 701, .ppid = 700}));
  tracker_.handleExec(tokenOf({.pid = 702, .ppid = 700}), 700, "/bin/true");
  EXPECT_FALSE(tracker_.isMonitoredByPid(701));
  EXPECT_FALSE(tracker_.isMonitoredByPid(702));
  EXPECT_EQ(filter_.pushes().size(), 3u);
}

TEST_F(ProcessTrackerTest, ExecWithChangedTokenMovesTheRecordWithoutPush) {
  registerCli("S");
  tracker_.handleFork(tokenOf(kCli), tokenOf(kChild));
  const std::size_t pushes = filter_.pushes().size();
  FakeProcess reimaged = kChild;
  reimaged.startTime = 99;
  tracker_.handleExec(tokenOf(reimaged), 12345, "/usr/bin/env");
  EXPECT_TRUE(log_.contains("EXEC: Updated monitored process 501 path=/usr/bin/env"));
  EXPECT_EQ(filter_.pushes().size(), pushes);
  const auto doc = nlohmann::json::parse(*tracker_.trackedProcessesJSON("S", kCli.pid));
  const auto child = std::find_if(doc.begin(), doc.end(), [](auto& o) { return o["pid"] == 501; });
  ASSERT_NE(child, doc.end());
  EXPECT_EQ((*child)["ppid"], 500);  // the ppid argument is not used for an update
  EXPECT_EQ((*child)["path"], "/usr/bin/env");

  // The old token no longer names a record; exit by the old token still finds it by pid.
  tracker_.handleExit(tokenOf(kChild));
  EXPECT_TRUE(log_.contains("Process 501 exited with changed token (session S)"));
  EXPECT_FALSE(tracker_.isTrackedPid(501));
}

TEST_F(ProcessTrackerTest, ExitsOfProcessesAndStrangers) {
  registerCli("S");
  tracker_.handleFork(tokenOf(kCli), tokenOf(kChild));
  tracker_.handleExit(tokenOf({.pid = 999}));
  EXPECT_EQ(tracker_.processCount("S"), 2u);
  tracker_.handleExit(tokenOf(kChild));
  EXPECT_TRUE(log_.contains("Process 501 exited (session S)"));
  EXPECT_EQ(tracker_.processCount("S"), 1u);
  EXPECT_EQ(hookRuns_, 0);
  EXPECT_TRUE(filter_.deregistered().empty());
}

TEST_F(ProcessTrackerTest, OwnerExitRemovesEverySessionItOwns) {
  registerCli("A");
  tracker_.handleFork(tokenOf(kCli), tokenOf(kChild));
  tracker_.registerSession("B", nullptr, kCli.pid, kCli.pid, std::nullopt);  // pending
  tracker_.registerSession("C", nullptr, 800, 800, std::nullopt);            // someone else

  tracker_.handleExit(tokenOf(kCli));
  EXPECT_TRUE(log_.contains(
      "Cleaned up orphaned session A (owner PID 500 exited, removed 1 tracked processes)"));
  EXPECT_TRUE(log_.contains(
      "Cleaned up orphaned session B (owner PID 500 exited, removed 0 tracked processes)"));
  EXPECT_THAT(filter_.deregistered(), UnorderedElementsAre("A", "B"));
  EXPECT_THAT(removed_, UnorderedElementsAre("A", "B"));
  EXPECT_EQ(tracker_.sessionCount(), 1u);
  EXPECT_FALSE(tracker_.isTrackedPid(kChild.pid));
  EXPECT_EQ(hookRuns_, 0);

  tracker_.handleExit(tokenOf({.pid = 800}));
  EXPECT_EQ(tracker_.sessionCount(), 0u);
  EXPECT_EQ(hookRuns_, 1);
}

TEST_F(ProcessTrackerTest, StaleForkEndsTheSessionLikeAnOwnerExit) {
  registerCli("S");
  advance(11);
  tracker_.handleFork(tokenOf(kCli), tokenOf(kChild));
  EXPECT_TRUE(log_.contains("Ignoring stale pending root PID 500 (age: 11.0"));
  EXPECT_TRUE(log_.contains("- removed orphaned session S"));
  EXPECT_EQ(tracker_.sessionCount(), 0u);
  EXPECT_FALSE(tracker_.isMonitored(tokenOf(kChild)));
  EXPECT_EQ(filter_.deregistered(), std::vector<std::string>{"S"});
  EXPECT_EQ(removed_, std::vector<std::string>{"S"});
  EXPECT_EQ(hookRuns_, 1);
  EXPECT_TRUE(filter_.pushes().empty());
}

TEST_F(ProcessTrackerTest, SecondRegistrationWithSameRootReplacesThePendingEntry) {
  registerCli("first");
  registerCli("second");
  tracker_.handleFork(tokenOf(kCli), tokenOf(kChild));
  EXPECT_EQ(tracker_.getSession(tokenOf(kChild)), "second");
  EXPECT_EQ(tracker_.sessionCount(), 2u);
  EXPECT_EQ(tracker_.processCount("first"), 0u);
}

TEST_F(ProcessTrackerTest, DeregistrationOnlyByTheOwner) {
  registerCli("S");
  tracker_.handleFork(tokenOf(kCli), tokenOf(kChild));
  EXPECT_FALSE(tracker_.deregisterSession("S", 4242));
  EXPECT_TRUE(log_.contains("Deregister denied: session S owned by PID 500, not 4242"));
  EXPECT_EQ(tracker_.trackedProcessesJSON("S", 4242), std::nullopt);
  EXPECT_TRUE(log_.contains("Query denied: session S owned by PID 500, not 4242"));
  EXPECT_EQ(tracker_.processCount("S"), 2u);

  EXPECT_TRUE(tracker_.deregisterSession("S", kCli.pid));
  EXPECT_TRUE(log_.contains("Session deregistered: S"));
  EXPECT_FALSE(tracker_.isMonitored(tokenOf(kChild)));
  EXPECT_FALSE(tracker_.deregisterSession("S", kCli.pid));
  EXPECT_TRUE(log_.contains("Deregister failed: session S not found"));
  EXPECT_EQ(tracker_.trackedProcessesJSON("S", kCli.pid), std::nullopt);
  // Deregistration leaves the filter and the hooks to the service.
  EXPECT_TRUE(filter_.deregistered().empty());
  EXPECT_TRUE(removed_.empty());
  EXPECT_EQ(hookRuns_, 0);
}

TEST_F(ProcessTrackerTest, DenialKeysReportedOncePerSession) {
  registerCli("S");
  tracker_.registerSession("T", nullptr, 800, 800, std::nullopt);
  EXPECT_TRUE(tracker_.shouldNotifyDenial("S", "file:/etc/passwd"));
  EXPECT_FALSE(tracker_.shouldNotifyDenial("S", "file:/etc/passwd"));
  EXPECT_TRUE(tracker_.shouldNotifyDenial("T", "file:/etc/passwd"));
  EXPECT_TRUE(tracker_.shouldNotifyDenial("S", "signal:42:15"));
  EXPECT_FALSE(tracker_.shouldNotifyDenial("gone", "file:/etc/passwd"));
  // A new registration under the same id starts afresh.
  registerCli("S");
  EXPECT_TRUE(tracker_.shouldNotifyDenial("S", "file:/etc/passwd"));
}

TEST_F(ProcessTrackerTest, AdoptionFromAuthEvents) {
  registerCli("S");
  const FakeProcess adopted{.pid = 650, .ppid = kCli.pid};
  tracker_.registerChildFromAuthExec(tokenOf(adopted), 650, kCli.pid, "S");
  EXPECT_EQ(tracker_.getSession(tokenOf(adopted)), "S");
  EXPECT_EQ(tracker_.processName(650), std::nullopt);  // "<auth-exec>"
  EXPECT_TRUE(filter_.pushes().empty());
  // The pending root is not consumed, and a tracked pid is left as it is.
  EXPECT_TRUE(tracker_.isMonitoredByPid(kCli.pid));
  tracker_.registerChildFromAuthExec(tokenOf(adopted), 650, 1, "other");
  EXPECT_EQ(tracker_.getSession(tokenOf(adopted)), "S");
}

TEST_F(ProcessTrackerTest, JsonEscapesSlashesAndSortsKeys) {
  registerCli("S");
  const FakeProcess child{.pid = 600, .ppid = kCli.pid};
  tracker_.handleExec(tokenOf(child), kCli.pid, "/bin/\"odd\"\xFF");
  EXPECT_EQ(tracker_.trackedProcessesJSON("S", kCli.pid),
            R"([{"path":"\/bin\/\"odd\")"
            "\xEF\xBF\xBD"
            R"(","pid":600,"ppid":500,"session_id":"S"}])");
}

TEST_F(ProcessTrackerTest, PoliciesBySessionAndPath) {
  const SessionPolicyRef policy = *SessionPolicy::forTesting("A");
  tracker_.registerSession("A", policy, 500, 500, "/p/policy.yml");
  tracker_.registerSession("B", nullptr, 501, 501, "/p/policy.yml");
  tracker_.registerSession("C", nullptr, 502, 502, std::nullopt);
  EXPECT_EQ(tracker_.sessionPolicy("A"), policy);
  EXPECT_EQ(tracker_.policyPath("A"), "/p/policy.yml");
  EXPECT_EQ(tracker_.policyPath("C"), std::nullopt);
  EXPECT_EQ(tracker_.siblingSessionPolicies("/p/policy.yml").size(), 2u);
  tracker_.handleFork(tokenOf(kCli), tokenOf(kChild));
  EXPECT_EQ(tracker_.getSessionPolicy(tokenOf(kChild)), policy);
  EXPECT_EQ(tracker_.getSessionPolicy(tokenOf({.pid = 9})), nullptr);
}

}  // namespace
}  // namespace tarn::daemon
