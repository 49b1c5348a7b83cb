/*
 * Exercises SessionPolicy from creation to decision, with the policy coming from a YAML file, from
 * network JSON bytes or from the forTesting factory. Tests then ask for decisions with the
 * evaluate calls, which can use up a once override, or with the test calls, which leave the
 * session as it was. Overrides are added, listed and removed in between, and a capturing log sink
 * shows what was logged about them. Project supplies a temporary directory with a policy file for
 * the tests that need one on disk, and has to outlive the session's use of that file.
 */
#include "TarnShared/SessionPolicy.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "XPCTestSupport.h"
#include "log/Log.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;
using bridge::FfiSandboxMode;

// A project directory with a policy file, removed afterwards.
class Project {
 public:
  // mkdtemp overwrites the X characters in place, so it needs the writable buffer of a local
  // string. The ofstream is a temporary that closes at the end of its statement, so the policy is
  // fully on disk before a test reads it.
  explicit Project(const std::string& policy) {
    std::string pattern = (fs::temp_directory_path() / "tarn-facade-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    fs::create_directories(root_ / ".tarn");
    std::ofstream(root_ / ".tarn" / "policy.yml") << policy;
  }
  // Uses the error_code overload because an exception leaving a destructor would end the whole
  // test program.
  ~Project() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string cwd() const { return root_.string(); }
  std::string policy() const { return (root_ / ".tarn" / "policy.yml").string(); }

 private:
  fs::path root_;
};

// The tests rely on the details: two exec rules, one of them a deny, a file rule for read alone,
// and a single host on port 443. Nothing here mentions devices or the policy file itself.
constexpr const char* kPolicy =
    "schema_version: 1\n"
    "publish:\n  name: acme/web\n  version: 1.0.0\n"
    "files:\n  rules:\n    - {path: '/srv/data/**', operations: [read]}\n"
    "network:\n  rules:\n    - {host: api.example.com, ports: [443]}\n"
    "exec:\n  rules:\n    - {path: /usr/bin/git}\n    - {path: /usr/bin/rm, action: deny}\n";

class SessionPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = std::make_shared<platform::CapturingSink>();
    platform::setLogSink(capture_);
  }
  void TearDown() override { platform::setLogSink(nullptr); }
  bool logged(std::string_view text) { return capture_->contains("xyz.quorlin.tarn", text); }
  std::shared_ptr<platform::CapturingSink> capture_;
};

// Walks through a session made from kPolicy. Passing no path makes create look for
// .tarn/policy.yml below the working directory.
TEST_F(SessionPolicyTest, CreatedFromAPolicyFile) {
  Project project(kPolicy);
  auto created = SessionPolicy::create("S1", std::nullopt, project.cwd(), "/home/u", "u", "",
                                       FfiSandboxMode::Sandbox);
  ASSERT_TRUE(created) << created.error().message;
  const auto& s = *created->session;
  EXPECT_EQ(s.sessionId(), "S1");
  EXPECT_EQ(s.policyName(), "acme/web");
  EXPECT_EQ(s.execRuleCount(), 2u);
  ASSERT_TRUE(created->networkPolicyJSON);
  EXPECT_NE(created->networkPolicyJSON->find("api.example.com"), std::string::npos);
  // The start time cannot be known exactly, so anything within a minute of now is accepted, which
  // leaves room for a slow machine.
  EXPECT_LE(std::abs(s.startTime().timeIntervalSinceReferenceDate -
                     Date::now().timeIntervalSinceReferenceDate),
            60.0);

  EXPECT_EQ(s.evaluateFilesystem("/srv/data/x", FileOperation::read, 10, "/bin/cat"),
            PolicyDecision::allow);
  // The rule matches the path but lists only read, so a write is left undecided: unknown, not
  // deny.
  EXPECT_EQ(s.evaluateFilesystem("/srv/data/x", FileOperation::write, 10, "/bin/cat"),
            PolicyDecision::unknown);
  EXPECT_EQ(s.evaluateNetwork("api.example.com", 443, NetworkDirection::outbound, 10, "/bin/x"),
            PolicyDecision::allow);
  EXPECT_EQ(s.evaluateExec("/usr/bin/rm", std::vector<std::string>{"rm", "-rf"}),
            PolicyDecision::deny);
  // With no device rules in the policy, the answer is unknown.
  EXPECT_EQ(s.evaluateIoDevice("IOHIDLibUserClient", 10, "/bin/x"), PolicyDecision::unknown);
  // No rule in kPolicy covers this path, yet the answer is deny rather than unknown: a sandboxed
  // program may not rewrite the policy that governs it.
  EXPECT_EQ(s.evaluateFilesystem(project.cwd() + "/.tarn/policy.yml", FileOperation::write, 10,
                                 "/bin/sh"),
            PolicyDecision::deny);

  // The working directory is / this time, so the policy has to come from the path given.
  auto explicitPath = SessionPolicy::create("S2", project.policy(), "/", "/home/u", "u", "",
                                            FfiSandboxMode::Observe);
  ASSERT_TRUE(explicitPath) << explicitPath.error().message;
  // No rule covers this host. In observing mode the decision is still allow, and the observed flag
  // is set along with it.
  auto outcome = explicitPath->session->evaluateNetworkWithOutcome(
      "elsewhere.test", 80, NetworkDirection::outbound, 1, "/bin/x");
  EXPECT_EQ(outcome.decision, PolicyDecision::allow);
  EXPECT_TRUE(outcome.observed);
}

TEST_F(SessionPolicyTest, CreationFailuresCarryTheCoresText) {
  // The flow sequence opened by the bracket is never closed, so the text is not valid YAML.
  Project project("schema_version: 1\nfiles: [oops\n");
  auto broken = SessionPolicy::create("S", std::nullopt, project.cwd(), "/home/u", "u", "",
                                      FfiSandboxMode::Sandbox);
  ASSERT_FALSE(broken);
  EXPECT_FALSE(broken.error().message.empty());
  // The parser's exact wording is not pinned. The message only has to be something more specific
  // than an empty string or this generic text.
  EXPECT_NE(broken.error().message, "unknown error");

  auto missing = SessionPolicy::create("S", std::nullopt, "/nonexistent-dir", "/home/u", "u", "",
                                       FfiSandboxMode::Sandbox);
  ASSERT_FALSE(missing);
  // This message is compared in full, since it has to name the path that was derived from the
  // working directory.
  EXPECT_EQ(missing.error().description(),
            "No policy file found at /nonexistent-dir/.tarn/policy.yml. Run `tarn init` to "
            "create one.");
}

TEST_F(SessionPolicyTest, CreatedFromNetworkJSON) {
  const std::string text = R"({"rules":[{"host":"api.example.com","ports":[443]}]})";
  // The bytes form yields the session itself, without the wrapper that carries networkPolicyJSON.
  // With only network rules to go on, the session has an empty id, no policy name and no exec
  // rules.
  auto s = SessionPolicy::create(std::vector<std::uint8_t>(text.begin(), text.end()),
                                 FfiSandboxMode::Sandbox);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ((*s)->sessionId(), "");
  EXPECT_FALSE((*s)->policyName());
  EXPECT_EQ((*s)->execRuleCount(), 0u);
  EXPECT_EQ((*s)->evaluateNetwork("api.example.com", 443, NetworkDirection::outbound, 1, ""),
            PolicyDecision::allow);
  // A permanent override needs a policy file.
  EXPECT_EQ((*s)->addOverride(PolicyOverride{
                PolicyAction::allow, RuleLifetime::permanent,
                NetworkRule{"x.test", PolicyAction::allow, {}, {}, {}, {}}, Date{}, std::nullopt}),
            "Cannot add permanent override: no policy file path configured");

  // The byte 0xff never occurs in UTF-8, so this input is refused for its encoding and not for its
  // JSON syntax.
  const std::vector<std::uint8_t> notUtf8{'{', 0xff, '}'};
  auto bad = SessionPolicy::create(notUtf8, FfiSandboxMode::Sandbox);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Invalid UTF-8 in network JSON");
  auto malformed =
      SessionPolicy::create(std::vector<std::uint8_t>{'[', '1'}, FfiSandboxMode::Sandbox);
  // Valid UTF-8 this time, but an array that is never closed, so the error comes from the JSON
  // itself.
  ASSERT_FALSE(malformed);
  EXPECT_NE(malformed.error().message, "unknown error");
}

// Adds five overrides, reads them back in the order they were added, then uses up or removes them
// all. addOverride returns an error text or nothing, so EXPECT_FALSE means that the override was
// accepted.
TEST_F(SessionPolicyTest, OverridesReachTheCoreAsTheirRecordsSay) {
  auto s = *SessionPolicy::forTesting("T");
  EXPECT_EQ(s->sessionId(), "T");
  // No operation: all five. The override's own action counts, not the rule's.
  EXPECT_FALSE(s->addOverride(PolicyOverride{PolicyAction::allow, RuleLifetime::session,
                                             FilesystemRule{"/w", PolicyAction::deny, std::nullopt},
                                             Date{}, "User allowed via notification"}));
  for (auto op : {FileOperation::read, FileOperation::write, FileOperation::create,
                  FileOperation::delete_, FileOperation::rename}) {
    EXPECT_EQ(s->evaluateFilesystem("/w", op, 1, ""), PolicyDecision::allow);
  }
  // No ports: every port, both directions.
  EXPECT_FALSE(s->addOverride(PolicyOverride{PolicyAction::deny, RuleLifetime::session,
                                             NetworkRule{"h.test", PolicyAction::deny, std::nullopt,
                                                         std::nullopt, std::nullopt, std::nullopt},
                                             Date{}, std::nullopt}));
  // Port 1 inbound and port 65535 outbound sample both directions and both ends of the usable
  // range.
  EXPECT_EQ(s->evaluateNetwork("h.test", 1, NetworkDirection::inbound, 1, ""),
            PolicyDecision::deny);
  EXPECT_EQ(s->evaluateNetwork("h.test", 65535, NetworkDirection::outbound, 1, ""),
            PolicyDecision::deny);
  // An exec rule without sub-commands covers the executable.
  EXPECT_FALSE(s->addOverride(PolicyOverride{
      PolicyAction::allow, RuleLifetime::once,
      ExecRule::fromArgs("/usr/bin/make", {"make"}, PolicyAction::allow), Date{}, std::nullopt}));
  EXPECT_FALSE(s->addOverride(
      PolicyOverride{PolicyAction::allow, RuleLifetime::session,
                     ExecRule::fromArgs("/usr/bin/git", {"git", "status"}, PolicyAction::allow),
                     Date{}, std::nullopt}));
  EXPECT_FALSE(s->addOverride(PolicyOverride{PolicyAction::allow, RuleLifetime::session,
                                             IoDeviceRule{"IOUSB", PolicyAction::allow}, Date{},
                                             std::nullopt}));
  // The log prints the rule as it was handed over, so it says deny although the override allows.
  EXPECT_TRUE(
      logged("Added override for session T: filesystem(path: /w, action: deny, "
             "operation: all)"));
  EXPECT_EQ(s->overrideCount(), 5u);

  auto current = s->currentOverrides();
  ASSERT_EQ(current.size(), 5u);
  EXPECT_EQ(current[0].action, PolicyAction::allow);
  EXPECT_EQ(current[0].lifetime, RuleLifetime::session);
  // Read back, the rule carries the override's action: it went in as deny and comes out as allow.
  EXPECT_EQ(current[0].rule, OverrideRule(FilesystemRule{"/w", PolicyAction::allow, std::nullopt}));
  EXPECT_EQ(current[0].reason, "User allowed via notification");
  EXPECT_EQ(current[1].rule, OverrideRule(NetworkRule{"h.test", PolicyAction::deny, std::nullopt,
                                                      std::nullopt, std::nullopt, std::nullopt}));
  // Index 2, the once override for make, is skipped here; the evaluation below covers it.
  EXPECT_EQ(current[3].rule, OverrideRule(ExecRule::fromArgs("/usr/bin/git", {"git", "status"},
                                                             PolicyAction::allow)));
  EXPECT_EQ(current[4].rule, OverrideRule(IoDeviceRule{"IOUSB", PolicyAction::allow}));

  EXPECT_EQ(s->evaluateExec("/usr/bin/make", std::vector<std::string>{"make"}),
            PolicyDecision::allow);  // the once override is consumed
  // Evaluating make used up its override, taking the count from five to four.
  EXPECT_EQ(s->overrideCount(), 4u);
  // Returns how many were removed. The four that remain all have session lifetime, so none is left
  // afterwards.
  EXPECT_EQ(s->removeOverrides(RuleLifetime::session), 4u);
  EXPECT_TRUE(s->currentOverrides().empty());

  // A session from forTesting has no policy file to write to, so a permanent override is refused.
  // The reason is both returned to the caller and logged.
  EXPECT_EQ(
      s->addOverride(PolicyOverride{PolicyAction::allow, RuleLifetime::permanent,
                                    IoDeviceRule{"X", PolicyAction::allow}, Date{}, std::nullopt}),
      "Cannot add permanent override: no policy file path configured");
  EXPECT_TRUE(logged("Failed to add override for session T: Cannot add permanent override"));
}

// The test calls must answer like the evaluate calls without side effects. The first half checks
// that once overrides survive being asked about, the second that an observing session changes
// neither its file nor its overrides.
TEST_F(SessionPolicyTest, TestQuestionsUseUpAndLearnNothing) {
  auto s = *SessionPolicy::forTesting("Q");
  // Adds one allow override that a single real evaluation would use up.
  const auto once = [&](OverrideRule rule) {
    EXPECT_FALSE(s->addOverride(
        PolicyOverride{PolicyAction::allow, RuleLifetime::once, std::move(rule), Date{}, {}}));
  };
  once(FilesystemRule{"/f", PolicyAction::allow, std::nullopt});
  once(NetworkRule{"h.test", PolicyAction::allow, std::vector<std::uint16_t>{1}, std::nullopt,
                   std::nullopt, std::nullopt});
  once(ExecRule::fromArgs("/bin/x", {"x"}, PolicyAction::allow));
  once(IoDeviceRule{"IOUSB", PolicyAction::allow});
  // The second round is the real check: had the first one consumed an override, the same question
  // would no longer be answered with allow.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(s->testFilesystem("/f", FileOperation::read, 0, ""), PolicyDecision::allow);
    EXPECT_EQ(s->testNetwork("h.test", 1, NetworkDirection::outbound, 0, ""),
              PolicyDecision::allow);
    EXPECT_EQ(s->testExec("/bin/x", {"x"}), PolicyDecision::allow);
    EXPECT_EQ(s->testIoDevice("IOUSB", 0, ""), PolicyDecision::allow);
  }
  EXPECT_EQ(s->overrideCount(), 4u);
  // A path without a matching override stays unknown, which shows that the answers above came from
  // the overrides.
  EXPECT_EQ(s->testFilesystem("/other", FileOperation::write, 0, ""), PolicyDecision::unknown);

  // An observing session answers as it would, and writes nothing into its file.
  Project project(kPolicy);
  auto observed = SessionPolicy::create("O", project.policy(), project.cwd(), "/home/u", "u", "",
                                        FfiSandboxMode::Observe);
  ASSERT_TRUE(observed);
  // Read before any question is asked, to be compared with the file's content afterwards.
  std::ifstream before(project.policy());
  const std::string text{std::istreambuf_iterator<char>(before), {}};
  // kPolicy covers /srv/data and not /srv/new, so this allow comes from observing mode and not
  // from a rule.
  EXPECT_EQ(observed->session->testFilesystem("/srv/new", FileOperation::write, 0, ""),
            PolicyDecision::allow);
  EXPECT_EQ(observed->session->testExec("/usr/bin/make", {"make", "all"}), PolicyDecision::allow);
  // Opened as a new stream so that the content is read again from the start of the file.
  std::ifstream after(project.policy());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(after), {}), text);
  // Nothing may be learned in memory either, so no override has appeared.
  EXPECT_EQ(observed->session->overrideCount(), 0u);
}

TEST_F(SessionPolicyTest, ExecArgumentsReachTheCoreAsGiven) {
  // The specific deny for push stands beside a general rule for the same executable, so each
  // decision depends on which arguments arrive.
  Project project(
      "schema_version: 1\nexec:\n  rules:\n"
      "    - {path: /usr/bin/git, subcommand: push, action: deny}\n"
      "    - {path: /usr/bin/git}\n");
  auto s = SessionPolicy::create("S", std::nullopt, project.cwd(), "/home/u", "u", "",
                                 FfiSandboxMode::Sandbox);
  ASSERT_TRUE(s) << s.error().message;
  const auto& p = *s->session;
  EXPECT_EQ(p.evaluateExec("/usr/bin/git", std::vector<std::string>{"git", "push"}),
            PolicyDecision::deny);
  // Only push is denied, so pull falls to the general git rule.
  EXPECT_EQ(p.evaluateExec("/usr/bin/git", std::vector<std::string>{"git", "pull"}),
            PolicyDecision::allow);
  // With no arguments there is no subcommand to match, and the general rule applies again.
  EXPECT_EQ(p.evaluateExec("/usr/bin/git", std::vector<std::string>{}), PolicyDecision::allow);
  // Seen only up to an embedded NUL: "push\0x" is "push".
  EXPECT_EQ(
      p.evaluateExec("/usr/bin/git", std::vector<std::string>{"git", std::string("push\0x", 6)}),
      PolicyDecision::deny);

  // Through an event reference the core reads the caller's bytes in place.
  const std::string argv[] = {"git", "push"};
  std::uint32_t counted = 0;
  // Hands over three callbacks: the argument count, a pointer to the bytes of argument i, and its
  // length. No string is built for the call, so argv has to stay alive until the evaluation
  // returns.
  ExecEventRef event(
      [&] {
        ++counted;
        return 2u;
      },
      [&](std::uint32_t i) { return reinterpret_cast<const std::uint8_t*>(argv[i].data()); },
      [&](std::uint32_t i) { return argv[i].size(); });
  EXPECT_EQ(p.evaluateExec("/usr/bin/git", event, 42), PolicyDecision::deny);
  // The count is asked for exactly once per evaluation. Asking again could give a different number
  // if the underlying event changed between the two reads.
  EXPECT_EQ(counted, 1u);
}

TEST_F(SessionPolicyTest, EnvironmentAndSignalsAreJudged) {
  // One exact name to allow and one wildcard to deny, plus an exec rule for sleep. The policy has
  // no section for signals.
  Project project(
      "schema_version: 1\nenvironment:\n  rules: {allow: [HOME], deny: ['AWS_*']}\n"
      "exec:\n  rules:\n    - {path: /usr/bin/sleep}\n");
  auto s = SessionPolicy::create("S", std::nullopt, project.cwd(), "/home/u", "u", "",
                                 FfiSandboxMode::Sandbox);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->session->evaluateEnvironment("HOME"), PolicyDecision::allow);
  // The pattern AWS_* covers this name because whatever follows the prefix matches.
  EXPECT_EQ(s->session->evaluateEnvironment("AWS_SECRET"), PolicyDecision::deny);
  // The answer is allow even without signal rules; the executable named first is one that the exec
  // rules permit.
  EXPECT_EQ(s->session->evaluateSignal("/usr/bin/sleep", 10, "/bin/sh", 11, 15),
            PolicyDecision::allow);
}

// Prepares a run from a policy path and a session id, without creating a SessionPolicy in the
// test.
TEST_F(SessionPolicyTest, PrepareRunSession) {
  Project withEnvironment("schema_version: 1\nenvironment:\n  rules: {set: {A: x}}\n");
  auto prepared = TarnPolicyBridge::prepareRunSession(withEnvironment.policy(), "S1");
  ASSERT_TRUE(prepared) << prepared.error().message;
  EXPECT_EQ(prepared->policyPath, withEnvironment.policy());
  // The environment is optional, so it is checked before use. The at calls below throw if a name
  // is missing, which also fails the test.
  ASSERT_TRUE(prepared->environment);
  EXPECT_EQ(prepared->environment->at("A"), "x");
  // The policy sets only A; this variable is added from the session id passed to
  // prepareRunSession.
  EXPECT_EQ(prepared->environment->at("TARN_SESSION_ID"), "S1");

  // A policy that does not exist must come back as an error with a description, whose wording is
  // left open.
  auto failed = TarnPolicyBridge::prepareRunSession("/nonexistent/policy.yml", "S1");
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().description().empty());
}

}  // namespace
}  // namespace tarn
