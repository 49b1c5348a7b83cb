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

// Whether the filter asks the supervisor about `call`: a child takes the filter and drops its
// listener, so that an asked call fails with ENOSYS.
template <class Call>
bool asks(const SessionFilterProgram& program, Call call) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(90);
    const int listener = installSessionFilter(program);
    if (listener < 0) _exit(91);
    ::close(listener);
    const long rc = call();
    _exit(rc < 0 && errno == ENOSYS ? 1 : 0);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_LT(WEXITSTATUS(status), 90) << "the filter could not be taken";
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

// Which socket() calls the filter lets pass and which it asks the supervisor about.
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
    EXPECT_EQ(asks(*program, [&] { return ::syscall(SYS_socket, c.family, c.type, c.protocol); }),
              c.asks)
        << c.what;
  }
}

// Of prctl, only PR_SET_MM is asked about (it can replace what /proc/<pid>/exe names); the
// kernel reads the option as an int.
TEST(SeccompFilterTest, OnlyThePrctlThatCanReplaceTheExecutableIsAsked) {
  auto program = buildSessionFilter();
  ASSERT_TRUE(program) << program.error();
  struct Case {
    const char* what;
    std::uint64_t option;
    bool asks;
  };
  const Case cases[] = {
      {"PR_SET_MM", PR_SET_MM, true},
      {"PR_SET_MM with upper bits", (1ULL << 32) | PR_SET_MM, true},
      {"PR_GET_DUMPABLE", PR_GET_DUMPABLE, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(asks(*program, [&] { return ::syscall(SYS_prctl, c.option, 0, 0, 0, 0); }), c.asks)
        << c.what;
  }
}

// The options that let a socket send from an address not its host's are refused by the filter
// itself, whatever the caller's privileges (turning one off, which needs none, shows it); every
// other option reaches the kernel unheard. The kernel reads level and option as ints.
TEST(SeccompFilterTest, OnlyTheTransparentSocketOptionsAreRefused) {
  auto program = buildSessionFilter();
  ASSERT_TRUE(program) << program.error();
  struct Case {
    const char* what;
    int family;
    std::uint64_t level, option;
    int error;  // of setting the option to 0 under the filter
  };
  const Case cases[] = {
      {"IP_TRANSPARENT", AF_INET, SOL_IP, IP_TRANSPARENT, EPERM},
      {"IPV6_TRANSPARENT", AF_INET6, SOL_IPV6, IPV6_TRANSPARENT, EPERM},
      {"IP_TRANSPARENT on an IPv6 socket", AF_INET6, SOL_IP, IP_TRANSPARENT, EPERM},
      {"upper bits of the level", AF_INET, (1ULL << 32) | SOL_IP, IP_TRANSPARENT, EPERM},
      {"upper bits of the option", AF_INET, SOL_IP, (1ULL << 32) | IP_TRANSPARENT, EPERM},
      {"IP_FREEBIND", AF_INET, SOL_IP, IP_FREEBIND, 0},
      {"IP_PKTINFO", AF_INET, SOL_IP, IP_PKTINFO, 0},
      {"SO_REUSEADDR", AF_INET, SOL_SOCKET, SO_REUSEADDR, 0},
  };
  for (const Case& c : cases) {
    const pid_t child = ::fork();
    if (child == 0) {
      const int fd = ::socket(c.family, SOCK_DGRAM, 0);
      if (fd < 0 || ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(90);
      const int listener = installSessionFilter(*program);
      if (listener < 0) _exit(91);
      ::close(listener);
      const int off = 0;
      const long rc = ::syscall(SYS_setsockopt, fd, c.level, c.option, &off, sizeof off);
      _exit(rc == 0 ? 0 : errno == EPERM ? 1 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << c.what;
    EXPECT_EQ(WEXITSTATUS(status), c.error == EPERM ? 1 : 0) << c.what;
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
