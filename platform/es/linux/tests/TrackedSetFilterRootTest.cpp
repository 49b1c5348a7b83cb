#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "es/linux/ProcConnector.h"
#include "es/linux/TrackedSetFilter.h"

namespace tarn::platform {
namespace {

using Kind = ProcConnector::Event::Kind;

// A child that waits for a byte on its gate, then runs `then` and exits with its status.
template <class Then>
pid_t gatedChild(int gate[2], Then then) {
  const pid_t pid = fork();
  if (pid == 0) {
    close(gate[1]);
    char byte;
    if (read(gate[0], &byte, 1) != 1) _exit(126);
    _exit(then());
  }
  close(gate[0]);
  return pid;
}

// Runs /bin/true in a child and waits for it; its exit status.
int runTrue() {
  const pid_t child = fork();
  if (child == 0) {
    execl("/bin/true", "true", nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// Forks a child that at once runs /bin/true in a grandchild; waits for both.
int forkTwiceAndExec() {
  const pid_t child = fork();
  if (child == 0) _exit(runTrue());
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

void release(int gate[2]) {
  ASSERT_EQ(write(gate[1], "x", 1), 1);
  close(gate[1]);
}

int exitStatus(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<ProcConnector::Event> drain(ProcConnector& connector) {
  std::vector<ProcConnector::Event> events;
  // The reports were all sent before the processes were reaped; read what the socket holds.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  connector.read([&](const ProcConnector::Event& e) { events.push_back(e); });
  return events;
}

bool reported(const std::vector<ProcConnector::Event>& events, Kind kind, pid_t pid) {
  for (const auto& e : events) {
    if (e.kind == kind && e.pid == pid) return true;
  }
  return false;
}

// Children of the reported forks, in order.
std::vector<pid_t> childrenOf(const std::vector<ProcConnector::Event>& events, pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : events) {
    if (e.kind == Kind::Fork && e.pid == parent) out.push_back(e.child);
  }
  return out;
}

// A filtered connector that follows one child gated to run `followedRuns`, beside another
// gated child that runs /bin/true, unfollowed.
struct FollowedAndOther {
  std::optional<ProcConnector> connector;
  pid_t followed = -1, other = -1;
  int followedGate[2] = {-1, -1}, otherGate[2] = {-1, -1};

  template <class Runs>
  void start(Runs followedRuns, std::uint32_t capacity = 0) {
    auto opened = ProcConnector::open();
    ASSERT_TRUE(opened) << std::strerror(opened.error());
    connector.emplace(std::move(*opened));
    auto filtered = connector->reportFollowedOnly(capacity);
    ASSERT_TRUE(filtered) << std::strerror(filtered.error());
    ASSERT_EQ(pipe(followedGate), 0);
    ASSERT_EQ(pipe(otherGate), 0);
    followed = gatedChild(followedGate, followedRuns);
    other = gatedChild(otherGate, runTrue);
    connector->follow(followed);
    drain(*connector);
  }
  // Lets the followed child run, then the other; what was reported meanwhile.
  std::vector<ProcConnector::Event> run() {
    release(followedGate);
    EXPECT_EQ(exitStatus(followed), 0);
    release(otherGate);
    EXPECT_EQ(exitStatus(other), 0);
    return drain(*connector);
  }
};

// Only the followed process's tree is reported, down to a grandchild forked and exec'd before
// anyone read its parent's fork; another process's fork and exec are dropped.
TEST(TrackedSetFilterRootTest, ReportsTheFollowedTreeAlone) {
  FollowedAndOther t;
  ASSERT_NO_FATAL_FAILURE(t.start(forkTwiceAndExec));
  const auto events = t.run();

  const auto children = childrenOf(events, t.followed);
  ASSERT_EQ(children.size(), 1u) << "the followed process's fork";
  const auto grandchildren = childrenOf(events, children.front());
  ASSERT_EQ(grandchildren.size(), 1u) << "the fork its child made before anyone read";
  EXPECT_TRUE(reported(events, Kind::Exec, grandchildren.front())) << "the grandchild's exec";
  EXPECT_FALSE(reported(events, Kind::Fork, t.other)) << "another process's fork";
  for (const auto& e : events) {
    EXPECT_TRUE(e.pid == t.followed || e.pid == children.front() ||
                e.pid == grandchildren.front())
        << "a report of pid " << e.pid << ", not of the followed tree";
  }
  EXPECT_FALSE(t.connector->reportsAll());
}

// A set that cannot take a child lets every report through from then on, as a connector
// without the filter does.
TEST(TrackedSetFilterRootTest, LetsEverythingThroughOnceTheSetIsFull) {
  FollowedAndOther t;
  ASSERT_NO_FATAL_FAILURE(t.start(runTrue, 1));
  EXPECT_FALSE(t.connector->reportsAll());
  const auto events = t.run();

  const auto children = childrenOf(events, t.followed);
  ASSERT_EQ(children.size(), 1u);
  EXPECT_TRUE(reported(events, Kind::Exec, children.front()))
      << "the child the set could not take is still reported";
  EXPECT_EQ(childrenOf(events, t.other).size(), 1u) << "everything is reported now";
  EXPECT_TRUE(t.connector->reportsAll());
}

// The set lets go of processes that are gone and not followed; followed ones, and any process
// that still exists (a child its reader has yet to follow), stay.
TEST(TrackedSetFilterRootTest, LetsGoOfGoneProcessesAlone) {
  int unused[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, unused), 0);
  auto filter = TrackedSetFilter::attach(unused[0]);
  ASSERT_TRUE(filter) << std::strerror(filter.error());
  const auto reaped = [] {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
  };
  const pid_t goneFollowed = reaped();
  const pid_t gone = reaped();
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  const pid_t alive = gatedChild(gate, [] { return 0; });
  ASSERT_TRUE(filter->add(goneFollowed));
  ASSERT_TRUE(filter->add(gone));
  ASSERT_TRUE(filter->add(alive));
  ASSERT_TRUE(filter->add(getpid()));
  EXPECT_EQ(filter->sweep([&](pid_t pid) { return pid == goneFollowed; }), 1u);
  EXPECT_EQ(filter->size(), 3u);
  release(gate);
  EXPECT_EQ(exitStatus(alive), 0);
  EXPECT_EQ(filter->sweep([&](pid_t) { return false; }), 2u) << "the reaped child and the other";
  EXPECT_EQ(filter->size(), 1u) << "this process";
  close(unused[0]);
  close(unused[1]);
}

}  // namespace
}  // namespace tarn::platform
