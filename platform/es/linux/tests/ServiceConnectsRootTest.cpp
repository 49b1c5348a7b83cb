// A session process's connects to this installation's own services: the source makes them as
// the daemon, so only the daemon's service is reached, and its caller is recorded for it.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "SupervisorFixture.h"
#include "xpc/PeerIdentity.h"

namespace tarn::platform::testing {
namespace {

UniqueFd listening(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 4)) {
    return UniqueFd();
  }
  return fd;
}

// The installation's sockets live where TARN_RUNTIME_DIR says, for the test's life.
class ServiceConnectsRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "seccomp supervision of other processes needs root";
    run_ = dir_.sub("run");
    ::setenv("TARN_RUNTIME_DIR", run_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("TARN_RUNTIME_DIR"); }

  // What one supervised connect to `path` met: its errno, and, when `server` took a connection,
  // the process the source recorded for the connecting socket.
  struct Met {
    int error = -1;
    std::optional<pid_t> origin;
    pid_t caller = 0;  // the process the judge saw connecting
  };
  Met connect(Supervisor& sup, const std::string& path, int server) {
    Met met;
    std::thread acceptor([&] {
      if (server < 0) return;
      timeval limit{5, 0};
      ::setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      const UniqueFd accepted(::accept4(server, nullptr, nullptr, SOCK_CLOEXEC));
      if (!accepted) return;
      // Closing the connection lets the probe end.
      if (auto origin = sup.source().takeConnectOrigin(peerSocketInode(accepted.get()))) {
        met.origin = origin->pid;
        EXPECT_TRUE(origin->pidfd) << "the caller is pinned";
      }
    });
    const RunResult r = sup.run({Supervisor::probe(), "connect-unix-wait", path});
    if (server >= 0 && r.exitCode != 0) {
      // Nobody connected: wake the acceptor.
      const int nudge = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
      ::connect(nudge, reinterpret_cast<sockaddr*>(&a), sizeof a);
      acceptor.join();
      ::close(nudge);
    } else {
      acceptor.join();
    }
    met.error = r.exitCode;
    for (const auto& e : sup.events()) {
      if (e.kind == SyscallEventKind::UipcConnect) met.caller = e.process.pid;
    }
    sup.clear();
    return met;
  }

  TempDir dir_;
  std::string run_;
};

TEST_F(ServiceConnectsRootTest, OnlyTheDaemonsServiceIsReachedAndItsCallerIsNamed) {
  const std::string daemonSocket = run_ + "/xyz.quorlin.tarn-daemon.sock";
  const std::string agentSocket = run_ + "/xyz.quorlin.tarn.agent.sock";
  const UniqueFd daemon = listening(daemonSocket);
  const UniqueFd agent = listening(agentSocket);
  const UniqueFd plain = listening(dir_.path() + "/plain.sock");
  ASSERT_TRUE(daemon && agent && plain);
  ASSERT_EQ(::link(agentSocket.c_str(), (dir_.path() + "/linked.sock").c_str()), 0);
  ASSERT_EQ(::symlink(agentSocket.c_str(), (dir_.path() + "/alias").c_str()), 0);

  Supervisor sup(kDecisionBudget, daemonSocket);
  if (!sup.unavailable().empty()) GTEST_SKIP() << sup.unavailable();
  struct Case {
    const char* what;
    std::string path;
    int server;
    int error;
    bool attributed;
  };
  const Case cases[] = {
      {"the daemon's own service", daemonSocket, daemon.get(), 0, true},
      {"another service", agentSocket, agent.get(), EACCES, false},
      {"another service through a symbolic link", dir_.path() + "/alias", agent.get(), EACCES,
       false},
      {"another service through a hard link", dir_.path() + "/linked.sock", agent.get(), EACCES,
       false},
      {"a socket of no service", dir_.path() + "/plain.sock", plain.get(), 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Met met = connect(sup, c.path, c.server);
    EXPECT_EQ(met.error, c.error);
    if (c.attributed) {
      // The daemon's own service is reached whatever the policy says (the daemon narrows what a
      // session's process may ask): not put to the judge, and its caller named.
      EXPECT_EQ(met.caller, 0);
      ASSERT_TRUE(met.origin);
      EXPECT_GT(*met.origin, 0);
    } else {
      // The judge hears of every other connect, the refused ones too.
      ASSERT_GT(met.caller, 0);
      EXPECT_FALSE(met.origin);
    }
  }
}

// A source told of no daemon socket lets session processes reach no service at all.
TEST_F(ServiceConnectsRootTest, WithoutADaemonSocketEveryServiceIsRefused) {
  const std::string daemonSocket = run_ + "/xyz.quorlin.tarn-daemon.sock";
  const UniqueFd daemon = listening(daemonSocket);
  ASSERT_TRUE(daemon);
  Supervisor sup;
  if (!sup.unavailable().empty()) GTEST_SKIP() << sup.unavailable();
  const Met met = connect(sup, daemonSocket, daemon.get());
  EXPECT_EQ(met.error, EACCES);
  EXPECT_FALSE(met.origin);
}

}  // namespace
}  // namespace tarn::platform::testing
