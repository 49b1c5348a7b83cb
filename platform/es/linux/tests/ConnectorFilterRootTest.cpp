// The proc connector reports the fork and exec of the processes it follows and of their
// descendants, however fast they run, and nothing of other processes while its filter has room.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "es/linux/ProcConnector.h"

namespace tarn::platform::testing {
namespace {

using Report = ProcConnector::Event::Kind;

// A process that waits for a byte, then forks a child that execs /bin/true at once, waits for
// it, and exits.
class Starter {
 public:
  Starter() {
    int p[2];
    if (pipe(p) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(p[1]);
      char byte;
      if (read(p[0], &byte, 1) != 1) _exit(1);
      const pid_t child = fork();
      if (child == 0) {
        execl("/bin/true", "true", nullptr);
        _exit(127);
      }
      int status = 0;
      waitpid(child, &status, 0);
      _exit(0);
    }
    close(p[0]);
    go_ = p[1];
  }
  ~Starter() {
    if (go_ >= 0) close(go_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  // Starts the child and waits for the whole tree to end.
  void run() {
    ASSERT_EQ(write(go_, "g", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
};

// Reads reports until `done` says so or a few seconds pass.
template <typename Done>
std::vector<ProcConnector::Event> readUntil(ProcConnector& connector, Done done) {
  std::vector<ProcConnector::Event> all;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done(all) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{connector.fd(), POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    connector.read([&all](const ProcConnector::Event& e) { all.push_back(e); });
  }
  return all;
}

bool forkBy(pid_t parent, const std::vector<ProcConnector::Event>& all) {
  for (const auto& e : all) {
    if (e.kind == Report::Fork && e.pid == parent) return true;
  }
  return false;
}

// Whether a child that `parent` forked is reported to exec.
bool execOfChild(pid_t parent, const std::vector<ProcConnector::Event>& all) {
  for (const auto& f : all) {
    if (f.kind != Report::Fork || f.pid != parent) continue;
    for (const auto& e : all) {
      if (e.kind == Report::Exec && e.pid == f.child) return true;
    }
  }
  return false;
}

class ConnectorFilterRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the proc connector needs root";
  }
  // Opens a connector whose filter follows `followed` processes: absent, with the test
  // skipped, where the kernel takes no eBPF filter, and failed where it rejects the program.
  std::optional<ProcConnector> open(std::size_t followed = ConnectorFilter::kCapacity) {
    auto connector = ProcConnector::open(followed);
    if (!connector) {
      ADD_FAILURE() << "the connector: " << std::strerror(connector.error());
      return std::nullopt;
    }
    if (connector->filtered()) return std::move(*connector);
    auto why = ConnectorFilter::attach(connector->fd());
    EXPECT_NE(why.error(), EINVAL) << "the kernel rejected the filter program";
    return std::nullopt;
  }
};

TEST_F(ConnectorFilterRootTest, OnlyFollowedTreesAreReportedAndAChildsExecIsNeverMissed) {
  auto connector = open();
  if (!connector) GTEST_SKIP() << "no eBPF socket filter here";
  Starter outsider;
  Starter followed;
  connector->follow(followed.pid());
  const pid_t followedPid = followed.pid();
  // The outsider's fork and exec come first, the followed tree's after them.
  outsider.run();
  followed.run();
  const auto all =
      readUntil(*connector, [&](const auto& seen) { return execOfChild(followedPid, seen); });
  // The child exec'd at once, before anyone read its fork: the filter followed it itself.
  EXPECT_TRUE(execOfChild(followedPid, all));
  for (const auto& e : all) {
    EXPECT_TRUE(e.kind == Report::Fork ? e.pid == followedPid : e.pid != followedPid)
        << "a report of process " << e.pid;
  }
  EXPECT_EQ(all.size(), 2u);
  connector->forget(followedPid);
}

TEST_F(ConnectorFilterRootTest, AForgottenProcessIsNoLongerReported) {
  auto connector = open();
  if (!connector) GTEST_SKIP() << "no eBPF socket filter here";
  Starter first, second;
  connector->follow(first.pid());
  connector->follow(second.pid());
  connector->forget(first.pid());
  const pid_t firstPid = first.pid(), secondPid = second.pid();
  first.run();
  second.run();
  const auto all =
      readUntil(*connector, [&](const auto& seen) { return execOfChild(secondPid, seen); });
  EXPECT_TRUE(execOfChild(secondPid, all));
  EXPECT_FALSE(forkBy(firstPid, all));
}

TEST_F(ConnectorFilterRootTest, AFullFilterLetsEveryReportThrough) {
  // Room for one process: the followed one's child no longer fits.
  auto connector = open(1);
  if (!connector) GTEST_SKIP() << "no eBPF socket filter here";
  Starter outsider;
  Starter followed;
  connector->follow(followed.pid());
  const pid_t followedPid = followed.pid(), outsiderPid = outsider.pid();
  followed.run();
  outsider.run();
  const auto all = readUntil(*connector, [&](const auto& seen) {
    return execOfChild(followedPid, seen) && execOfChild(outsiderPid, seen);
  });
  EXPECT_TRUE(execOfChild(followedPid, all));
  EXPECT_TRUE(execOfChild(outsiderPid, all));
}

}  // namespace
}  // namespace tarn::platform::testing
