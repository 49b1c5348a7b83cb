#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <thread>

#include "AuthorizationTestSupport.h"
#include "ProgramConnection.h"

namespace tarn::daemon {
namespace {

using nlohmann::json;
using testing::DaemonHarness;
using testing::SessionFixture;
namespace fs = std::filesystem;

constexpr const char* kTestFile = "testFileWithCwd:policy:action:path:promptOnUnknown:withReply:";
constexpr const char* kTestNetwork =
    "testNetworkWithCwd:policy:host:port:direction:transport:promptOnUnknown:withReply:";
constexpr const char* kTestExec = "testExecWithCwd:policy:command:args:promptOnUnknown:withReply:";
constexpr const char* kTestEnvironment =
    "testEnvironmentWithCwd:policy:variable:promptOnUnknown:withReply:";
constexpr const char* kTestIoDevice =
    "testIoDeviceWithCwd:policy:userClientClass:promptOnUnknown:withReply:";

json argsOf(const std::optional<json>& reply) {
  return reply && reply->contains("args") ? (*reply)["args"] : json();
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class TestCallsIntegrationTest : public ::testing::Test {
 protected:
  // A call from a process outside every session.
  json fromOutside(const std::string& selector, const json& args, const std::string& asUser = "") {
    return argsOf(testing::callFromOtherProcess(daemon_.socketPath(), selector, args, asUser));
  }

  DaemonHarness daemon_;
  fs::path project_ = daemon_.project("tests", 0644, "handlers.yml");
  std::string policy_ = (project_ / ".tarn" / "policy.yml").string();
};

// Each call against the fixture policy, returning each decision.
TEST_F(TestCallsIntegrationTest, DecisionsOfEachCall) {
  const std::string cwd = project_.string();
  struct Row {
    const char* name;
    const char* selector;
    json args;
    json expected;
  };
  const Row rows[] = {
      {"file allowed", kTestFile, {cwd, policy_, 1, "./allowed/x", false}, {0, nullptr}},
      {"file denied", kTestFile, {cwd, policy_, 0, "./denied/x", false}, {1, nullptr}},
      {"file unknown", kTestFile, {cwd, policy_, 2, cwd + "/unknown/x", false}, {2, nullptr}},
      {"file read-only written", kTestFile, {cwd, policy_, 3, "./readonly/x", false}, {2, nullptr}},
      {"file in .tarn", kTestFile, {cwd, policy_, 1, "./.tarn/policy.yml", false}, {1, nullptr}},
      {"file action out of range",
       kTestFile,
       {cwd, policy_, 5, "./allowed/x", false},
       {2, "Invalid file operation: 5"}},
      {"network unknown", kTestNetwork, {cwd, policy_, "api.test", 443, 1, 0, false}, {2, nullptr}},
      {"network transport ignored",
       kTestNetwork,
       {cwd, policy_, "api.test", 443, 1, 7, false},
       {2, nullptr}},
      {"network direction out of range",
       kTestNetwork,
       {cwd, policy_, "api.test", 443, 2, 0, false},
       {2, "Invalid network direction: 2"}},
      {"exec allowed", kTestExec, {cwd, policy_, "/usr/bin/allowed", {"x"}, false}, {0, nullptr}},
      {"exec denied",
       kTestExec,
       {cwd, policy_, "/usr/bin/denied", json::array(), false},
       {1, nullptr}},
      {"exec unknown", kTestExec, {cwd, policy_, "/usr/bin/other", {"a"}, false}, {2, nullptr}},
      {"environment allowed", kTestEnvironment, {cwd, policy_, "PATH", false}, {0, nullptr}},
      {"environment denied", kTestEnvironment, {cwd, policy_, "SECRET_KEY", false}, {1, nullptr}},
      {"environment unknown", kTestEnvironment, {cwd, policy_, "EDITOR", false}, {2, nullptr}},
      {"device allowed", kTestIoDevice, {cwd, policy_, "AllowedClass", false}, {0, nullptr}},
      {"device denied", kTestIoDevice, {cwd, policy_, "DeniedClass", false}, {1, nullptr}},
      {"device unknown", kTestIoDevice, {cwd, policy_, "input", false}, {2, nullptr}},
      // Relative policy paths are taken from cwd; without one, the project's own policy.
      {"relative policy",
       kTestFile,
       {cwd, ".tarn/policy.yml", 1, "./allowed/x", false},
       {0, nullptr}},
      {"no policy named", kTestFile, {cwd, nullptr, 1, "./allowed/x", false}, {0, nullptr}},
      // Nobody to ask from outside a session.
      {"prompt without a session", kTestFile, {cwd, policy_, 2, "./unknown/y", true}, {2, nullptr}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(fromOutside(row.selector, row.args), row.expected);
  }
}

TEST_F(TestCallsIntegrationTest, PolicyFilesThatCannotBeRead) {
  const std::string cwd = project_.string();
  const json missing = fromOutside(kTestFile, {cwd, "nothing.yml", 0, "x", false});
  EXPECT_EQ(missing[0], 2);
  EXPECT_THAT(missing[1].get<std::string>(), ::testing::HasSubstr("nothing.yml"));
  fs::remove(policy_);
  const json none = fromOutside(kTestFile, {cwd, nullptr, 0, "x", false});
  EXPECT_EQ(none[0], 2);
  EXPECT_THAT(none[1].get<std::string>(), ::testing::HasSubstr(".tarn/policy.yml"));
}

// From inside a session with no policy named, the session's live policy answers, and a question
// changes nothing: no rule is learned in observe mode, no once-only override is used up.
TEST_F(TestCallsIntegrationTest, LiveSessionPolicyIsAskedNotChanged) {
  SessionFixture session(daemon_, "handlers.yml", 1);
  const std::string before = readFile(session.policyPath());
  const std::string unknown = session.at("unknown/q");
  testing::FrameClient tool(daemon_.socketPath());  // a process of the session (this one)
  EXPECT_EQ(argsOf(tool.call(kTestFile, {"/", nullptr, 1, unknown, false})),
            json::array({0, nullptr}));  // observe mode lets it through
  EXPECT_EQ(argsOf(tool.call(kTestFile, {"/", nullptr, 1, session.at("denied/q"), false})),
            json::array({1, nullptr}));
  EXPECT_EQ(argsOf(tool.call(kTestExec, {"/", nullptr, "/usr/bin/new", {"go"}, false})),
            json::array({0, nullptr}));
  EXPECT_EQ(readFile(session.policyPath()), before);
  const auto live = daemon_.tracker.sessionPolicy(session.id());
  EXPECT_EQ(live->overrideCount(), 0u);

  ASSERT_FALSE(live->addOverride(PolicyOverride{PolicyAction::deny, RuleLifetime::once,
                                                FilesystemRule{unknown, PolicyAction::deny, {}},
                                                Date{}, std::nullopt}));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(argsOf(tool.call(kTestFile, {"/", nullptr, 0, unknown, false})),
              json::array({1, nullptr}));
  }
  EXPECT_EQ(live->overrideCount(), 1u);
  // The same question from outside the session reads the project's file under cwd.
  EXPECT_EQ(fromOutside(kTestFile, {session.project().string(), nullptr, 1, unknown, false}),
            json::array({2, nullptr}));
}

// From inside a session, a question the policy cannot answer goes to the session's program; its
// answer decides, and becomes a rule: allow for good (the file and the sessions on it), deny for
// this session only.
TEST_F(TestCallsIntegrationTest, PromptsAskTheSessionsProgram) {
  using Result = DaemonConnection::TestResult;
  const std::string cwd = project_.string();
  auto program = std::make_shared<testing::ScriptedProgram>();
  auto daemon = testing::connectAsProgram(program);
  ASSERT_EQ(daemon->registerSession("PROMPTS", policy_, cwd, "/root", "root",
                                    "https://registry.invalid", 1, XPCSandboxMode::sandbox),
            std::make_pair(true, std::optional<std::string>()));
  daemon_.registerElsewhere("SIBLING", policy_, project_, 7171);
  const auto live = daemon_.tracker.sessionPolicy("PROMPTS");
  const auto sibling = daemon_.tracker.sessionPolicy("SIBLING");
  ASSERT_TRUE(live && sibling);

  // Allowed: for good.
  program->answerNext(0);
  EXPECT_EQ(daemon->testFile(cwd, std::nullopt, XPCFileOperation::write, "./unknown/a", true),
            Result(PolicyDecision::allow, std::nullopt));
  const std::string allowed = cwd + "/unknown/a";
  auto asked = program->prompts(1);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].kind, TestPromptDetails::Kind::file);
  EXPECT_EQ(asked[0].summary, "write " + allowed);
  EXPECT_NE(readFile(policy_).find(allowed), std::string::npos);
  EXPECT_EQ(sibling->overrideCount(), 1u);
  EXPECT_EQ(daemon->testFile(cwd, std::nullopt, XPCFileOperation::write, "./unknown/a", true),
            Result(PolicyDecision::allow, std::nullopt));  // decided now, nobody asked
  EXPECT_EQ(program->prompts(1).size(), 1u);

  // Any other answer denies, for this session and every other on the same policy file, for
  // their lives, and says so.
  program->answerNext(7);
  EXPECT_EQ(daemon->testExec(cwd, std::nullopt, "/usr/bin/other", {"run"}, true),
            Result(PolicyDecision::deny, std::nullopt));
  const auto overrides = live->currentOverrides();
  ASSERT_FALSE(overrides.empty());
  EXPECT_EQ(overrides.back().action, PolicyAction::deny);
  EXPECT_EQ(overrides.back().lifetime, RuleLifetime::session);
  EXPECT_EQ(overrides.back().reason, "User denied via test prompt: exec /usr/bin/other run");
  ASSERT_EQ(sibling->overrideCount(), 2u);
  EXPECT_EQ(sibling->currentOverrides().back().action, PolicyAction::deny);
  EXPECT_EQ(sibling->currentOverrides().back().lifetime, RuleLifetime::session);
  EXPECT_EQ(readFile(policy_).find("/usr/bin/other"), std::string::npos);

  // A network rule the user allows reaches the filter, for this session and its sibling.
  program->answerNext(0);
  EXPECT_EQ(daemon->testNetwork(cwd, std::nullopt, "api.test", 8443, XPCNetworkDirection::outbound,
                                XPCNetworkTransport::tcp, true),
            Result(PolicyDecision::allow, std::nullopt));
  const auto updates = daemon_.filter.policyUpdates();
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].first, "PROMPTS");
  EXPECT_EQ(updates[1].first, "SIBLING");
  EXPECT_EQ(
      updates[0].second.rule,
      OverrideRule(NetworkRule{"api.test", PolicyAction::allow, std::vector<std::uint16_t>{8443},
                               std::nullopt, std::nullopt, std::nullopt}));

  // An environment variable has no rule to offer: the answer alone decides.
  const auto before = live->overrideCount();
  program->answerNext(0);
  EXPECT_EQ(daemon->testEnvironment(cwd, std::nullopt, "EDITOR", true),
            Result(PolicyDecision::allow, std::nullopt));
  EXPECT_EQ(live->overrideCount(), before);

  // While the user thinks, other calls go on.
  program->hold();
  std::optional<Result> waited;
  std::thread asking([&] { waited = daemon->testIoDevice(cwd, std::nullopt, "input", true); });
  ASSERT_EQ(program->prompts(5).size(), 5u);
  auto other = testing::connectAsProgram(std::make_shared<testing::ScriptedProgram>());
  EXPECT_TRUE(other->ping());
  EXPECT_EQ(daemon->testIoDevice(cwd, std::nullopt, "DeniedClass", true),
            Result(PolicyDecision::deny, std::nullopt));
  EXPECT_FALSE(waited);
  program->release(0);
  asking.join();
  EXPECT_EQ(waited, Result(PolicyDecision::allow, std::nullopt));
  EXPECT_TRUE(daemon->deregisterSession("PROMPTS"));

  // A program that has gone cannot answer: the question stays undecided rather than open.
  auto leaving = std::make_shared<testing::ScriptedProgram>();
  auto abandoned = testing::connectAsProgram(leaving);
  ASSERT_TRUE(abandoned
                  ->registerSession("LEFT", policy_, cwd, "/root", "root",
                                    "https://registry.invalid", 1, XPCSandboxMode::sandbox)
                  .first);
  abandoned->disconnect();
  EXPECT_EQ(daemon->testFile(cwd, std::nullopt, XPCFileOperation::read, "./unknown/b", true),
            Result(PolicyDecision::unknown, std::nullopt));
  EXPECT_TRUE(leaving->prompts(0).empty());
}

// Test calls read the named policy as the caller: a file only root may read stays unread, and
// the reply tells nothing of its content.
class TestCallsRootTest : public TestCallsIntegrationTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    if (testing::runProgram({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "true"})
            .status != 0) {
      GTEST_SKIP() << "setpriv cannot run a program as nobody here";
    }
  }
};

TEST_F(TestCallsRootTest, PoliciesAreReadAsTheCaller) {
  const fs::path secret = daemon_.project("secret", 0600, "handlers.yml");
  const std::string file = (secret / ".tarn" / "policy.yml").string();
  {
    std::ofstream broken(file);
    broken << "schema_version: 1\nfiles: {rules: [{path: /top-secret-value, bogus: 1}]}\n";
  }
  const json asRoot = fromOutside(kTestFile, {"/", file, 0, "/x", false});
  EXPECT_EQ(asRoot[0], 2);
  const json asNobody = fromOutside(kTestFile, {"/", file, 0, "/x", false}, "65534");
  EXPECT_EQ(asNobody[0], 2);
  ASSERT_TRUE(asNobody[1].is_string());
  EXPECT_THAT(asNobody[1].get<std::string>(), ::testing::HasSubstr("Permission denied"));
  EXPECT_THAT(asNobody[1].get<std::string>(), ::testing::Not(::testing::HasSubstr("secret-value")));
  // A readable one answers as for anyone.
  EXPECT_EQ(fromOutside(kTestFile, {project_.string(), policy_, 1, "./allowed/x", false}, "65534"),
            json::array({0, nullptr}));
}

// /proc/self is the daemon when the daemon reads: a policy path there, named or reached through a
// link, is refused, and no reply or registration error carries the daemon's memory map.
TEST_F(TestCallsRootTest, TheDaemonsOwnProcFilesAreNoPolicy) {
  const fs::path linked = daemon_.directory() / "maps.yml";
  fs::create_symlink("/proc/self/maps", linked);
  const std::string paths[] = {"/proc/self/maps", "/proc/thread-self/environ",
                               "/proc/" + std::to_string(::getpid()) + "/maps", linked.string()};
  for (const std::string& path : paths) {
    for (const std::string user : {"", "65534"}) {
      SCOPED_TRACE(path + " as " + (user.empty() ? "root" : user));
      const json answer = fromOutside(kTestFile, {"/", path, 0, "/x", false}, user);
      ASSERT_TRUE(answer[1].is_string()) << answer.dump();
      // Refused as a file of /proc, or before that when the caller may not open it at all.
      EXPECT_THAT(answer[1].get<std::string>(),
                  ::testing::AnyOf(::testing::HasSubstr("a file of /proc is not read as a policy"),
                                   ::testing::HasSubstr("Permission denied")));
      EXPECT_LT(answer[1].get<std::string>().size(), 600u);
      EXPECT_THAT(answer[1].get<std::string>(), ::testing::Not(::testing::HasSubstr("libc")));
    }
  }
}

}  // namespace
}  // namespace tarn::daemon
