/*
 * Feeds a process tracker invented fork, exec, exit and empty-tree notices and checks which
 * session each process is assigned to and when sessions start, end and disappear. The fixture
 * wires one tracker to a hand-driven clock, a recording filter link, a captured log and hooks that
 * note their calls, so a test can check the answer and its side effects together. The usual path
 * is to register a session, activate it by a fork or exec of its root within ten seconds, send
 * further notices, then end it through its owner. Tests that need a fresh tracker for each table
 * row build their own on the same clock.
 */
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
  // The tracker reads time through the lambda, so its clock stands still until a test calls
  // advance(). That is what lets the tests hit the window's limit exactly.
  ProcessTrackerTest()
      : tracker_(testing::daemonLogger(), &filter_, [this] { return start_ + elapsed_; }) {
    tracker_.setOnAllSessionsRemoved([this] { ++hookRuns_; });
    tracker_.setOnSessionRemoved([this](const std::string& id) { removed_.push_back(id); });
    tracker_.setOnSessionGone([this](const std::string& id) { gone_.push_back(id); });
  }

  // The cast is needed because a duration in double seconds does not convert implicitly to the
  // clock's integral ticks; fractions below one tick are cut off.
  void advance(double seconds) {
    elapsed_ +=
        std::chrono::duration_cast<TrackerClock::duration>(std::chrono::duration<double>(seconds));
  }
  // The one pid is passed twice, as the root whose fork or exec starts the session and as the
  // owner who may query and end it.
  void registerCli(const std::string& id, pid_t pid = kCli.pid) {
    tracker_.registerSession(id, nullptr, pid, pid, "/work/.tarn/policy.yml");
  }

  // The child's ppid is the CLI's pid, so the pair serves both for a fork notice and for an exec
  // that names the CLI as parent.
  static inline const FakeProcess kCli{.pid = 500, .ppid = 1, .path = "/usr/bin/tarn"};
  static inline const FakeProcess kChild{.pid = 501, .ppid = 500, .path = "/usr/bin/tarn"};

  CapturedLog log_;
  RecordingFilterLink filter_;
  TrackerClock::time_point start_ = TrackerClock::now();
  TrackerClock::duration elapsed_{};
  int hookRuns_ = 0;
  // Filled when the tracker ends a session by itself: on the owner's exit, a stale fork or expiry.
  // The id is noted even if processes remain and the session lives on, which is how it differs
  // from gone_.
  std::vector<std::string> removed_;
  std::vector<std::string> gone_;  // the sessions the tracker itself removed
  // Declared last so that the filter, the clock's fields and the vectors its hooks write to are
  // built before it and destroyed after it.
  ProcessTracker tracker_;
};

// The limit is inclusive: at 10.0 s both kinds of notice still activate, at 10.001 s a fork does
// not. The two differ in what a late notice does to the session.
TEST_F(ProcessTrackerTest, ActivationWindowForForkAndExec) {
  struct Case {
    const char* name;
    bool fork;
    double age;
    bool activated;
    // A late fork removes the session at once, while a late exec leaves it registered but without
    // processes.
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
    // A null filter link is accepted, so these rows cover activation with nobody to push to.
    ProcessTracker tracker(testing::daemonLogger(), nullptr, [&] { return start_ + elapsed_; });
    // Must come before the registration, which takes its time from this clock. Otherwise the age
    // left by the previous row would be part of the starting point.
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

// A fork by the pending root turns it into a tracked process along with its child, and both go to
// the filter in a single push.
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
  // Sorting by pid keeps the comparison independent of the order in which the tracker lists its
  // records.
  std::sort(doc.begin(), doc.end(), [](auto& a, auto& b) { return a["pid"] < b["pid"]; });
  // No path or parent was reported for the CLI, so its record holds a placeholder path and ppid 0.
  // The child has the real parent pid but also a placeholder path until it execs.
  EXPECT_EQ(doc, nlohmann::json::parse(R"([{"path":"<cli>","pid":500,"ppid":0,"session_id":"S"},
                                      {"path":"<fork>","pid":501,"ppid":500,"session_id":"S"}])"))
      << *json;
  // A placeholder path yields no process name, whereas commandName returns the placeholder as it
  // stands, and takes the child's rather than the CLI's.
  EXPECT_EQ(tracker_.processName(kCli.pid), std::nullopt);
  EXPECT_EQ(tracker_.commandName("S"), "<fork>");
}

// When the first notice is an exec, only the process that execs is recorded. The pending entry is
// used up as well, so the CLI's pid no longer leads to the session at all.
TEST_F(ProcessTrackerTest, ExecActivationLeavesTheCliUntracked) {
  registerCli("S");
  const FakeProcess child{.pid = 600, .ppid = kCli.pid, .path = "/usr/bin/tarn"};
  tracker_.handleExec(tokenOf(child), kCli.pid, "/usr/bin/make");
  EXPECT_TRUE(log_.contains("Session S activated via EXEC: PID 600 path=/usr/bin/make"));
  EXPECT_FALSE(tracker_.isMonitoredByPid(kCli.pid));
  EXPECT_EQ(tracker_.getSessionByPid(kCli.pid), std::nullopt);
  EXPECT_EQ(tracker_.getSession(tokenOf(child)), "S");
  // The name is the last component of the path given to handleExec, not of the path in the fake
  // process, which still says tarn.
  EXPECT_EQ(tracker_.processName(600), "make");
  EXPECT_EQ(tracker_.commandName("S"), "make");
  ASSERT_EQ(filter_.pushes().size(), 1u);
  EXPECT_EQ(filter_.pushes()[0].second, std::vector<std::int32_t>{600});
}

// Between registration and activation the root has no record, only a pending entry keyed by pid.
// Lookups by pid that consult pending entries find it; lookups by token and isTrackedPid do not.
TEST_F(ProcessTrackerTest, PendingRootIsKnownByPidOnly) {
  registerCli("S");
  EXPECT_FALSE(tracker_.isMonitored(tokenOf(kCli)));
  EXPECT_TRUE(tracker_.isMonitoredByPid(kCli.pid));
  EXPECT_FALSE(tracker_.isTrackedPid(kCli.pid));
  EXPECT_EQ(tracker_.getSessionByPid(kCli.pid), "S");
  EXPECT_EQ(tracker_.getSession(tokenOf(kCli)), std::nullopt);
  // Zero means the session exists but holds no process; an unknown id gives no value instead.
  // Callers have to keep the two apart.
  EXPECT_EQ(tracker_.processCount("S"), 0u);
  EXPECT_EQ(tracker_.processCount("nope"), std::nullopt);
  // Even the rightful owner gets no value rather than an empty array while there are no records.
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
  // The fork notice carries no path, so the name comes from the parent's record: /usr/bin/python3
  // gives python3 for 601 too.
  EXPECT_EQ(tracker_.processName(601), "python3");
  // A push carries the session's whole set of pids, not just the newcomer.
  EXPECT_THAT(filter_.pushes().back().second, UnorderedElementsAre(600, 601));

  // An untracked process spawned by a tracked one joins at its exec.
  const FakeProcess spawned{.pid = 602, .ppid = 600};
  tracker_.handleExec(tokenOf(spawned), 600, "/bin/ls");
  EXPECT_TRUE(log_.contains("Tracking spawned process PID 602 from session S"));
  // One push each for the activation by 600, the fork of 601 and the exec of 602.
  EXPECT_EQ(filter_.pushes().size(), 3u);

  // Strangers stay out.
  const FakeProcess stranger{.pid = 700, .ppid = 1};
  tracker_.handleFork(tokenOf(stranger), tokenOf({.pid = 701, .ppid = 700}));
  tracker_.handleExec(tokenOf({.pid = 702, .ppid = 700}), 700, "/bin/true");
  EXPECT_FALSE(tracker_.isMonitoredByPid(701));
  EXPECT_FALSE(tracker_.isMonitoredByPid(702));
  EXPECT_EQ(filter_.pushes().size(), 3u);
}

// An exec can change the token while the pid stays the same. The tracker then finds the record by
// pid and rekeys it to the new token instead of adding a second one.
TEST_F(ProcessTrackerTest, ExecWithChangedTokenMovesTheRecordWithoutPush) {
  registerCli("S");
  tracker_.handleFork(tokenOf(kCli), tokenOf(kChild));
  const std::size_t pushes = filter_.pushes().size();
  FakeProcess reimaged = kChild;
  // A different start time gives a different token for the same pid 501.
  reimaged.startTime = 99;
  // The parent pid 12345 is deliberately wrong, so that the check on ppid below can tell whether
  // the update took it over.
  tracker_.handleExec(tokenOf(reimaged), 12345, "/usr/bin/env");
  EXPECT_TRUE(log_.contains("EXEC: Updated monitored process 501 path=/usr/bin/env"));
  // The session's set of pids is still 500 and 501, so the filter has nothing new to learn.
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
  // An exit of a pid that belongs to no session and owns none changes nothing.
  tracker_.handleExit(tokenOf({.pid = 999}));
  EXPECT_EQ(tracker_.processCount("S"), 2u);
  tracker_.handleExit(tokenOf(kChild));
  EXPECT_TRUE(log_.contains("Process 501 exited (session S)"));
  EXPECT_EQ(tracker_.processCount("S"), 1u);
  // The CLI is still tracked and has not ended the session, so losing the child neither removes
  // the session nor runs the hook.
  EXPECT_EQ(hookRuns_, 0);
  EXPECT_TRUE(filter_.deregistered().empty());
}

TEST_F(ProcessTrackerTest, OwnerExitEndsEverySessionItOwns) {
  registerCli("A");
  tracker_.handleFork(tokenOf(kCli), tokenOf(kChild));
  // The CLI is now a tracked process of A and at the same time the pending root of B, so its one
  // exit has to end both.
  tracker_.registerSession("B", nullptr, kCli.pid, kCli.pid, std::nullopt);  // pending
  tracker_.registerSession("C", nullptr, 800, 800, std::nullopt);            // someone else

  tracker_.handleExit(tokenOf(kCli));
  // A's child still runs: A ends, and its child stays judged by it.
  EXPECT_TRUE(log_.contains(
      "Session A ended (owner PID 500 exited) - its processes stay judged by its policy until "
      "they are gone"));
  EXPECT_TRUE(log_.contains(
      "Cleaned up orphaned session B (owner PID 500 exited, removed 0 tracked processes)"));
  // B held no process and is dropped at once, with the filter told. A is only marked as ended,
  // because the filter must go on serving its child.
  EXPECT_THAT(filter_.deregistered(), UnorderedElementsAre("B"));
  EXPECT_THAT(removed_, UnorderedElementsAre("A", "B"));
  EXPECT_THAT(gone_, UnorderedElementsAre("B"));  // A's child is still judged by it
  // What remains is A, ended but still holding 501, and C, which has another owner. The hook for
  // the last session therefore stays silent.
  EXPECT_EQ(tracker_.sessionCount(), 2u);
  EXPECT_TRUE(tracker_.hasEnded("A"));
  EXPECT_EQ(tracker_.getSession(tokenOf(kChild)), "A");
  EXPECT_FALSE(tracker_.isTrackedPid(kCli.pid));
  EXPECT_EQ(hookRuns_, 0);

  tracker_.handleExit(tokenOf(kChild));
  EXPECT_TRUE(log_.contains("Session A removed: its last process is gone"));
  EXPECT_THAT(filter_.deregistered(), UnorderedElementsAre("A", "B"));
  EXPECT_EQ(tracker_.sessionCount(), 1u);
  EXPECT_EQ(hookRuns_, 0);

  // Pid 800 was never tracked, only pending as C's root and owner. Its exit still ends C, and as C
  // is the last session the hook runs now.
  tracker_.handleExit(tokenOf({.pid = 800}));
  EXPECT_EQ(tracker_.sessionCount(), 0u);
  EXPECT_EQ(hookRuns_, 1);
}

// However a session ends, its processes stay judged by its policy until none is left: the
// listener's tree when there is a listener, else the processes the tracker was told of.
TEST_F(ProcessTrackerTest, AnEndedSessionStaysUntilItsTreeIsEmpty) {
  struct Row {
    const char* name;
    bool deregister;  // else the owner exits
    bool listener;
  };
  const Row rows[] = {
      {"owner exit, listener", false, true},
      {"deregistration, listener", true, true},
      {"owner exit, no listener", false, false},
      {"deregistration, no listener", true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RecordingFilterLink filter;
    int lastRemoved = 0;
    ProcessTracker tracker(testing::daemonLogger(), &filter, [&] { return start_ + elapsed_; });
    tracker.setOnAllSessionsRemoved([&] { ++lastRemoved; });
    ASSERT_TRUE(tracker.registerSession("S", nullptr, kCli.pid, kCli.pid, std::nullopt, 1000));
    if (row.listener) {
      // With a listener the order is claim, fork, attach: the fork already carries listener number
      // 7 before the tracker is told that 7 belongs to S.
      ASSERT_TRUE(tracker.claimStart("S", kCli.pid));
      tracker.handleFork(tokenOf(kCli), tokenOf(kChild), 7);
      tracker.attachListener("S", 7);
    } else {
      tracker.handleFork(tokenOf(kCli), tokenOf(kChild));
    }
    const FakeProcess server{.pid = 502, .ppid = kChild.pid};
    // Zero stands for no listener; the server is then placed by its tracked parent alone.
    tracker.handleFork(tokenOf(kChild), tokenOf(server), row.listener ? 7 : 0);
    // The server's parent goes first, so the session must live on through a process whose parent
    // is no longer tracked.
    tracker.handleExit(tokenOf(kChild));

    if (row.deregister) {
      // Starts out false so that the check proves the call wrote to it.
      bool leftovers = false;
      EXPECT_TRUE(tracker.deregisterSession("S", kCli.pid, &leftovers));
      EXPECT_TRUE(leftovers);
      // An ended session cannot be deregistered again, although it is still present and has the
      // same owner.
      EXPECT_FALSE(tracker.deregisterSession("S", kCli.pid));
    } else {
      tracker.handleExit(tokenOf(kCli));
    }
    // The server started in the background goes on, judged by the session's policy.
    EXPECT_TRUE(tracker.hasEnded("S"));
    EXPECT_EQ(tracker.getSession(tokenOf(server)), "S");
    EXPECT_EQ(tracker.sessionCount(), 1u);
    EXPECT_TRUE(filter.deregistered().empty());
    // Once ended, the session no longer answers queries, not even from its former owner.
    EXPECT_EQ(tracker.trackedProcessesJSON("S", kCli.pid), std::nullopt);
    // Nor can its id be taken while it lasts.
    EXPECT_FALSE(tracker.registerSession("S", nullptr, 900, 900, std::nullopt, 1000));

    const FakeProcess grandchild{.pid = 503, .ppid = server.pid};
    // Ending does not stop the session from growing: a fork by a remaining process still joins,
    // and the session then outlives the server through pid 503.
    tracker.handleFork(tokenOf(server), tokenOf(grandchild), row.listener ? 7 : 0);
    tracker.handleExit(tokenOf(server));
    EXPECT_EQ(tracker.sessionCount(), 1u);
    tracker.handleExit(tokenOf(grandchild));
    if (row.listener) {
      // Only the listener knows that nothing is left (a process the tracker never heard of
      // may run).
      EXPECT_EQ(tracker.sessionCount(), 1u);
      tracker.handleTreeEmpty(7);
    }
    EXPECT_EQ(tracker.sessionCount(), 0u);
    // The filter hears of the session exactly once, at its removal and not at its end.
    EXPECT_EQ(filter.deregistered(), std::vector<std::string>{"S"});
    EXPECT_EQ(lastRemoved, 1);
    EXPECT_TRUE(tracker.registerSession("S", nullptr, 900, 900, std::nullopt, 1000));
  }
}

// Two conditions must both hold before a session with a listener goes: its owner has ended it and
// its tree is empty. They may come in either order.
TEST_F(ProcessTrackerTest, ASessionWithNothingLeftIsRemovedWhenItEnds) {
  ASSERT_TRUE(tracker_.registerSession("S", nullptr, kCli.pid, kCli.pid, std::nullopt));
  ASSERT_TRUE(tracker_.claimStart("S", kCli.pid));
  tracker_.handleFork(tokenOf(kCli), tokenOf(kChild), 3);
  tracker_.attachListener("S", 3);
  tracker_.handleTreeEmpty(3);
  EXPECT_EQ(tracker_.sessionCount(), 1u);  // the owner has not ended it yet
  // Starts out true so that the check proves the call cleared it. No exit of 500 or 501 was
  // reported, yet the listener's word that the tree is empty outweighs the records.
  bool leftovers = true;
  EXPECT_TRUE(tracker_.deregisterSession("S", kCli.pid, &leftovers));
  EXPECT_FALSE(leftovers);
  EXPECT_EQ(tracker_.sessionCount(), 0u);
  // The leftover record goes with the session, even though its exit was never seen.
  EXPECT_FALSE(tracker_.isMonitored(tokenOf(kChild)));

  // A tree that empties before its listener is attached still counts.
  ASSERT_TRUE(tracker_.registerSession("T", nullptr, kCli.pid, kCli.pid, std::nullopt));
  ASSERT_TRUE(tracker_.claimStart("T", kCli.pid));
  // Listener 4 is not tied to any session yet; the tracker has to remember the notice until the
  // attach on the next line.
  tracker_.handleTreeEmpty(4);
  tracker_.attachListener("T", 4);
  tracker_.handleExit(tokenOf(kCli));
  EXPECT_EQ(tracker_.sessionCount(), 0u);
}

// The prelude's question. A call on a session's listener is that session's, whatever else the
// tracker knows or has forgotten of its process.
TEST_F(ProcessTrackerTest, CallsOnAListenerBelongToItsSession) {
  registerCli("S");
  ASSERT_TRUE(tracker_.claimStart("S", kCli.pid));
  tracker_.handleFork(tokenOf(kCli), tokenOf(kChild), 5);
  tracker_.attachListener("S", 5);
  tracker_.registerSession("T", nullptr, 800, 800, std::nullopt);
  tracker_.handleFork(tokenOf({.pid = 800}), tokenOf({.pid = 801, .ppid = 800}));

  const FakeProcess unseen{.pid = 650, .ppid = 1};
  const FakeProcess stale{.pid = 801, .ppid = 1, .startTime = 77};  // a new process, an old pid
  struct Row {
    const char* name;
    FakeProcess process;
    std::uint64_t listener;
    std::optional<std::string> session;
  };
  // The order of rows matters. The first needs pid 801 to be still in T, and the fourth moves that
  // pid to S through listener 5.
  const Row rows[] = {
      {"no listener, tracked", {.pid = 801, .ppid = 800}, 0, "T"},
      {"tracked", kChild, 5, "S"},
      {"never seen, parent unknown", unseen, 5, "S"},
      {"pid of another session's process", stale, 5, "S"},
      {"unknown listener", {.pid = 660, .ppid = kChild.pid}, 99, std::nullopt},
      {"no listener, tracked parent", {.pid = 670, .ppid = kChild.pid}, 0, "S"},
      {"no listener, strangers", {.pid = 680, .ppid = 1}, 0, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(tracker_.sessionForCall(tokenOf(row.process), row.process.ppid, row.listener),
              row.session);
    // A positive answer also adopts the process: its token must be on record afterwards, even if
    // the tracker had never seen it.
    if (row.session) {
      EXPECT_EQ(tracker_.getSession(tokenOf(row.process)), row.session);
    }
  }
  // An unknown listener number is not treated like none. Pid 660 has a tracked parent, but is
  // neither assigned nor adopted.
  EXPECT_FALSE(tracker_.isTrackedPid(660));
  // The record of the earlier process with pid 801 has given way to the new one, so T no longer
  // claims the pid.
  EXPECT_EQ(tracker_.getSessionByPid(801), "S");
}

// The listener number on a fork or exec notice is enough to place the new process, even when its
// parent is not on record. This keeps branches whose parent was missed.
TEST_F(ProcessTrackerTest, NoticesWithAListenerKeepChildrenOfForgottenParents) {
  registerCli("S");
  ASSERT_TRUE(tracker_.claimStart("S", kCli.pid));
  tracker_.handleFork(tokenOf(kCli), tokenOf(kChild), 5);
  tracker_.attachListener("S", 5);
  const FakeProcess lost{.pid = 700, .ppid = 1};
  tracker_.handleFork(tokenOf(lost), tokenOf({.pid = 701, .ppid = 700}), 5);
  tracker_.handleExec(tokenOf({.pid = 702, .ppid = 700}), 700, "/bin/true", 5);
  EXPECT_EQ(tracker_.getSessionByPid(701), "S");
  EXPECT_EQ(tracker_.getSessionByPid(702), "S");
  // Without a listener strangers stay out.
  tracker_.handleFork(tokenOf(lost), tokenOf({.pid = 703, .ppid = 700}), 0);
  EXPECT_FALSE(tracker_.isTrackedPid(703));
}

// A signal target is the session's when it or its parent is: a child whose fork has not been
// seen yet, or one that has exited and waits to be reaped, is still the caller's own.
TEST_F(ProcessTrackerTest, TargetsOfTheSessionByThemselvesOrTheirParent) {
  registerCli("S");
  tracker_.handleFork(tokenOf(kCli), tokenOf(kChild));
  const FakeProcess zombie{.pid = 660, .ppid = kChild.pid};
  tracker_.handleFork(tokenOf(kChild), tokenOf(zombie));
  // The exit deletes the zombie's record, so the lookup below can only succeed through its parent.
  tracker_.handleExit(tokenOf(zombie));
  EXPECT_EQ(tracker_.sessionOfTarget(tokenOf(kChild), kCli.pid), "S");
  EXPECT_EQ(tracker_.sessionOfTarget(tokenOf(zombie), kChild.pid), "S");
  EXPECT_EQ(tracker_.sessionOfTarget(tokenOf({.pid = 661}), kChild.pid), "S");
  EXPECT_EQ(tracker_.sessionOfTarget(tokenOf({.pid = 662}), 1), std::nullopt);
  // A parent pid of 0 matches no session.
  EXPECT_EQ(tracker_.sessionOfTarget(tokenOf({.pid = 663}), 0), std::nullopt);
  EXPECT_FALSE(tracker_.isTrackedPid(661));  // nothing is adopted
}

// A session that has not started within the window goes with all it holds, whoever forgot it.
TEST_F(ProcessTrackerTest, SessionsNotStartedInTimeAreRemoved) {
  registerCli("pending");
  // Four sessions in different states of starting: merely registered, claimed, touched too late by
  // an exec, and activated by a fork.
  tracker_.registerSession("claimed", nullptr, 510, 510, std::nullopt);
  ASSERT_TRUE(tracker_.claimStart("claimed", 510));
  tracker_.registerSession("inert", nullptr, 520, 520, std::nullopt);
  tracker_.registerSession("active", nullptr, 530, 530, std::nullopt);
  tracker_.handleFork(tokenOf({.pid = 530}), tokenOf({.pid = 531, .ppid = 530}));
  // Exactly 10 s is still inside the window, so the first sweep removes nothing.
  advance(10.0);
  tracker_.expireUnstarted();
  EXPECT_EQ(tracker_.sessionCount(), 4u);
  // An exec after the window leaves its session inert; the sweep then takes it.
  advance(0.5);
  tracker_.handleExec(tokenOf({.pid = 521, .ppid = 520}), 520, "/bin/true");
  EXPECT_FALSE(tracker_.isTrackedPid(521));
  tracker_.expireUnstarted();
  EXPECT_TRUE(
      log_.contains("Session pending not started within 10 s of its registration - "
                    "removed"));
  EXPECT_THAT(removed_, UnorderedElementsAre("pending", "inert"));
  EXPECT_THAT(filter_.deregistered(), UnorderedElementsAre("pending", "inert"));
  EXPECT_EQ(tracker_.sessionCount(), 2u);
  EXPECT_FALSE(tracker_.isMonitoredByPid(kCli.pid));
  // A claim alone exempts a session from the sweep, although no process of it has been reported.
  EXPECT_EQ(tracker_.ownerPid("claimed"), 510);
  EXPECT_EQ(tracker_.ownerPid("active"), 530);
}

TEST_F(ProcessTrackerTest, SessionsPerUserAreBounded) {
  // Fills the quota of user 1000 to the last place, so that the next new id is the first to be
  // refused.
  for (std::size_t i = 0; i < ProcessTracker::kSessionsPerUser; ++i) {
    ASSERT_TRUE(
        tracker_.registerSession("A" + std::to_string(i), nullptr, 600, 600, std::nullopt, 1000));
  }
  const auto refused = tracker_.registerSession("over", nullptr, 600, 600, std::nullopt, 1000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Registration refused: too many sessions for this user");
  // Re-registering a pending id of one's own replaces it; other users and root have room.
  EXPECT_TRUE(tracker_.registerSession("A0", nullptr, 600, 600, std::nullopt, 1000));
  EXPECT_TRUE(tracker_.registerSession("B", nullptr, 601, 601, std::nullopt, 1001));
  EXPECT_TRUE(tracker_.registerSession("R", nullptr, 602, 602, std::nullopt, 0));
  // Ending one makes room.
  tracker_.handleOwnerExit(600);
  EXPECT_TRUE(tracker_.registerSession("over", nullptr, 603, 603, std::nullopt, 1000));
}

TEST_F(ProcessTrackerTest, StaleForkEndsTheSessionLikeAnOwnerExit) {
  registerCli("S");
  advance(11);
  tracker_.handleFork(tokenOf(kCli), tokenOf(kChild));
  // The text stops after 11.0 because the log check looks for a fragment and need not depend on
  // how the rest of the age is printed.
  EXPECT_TRUE(log_.contains("Ignoring stale pending root PID 500 (age: 11.0"));
  EXPECT_TRUE(log_.contains("- removed orphaned session S"));
  EXPECT_EQ(tracker_.sessionCount(), 0u);
  EXPECT_FALSE(tracker_.isMonitored(tokenOf(kChild)));
  EXPECT_EQ(filter_.deregistered(), std::vector<std::string>{"S"});
  EXPECT_EQ(removed_, std::vector<std::string>{"S"});
  EXPECT_EQ(hookRuns_, 1);
  // The late child was never added to a session, so no set of pids may reach the filter.
  EXPECT_TRUE(filter_.pushes().empty());
}

// There is one pending entry for each root pid, and the later registration takes it over. The
// first session stays registered but can no longer be activated by this fork.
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
  // Queries follow the same ownership rule as deregistration, and a refused caller gets no value,
  // just as for a session without records.
  EXPECT_EQ(tracker_.trackedProcessesJSON("S", 4242), std::nullopt);
  EXPECT_TRUE(log_.contains("Query denied: session S owned by PID 500, not 4242"));
  EXPECT_EQ(tracker_.processCount("S"), 2u);

  EXPECT_TRUE(tracker_.deregisterSession("S", kCli.pid));
  EXPECT_TRUE(log_.contains("Session deregistered: S"));
  // Its child still runs, judged by the session until it is gone.
  EXPECT_TRUE(tracker_.isMonitored(tokenOf(kChild)));
  // The owner itself is dropped from the records at deregistration although it has not exited.
  // Otherwise the session would have to wait for the CLI as well.
  EXPECT_FALSE(tracker_.isMonitored(tokenOf(kCli)));
  EXPECT_FALSE(tracker_.deregisterSession("S", kCli.pid));
  EXPECT_TRUE(log_.contains("Deregister failed: session S not found"));
  EXPECT_EQ(tracker_.trackedProcessesJSON("S", kCli.pid), std::nullopt);
  // Deregistration leaves the filter and the hooks to the service.
  EXPECT_TRUE(filter_.deregistered().empty());
  EXPECT_TRUE(removed_.empty());
  EXPECT_TRUE(gone_.empty());
  EXPECT_EQ(hookRuns_, 0);
  // The tracker tells the filter once the session's last process is gone.
  tracker_.handleExit(tokenOf(kChild));
  EXPECT_EQ(filter_.deregistered(), std::vector<std::string>{"S"});
  EXPECT_EQ(gone_, std::vector<std::string>{"S"});
  EXPECT_EQ(tracker_.sessionCount(), 0u);
  EXPECT_EQ(hookRuns_, 1);
}

// Each session remembers the denial keys it has reported, so a repeated denial gives one notice
// while another session still gets its own.
TEST_F(ProcessTrackerTest, DenialKeysReportedOncePerSession) {
  registerCli("S");
  tracker_.registerSession("T", nullptr, 800, 800, std::nullopt);
  EXPECT_TRUE(tracker_.shouldNotifyDenial("S", "file:/etc/passwd"));
  EXPECT_FALSE(tracker_.shouldNotifyDenial("S", "file:/etc/passwd"));
  EXPECT_TRUE(tracker_.shouldNotifyDenial("T", "file:/etc/passwd"));
  EXPECT_TRUE(tracker_.shouldNotifyDenial("S", "signal:42:15"));
  // For an unknown session the answer is no, so nothing is reported under an id that is not
  // registered.
  EXPECT_FALSE(tracker_.shouldNotifyDenial("gone", "file:/etc/passwd"));
  // A new registration under the same id starts afresh.
  registerCli("S");
  EXPECT_TRUE(tracker_.shouldNotifyDenial("S", "file:/etc/passwd"));
}

TEST_F(ProcessTrackerTest, AdoptionFromAuthEvents) {
  registerCli("S");
  const FakeProcess adopted{.pid = 650, .ppid = kCli.pid};
  // Adoption places the process directly into the named session, with a placeholder path, and
  // neither activates the session nor pushes to the filter.
  tracker_.registerChildFromAuthExec(tokenOf(adopted), 650, kCli.pid, "S");
  EXPECT_EQ(tracker_.getSession(tokenOf(adopted)), "S");
  EXPECT_EQ(tracker_.processName(650), std::nullopt);  // "<auth-exec>"
  EXPECT_TRUE(filter_.pushes().empty());
  // The pending root is not consumed, and a tracked pid is left as it is.
  EXPECT_TRUE(tracker_.isMonitoredByPid(kCli.pid));
  // Adopting the same pid again under another session must not move it; the first assignment
  // stands.
  tracker_.registerChildFromAuthExec(tokenOf(adopted), 650, 1, "other");
  EXPECT_EQ(tracker_.getSession(tokenOf(adopted)), "S");
}

TEST_F(ProcessTrackerTest, JsonEscapesSlashesAndSortsKeys) {
  registerCli("S");
  const FakeProcess child{.pid = 600, .ppid = kCli.pid};
  // The path holds a slash, quotes and the byte FF, which is not valid UTF-8, to exercise all
  // three kinds of replacement.
  tracker_.handleExec(tokenOf(child), kCli.pid, "/bin/\"odd\"\xFF");
  // The text is compared as a whole, since parsing would hide the escapes and the key order. The
  // invalid byte must come out as the UTF-8 replacement character EF BF BD; those bytes need an
  // ordinary literal because raw literals do not process escapes.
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
  // Both sessions registered with this path count, including B, whose policy is null. C has no
  // path and is left out.
  EXPECT_EQ(tracker_.siblingSessionPolicies("/p/policy.yml").size(), 2u);
  tracker_.handleFork(tokenOf(kCli), tokenOf(kChild));
  // Pid 500 is A's root, so its child gets A's policy through its token; a token that belongs to
  // no session gives null.
  EXPECT_EQ(tracker_.getSessionPolicy(tokenOf(kChild)), policy);
  EXPECT_EQ(tracker_.getSessionPolicy(tokenOf({.pid = 9})), nullptr);
}

}  // namespace
}  // namespace tarn::daemon
