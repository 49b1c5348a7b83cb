// Network calls wait on the network filter on workers of their own: a session whose every
// connect hangs on a filter that does not answer still gets its file answers at once. The flow
// workers act with a session process's identity for a connect: that identity stays theirs.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>

#include "SupervisorFixture.h"
#include "es/linux/CredentialScope.h"
#include "es/linux/FlowPool.h"
#include "es/linux/LinuxEventSource.h"
#include "es/linux/SupervisedLaunch.h"

namespace tarn::platform {
namespace {

constexpr int kHeldFlows = 40;  // more than one session's workers
// Those that reach the judge at once: one user's share of the flow workers (the rest wait in the
// pool's queue, not on the session's workers).
constexpr int kJudgedAtOnce = FlowPool::kMaxWorkers / 4;

TEST(FlowPoolRootTest, FileAnswersDoNotWaitForFlows) {
  if (::geteuid() != 0) GTEST_SKIP() << "seccomp supervision of other processes needs root";
  std::mutex mutex;
  std::condition_variable changed;
  int held = 0;
  bool released = false;
  LinuxEventSourceCallbacks callbacks;
  callbacks.judge = [&](const SyscallEvent& e) {
    if (e.kind != SyscallEventKind::NetworkFlow) return true;
    // Keeps no verdict: asked again where the call may wait.
    if (e.flow.keptVerdictOnly) return false;
    std::unique_lock lock(mutex);
    ++held;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
    return false;
  };
  auto source = LinuxEventSource::create(std::move(callbacks));
  if (!source) GTEST_SKIP() << "the event source cannot start here";

  testing::TempDir dir;
  const std::string go = dir.path() + "/go";
  const std::string file = dir.path() + "/file";
  std::ofstream(file) << "x\n";
  const std::string script = "for i in $(seq " + std::to_string(kHeldFlows) +
                             "); do (exec 3<>/dev/tcp/127.0.0.1/9) & done; until [ -e " + go +
                             " ]; do :; done; " + "for i in $(seq 20); do read -r _ < " + file +
                             "; done; echo done";
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  SupervisedLaunchSpec spec;
  spec.executable = "/usr/bin/bash";
  spec.arguments = {"bash", "-c", script};
  spec.standardOutput = out[1];
  auto child = launchSupervised(spec, [&](UniqueFd listener, pid_t pid) {
    return (*source)->addSessionListener(std::move(listener), 0, pid).has_value();
  });
  ::close(out[1]);
  ASSERT_TRUE(child) << child.error();

  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return held == kJudgedAtOnce; }))
        << held << " flows held";
  }
  std::ofstream{go};
  // Twenty opens while every connect still waits.
  std::string output;
  const auto start = std::chrono::steady_clock::now();
  while (output.find("done\n") == std::string::npos &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buffer[256];
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      output.append(buffer, static_cast<std::size_t>(n));
    }
  }
  EXPECT_EQ(output, "done\n");
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  ::close(out[0]);
  ::waitpid(child->pid, nullptr, 0);
}

// The umask of this process's main thread, as /proc reports it.
std::string mainThreadUmask() {
  auto status = readSmallFile("/proc/self/task/" + std::to_string(::getpid()) + "/status");
  if (!status) return "";
  const auto at = status->find("Umask:");
  return at == std::string::npos ? "" : status->substr(at, status->find('\n', at) - at);
}

TEST(FlowPoolRootTest, AWorkerTakingAProcessUmaskLeavesTheDaemonsAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching identities needs root";
  const std::string before = mainThreadUmask();
  ASSERT_FALSE(before.empty());

  // A connect of this process to an IPv4 address, as the listener would deliver it.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(9);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  seccomp_notif notif{};
  notif.pid = static_cast<__u32>(::getpid());
  notif.data.nr = SYS_connect;
  notif.data.args[1] = reinterpret_cast<std::uint64_t>(&address);
  notif.data.args[2] = sizeof address;
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  const NotifyListener listener{UniqueFd(pipeFds[0])};
  const UniqueFd writeEnd(pipeFds[1]);

  ProcessSnapshot process;
  process.ruid = process.euid = process.suid = process.fsuid = 65534;
  process.rgid = process.egid = process.sgid = process.fsgid = 65534;
  process.umask = 0077;
  std::promise<std::string> seen;
  FlowPool pool;
  ASSERT_TRUE(pool.take(listener, notif, 0, [&](const NotifyListener&, const seccomp_notif&) {
    const CredentialScope scope(process);
    seen.set_value(scope.error() == 0 ? mainThreadUmask() : "no scope");
  }));
  auto during = seen.get_future();
  ASSERT_EQ(during.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(during.get(), before);
  pool.stop();
}

// Calls that hold their workers (connects to a host that never answers, accepts waiting for
// clients) of one user take at most a quarter of the workers: another user's call still runs,
// and the first user's waiting call runs once one of its own ends.
TEST(FlowPoolRootTest, NoUserHoldsMoreThanItsShareOfTheWorkers) {
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  const NotifyListener listener{UniqueFd(pipeFds[0])};
  const UniqueFd writeEnd(pipeFds[1]);
  FlowPool pool(8);
  ASSERT_EQ(pool.maxPerOwner(), 2u);

  std::mutex mutex;
  std::condition_variable changed;
  std::map<uid_t, int> started;
  bool released = false;
  const auto holding = [&](uid_t owner) {
    return [&, owner](const NotifyListener&, const seccomp_notif&) {
      std::unique_lock lock(mutex);
      ++started[owner];
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
    };
  };
  const auto startedBy = [&](uid_t owner, int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10),
                            [&] { return started[owner] >= count; });
  };
  seccomp_notif notif{};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.take(listener, notif, 1000, holding(1000)));
  ASSERT_TRUE(startedBy(1000, 2));
  ASSERT_TRUE(pool.take(listener, notif, 1001, holding(1001)));
  EXPECT_TRUE(startedBy(1001, 1));  // another user's call runs at once
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(started[1000], 2);  // the third waits for one of its own
    released = true;
  }
  changed.notify_all();
  EXPECT_TRUE(startedBy(1000, 3));
  pool.stop();
}

}  // namespace
}  // namespace tarn::platform
