// Sockets under the source: what the network rules cannot express is refused at creation,
// abstract unix names are judged, accepted connections are judged inbound, and what the daemon
// does for a socket call looks to the process as the kernel's own doing.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "SupervisorFixture.h"

namespace tarn::platform::testing {
namespace {

using Kind = SyscallEventKind;

// The probe run without supervision: its exit status and output.
RunResult runBare(const std::vector<std::string>& argv) {
  RunResult r;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return r;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  char buffer[512];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) r.output.append(buffer, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

UniqueFd unixSocket(int type, const std::string& name, bool abstract) {
  UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  socklen_t len = sizeof a;
  if (abstract) {
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  } else {
    std::strncpy(a.sun_path, name.c_str(), sizeof a.sun_path - 1);
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), len) != 0) return UniqueFd();
  if (type == SOCK_STREAM && ::listen(fd.get(), 4) != 0) return UniqueFd();
  return fd;
}

// A connection to 127.0.0.1:port from a chosen local port (0: any); the local port used.
struct Client {
  UniqueFd fd;
  std::uint16_t localPort = 0;
  bool connected = false;
};
Client connectFrom(std::uint16_t port, std::uint16_t from) {
  Client c;
  c.fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  ::setsockopt(c.fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  local.sin_port = htons(from);
  socklen_t len = sizeof local;
  ::bind(c.fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local);
  ::getsockname(c.fd.get(), reinterpret_cast<sockaddr*>(&local), &len);
  c.localPort = ntohs(local.sin_port);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  c.connected = ::connect(c.fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  return c;
}

// Whether the server reset the connection (it was refused after the handshake).
bool wasReset(const Client& c) {
  timeval wait{5, 0};
  ::setsockopt(c.fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char byte;
  const ssize_t n = ::recv(c.fd.get(), &byte, 1, 0);
  return n < 0 && errno == ECONNRESET;
}

int readPort(const std::string& file) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(file);
    int port = 0;
    if (in >> port) return port;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

class SocketCallsRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "seccomp supervision of other processes needs root";
    if (!sup_.unavailable().empty()) GTEST_SKIP() << sup_.unavailable();
  }
  bool saw(const std::function<bool(const SyscallEvent&)>& match) const {
    for (const auto& e : sup_.events()) {
      if (match(e)) return true;
    }
    return false;
  }

  Supervisor sup_;
  TempDir dir_;
};

TEST_F(SocketCallsRootTest, SocketsTheRulesCannotExpressAreRefusedAndHeard) {
  struct Row {
    const char* name;
    int family, type, protocol;
    bool refused;
  };
  const Row rows[] = {
      {"raw IPv4", AF_INET, SOCK_RAW, IPPROTO_UDP, true},
      {"raw IPv6", AF_INET6, SOCK_RAW, IPPROTO_ICMPV6, true},
      {"packet", AF_PACKET, SOCK_RAW, htons(0x0003 /* ETH_P_ALL */), true},
      {"packet type", AF_INET, SOCK_PACKET, htons(0x0003), true},
      {"vsock", AF_VSOCK, SOCK_STREAM, 0, true},
      {"audit netlink", AF_NETLINK, SOCK_RAW, NETLINK_AUDIT, true},
      {"connector netlink", AF_NETLINK, SOCK_DGRAM, NETLINK_CONNECTOR, true},
      {"sctp", AF_INET, SOCK_STREAM, IPPROTO_SCTP, true},
      {"seqpacket IP", AF_INET, SOCK_SEQPACKET, 0, true},
      {"dccp", AF_INET6, SOCK_DCCP | SOCK_CLOEXEC, 0, true},
      // Those the filter lets pass without asking, and their neighbours that it asks about.
      {"tcp", AF_INET, SOCK_STREAM, 0, false},
      {"tcp6 with flags", AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP, false},
      {"udplite", AF_INET, SOCK_DGRAM, IPPROTO_UDPLITE, false},
      {"udp6", AF_INET6, SOCK_DGRAM, IPPROTO_UDP, false},
      {"ping", AF_INET, SOCK_DGRAM, IPPROTO_ICMP, false},
      {"routing netlink", AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE, false},
      {"unix", AF_UNIX, SOCK_DGRAM, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sup_.clear();
    const RunResult r = sup_.run({Supervisor::probe(), "socket", std::to_string(row.family),
                                  std::to_string(row.type), std::to_string(row.protocol)});
    const bool heard = saw([&](const SyscallEvent& e) {
      return e.kind == Kind::NetworkFlow && !e.flow.expressible && e.flow.family == row.family;
    });
    if (row.refused) {
      EXPECT_EQ(r.exitCode, EPERM);
      EXPECT_TRUE(heard);
    } else {
      // What the kernel itself says (a ping socket may be closed to the group, for one).
      EXPECT_EQ(r.exitCode, runBare({Supervisor::probe(), "socket", std::to_string(row.family),
                                     std::to_string(row.type), std::to_string(row.protocol)})
                                .exitCode);
      EXPECT_FALSE(heard);
    }
  }
}

TEST_F(SocketCallsRootTest, ARawSocketHandedInFromOutsideSendsNothing) {
  // Made outside the session and inherited, as a process outside could pass one in.
  UniqueFd raw(::socket(AF_INET, SOCK_RAW, IPPROTO_UDP));
  if (!raw) GTEST_SKIP() << "no raw sockets here";
  constexpr int kAt = 60;
  ASSERT_EQ(::dup2(raw.get(), kAt), kAt);
  const RunResult r = sup_.run({Supervisor::probe(), "sendto-fd", std::to_string(kAt), "9"});
  ::close(kAt);
  EXPECT_EQ(r.exitCode, EPERM);
  EXPECT_TRUE(saw([](const SyscallEvent& e) {
    return e.kind == Kind::NetworkFlow && !e.flow.expressible && e.flow.socketType == SOCK_RAW;
  }));
}

TEST_F(SocketCallsRootTest, ARootSessionReadsTheRoutingTablesAndChangesNothing) {
  // Bare, root may change the loopback link (the request changes nothing); the test holds only
  // where that is so.
  if (runBare({Supervisor::probe(), "netlink-route", "set"}).exitCode != 0) {
    GTEST_SKIP() << "this process may not administer the network here";
  }
  EXPECT_EQ(sup_.run({Supervisor::probe(), "netlink-route", "get"}).exitCode, 0);
  EXPECT_EQ(sup_.run({Supervisor::probe(), "netlink-route", "set"}).exitCode, EPERM);
}

TEST_F(SocketCallsRootTest, AbstractNamesAreJudgedAsSocketFiles) {
  const std::string name = "tarn-test-" + std::to_string(::getpid());
  const UniqueFd service = unixSocket(SOCK_STREAM, name, true);
  ASSERT_TRUE(service);
  const std::string judged = "@/" + name;

  sup_.deny({Kind::UipcConnect, judged});
  EXPECT_EQ(sup_.run({Supervisor::probe(), "connect-abstract", name}).exitCode, EPERM);
  EXPECT_TRUE(sup_.sawEvent(Kind::UipcConnect, judged));
  sup_.deny({Kind::UipcBind, "@/"});
  EXPECT_EQ(sup_.run({Supervisor::probe(), "bind-abstract", name + "-own"}).exitCode, EPERM);
  EXPECT_TRUE(sup_.sawEvent(Kind::UipcBind, judged + "-own"));

  Supervisor open;
  EXPECT_EQ(open.run({Supervisor::probe(), "connect-abstract", name}).exitCode, 0);
  EXPECT_TRUE(open.sawEvent(Kind::UipcConnect, judged));
  // A taken name fails as the kernel fails it.
  EXPECT_EQ(open.run({Supervisor::probe(), "bind-abstract", name}).exitCode, EADDRINUSE);
}

TEST_F(SocketCallsRootTest, AnAcceptedConnectionIsJudgedInboundFromItsPeer) {
  for (const std::string mode : {"block", "nonblock"}) {
    SCOPED_TRACE(mode);
    Supervisor sup;
    const std::string portFile = dir_.path() + "/port-" + mode;
    // The refused peer comes from a port of its own choosing; the rule names it.
    Client probe = connectFrom(0, 0);  // a free local port to reuse
    const std::uint16_t refusedPort = probe.localPort;
    probe.fd.reset();
    sup.deny({Kind::NetworkFlow, "", refusedPort});
    RunResult server;
    std::thread serving([&] {
      server = sup.run({Supervisor::probe(), "accept-tcp", portFile, mode});
    });
    const int port = readPort(portFile);
    ASSERT_NE(port, 0);
    Client refused = connectFrom(static_cast<std::uint16_t>(port), refusedPort);
    ASSERT_TRUE(refused.connected);  // the kernel completes the handshake before any accept
    EXPECT_TRUE(wasReset(refused));
    Client allowed = connectFrom(static_cast<std::uint16_t>(port), 0);
    serving.join();
    EXPECT_EQ(server.exitCode, 0);
    EXPECT_EQ(server.output, std::to_string(allowed.localPort) + "\n");
    const auto inboundFrom = [&](std::uint16_t peer) {
      for (const auto& e : sup.events()) {
        if (e.kind == Kind::NetworkFlow && e.flow.inbound && e.flow.port == peer &&
            e.flow.address == "127.0.0.1") {
          return true;
        }
      }
      return false;
    };
    EXPECT_TRUE(inboundFrom(refusedPort));
    EXPECT_TRUE(inboundFrom(allowed.localPort));
  }
}

// A non-blocking accept answers once it has judged the connections waiting when it was made:
// refused ones that keep arriving meanwhile (a flood from outside) never keep it, and the
// daemon's worker, from answering EAGAIN.
TEST_F(SocketCallsRootTest, ANonBlockingAcceptAnswersWhileRefusedConnectionsKeepComing) {
  Supervisor sup;
  sup.deny({Kind::NetworkFlow, "", 0});
  sup.judgeTaking(std::chrono::milliseconds(2));
  const std::string portFile = dir_.path() + "/port";
  RunResult server;
  std::thread serving([&] { server = sup.run({Supervisor::probe(), "accept-once", portFile}); });
  const int port = readPort(portFile);
  ASSERT_NE(port, 0);
  std::atomic<bool> flooding{true};
  std::vector<std::thread> flood;
  for (int i = 0; i < 8; ++i) {
    flood.emplace_back([&] {
      while (flooding) connectFrom(static_cast<std::uint16_t>(port), 0);
    });
  }
  serving.join();
  flooding = false;
  for (auto& t : flood) t.join();
  EXPECT_EQ(server.exitCode, 0) << "the accept did not answer (killed by the probe's alarm)";
  EXPECT_EQ(server.output, "EAGAIN\n");
}

// A fresh source whose first bind is an ordinary user's still binds with the user's own name
// (what the daemon may ask the kernel about a socket, it asks as itself).
TEST_F(SocketCallsRootTest, AFreshSourcesFirstBindByAUserKeepsTheName) {
  const std::string probe = Supervisor::probe();
  const std::string supervise = probe.substr(0, probe.rfind('/')) + "/es_supervise";
  const std::string where = dir_.sub("user");
  ASSERT_EQ(::chown(where.c_str(), 65534, 65534), 0);
  const RunResult r =
      runBare({supervise, "--", "/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
               "--clear-groups", probe, "bind-name", where, "user.sock"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "user.sock\n");
}

// A signal the waiting thread handles meets the accept as it would in the kernel: without
// SA_RESTART the call fails with EINTR, with it the call goes on after the handler.
TEST_F(SocketCallsRootTest, ASignalMeetsAWaitingAcceptAsTheKernelsOwn) {
  const std::string interrupted = dir_.path() + "/port-interrupt";
  EXPECT_EQ(sup_.run({Supervisor::probe(), "accept-tcp", interrupted, "interrupt"}).exitCode,
            EINTR);
  const std::string restarted = dir_.path() + "/port-restart";
  RunResult server;
  std::thread serving([&] {
    server = sup_.run({Supervisor::probe(), "accept-tcp", restarted, "restart"});
  });
  const int port = readPort(restarted);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the alarm
  Client client = connectFrom(static_cast<std::uint16_t>(port), 0);
  serving.join();
  EXPECT_TRUE(client.connected);
  EXPECT_EQ(server.exitCode, 0);
  EXPECT_EQ(server.output, std::to_string(client.localPort) + "\n");
}

// A network call is judged where it arrives from a verdict the judge keeps, and handed on to be
// judged where it may wait when the judge keeps none; one that would wait on the network (a
// blocking connect to another host) or whose messages are judged one by one is handed on at once.
TEST_F(SocketCallsRootTest, ANetworkCallIsHandedOnWhereItsAnswerMayWait) {
  UniqueFd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof at;
  ASSERT_EQ(::bind(server.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(server.get(), 16), 0);
  ::getsockname(server.get(), reinterpret_cast<sockaddr*>(&at), &length);
  const std::string open = std::to_string(ntohs(at.sin_port));
  constexpr int kRefused = 9;
  sup_.deny({Kind::NetworkFlow, "", kRefused});
  const std::string refused = std::to_string(kRefused);
  const std::string elsewhere = "192.0.2.1";  // documentation addresses: never routed

  struct Row {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    std::vector<bool> keptOnly;  // of each judgement asked, in order
  };
  const std::vector<Row> rows = {
      {"blocking connect here, allowed", {"connect", "127.0.0.1", open}, 0, {true}},
      {"blocking connect here, refused", {"connect", "127.0.0.1", refused}, EPERM, {true, false}},
      {"blocking connect elsewhere", {"connect", elsewhere, refused}, EPERM, {false}},
      {"non-blocking connect elsewhere",
       {"connect-nonblock", elsewhere, refused},
       EPERM,
       {true, false}},
      {"datagram elsewhere, refused", {"sendto", elsewhere, refused}, EPERM, {true, false}},
      {"datagram here, allowed", {"sendto", "127.0.0.1", open}, 0, {true}},
      {"messages sent one by one", {"sendmmsg", "127.0.0.1", open}, 0, {false, false}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sup_.clear();
    std::vector<std::string> argv{Supervisor::probe(), "inet"};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    EXPECT_EQ(sup_.run(argv).exitCode, row.exitCode);
    std::vector<bool> keptOnly;
    for (const auto& e : sup_.events()) {
      if (e.kind == Kind::NetworkFlow) keptOnly.push_back(e.flow.keptVerdictOnly);
    }
    EXPECT_EQ(keptOnly, row.keptOnly);
  }
}

// The same probe bare and supervised (with nothing denied) sees the same results.
TEST_F(SocketCallsRootTest, SocketCallsTheDaemonMakesLookAsTheKernelsOwn) {
  const std::string taken = dir_.path() + "/taken";
  const UniqueFd holder = unixSocket(SOCK_STREAM, taken, false);
  ASSERT_TRUE(holder);
  const std::string closed = dir_.path() + "/closed";
  unixSocket(SOCK_DGRAM, closed, false);  // its file stays, nobody listens
  const std::string abstractTaken = "tarn-taken-" + std::to_string(::getpid());
  const UniqueFd abstractHolder = unixSocket(SOCK_STREAM, abstractTaken, true);
  ASSERT_TRUE(abstractHolder);
  ::mkdir((dir_.path() + "/bare").c_str(), 0755);
  ::mkdir((dir_.path() + "/supervised").c_str(), 0755);

  struct Row {
    const char* name;
    std::vector<std::string> args;  // {where}: a directory of each run's own
    int exitCode;
  };
  const std::vector<Row> rows = {
      {"bind to a taken path", {"bind-unix", taken}, EADDRINUSE},
      {"bind to a taken abstract name", {"bind-abstract", abstractTaken}, EADDRINUSE},
      {"send to a socket nobody reads", {"sendto-unix", closed}, ECONNREFUSED},
      {"bound name relative to the cwd", {"bind-name", "{where}", "rel.sock"}, 0},
      {"bound name through a subpath", {"bind-name", "{where}", "./x/../rel2.sock"}, ENOENT},
      {"bound name absolute", {"bind-name", "/", "{where}/abs.sock"}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto argv = [&](const std::string& where) {
      std::vector<std::string> out{Supervisor::probe()};
      for (std::string a : row.args) {
        if (const auto at = a.find("{where}"); at != std::string::npos) a.replace(at, 7, where);
        out.push_back(a);
      }
      return out;
    };
    const RunResult bare = runBare(argv(dir_.path() + "/bare"));
    const RunResult supervised = sup_.run(argv(dir_.path() + "/supervised"));
    EXPECT_EQ(bare.exitCode, row.exitCode);
    EXPECT_EQ(supervised.exitCode, bare.exitCode);
    std::string expected = bare.output;
    if (const auto at = expected.find("/bare/"); at != std::string::npos) {
      expected.replace(at, 6, "/supervised/");
    }
    EXPECT_EQ(supervised.output, expected);
  }
  struct stat st {};
  EXPECT_EQ(::stat((dir_.path() + "/supervised/rel.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

// No session socket takes port 53 where it could answer as one of the machine's name servers:
// on a name server's address (bound through IP_FREEBIND where the address is not this host's),
// or, while a name server lies on the loopback interface, on any address of a datagram socket
// (the kernel lets such a socket send from any address of this host). Other binds are the
// kernel's.
TEST(NameServerPortsRootTest, NoSocketAnswersAsANameServer) {
  if (::geteuid() != 0) GTEST_SKIP() << "seccomp supervision of other processes needs root";
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
  };
  struct Machine {
    const char* nameServers;
    std::vector<Row> rows;
  };
  const std::vector<Machine> machines = {
      {"nameserver 192.0.2.53\nnameserver 2001:db8::53\n",
       {
           {"a name server's address and port", {"192.0.2.53", "53", "udp", "freebind"}, EPERM},
           {"the same, a stream socket", {"192.0.2.53", "53", "tcp", "freebind"}, EPERM},
           {"the same through IPv6", {"::ffff:192.0.2.53", "53", "udp", "freebind"}, EPERM},
           {"an IPv6 name server", {"2001:db8::53", "53", "udp", "freebind"}, EPERM},
           {"another port of it", {"192.0.2.53", "5353", "udp", "freebind"}, 0},
           {"port 53 of a loopback address", {"127.43.0.1", "53", "udp"}, 0},
       }},
      {"nameserver 127.43.0.53\n",
       {
           {"the local name server's address and port", {"127.43.0.53", "53", "udp"}, EPERM},
           {"port 53 of another loopback address", {"127.43.0.1", "53", "udp"}, EPERM},
           {"port 53 of every address", {"0.0.0.0", "53", "udp"}, EPERM},
           {"the same named AF_UNSPEC", {"0.0.0.0", "53", "udp", "unspec"}, EPERM},
           {"port 53 of IPv6 loopback", {"::1", "53", "udp"}, EPERM},
           {"port 53 of a stream socket elsewhere", {"127.43.0.1", "53", "tcp"}, 0},
           {"another port", {"127.43.0.1", "5353", "udp"}, 0},
       }},
  };
  for (const Machine& machine : machines) {
    TempDir dir;
    const std::string resolv = dir.file("resolv.conf", machine.nameServers);
    Supervisor sup(kDecisionBudget, {}, {resolv, dir.path() + "/none"});
    if (!sup.unavailable().empty()) GTEST_SKIP() << sup.unavailable();
    for (const Row& row : machine.rows) {
      SCOPED_TRACE(std::string(machine.nameServers) + row.name);
      std::vector<std::string> argv{Supervisor::probe(), "bind-inet"};
      argv.insert(argv.end(), row.args.begin(), row.args.end());
      const RunResult r = sup.run(argv);
      EXPECT_EQ(r.exitCode, row.exitCode) << r.output;
      if (row.exitCode == 0) {
        EXPECT_EQ(r.output, row.args[0] + " " + row.args[1] + "\n");
      }
    }
  }
}

}  // namespace
}  // namespace tarn::platform::testing
