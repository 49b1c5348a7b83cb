// Sessions whose network calls the filter judges, end to end: the daemon's objects as start-up
// wires them on the machine's own event source, the filter as a real process, and a shell in a
// supervised session connecting to servers on the loopback interface.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <asio/thread_pool.hpp>

#include "AuthMetrics.h"
#include "AuthorizationHandlers.h"
#include "DenialNotifier.h"
#include "DnsTestSupport.h"
#include "ESClient.h"
#include "NECallbackDependenciesImpl.h"
#include "NEConnection.h"
#include "NetworkTestSupport.h"
#include "ProcessTracker.h"
#include "SessionConnectionManager.h"
#include "SessionFlowRouter.h"
#include "SessionListenerHandOff.h"
#include "SessionPolicyCompiler.h"
#include "TarnDaemonService.h"
#include "TrackerTestSupport.h"
#include "XPCTestSupport.h"
#include "es/linux/LinuxSystemEventSource.h"
#include "es/linux/SupervisedLaunch.h"

namespace tarn::daemon {
namespace {

using namespace testing;

// A TCP listener on every local address, at a port of its own.
class Server {
 public:
  Server() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at);
    ::listen(fd_, 64);
    socklen_t length = sizeof at;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &length);
    port_ = ntohs(at.sin_port);
  }
  ~Server() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

class NetworkFlowRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "seccomp supervision of other processes needs root";
    networkAuditDirectory();
    source_ = std::make_unique<platform::LinuxSystemEventSource>(
        [this](const platform::SyscallEvent& event) { return router_.judge(event); });
    client_ = std::make_unique<ESClient>(*source_, tracker_, metrics_, log_);
    if (client_->esClientResult() != 0) {
      GTEST_SKIP() << "the event source cannot start here (result " << client_->esClientResult()
                   << ")";
    }
    handlers_ = std::make_unique<AuthorizationHandlers>(*client_, notifier_, log_);
    client_->setAuthHandlers(handlers_.get());
    link_->setCallbackDependencies(std::make_shared<NECallbackDependenciesImpl>(
        tracker_,
        [this](const std::string& id, const Denial& denial) {
          connections_.sendDenialNotification(id, denial);
        },
        link_));
    service_ = std::make_unique<TarnDaemonService>(TarnDaemonService::Dependencies{
        tracker_, *client_, *link_, connections_, compileSessionAsCaller, "0.1.0",
        tarnBuildNumber(), [](const std::shared_ptr<ClientConnection>&) {}, log_});
    ASSERT_TRUE(filter_.start());
    router_.setDenialSender([this](const std::string& id, const Denial& denial) {
      connections_.sendDenialNotification(id, denial);
    });
  }
  void TearDown() override {
    handlers_.reset();
    client_.reset();
    source_.reset();
  }

  // A policy in a project directory of its own: files readable (abstract unix names under
  // "tarn-denied-" not), those under out/ writable too, bash, sleep and the probe runnable, and
  // `network`.
  std::string writePolicy(const std::string& name, const std::string& network) {
    const auto project = std::filesystem::path(dir_.path()) / name;
    std::filesystem::create_directories(project / ".tarn");
    const auto path = project / ".tarn" / "policy.yml";
    std::ofstream(path)
        << "schema_version: 1\n"
           "files:\n  rules:\n    - path: /**\n      operations: [read]\n"
           "    - path: "
        << dir_.path()
        << "/out/**\n      operations: [read, write, create, rename, delete]\n"
           "    - path: \"@/tarn-denied-*\"\n      action: deny\n"
           "exec:\n  rules:\n    - path: /usr/bin/bash\n    - path: /usr/bin/sleep\n"
           "    - path: " TARN_ES_PROBE
           "\n"
           "network:\n  rules:\n"
        << network;
    return path.string();
  }

  void registerSession(const std::string& id, const std::string& policy, std::int64_t mode) {
    bool ok = false;
    std::optional<std::string> error;
    service_->registerSession(owner_, id, policy,
                              std::filesystem::path(policy).parent_path().parent_path().string(),
                              "/root", "root", "", ::getpid(), mode,
                              [&](bool r, std::optional<std::string> e) { ok = r, error = e; });
    ASSERT_TRUE(ok) << error.value_or("");
  }
  void deregisterSession(const std::string& id) {
    service_->deregisterSession(owner_, id, [](bool) {});
  }

  // Runs a bash script as the session's first process; its standard output.
  std::string run(const std::string& id, const std::string& script) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
    platform::SupervisedLaunchSpec spec;
    spec.executable = "/usr/bin/bash";
    spec.arguments = {"bash", "-c", script};
    spec.standardOutput = pipeFds[1];
    const platform::UniqueFd quiet(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    spec.standardError = quiet.get();
    SessionListenerHandOff handOff(tracker_, *source_, log_);
    auto child = platform::launchSupervised(spec, [&](platform::UniqueFd listener, pid_t pid) {
      auto handed = handOff.handOff(*owner_, id, pid, std::move(listener));
      if (!handed) ADD_FAILURE() << handed.error();
      return handed.has_value();
    });
    ::close(pipeFds[1]);
    std::string out;
    if (!child) {
      ::close(pipeFds[0]);
      ADD_FAILURE() << child.error();
      return out;
    }
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    ::close(pipeFds[0]);
    ::waitpid(child->pid, nullptr, 0);
    return out;
  }

  static std::string connectTo(const std::string& address, std::uint16_t port,
                               const std::string& label) {
    return "if exec 3<>/dev/tcp/" + address + "/" + std::to_string(port) + "; then echo " + label +
           "=ok; exec 3>&-; else echo " + label + "=refused; fi; ";
  }

  // Waits in the shell (sleep is allowed to run) until `path` exists.
  static std::string waitFor(const std::string& path) {
    return "until [ -e " + path + " ]; do sleep 0.05; done; ";
  }

  std::vector<Denial> networkDenials() const {
    std::vector<Denial> out;
    for (const auto& json : owner_->denials()) {
      auto denial = decodeDenial(json);
      if (denial && denial->denialCase() == Denial::Case::network) out.push_back(*denial);
    }
    return out;
  }

  // Audit records of `session` that hold `part`.
  static std::size_t auditRecords(const std::string& session, const std::string& part) {
    std::istringstream lines(networkAuditLog());
    std::size_t n = 0;
    for (std::string line; std::getline(lines, line);) {
      n += line.find(R"("session_id":")" + session + "\"") != std::string::npos &&
           line.find(part) != std::string::npos;
    }
    return n;
  }
  // Whether `session` comes to have `count` audit records holding `part`: the filter reports an
  // allowed flow after its verdict, and its record follows the report.
  static bool recorded(const std::string& session, const std::string& part, std::size_t count = 1) {
    return eventually([&] { return auditRecords(session, part) >= count; });
  }
  static std::string allowRecord(const std::string& host, std::uint16_t port) {
    return R"("event_type":"network","host":")" + host + R"(","port":)" + std::to_string(port) +
           R"(,"decision":"allow")";
  }
  static PolicyOverride networkRule(PolicyAction action, std::uint16_t port,
                                    RuleLifetime lifetime) {
    PolicyOverride o;
    o.action = action;
    o.lifetime = lifetime;
    o.rule = NetworkRule{"127.0.0.1", action, std::vector<std::uint16_t>{port}, {}, {}, {}};
    o.timestamp = Date::now();
    return o;
  }
  // Tells the filter `o` for the session and waits until it has it.
  void tellFilter(const std::string& id, const PolicyOverride& o) {
    const std::string confirmed = "NEConnection: updated network policy for session " + id;
    const std::size_t before = captured_.count(confirmed);
    link_->updateNetworkPolicy(id, o);
    EXPECT_TRUE(eventually([&] { return captured_.count(confirmed) > before; }));
  }

  static std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  CapturedLog captured_;
  platform::testing::RuntimeDirectory dir_;
  FilterProcess filter_{dir_.path()};
  std::shared_ptr<NEConnection> link_ = NEConnection::create();
  ProcessTracker tracker_{daemonLogger(), link_.get()};
  SessionFlowRouter router_{tracker_, *link_, platform::ne::flowServiceName(tarnBuildNumber())};
  AuthMetrics metrics_{daemonLogger()};
  SessionConnectionManager connections_{daemonLogger()};
  asio::thread_pool noticeQueue_{1};
  DenialNotifier notifier_{tracker_, connections_, noticeQueue_, daemonLogger()};
  std::unique_ptr<platform::LinuxSystemEventSource> source_;
  std::unique_ptr<ESClient> client_;
  std::unique_ptr<AuthorizationHandlers> handlers_;
  std::unique_ptr<TarnDaemonService> service_;
  std::shared_ptr<RecordingOwner> owner_ = std::make_shared<RecordingOwner>();
  platform::Logger log_{daemonLogger()};
  Server a_;
  Server b_;
};

TEST_F(NetworkFlowRootTest, ThePolicyDecidesTheSessionsConnections) {
  const auto policy = writePolicy(
      "sandbox", "    - host: 127.0.0.1\n      ports: [" + std::to_string(a_.port()) + "]\n");
  registerSession("NET01", policy, 0);
  EXPECT_EQ(
      run("NET01", connectTo("127.0.0.1", a_.port(), "A") + connectTo("127.0.0.1", b_.port(), "B")),
      "A=ok\nB=refused\n");

  ASSERT_TRUE(eventually([&] { return !networkDenials().empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto denials = networkDenials();
  ASSERT_EQ(denials.size(), 1u);
  // 127.0.0.1 has a name in the filter's hosts file: the undecided flow is the name's, and the
  // notice names the address it went to beside it.
  EXPECT_EQ(denials[0].target(), "localhost:" + std::to_string(b_.port()));
  EXPECT_EQ(denials[0].address(), "127.0.0.1");

  EXPECT_TRUE(recorded("NET01", allowRecord("127.0.0.1", a_.port()))) << networkAuditLog();
  const std::string audit = networkAuditLog();
  EXPECT_NE(audit.find(R"("host":"localhost","port":)" + std::to_string(b_.port()) +
                       R"(,"decision":"unknown")"),
            std::string::npos)
      << audit;
  deregisterSession("NET01");
}

TEST_F(NetworkFlowRootTest, ObserveModeLearnsTheConnection) {
  const auto policy = writePolicy("observe", "    - host: 192.0.2.1\n");
  registerSession("NET02", policy, 1);
  const std::string port = std::to_string(b_.port());
  // The second connection waits until the first one's rule is in the policy file.
  const std::string go = dir_.path() + "/go";
  std::thread learner([&] {
    EXPECT_TRUE(eventually([&] { return fileText(policy).find(port) != std::string::npos; }))
        << fileText(policy);
    std::ofstream{go};
  });
  const std::string out = run("NET02", connectTo("127.0.0.1", b_.port(), "first") + waitFor(go) +
                                           connectTo("127.0.0.1", b_.port(), "next"));
  learner.join();
  EXPECT_EQ(out, "first=ok\nnext=ok\n");
  // The process connected by number: the filter's hosts file names 127.0.0.1, but the number is
  // what is learned.
  EXPECT_NE(fileText(policy).find("host: 127.0.0.1"), std::string::npos) << fileText(policy);
  EXPECT_EQ(fileText(policy).find("host: localhost"), std::string::npos) << fileText(policy);
  // The first connection was observed; the next met the learned rule.
  EXPECT_TRUE(eventually([&] {
    return captured_.find("127.0.0.1:" + port + " observed=true").has_value() &&
           captured_.find("127.0.0.1:" + port + " observed=false").has_value();
  }));
  EXPECT_TRUE(networkDenials().empty());
  deregisterSession("NET02");
}

TEST_F(NetworkFlowRootTest, HostNamesComeFromTheMachinesAnswers) {
  platform::ne::testing::DnsResponder dns(platform::ne::testing::uniqueLoopbackAddress(7));
  if (!dns.ready()) GTEST_SKIP() << "no DNS responder on the loopback interface";
  filter_.stop();
  filter_.setNameServer(dns.address());
  ASSERT_TRUE(filter_.start());
  dns.answer("api.example.test", "127.0.0.77", 300);
  ASSERT_EQ(platform::ne::testing::resolveThrough(dns.address(), "api.example.test"), "127.0.0.77");

  const auto policy = writePolicy(
      "names", "    - host: api.example.test\n      ports: [" + std::to_string(a_.port()) + "]\n");
  registerSession("NET03", policy, 0);
  EXPECT_EQ(run("NET03", connectTo("127.0.0.77", a_.port(), "named") +
                             connectTo("127.0.0.78", a_.port(), "other")),
            "named=ok\nother=refused\n");
  EXPECT_TRUE(recorded("NET03", allowRecord("api.example.test", a_.port()))) << networkAuditLog();
  deregisterSession("NET03");
}

TEST_F(NetworkFlowRootTest, WithoutTheFilterTheSessionsFlowsAreRefused) {
  const auto policy = writePolicy(
      "closed", "    - host: 127.0.0.1\n      ports: [" + std::to_string(a_.port()) + "]\n");
  registerSession("NET04", policy, 0);
  filter_.crash();
  filter_.standBy();
  // The filter comes back while the shell waits: the live session is told again.
  const std::string go = dir_.path() + "/go";
  std::thread restarter([&] {
    EXPECT_TRUE(eventually(
        [&] { return captured_.find("refused: the network filter is unreachable").has_value(); }));
    EXPECT_TRUE(filter_.release());
    std::ofstream{go};
  });
  const std::string out = run("NET04", connectTo("127.0.0.1", a_.port(), "down") + waitFor(go) +
                                           connectTo("127.0.0.1", a_.port(), "again"));
  restarter.join();
  EXPECT_EQ(out, "down=refused\nagain=ok\n");
  // The refusal made before any filter judged it is on record and told, as the filter's are.
  EXPECT_NE(networkAuditLog().find(R"("session_id":"NET04")"), std::string::npos);
  EXPECT_NE(networkAuditLog().find(R"("event_type":"network","host":"127.0.0.1","port":)" +
                                   std::to_string(a_.port()) + R"(,"decision":"deny")"),
            std::string::npos)
      << networkAuditLog();
  ASSERT_TRUE(eventually([&] { return !networkDenials().empty(); }));
  EXPECT_EQ(networkDenials()[0].target(), "127.0.0.1:" + std::to_string(a_.port()));
  EXPECT_EQ(networkDenials()[0].address(), std::nullopt) << "the host is the address";
  deregisterSession("NET04");
}

TEST_F(NetworkFlowRootTest, AcceptedConnectionsAreJudgedInboundByTheirPeer) {
  // A peer at a port of its own is refused; every other peer on the loopback is let in.
  std::uint16_t refusedPort = 0;
  {
    const Server spare;  // a port nobody else uses, free again for the refused peer
    refusedPort = spare.port();
  }
  const auto policy =
      writePolicy("inbound", "    - host: 127.0.0.1\n      direction: inbound\n      ports: [" +
                                 std::to_string(refusedPort) +
                                 "]\n      action: deny\n"
                                 "    - host: 127.0.0.1\n      direction: inbound\n");
  registerSession("NET05", policy, 0);
  std::filesystem::create_directories(dir_.path() + "/out");
  const std::string portFile = dir_.path() + "/out/inbound-port";
  std::string out;
  std::thread server([&] {
    out = run("NET05", std::string("exec ") + TARN_ES_PROBE + " accept-tcp " + portFile);
  });
  int port = 0;
  if (!eventually([&] { return (port = std::atoi(fileText(portFile).c_str())) != 0; })) {
    server.join();
    FAIL() << "the server did not start: " << out;
  }
  const auto connectFrom = [&](std::uint16_t from) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(from);
    ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    socklen_t length = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
    return std::pair{fd, ntohs(at.sin_port)};
  };
  auto [refused, refusedFrom] = connectFrom(refusedPort);
  ASSERT_EQ(refusedFrom, refusedPort);
  char byte;
  timeval wait{5, 0};
  ::setsockopt(refused, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  EXPECT_EQ(::recv(refused, &byte, 1, 0), -1);
  EXPECT_EQ(errno, ECONNRESET);
  auto [allowed, allowedFrom] = connectFrom(0);
  server.join();
  EXPECT_EQ(out, std::to_string(allowedFrom) + "\n");
  ::close(refused);
  ::close(allowed);
  const auto record = [&](std::uint16_t peer, const char* decision) {
    return std::string(R"("event_type":"network","host":"127.0.0.1","port":)") +
           std::to_string(peer) + R"(,"decision":")" + decision + "\"";
  };
  // The filter reports an allowed flow after its verdict, and the record follows the report.
  const auto recorded = [&](const std::string& part) {
    return eventually([&] { return networkAuditLog().find(part) != std::string::npos; });
  };
  EXPECT_TRUE(recorded(record(refusedPort, "deny"))) << networkAuditLog();
  EXPECT_TRUE(recorded(record(allowedFrom, "allow"))) << networkAuditLog();
  deregisterSession("NET05");
}

TEST_F(NetworkFlowRootTest, AnAllowIsGivenAgainWithoutTheFilterAndRecordedEachTime) {
  const auto policy = writePolicy(
      "again", "    - host: 127.0.0.1\n      ports: [" + std::to_string(a_.port()) + "]\n");
  registerSession("NET07", policy, 0);
  EXPECT_EQ(
      run("NET07", connectTo("127.0.0.1", a_.port(), "1") + connectTo("127.0.0.1", a_.port(), "2") +
                       connectTo("127.0.0.1", a_.port(), "3")),
      "1=ok\n2=ok\n3=ok\n");
  EXPECT_EQ(router_.reusableVerdicts(), 1u);
  // The filter judged and reported the first, and the others within the bound of its verdict
  // (a second at most, which a loaded machine may pass); every one is on record, under the host
  // the filter reported.
  const std::string report = "connection for session NET07 pid=";
  EXPECT_TRUE(eventually([&] { return captured_.countContaining(report) > 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LT(captured_.countContaining(report), 3u);
  EXPECT_TRUE(recorded("NET07", allowRecord("127.0.0.1", a_.port()), 3)) << networkAuditLog();
  EXPECT_EQ(auditRecords("NET07", allowRecord("127.0.0.1", a_.port())), 3u) << networkAuditLog();
  deregisterSession("NET07");
}

TEST_F(NetworkFlowRootTest, RulesToldToTheFilterStopTheReuseOfItsAllows) {
  const auto policy = writePolicy(
      "told", "    - host: 127.0.0.1\n      ports: [" + std::to_string(a_.port()) + "]\n");
  registerSession("NET08", policy, 0);
  const std::string denied = dir_.path() + "/denied";
  const std::string once = dir_.path() + "/once";
  std::thread user([&] {
    EXPECT_TRUE(eventually([&] { return router_.reusableVerdicts() == 1; }));
    // The user refuses the allowed port, and allows the other one once.
    tellFilter("NET08", networkRule(PolicyAction::deny, a_.port(), RuleLifetime::session));
    std::ofstream{denied};
    tellFilter("NET08", networkRule(PolicyAction::allow, b_.port(), RuleLifetime::once));
    std::ofstream{once};
  });
  const std::string out =
      run("NET08", connectTo("127.0.0.1", a_.port(), "allowed") + waitFor(denied) +
                       connectTo("127.0.0.1", a_.port(), "refused") + waitFor(once) +
                       connectTo("127.0.0.1", b_.port(), "once") +
                       connectTo("127.0.0.1", b_.port(), "again"));
  user.join();
  // A once-only allow is used up by its flow: the next one is judged again.
  EXPECT_EQ(out, "allowed=ok\nrefused=refused\nonce=ok\nagain=refused\n");
  deregisterSession("NET08");
}

TEST_F(NetworkFlowRootTest, ANewAnswerForAnAddressStopsTheReuseOfItsAllow) {
  platform::ne::testing::DnsResponder dns(platform::ne::testing::uniqueLoopbackAddress(8));
  if (!dns.ready()) GTEST_SKIP() << "no DNS responder on the loopback interface";
  filter_.stop();
  filter_.setNameServer(dns.address());
  ASSERT_TRUE(filter_.start());
  dns.answer("api.example.test", "127.0.0.79", 300);
  ASSERT_EQ(platform::ne::testing::resolveThrough(dns.address(), "api.example.test"), "127.0.0.79");
  const auto policy = writePolicy("renamed", "    - host: api.example.test\n      ports: [" +
                                                 std::to_string(a_.port()) + "]\n");
  registerSession("NET09", policy, 0);
  std::filesystem::create_directories(dir_.path() + "/out");
  const std::string twice = dir_.path() + "/out/twice";
  const std::string go = dir_.path() + "/go";
  std::thread renamer([&] {
    // Once both connections to the named address are made.
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(twice); }));
    EXPECT_EQ(router_.reusableVerdicts(), 1u);
    // The address now answers for a name the policy does not know: the latest answer names it.
    dns.answer("elsewhere.example.test", "127.0.0.79", 300);
    EXPECT_EQ(platform::ne::testing::resolveThrough(dns.address(), "elsewhere.example.test"),
              "127.0.0.79");
    std::ofstream{go};
  });
  const std::string out =
      run("NET09", connectTo("127.0.0.79", a_.port(), "named") +
                       connectTo("127.0.0.79", a_.port(), "again") + ": > " + twice + "; " +
                       waitFor(go) + connectTo("127.0.0.79", a_.port(), "renamed"));
  renamer.join();
  EXPECT_EQ(out, "named=ok\nagain=ok\nrenamed=refused\n");
  EXPECT_TRUE(recorded("NET09", allowRecord("api.example.test", a_.port()), 2))
      << networkAuditLog();
  EXPECT_EQ(auditRecords("NET09", allowRecord("api.example.test", a_.port())), 2u)
      << networkAuditLog();
  deregisterSession("NET09");
}

TEST_F(NetworkFlowRootTest, RawSocketsAndAbstractNamesAreRefusedOnRecord) {
  const auto policy = writePolicy("sockets", "    - host: 192.0.2.1\n");
  registerSession("NET06", policy, 0);
  const std::string name = "tarn-denied-" + std::to_string(::getpid());
  const std::string out =
      run("NET06", std::string(TARN_ES_PROBE) + " socket 2 3 17; echo raw=$?; " + TARN_ES_PROBE +
                       " connect-abstract " + name + "; echo abstract=$?; ");
  EXPECT_EQ(out, "raw=" + std::to_string(EPERM) + "\nabstract=" + std::to_string(EPERM) + "\n");
  const std::string audit = networkAuditLog();
  EXPECT_NE(audit.find(R"("event_type":"system_deny")"), std::string::npos) << audit;
  EXPECT_NE(audit.find(R"("inet raw socket, protocol 17")"), std::string::npos) << audit;
  EXPECT_NE(audit.find("@/" + name), std::string::npos) << audit;
  deregisterSession("NET06");
}

}  // namespace
}  // namespace tarn::daemon
