#include "es/linux/SeccompFilter.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "es/linux/SignalNumbers.h"

namespace tarn::platform {
namespace {

TEST(SeccompFilterTest, BuildsAProgram) {
  auto program = buildSessionFilter();
  ASSERT_TRUE(program) << program.error();
  EXPECT_GT(program->instructions.size(), 50u);
}

// Which socket() calls the filter lets pass and which it asks the supervisor about: a child takes
// the filter and drops its listener, so that every asked call fails with ENOSYS.
TEST(SeccompFilterTest, OnlyTheFrequentSocketsPassWithoutAsking) {
  auto program = buildSessionFilter();
  ASSERT_TRUE(program) << program.error();
  struct Case {
    const char* what;
    std::uint64_t family, type, protocol;
    bool asks;
  };
  const Case cases[] = {
      {"unix", AF_UNIX, SOCK_STREAM, 0, false},
      {"tcp", AF_INET, SOCK_STREAM, 0, false},
      {"tcp6, flags", AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP, false},
      {"udp", AF_INET, SOCK_DGRAM, IPPROTO_UDP, false},
      {"ping", AF_INET, SOCK_DGRAM, IPPROTO_ICMP, true},
      {"udplite", AF_INET6, SOCK_DGRAM, IPPROTO_UDPLITE, true},
      {"raw", AF_INET, SOCK_RAW, IPPROTO_UDP, true},
      {"seqpacket", AF_INET, SOCK_SEQPACKET, 0, true},
      {"netlink", AF_NETLINK, SOCK_RAW, 0, true},
      {"packet", AF_PACKET, SOCK_DGRAM, 0, true},
      {"no family", 0, SOCK_STREAM, 0, true},
      {"a family past IPv6", AF_NETLINK + 30, SOCK_STREAM, 0, true},
      // The kernel reads ints: a value with upper bits is asked about, never let through.
      {"upper bits of the family", (1ULL << 32) | AF_INET, SOCK_STREAM, 0, true},
      {"upper bits of the protocol", AF_INET, SOCK_STREAM, (1ULL << 32) | IPPROTO_TCP, true},
  };
  for (const Case& c : cases) {
    const pid_t child = ::fork();
    if (child == 0) {
      if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(90);
      const int listener = installSessionFilter(*program);
      if (listener < 0) _exit(91);
      ::close(listener);
      const long fd = ::syscall(SYS_socket, c.family, c.type, c.protocol);
      _exit(fd < 0 && errno == ENOSYS ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << c.what;
    ASSERT_LT(WEXITSTATUS(status), 90) << c.what << ": the filter could not be taken";
    EXPECT_EQ(WEXITSTATUS(status) == 1, c.asks) << c.what;
  }
}

TEST(SignalNumbersTest, TranslatesToPolicyNumbering) {
  struct Case {
    int linux;
    int policy;
  } cases[] = {{SIGHUP, 1},   {SIGKILL, 9},   {SIGBUS, 10},  {SIGUSR1, 30},
               {SIGUSR2, 31}, {SIGCHLD, 20},  {SIGCONT, 19}, {SIGSTOP, 17},
               {SIGTSTP, 18}, {SIGSYS, 12},   {SIGTERM, 15}, {SIGURG, 16},
               {SIGIO, 23},   {SIGWINCH, 28}, {SIGPWR, 130}, {SIGRTMIN + 1, SIGRTMIN + 101}};
  for (const auto& c : cases) EXPECT_EQ(toPolicySignal(c.linux), c.policy) << c.linux;
}

}  // namespace
}  // namespace tarn::platform
