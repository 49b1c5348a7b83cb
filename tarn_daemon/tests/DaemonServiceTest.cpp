#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "DaemonHarness.h"
#include "es/linux/ServiceConnects.h"

namespace tarn::daemon {
namespace {

using nlohmann::json;
using testing::DaemonHarness;
using testing::FrameClient;
using testing::kRegister;
namespace es = platform::es;

json argsOf(const std::optional<json>& reply) {
  return reply && reply->contains("args") ? (*reply)["args"] : json();
}

class DaemonServiceIntegrationTest : public ::testing::Test {
 protected:
  DaemonHarness daemon_;
};

TEST_F(DaemonServiceIntegrationTest, PingStatusAndFilterQueries) {
  FrameClient client(daemon_.socketPath());
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(argsOf(client.call("pingWithReply:", json::array())), json::array({true}));
  EXPECT_EQ(argsOf(client.call("getStatusWithReply:", json::array())),
            json::array({0, "0.1.0", "42"}));
  EXPECT_EQ(argsOf(client.call("getMonitoredPIDsWithReply:", json::array())),
            json::array({json::array()}));
  EXPECT_EQ(argsOf(client.call("getNetworkExtensionBuildNumberWithReply:", json::array())),
            json::array({nullptr}));
  EXPECT_EQ(argsOf(client.call("pingNetworkExtensionWithReply:", json::array())),
            json::array({false}));
  daemon_.filter.answers = true;
  EXPECT_EQ(argsOf(client.call("getNetworkExtensionBuildNumberWithReply:", json::array())),
            json::array({"7"}));
}

// Only peers that pass the check get a service object; each that does gets its own.
TEST_F(DaemonServiceIntegrationTest, PeersThatFailTheCheckAreRefused) {
  daemon_.admitPeers = false;
  FrameClient refused(daemon_.socketPath());
  EXPECT_FALSE(refused.call("pingWithReply:", json::array(), std::chrono::seconds(5)));
  EXPECT_TRUE(daemon_.log.contains(
      fmt::format("Rejecting XPC connection from untrusted client (pid: {}, result: teamMismatch)",
                  ::getpid())));
  EXPECT_FALSE(daemon_.log.contains("Accepting XPC connection"));

  daemon_.admitPeers = true;
  FrameClient first(daemon_.socketPath());
  FrameClient second(daemon_.socketPath());
  EXPECT_EQ(argsOf(first.call("pingWithReply:", json::array())), json::array({true}));
  EXPECT_EQ(argsOf(second.call("pingWithReply:", json::array())), json::array({true}));
  EXPECT_TRUE(daemon_.log.contains(
      fmt::format("Accepting XPC connection from verified client (pid: {})", ::getpid())));
}

TEST_F(DaemonServiceIntegrationTest, StatusReportsAFailedClientAndRetries) {
  platform::es::FakeEventSource source;
  source.setNewClientResult(es::ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED);
  ProcessTracker tracker(testing::daemonLogger(), nullptr);
  AuthMetrics metrics(testing::daemonLogger());
  ESClient client(source, tracker, metrics, testing::daemonLogger());
  TarnDaemonService service({tracker, client, daemon_.filter, daemon_.connections,
                             compileSessionAsCaller, "v", "b", nullptr, testing::daemonLogger()});
  std::int32_t status = 0;
  service.getStatus([&](std::int32_t r, std::string, std::string) { status = r; });
  EXPECT_EQ(status, es::ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED);
  std::optional<std::string> error;
  service.registerSession(std::shared_ptr<ClientConnection>(), "S", std::nullopt, "/", "/root",
                          "root", "", 0, 0, [&](bool ok, std::optional<std::string> e) {
                            EXPECT_FALSE(ok);
                            error = e;
                          });
  EXPECT_EQ(error, "ES client not available (result: 4)");
  source.setNewClientResult(es::ES_NEW_CLIENT_RESULT_SUCCESS);
  service.getStatus([&](std::int32_t r, std::string, std::string) { status = r; });
  EXPECT_EQ(status, 0);
}

TEST_F(DaemonServiceIntegrationTest, RegisterQueryAndDeregisterByOwnerAndStranger) {
  const auto project = daemon_.project("p");
  FrameClient owner(daemon_.socketPath());
  auto reply = owner.call(kRegister, DaemonHarness::registerArgs("SESS01", project));
  ASSERT_EQ(argsOf(reply), json::array({true, nullptr})) << reply->dump();
  EXPECT_TRUE(daemon_.source.isSubscribed(es::ES_EVENT_TYPE_AUTH_OPEN));
  ASSERT_EQ(daemon_.filter.registered().size(), 1u);
  EXPECT_EQ(daemon_.filter.registered()[0].second,
            R"({"rules":[{"host":"api.example.com","ports":[443]}]})");
  // Pending: nothing tracked yet, so no data.
  EXPECT_EQ(argsOf(owner.call("getTrackedProcessesWithSessionId:withReply:", {"SESS01"})),
            json::array({nullptr}));

  // The session's first process: the owner forks.
  const es::FakeProcess cli{.pid = ::getpid(), .ppid = 1, .path = "/usr/bin/tarn"};
  const es::FakeProcess child{.pid = 4242, .ppid = ::getpid(), .path = "/usr/bin/tarn"};
  daemon_.source.deliver(es::makeNotifyFork(cli, child));
  const auto tracked =
      argsOf(owner.call("getTrackedProcessesWithSessionId:withReply:", {"SESS01"}));
  ASSERT_TRUE(tracked[0].is_string());
  EXPECT_EQ(argsOf(owner.call("getMonitoredPIDsWithReply:", json::array()))[0].size(), 2u);

  // A stranger (another process) neither reads nor ends the session.
  const std::string sock = daemon_.socketPath();
  EXPECT_EQ(argsOf(testing::callFromOtherProcess(
                sock, "getTrackedProcessesWithSessionId:withReply:", {"SESS01"})),
            json::array({nullptr}));
  EXPECT_EQ(argsOf(testing::callFromOtherProcess(
                sock, "deregisterSessionWithSessionId:withReply:", {"SESS01"})),
            json::array({false}));
  EXPECT_EQ(daemon_.tracker.sessionCount(), 1u);
  // The owner still hears of its denials.
  daemon_.connections.sendDenialNotification("SESS01", FileDenial{"/x", "read", std::nullopt});
  const auto notice = owner.oneway(std::chrono::seconds(5));
  ASSERT_TRUE(notice);
  EXPECT_EQ((*notice)["selector"], "receiveDenialNotificationWithSessionId:denialData:");
  EXPECT_EQ((*notice)["args"][0], "SESS01");

  EXPECT_EQ(argsOf(owner.call("deregisterSessionWithSessionId:withReply:", {"SESS01"})),
            json::array({true}));
  EXPECT_EQ(argsOf(owner.call("deregisterSessionWithSessionId:withReply:", {"SESS01"})),
            json::array({false}));
  EXPECT_FALSE(daemon_.connections.callbackConnection("SESS01"));
  // Its child still runs: judged by the session, its flows too, until it is gone.
  EXPECT_TRUE(daemon_.source.isSubscribed(es::ES_EVENT_TYPE_AUTH_OPEN));
  EXPECT_TRUE(daemon_.filter.deregistered().empty());
  daemon_.source.deliver(es::makeNotifyExit(child));
  EXPECT_FALSE(daemon_.source.isSubscribed(es::ES_EVENT_TYPE_AUTH_OPEN));
  EXPECT_EQ(daemon_.filter.deregistered(), std::vector<std::string>{"SESS01"});
  EXPECT_EQ(daemon_.tracker.sessionCount(), 0u);

  const std::string audit = testing::readAuditLog();
  EXPECT_THAT(audit, ::testing::HasSubstr(R"("event_type":"session_start")"));
  EXPECT_THAT(audit, ::testing::HasSubstr(R"("session_id":"SESS01")"));
  EXPECT_THAT(audit, ::testing::HasSubstr(R"("event_type":"session_end")"));
  EXPECT_THAT(audit, ::testing::HasSubstr(R"("process_count":2)"));
}

// What an observe session learned but its policy file did not take reaches its owner ahead of
// the deregistration's reply, so that the program has it before it ends; a session whose rules
// were all written hears nothing.
TEST_F(DaemonServiceIntegrationTest, ALearnedRuleNotWrittenIsToldToTheOwnerAtTheEnd) {
  for (const bool fileTakesRules : {false, true}) {
    SCOPED_TRACE(fileTakesRules ? "written" : "not written");
    const std::string id = fileTakesRules ? "OBSOK1" : "OBSNO1";
    const auto project = daemon_.project(id);
    FrameClient owner(daemon_.socketPath());
    ASSERT_EQ(
        argsOf(owner.call(kRegister, DaemonHarness::registerArgs(id, project, "/root", "root", 1))),
        json::array({true, nullptr}));
    if (!fileTakesRules) {
      std::ofstream(project / ".tarn" / "policy.yml") << "schema_version: [\n";
    }
    const SessionPolicyRef policy = daemon_.tracker.sessionPolicy(id);
    ASSERT_TRUE(policy);
    EXPECT_EQ(policy->evaluateFilesystem((project / "out.txt").string(), FileOperation::write, 4242,
                                         "/usr/bin/tool"),
              PolicyDecision::allow);

    EXPECT_EQ(argsOf(owner.call("deregisterSessionWithSessionId:withReply:", {id})),
              json::array({true}));
    // Read before the reply, or not sent at all.
    const auto notice = owner.oneway(std::chrono::milliseconds(0));
    if (fileTakesRules) {
      EXPECT_FALSE(notice) << notice->dump();
      continue;
    }
    ASSERT_TRUE(notice);
    EXPECT_EQ((*notice)["selector"], "receiveWriteBackFailureWithSessionId:message:");
    EXPECT_EQ((*notice)["args"][0], id);
    EXPECT_THAT((*notice)["args"][1].get<std::string>(),
                ::testing::StartsWith("Failed to read policy: "));
  }
}

// What a session's processes did before they ended reaches its owner ahead of the
// deregistration's reply, which is the last message the program reads: the deregistration waits
// for the session's tree to be reported empty (every handler has returned) and for the notices
// those handlers queued. A tree that stays (a process left running) costs a bounded wait.
TEST_F(DaemonServiceIntegrationTest, TheSessionsLastNoticesComeBeforeTheDeregistrationsReply) {
  const auto project = daemon_.project("p");
  const FileDenial refused{(project / "secret").string(), "read", std::string("cat")};
  for (const bool treeEmpties : {true, false}) {
    SCOPED_TRACE(treeEmpties ? "the tree empties" : "a process stays");
    const std::string id = treeEmpties ? "LAST01" : "LAST02";
    FrameClient owner(daemon_.socketPath());
    ASSERT_EQ(argsOf(owner.call(kRegister, DaemonHarness::registerArgs(id, project))),
              json::array({true, nullptr}));
    const std::uint64_t listener = treeEmpties ? 7001 : 7002;
    daemon_.tracker.attachListener(id, listener);
    // The session's last handler: it answers, queues its notice, returns (the tree is reported
    // empty), and the queue sends the notice a little later.
    std::thread lastHandler([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      SessionConnectionManager::NoticeOnItsWay onItsWay(daemon_.connections, id);
      if (treeEmpties) daemon_.tracker.handleTreeEmpty(listener);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      daemon_.connections.sendRuleRefusal(id, refused);
    });
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(argsOf(owner.call("deregisterSessionWithSessionId:withReply:", {id})),
              json::array({true}));
    const auto waited = std::chrono::steady_clock::now() - asked;
    lastHandler.join();
    EXPECT_LT(waited, std::chrono::seconds(2));
    if (!treeEmpties) {
      // The session stays, ended, until its processes are gone.
      EXPECT_TRUE(daemon_.tracker.hasEnded(id));
      continue;
    }
    const auto notice = owner.oneway(std::chrono::milliseconds(0));
    ASSERT_TRUE(notice) << "the notice came after the reply";
    EXPECT_EQ((*notice)["selector"], "receiveRuleRefusalWithSessionId:denialData:");
    // Nothing of the session is left to wait for: it is removed at once.
    EXPECT_FALSE(daemon_.tracker.ownerPid(id));
  }
}

TEST_F(DaemonServiceIntegrationTest, BadArgumentsGetTheirReplies) {
  const auto project = daemon_.project("p");
  FrameClient client(daemon_.socketPath());
  struct Case {
    const char* name;
    std::string selector;
    json args;
    json expectedArgs;  // null: the call is refused with an error text
  };
  const Case cases[] = {
      {"too few", kRegister, {"A", nullptr}, nullptr},
      {"wrong type", kRegister, {1, nullptr, "/", "/root", "root", "", 1, 0}, nullptr},
      {"root pid past 32 bits",
       kRegister,
       {"A", nullptr, project.string(), "/root", "root", "", 1LL << 40, 0},
       nullptr},
      {"mode out of range",
       kRegister,
       DaemonHarness::registerArgs("A", project, "/root", "root", 7),
       {false, "Invalid sandbox mode: 7"}},
      {"negative mode",
       kRegister,
       DaemonHarness::registerArgs("A", project, "/root", "root", -1),
       {false, "Invalid sandbox mode: -1"}},
      {"slash in id",
       kRegister,
       DaemonHarness::registerArgs("../x", project),
       {false, "Invalid session id"}},
      {"newline in id",
       kRegister,
       DaemonHarness::registerArgs("a\nb", project),
       {false, "Invalid session id"}},
      {"empty id",
       kRegister,
       DaemonHarness::registerArgs("", project),
       {false, "Invalid session id"}},
      {"another home",
       kRegister,
       DaemonHarness::registerArgs("A", project, "/home/else"),
       {false, "Registration refused: home and user must be the caller's own"}},
      {"another user",
       kRegister,
       DaemonHarness::registerArgs("A", project, "/root", "nobody"),
       {false, "Registration refused: home and user must be the caller's own"}},
      {"deregister bad id", "deregisterSessionWithSessionId:withReply:", {"*"}, {false}},
      {"deregister not a string", "deregisterSessionWithSessionId:withReply:", {5}, nullptr},
      {"query bad id", "getTrackedProcessesWithSessionId:withReply:", {".."}, {nullptr}},
      {"ping with arguments", "pingWithReply:", {1}, nullptr},
      {"unknown selector", "launchMissilesWithReply:", json::array(), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = client.call(c.selector, c.args);
    ASSERT_TRUE(reply);
    if (c.expectedArgs.is_null()) {
      EXPECT_TRUE(reply->contains("error")) << reply->dump();
    } else {
      EXPECT_EQ(argsOf(reply), c.expectedArgs);
    }
  }
  EXPECT_EQ(daemon_.tracker.sessionCount(), 0u);
  // A frame that is not JSON ends that connection only.
  FrameClient rude(daemon_.socketPath());
  rude.sendRaw("{not json");
  EXPECT_TRUE(rude.closedByPeer(std::chrono::seconds(5)));
  EXPECT_EQ(argsOf(client.call("pingWithReply:", json::array())), json::array({true}));
}

TEST_F(DaemonServiceIntegrationTest, RefusedRegistrationsLeaveNothingBehind) {
  FrameClient client(daemon_.socketPath());
  // No policy file: the core's text, and no stored connection.
  const auto empty = daemon_.project("empty");
  std::filesystem::remove(empty / ".tarn" / "policy.yml");
  const auto reply = client.call(kRegister, DaemonHarness::registerArgs("NOPOL", empty));
  ASSERT_EQ(argsOf(reply)[0], false);
  EXPECT_THAT(argsOf(reply)[1].get<std::string>(),
              ::testing::StartsWith("Policy parse error: No policy file found at "));
  EXPECT_FALSE(daemon_.connections.callbackConnection("NOPOL"));
  EXPECT_EQ(daemon_.tracker.sessionCount(), 0u);

  // An id that a live session of another process owns.
  const auto project = daemon_.project("p");
  ASSERT_EQ(argsOf(client.call(kRegister, DaemonHarness::registerArgs("TAKEN", project))),
            json::array({true, nullptr}));
  const auto stolen = testing::callFromOtherProcess(daemon_.socketPath(), kRegister,
                                                    DaemonHarness::registerArgs("TAKEN", project));
  EXPECT_EQ(argsOf(stolen), json::array({false, "Registration refused: the session id is in use"}));
  EXPECT_EQ(daemon_.tracker.ownerPid("TAKEN"), ::getpid());
}

TEST_F(DaemonServiceIntegrationTest, SessionProcessesMayNotRegisterOrShutDown) {
  const auto project = daemon_.project("p");
  FrameClient client(daemon_.socketPath());
  ASSERT_EQ(argsOf(client.call(kRegister, DaemonHarness::registerArgs("OUTER", project))),
            json::array({true, nullptr}));
  // This process starts the session's command, so it is a session process from now on.
  daemon_.source.deliver(es::makeNotifyFork({.pid = ::getpid(), .ppid = 1, .path = "/t"},
                                            {.pid = 4243, .ppid = ::getpid(), .path = "/t"}));
  EXPECT_EQ(argsOf(client.call(kRegister, DaemonHarness::registerArgs("INNER", project))),
            json::array({false, "Registration refused: the caller runs inside a session"}));
  daemon_.filter.answers = true;
  EXPECT_EQ(argsOf(client.call("shutdownWithReply:", json::array())), json::array({false}));
  EXPECT_EQ(daemon_.exitRequests, 0);
}

TEST_F(DaemonServiceIntegrationTest, ShutdownRepliesBeforeTheConnectionsEnd) {
  const auto project = daemon_.project("p");
  FrameClient owner(daemon_.socketPath());
  ASSERT_EQ(argsOf(owner.call(kRegister, DaemonHarness::registerArgs("SHUT", project))),
            json::array({true, nullptr}));

  // The filter does not confirm: no exit, the stored connections are ended all the same.
  const auto refused =
      testing::callFromOtherProcess(daemon_.socketPath(), "shutdownWithReply:", json::array());
  EXPECT_EQ(argsOf(refused), json::array({false}));
  EXPECT_TRUE(owner.closedByPeer(std::chrono::seconds(5)));
  EXPECT_EQ(daemon_.exitRequests, 0);

  // Confirmed, from the owner of a session: its reply arrives, then the exit is asked for.
  FrameClient second(daemon_.socketPath());
  ASSERT_EQ(argsOf(second.call(kRegister, DaemonHarness::registerArgs("SHUT2", project))),
            json::array({true, nullptr}));
  daemon_.filter.answers = true;
  EXPECT_EQ(argsOf(second.call("shutdownWithReply:", json::array())), json::array({true}));
  // The exit is asked for right after the reply went out.
  for (int i = 0; i < 500 && daemon_.exitRequests == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(daemon_.exitRequests, 1);
  EXPECT_THAT(daemon_.filter.deregistered(), ::testing::Contains("SHUT2"));
}

TEST_F(DaemonServiceIntegrationTest, OwnerExitDropsTheCallbackConnection) {
  const auto project = daemon_.project("p");
  FrameClient owner(daemon_.socketPath());
  ASSERT_EQ(argsOf(owner.call(kRegister, DaemonHarness::registerArgs("GONE", project))),
            json::array({true, nullptr}));
  daemon_.source.deliver(es::makeNotifyExit({.pid = ::getpid(), .ppid = 1, .path = "/t"}));
  EXPECT_EQ(daemon_.tracker.sessionCount(), 0u);
  EXPECT_FALSE(daemon_.connections.callbackConnection("GONE"));
  EXPECT_FALSE(daemon_.source.isSubscribed(es::ES_EVENT_TYPE_AUTH_OPEN));
}

// A program that registers and exits before its session starts leaves nothing behind: the
// daemon watches it from its connection on, not only once the event source follows it.
TEST_F(DaemonServiceIntegrationTest, AnOwnerGoneBeforeTheHandOffTakesItsSession) {
  const auto project = daemon_.project("p");
  EXPECT_EQ(argsOf(testing::callFromOtherProcess(daemon_.socketPath(), kRegister,
                                                 DaemonHarness::registerArgs("EARLY", project))),
            json::array({true, nullptr}));
  // The filter and the subscription hear of it once the tracker has let go of its lock.
  for (int i = 0; i < 500 && (daemon_.tracker.sessionCount() != 0 ||
                              daemon_.source.isSubscribed(es::ES_EVENT_TYPE_AUTH_OPEN) ||
                              daemon_.filter.deregistered().empty());
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(daemon_.tracker.sessionCount(), 0u);
  EXPECT_TRUE(daemon_.log.find("Cleaned up orphaned session EARLY (owner PID "));
  EXPECT_EQ(daemon_.filter.deregistered(), std::vector<std::string>{"EARLY"});
  EXPECT_FALSE(daemon_.connections.callbackConnection("EARLY"));
  EXPECT_FALSE(daemon_.source.isSubscribed(es::ES_EVENT_TYPE_AUTH_OPEN));
  // Its id is free again.
  FrameClient client(daemon_.socketPath());
  EXPECT_EQ(argsOf(client.call(kRegister, DaemonHarness::registerArgs("EARLY", project))),
            json::array({true, nullptr}));
}

// One user's registrations under way (waiting for their turn to load a policy, or loading it)
// are bounded; root and other users keep their room.
TEST_F(DaemonServiceIntegrationTest, RegistrationsUnderWayArePerUserBounded) {
  TarnDaemonService& service = daemon_.service;
  std::vector<TarnDaemonService::RegistrationUnderWay> held;
  for (std::size_t i = 0; i < TarnDaemonService::kRegistrationsInFlightPerUser; ++i) {
    auto admitted = service.admitRegistration(65534);
    ASSERT_TRUE(admitted);
    held.push_back(std::move(*admitted));
  }
  EXPECT_FALSE(service.admitRegistration(65534));
  EXPECT_TRUE(service.admitRegistration(1000));
  std::vector<TarnDaemonService::RegistrationUnderWay> roots;
  for (std::size_t i = 0; i <= TarnDaemonService::kRegistrationsInFlightPerUser; ++i) {
    auto admitted = service.admitRegistration(0);
    ASSERT_TRUE(admitted);
    roots.push_back(std::move(*admitted));
  }
  held.pop_back();
  EXPECT_TRUE(service.admitRegistration(65534));
}

TEST_F(DaemonServiceIntegrationTest, DenialNoticesForUnknownAndGonePrograms) {
  daemon_.connections.sendDenialNotification("NEVER", FileDenial{"/x", "read", std::nullopt});
  EXPECT_TRUE(
      daemon_.log.contains("Cannot send denial notification: no callback for session NEVER"));

  const auto project = daemon_.project("p");
  {
    FrameClient owner(daemon_.socketPath());
    ASSERT_EQ(argsOf(owner.call(kRegister, DaemonHarness::registerArgs("LEFT", project))),
              json::array({true, nullptr}));
  }  // the program goes away without deregistering
  for (int i = 0; i < 500 && !daemon_.log.contains("XPC callback proxy error"); ++i) {
    daemon_.connections.sendDenialNotification("LEFT", FileDenial{"/x", "read", std::nullopt});
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(
      daemon_.log.contains("XPC callback proxy error for session LEFT: the connection has ended"));
}

// The event source's record of the connects it made for session processes.
class RecordedConnects final : public es::ConnectOrigins {
 public:
  std::optional<platform::ConnectOrigin> takeConnectOrigin(ino_t socket) override {
    return connects.take(socket);
  }
  platform::ServiceConnects connects{""};
};

// In production the source connects for a session process, so the kernel names the daemon's own
// process as the peer: here the test's own connections play those connects.
class EmulatedConnectsIntegrationTest : public ::testing::Test {
 protected:
  // A connection made for `pid` (recorded as the source records it), or for nobody it can name.
  std::unique_ptr<FrameClient> connectFor(std::optional<pid_t> pid) {
    return std::make_unique<FrameClient>(daemon_.socketPath(), [&](int socket) {
      struct stat st {};
      if (pid && ::fstat(socket, &st) == 0) origins_.connects.record(st.st_ino, *pid);
    });
  }
  // A process that runs until the test ends.
  pid_t runningProcess() {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::pause();
      ::_exit(0);
    }
    children_.push_back(pid);
    return pid;
  }
  void TearDown() override {
    for (const pid_t child : children_) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  }

  RecordedConnects origins_;
  DaemonHarness daemon_{EmulatedConnects{::getpid(), &origins_}};
  std::vector<pid_t> children_;
};

// A connect the source cannot attribute comes from some session's process: every call refused
// to session processes is refused, the rest is answered.
TEST_F(EmulatedConnectsIntegrationTest, AnUnattributedCallerIsTreatedAsASessionProcess) {
  const auto project = daemon_.project("p");
  const auto client = connectFor(std::nullopt);
  EXPECT_EQ(argsOf(client->call("pingWithReply:", json::array())), json::array({true}));
  EXPECT_EQ(argsOf(client->call("getStatusWithReply:", json::array())),
            json::array({0, "0.1.0", "42"}));
  EXPECT_EQ(argsOf(client->call(kRegister, DaemonHarness::registerArgs("EMU", project))),
            json::array({false, "Registration refused: the caller runs inside a session"}));
  // Refused before its data is read.
  const std::uint8_t data[] = {'{', '}'};
  const auto override_ =
      client->call("addPolicyOverrideWithSessionId:policyPath:overrideJSON:withReply:",
                   {"EMU", (project / ".tarn" / "policy.yml").string(),
                    platform::encodeBase64(std::span<const std::uint8_t>(data))});
  EXPECT_EQ(argsOf(override_),
            json::array({false, "Override refused: the caller runs inside a session"}));
  daemon_.filter.answers = true;
  EXPECT_EQ(argsOf(client->call("shutdownWithReply:", json::array())), json::array({false}));
  EXPECT_EQ(daemon_.exitRequests, 0);
  EXPECT_EQ(daemon_.tracker.sessionCount(), 0u);
}

// An attributed connection is its caller's: an outsider registers as itself; a session process,
// or a caller that is gone, is refused.
TEST_F(EmulatedConnectsIntegrationTest, AnAttributedCallerIsItsProcess) {
  const auto project = daemon_.project("p");
  const pid_t outsider = runningProcess();
  const auto owner = connectFor(outsider);
  EXPECT_EQ(argsOf(owner->call(kRegister, DaemonHarness::registerArgs("ATTR", project))),
            json::array({true, nullptr}));
  EXPECT_EQ(daemon_.tracker.ownerPid("ATTR"), outsider);

  const pid_t inside = runningProcess();
  daemon_.source.deliver(es::makeNotifyFork({.pid = outsider, .ppid = 1, .path = "/t"},
                                            {.pid = inside, .ppid = outsider, .path = "/t"}));
  const auto sessionProcess = connectFor(inside);
  EXPECT_EQ(argsOf(sessionProcess->call(kRegister, DaemonHarness::registerArgs("IN", project))),
            json::array({false, "Registration refused: the caller runs inside a session"}));

  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const auto late = connectFor(gone);
  EXPECT_EQ(argsOf(late->call(kRegister, DaemonHarness::registerArgs("LATE", project))),
            json::array({false, "Registration refused: the caller has exited"}));
}

// The caller's identity comes from the kernel: a client running as nobody registers as nobody,
// and its policy is read with nobody's rights.
class DaemonServiceRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    if (testing::runProgram({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "true"})
            .status != 0) {
      GTEST_SKIP() << "setpriv cannot run a program as nobody here";
    }
  }
  DaemonHarness daemon_;
};

TEST_F(DaemonServiceRootTest, IdentityChecksForAnotherUser) {
  const std::string sock = daemon_.socketPath();
  const auto readable = daemon_.project("readable", 0644);
  const auto secret = daemon_.project("secret", 0600);

  struct Case {
    const char* name;
    json args;
    json expected;
  };
  const Case cases[] = {
      {"root's home and name",
       DaemonHarness::registerArgs("N1", readable),
       {false, "Registration refused: home and user must be the caller's own"}},
      {"nobody's own, readable policy",
       DaemonHarness::registerArgs("N2", readable, "/nonexistent", "nobody"),
       {true, nullptr}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(argsOf(testing::callFromOtherProcess(sock, kRegister, c.args, "65534")), c.expected);
  }
  // A policy only root may read stays unread.
  const auto denied = argsOf(testing::callFromOtherProcess(
      sock, kRegister, DaemonHarness::registerArgs("N3", secret, "/nonexistent", "nobody"),
      "65534"));
  EXPECT_EQ(denied[0], false) << denied.dump();
  EXPECT_THAT(denied[1].get<std::string>(), ::testing::StartsWith("Policy parse error: "));
  EXPECT_THAT(denied[1].get<std::string>(), ::testing::HasSubstr("Permission denied"));

  daemon_.filter.answers = true;
  EXPECT_EQ(
      argsOf(testing::callFromOtherProcess(sock, "shutdownWithReply:", json::array(), "65534")),
      json::array({false}));
  EXPECT_EQ(daemon_.exitRequests, 0);

  // While the user has as many registrations under way as it may, a further one is refused at
  // once rather than left waiting.
  std::vector<TarnDaemonService::RegistrationUnderWay> underWay;
  for (std::size_t i = 0; i < TarnDaemonService::kRegistrationsInFlightPerUser; ++i) {
    underWay.push_back(std::move(*daemon_.service.admitRegistration(65534)));
  }
  EXPECT_EQ(argsOf(testing::callFromOtherProcess(
                sock, kRegister,
                DaemonHarness::registerArgs("N4", readable, "/nonexistent", "nobody"), "65534")),
            json::array({false, TarnDaemonService::kTooManyRegistrations}));
}

}  // namespace
}  // namespace tarn::daemon
