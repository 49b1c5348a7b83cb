#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "AuthorizationTestSupport.h"
#include "TarnShared/OverrideModel.h"

namespace tarn::daemon {
namespace {

using nlohmann::json;
using testing::DaemonHarness;
using testing::FrameClient;
using testing::SessionFixture;
using namespace std::chrono_literals;
namespace es = platform::es;
namespace fs = std::filesystem;

constexpr const char* kAddOverride =
    "addPolicyOverrideWithSessionId:policyPath:overrideJSON:withReply:";
constexpr const char* kTestFile = "testFileWithCwd:policy:action:path:promptOnUnknown:withReply:";

json argsOf(const std::optional<json>& reply) {
  return reply && reply->contains("args") ? (*reply)["args"] : json();
}

std::string data(const std::string& text) {
  return platform::encodeBase64(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

PolicyOverride fileOverride(const std::string& path, RuleLifetime lifetime,
                            PolicyAction action = PolicyAction::allow,
                            std::optional<FileOperation> operation = std::nullopt) {
  return {action, lifetime, FilesystemRule{path, PolicyAction::allow, operation}, Date::now(),
          std::nullopt};
}

json overrideArgs(const std::string& sessionId, const std::string& policyPath,
                  const PolicyOverride& override_) {
  return {sessionId, policyPath, data(encodePolicyOverride(override_))};
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class OverrideCallsIntegrationTest : public ::testing::Test {
 protected:
  // One override from a process of its own (the agent's place), as `asUser` when given.
  json addFromAgent(const json& args, const std::string& asUser = "") {
    return argsOf(testing::callFromOtherProcess(daemon_.socketPath(), kAddOverride, args, asUser));
  }
  bool opens(SessionFixture& session, const std::string& path, int fflag = 1) {
    return session.allowed(es::ES_EVENT_TYPE_AUTH_OPEN,
                           es::es_event_open_t{es::makeFile(path), fflag});
  }

  DaemonHarness daemon_;
  SessionFixture session_{daemon_};
};

TEST_F(OverrideCallsIntegrationTest, LifetimesOfALiveSession) {
  const std::string once = session_.at("unknown/once");
  const std::string forSession = session_.at("unknown/session");
  ASSERT_EQ(addFromAgent(overrideArgs(session_.id(), "", fileOverride(once, RuleLifetime::once))),
            json::array({true, nullptr}));
  ASSERT_EQ(addFromAgent(overrideArgs(session_.id(), "",
                                      fileOverride(forSession, RuleLifetime::session,
                                                   PolicyAction::allow, FileOperation::read))),
            json::array({true, nullptr}));
  EXPECT_TRUE(opens(session_, once));
  EXPECT_FALSE(opens(session_, once));  // used up
  EXPECT_TRUE(opens(session_, forSession));
  EXPECT_TRUE(opens(session_, forSession));
  EXPECT_FALSE(opens(session_, forSession, 2));  // for reads only
  EXPECT_EQ(session_.auditCount(
                {{"event_type", "policy_override"}, {"lifetime", "once"}, {"target", once}}),
            1u);
  EXPECT_EQ(session_.auditCount({{"event_type", "policy_override"},
                                 {"lifetime", "session"},
                                 {"target", forSession},
                                 {"operation", "read"}}),
            1u);
  // A deny override beats the policy's allow.
  const std::string allowed = session_.at("allowed/now-denied");
  ASSERT_EQ(
      addFromAgent(overrideArgs(session_.id(), "",
                                fileOverride(allowed, RuleLifetime::session, PolicyAction::deny))),
      json::array({true, nullptr}));
  EXPECT_FALSE(opens(session_, allowed));
  // Nothing is written to the policy file for these lifetimes.
  EXPECT_EQ(readFile(session_.policyPath()).find("unknown/"), std::string::npos);
}

TEST_F(OverrideCallsIntegrationTest, PermanentRulesReachTheFileAndSiblingSessions) {
  // A sibling on the same policy file, and an unrelated session.
  daemon_.registerElsewhere("SIBLING", session_.policyPath(), session_.project(), 6161);
  const fs::path unrelatedProject = daemon_.project("unrelated", 0644, "handlers.yml");
  const std::string unrelatedPolicy = (unrelatedProject / ".tarn" / "policy.yml").string();
  daemon_.registerElsewhere("UNRELATED", unrelatedPolicy, unrelatedProject, 5252);

  const std::string path = session_.at("unknown/perm");
  // The caller's text names another file: the live session's own file decides.
  ASSERT_EQ(addFromAgent(overrideArgs(session_.id(), unrelatedPolicy,
                                      fileOverride(path, RuleLifetime::permanent))),
            json::array({true, nullptr}));
  EXPECT_NE(readFile(session_.policyPath()).find(path), std::string::npos);
  EXPECT_EQ(readFile(unrelatedPolicy).find(path), std::string::npos);
  EXPECT_TRUE(opens(session_, path));
  const auto sibling = daemon_.tracker.sessionPolicy("SIBLING");
  ASSERT_TRUE(sibling);
  EXPECT_EQ(sibling->overrideCount(), 1u);
  EXPECT_EQ(daemon_.tracker.sessionPolicy("UNRELATED")->overrideCount(), 0u);

  // A network rule goes to the filter for the named session only.
  PolicyOverride network{
      PolicyAction::allow, RuleLifetime::permanent,
      NetworkRule{"api.test", PolicyAction::allow, std::vector<std::uint16_t>{443, 8443},
                  std::nullopt, std::nullopt, std::nullopt},
      Date::now(), std::nullopt};
  ASSERT_EQ(addFromAgent(overrideArgs(session_.id(), "", network)), json::array({true, nullptr}));
  const auto updates = daemon_.filter.policyUpdates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].first, session_.id());
  EXPECT_EQ(updates[0].second.rule, network.rule);
  EXPECT_EQ(sibling->overrideCount(), 2u);
  EXPECT_EQ(session_.auditCount({{"event_type", "policy_override"},
                                 {"lifetime", "permanent"},
                                 {"target", "api.test:443,8443"}}),
            1u);
  // A file rule reaches no filter.
  EXPECT_EQ(daemon_.filter.policyUpdates().size(), 1u);
}

TEST_F(OverrideCallsIntegrationTest, EndedSessions) {
  const fs::path project = daemon_.project("ended", 0644, "handlers.yml");
  const std::string file = (project / ".tarn" / "policy.yml").string();
  const std::string path = (project / "unknown" / "later").string();
  // Permanent: written into the named file, and the sessions on it learn it too.
  daemon_.registerElsewhere("ONFILE", file, project, 6262);
  ASSERT_EQ(addFromAgent(overrideArgs("GONE", file, fileOverride(path, RuleLifetime::permanent))),
            json::array({true, nullptr}));
  EXPECT_NE(readFile(file).find(path), std::string::npos);
  EXPECT_EQ(daemon_.tracker.sessionPolicy("ONFILE")->overrideCount(), 1u);
  bridge::audit_flush();
  EXPECT_THAT(testing::readAuditLog(),
              ::testing::HasSubstr(R"("session_id":"GONE","event_type":"policy_override")"));

  struct Case {
    const char* name;
    json args;
    json expected;
  };
  const Case cases[] = {
      {"session lifetime",
       overrideArgs("GONE", file, fileOverride(path, RuleLifetime::session)),
       {false, "Session not found"}},
      {"no policy path",
       overrideArgs("GONE", "", fileOverride(path, RuleLifetime::permanent)),
       {false, "Session not found"}},
      {"a file that is no policy",
       overrideArgs("GONE", (project / "missing.yml").string(),
                    fileOverride(path, RuleLifetime::permanent)),
       nullptr},
      {"not JSON", {"GONE", file, data("{")}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json reply = addFromAgent(c.args);
    if (c.expected.is_null()) {
      EXPECT_EQ(reply[0], false);
      EXPECT_TRUE(reply[1].is_string());
    } else {
      EXPECT_EQ(reply, c.expected);
    }
  }
  EXPECT_THAT(addFromAgent({"GONE", file, data("{")})[1].get<std::string>(),
              ::testing::StartsWith("Invalid override data: "));
  EXPECT_THAT(addFromAgent(overrideArgs("GONE", (project / "missing.yml").string(),
                                        fileOverride(path, RuleLifetime::permanent)))[1]
                  .get<std::string>(),
              ::testing::StartsWith("Failed to write override to policy: "));
}

TEST_F(OverrideCallsIntegrationTest, SessionProcessesMayNotAddOverrides) {
  // This process runs the session's program: it is part of the session.
  const auto reply = session_.owner().call(
      kAddOverride, overrideArgs(session_.id(), "",
                                 fileOverride(session_.at("unknown/x"), RuleLifetime::session)));
  EXPECT_EQ(argsOf(reply),
            json::array({false, "Override refused: the caller runs inside a session"}));
  EXPECT_EQ((daemon_.tracker.sessionPolicy(session_.id()))->overrideCount(), 0u);
}

// The daemon's policy loads as they start; while held, each waits before it loads.
class WatchedLoads {
 public:
  SessionCompiler compiler() {
    return [this](const SessionRequest& request) {
      {
        std::unique_lock lock(mutex_);
        ++started_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !held_; });
      }
      return compileSessionAsCaller(request);
    };
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }
  // The loads started once `count` have, or once `timeout` has passed.
  int awaitStarted(int count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return started_ >= count; });
    return started_;
  }

 private:
  std::mutex mutex_;  // guards the fields below
  std::condition_variable changed_;
  int started_ = 0;
  bool held_ = false;
};

// An override naming an ended session loads and rewrites a policy file: it waits for its user's
// turn like every other load, so that a user's overrides never load policies side by side (32
// of a 15 MiB policy once held 886 MB).
TEST(OverrideLoadTurnsRootTest, AnEndedSessionsOverrideWaitsForItsUsersTurn) {
  if (::geteuid() != 0) GTEST_SKIP() << "the daemon reads a policy as its user only as root";
  WatchedLoads loads;
  DaemonHarness daemon({}, loads.compiler());
  const fs::path project = daemon.project("turns", 0644, "handlers.yml");
  const std::string file = (project / ".tarn" / "policy.yml").string();
  // A session of this user that has ended: its owner may still answer its notices.
  const CallerAccount me = accountOrDaemonDefaults(::geteuid(), ::getegid());
  auto compiled = compileSessionAsCaller(SessionRequest{
      "ENDED", file, project.string(), me.home, me.user, "https://registry.invalid", 0, me});
  ASSERT_TRUE(compiled) << compiled.error();
  ASSERT_TRUE(daemon.tracker.registerSession("ENDED", compiled->session, 7373, 7373, file, me.uid));
  ASSERT_TRUE(daemon.tracker.deregisterSession("ENDED", 7373));

  // The user's turn is taken by a test call whose load is held (no assertion stops the test
  // before it is let go).
  loads.hold();
  auto test = std::async(std::launch::async, [&] {
    FrameClient client(daemon.socketPath());
    return argsOf(client.call(kTestFile, {project.string(), file, 1, "./allowed/x", false}, 30s));
  });
  EXPECT_EQ(loads.awaitStarted(1, 10s), 1);
  const std::string rule = (project / "unknown" / "later").string();
  auto override_ = std::async(std::launch::async, [&] {
    FrameClient agent(daemon.socketPath());
    return argsOf(
        agent.call(kAddOverride,
                   overrideArgs("ENDED", file, fileOverride(rule, RuleLifetime::permanent)), 30s));
  });
  EXPECT_EQ(loads.awaitStarted(2, 500ms), 1) << "the override loaded beside the user's other load";
  EXPECT_EQ(override_.wait_for(0s), std::future_status::timeout);

  loads.release();
  EXPECT_EQ(override_.get(), json::array({true, nullptr}));
  EXPECT_EQ(test.get(), json::array({0, nullptr}));
  EXPECT_NE(readFile(file).find(rule), std::string::npos);
}

// The agent runs as the session's user; any other user is refused.
class OverrideCallsRootTest : public OverrideCallsIntegrationTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    if (testing::runProgram({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "true"})
            .status != 0) {
      GTEST_SKIP() << "setpriv cannot run a program as nobody here";
    }
  }
};

TEST_F(OverrideCallsRootTest, AStrangersOverridesAreRefused) {
  const std::string path = session_.at("unknown/stranger");
  EXPECT_EQ(addFromAgent(overrideArgs(session_.id(), "", fileOverride(path, RuleLifetime::session)),
                         "65534"),
            json::array({false, "Override refused: the session belongs to another user"}));
  EXPECT_EQ((daemon_.tracker.sessionPolicy(session_.id()))->overrideCount(), 0u);

  // After the session ended, a stranger writes only what they may write themselves.
  const std::string before = readFile(session_.policyPath());
  const json reply = addFromAgent(
      overrideArgs("ENDED", session_.policyPath(), fileOverride(path, RuleLifetime::permanent)),
      "65534");
  EXPECT_EQ(reply[0], false) << reply.dump();
  EXPECT_EQ(readFile(session_.policyPath()), before);
  // Nor do the running sessions on that file learn it.
  EXPECT_EQ((daemon_.tracker.sessionPolicy(session_.id()))->overrideCount(), 0u);
}

// Whatever the state of the session an override names, only its owner (or root) writes a record
// under it: an ended session's owner is still known, an id the daemon never knew is nobody's.
TEST_F(OverrideCallsRootTest, OverridesOfSessionsThatAreGoneBelongToTheirOwners) {
  constexpr uid_t kNobody = 65534;
  // A project and policy file of nobody's own, which nobody may write.
  const fs::path project = daemon_.project("nobodys", 0644, "handlers.yml");
  for (const auto& entry : fs::recursive_directory_iterator(project)) {
    ASSERT_EQ(::chown(entry.path().c_str(), kNobody, kNobody), 0);
  }
  ASSERT_EQ(::chown(project.c_str(), kNobody, kNobody), 0);
  const std::string file = (project / ".tarn" / "policy.yml").string();
  auto endSession = [&](const std::string& id, uid_t owner, pid_t ownerPid) {
    SessionRequest request{id, file, project.string(), "/root", "root", "https://registry.invalid",
                           0,  {}};
    auto compiled = compileSessionAsCaller(request);
    ASSERT_TRUE(compiled) << compiled.error();
    ASSERT_TRUE(
        daemon_.tracker.registerSession(id, compiled->session, ownerPid, ownerPid, file, owner));
    ASSERT_TRUE(daemon_.tracker.deregisterSession(id, ownerPid));
  };
  endSession("ROOTS-ENDED", 0, 7171);
  endSession("NOBODYS-ENDED", kNobody, 7272);
  auto records = [](const std::string& id, const fs::path& log) {
    bridge::audit_flush();
    return readFile(log).find(R"("session_id":")" + id + R"(","event_type":"policy_override")") !=
           std::string::npos;
  };
  const fs::path rootLog = testing::auditDirectory() / "audit.log";
  const fs::path nobodysCopy = testing::auditDirectory() / "users" / "65534" / "audit.log";

  struct Case {
    const char* session;
    const char* rule;
    json expected;
  };
  const Case refused[] = {
      {"ROOTS-ENDED",
       "unknown/theirs",
       {false, "Override refused: the session belongs to another user"}},
      {"NEVER-REGISTERED", "unknown/none", {false, "Session not found"}},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.session);
    const std::string path = (project / c.rule).string();
    EXPECT_EQ(
        addFromAgent(overrideArgs(c.session, file, fileOverride(path, RuleLifetime::permanent)),
                     "65534"),
        c.expected);
    EXPECT_EQ(readFile(file).find(path), std::string::npos);
    EXPECT_FALSE(records(c.session, rootLog));
  }

  // Its owner answers a notice of its own session after it ended: the rule reaches the file and
  // the record reaches the owner's copy as well as root's log.
  const std::string mine = (project / "unknown" / "mine").string();
  EXPECT_EQ(
      addFromAgent(overrideArgs("NOBODYS-ENDED", file, fileOverride(mine, RuleLifetime::permanent)),
                   "65534"),
      json::array({true, nullptr}));
  EXPECT_NE(readFile(file).find(mine), std::string::npos);
  EXPECT_TRUE(records("NOBODYS-ENDED", rootLog));
  EXPECT_TRUE(records("NOBODYS-ENDED", nobodysCopy));
}

}  // namespace
}  // namespace tarn::daemon
