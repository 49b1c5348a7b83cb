// The daemon's handling of the filter's reports, with a real session policy and policy file.

#include "NECallbackHandler.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "NetworkTestSupport.h"
#include "TarnShared/SessionPolicy.h"
#include "TrackerTestSupport.h"
#include "XPCTestSupport.h"

namespace tarn::daemon {
namespace {

using namespace testing;

// Answers the handler's lookups from maps that a test fills, and appends what the handler sends
// out to vectors in call order, so tests can check both the number of calls and their position.
class RecordingDependencies final : public NECallbackDependencies {
 public:
  // An id missing from the map gives null, which the handler treats as a session that has ended.
  SessionPolicyRef sessionPolicy(const std::string& sessionId) override {
    auto it = policies.find(sessionId);
    return it == policies.end() ? nullptr : it->second;
  }
  void sendDenialNotification(const std::string& sessionId, const Denial& denial) override {
    denials.emplace_back(sessionId, denial);
  }
  void updateNetworkPolicy(const std::string& sessionId, const PolicyOverride& o) override {
    pushed.emplace_back(sessionId, o);
  }
  // A pid missing from the map gives nullopt, and the denial notice then carries no process name.
  std::optional<std::string> processName(pid_t pid) override {
    auto it = names.find(pid);
    return it == names.end() ? std::nullopt : std::optional(it->second);
  }

  std::map<std::string, SessionPolicyRef> policies;
  std::map<pid_t, std::string> names;
  std::vector<std::pair<std::string, Denial>> denials;
  std::vector<std::pair<std::string, PolicyOverride>> pushed;
};

// Joins a handler to a real session policy in observe mode, backed by a policy file in a temporary
// directory. The handler and the fixture share one dependencies object, so a test can inspect what
// the handler did through deps_.
class NECallbackHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    networkAuditDirectory();
    policyPath_ = dir_.path() + "/policy.yml";
    // The stream is a temporary, destroyed at the end of this statement, so the text is flushed
    // and the file closed before create is given its path.
    std::ofstream(policyPath_) << "schema_version: 1\nnetwork:\n  rules:\n"
                                  "    - host: allowed.test\n";
    auto created = SessionPolicy::create("OBS1", policyPath_, dir_.path(), "/root", "root", "",
                                         bridge::FfiSandboxMode::Observe);
    // A failed assertion returns from SetUp here, so the session below is never taken from an
    // empty result.
    ASSERT_TRUE(created) << created.error().message;
    deps_->policies["OBS1"] = created->session;
    deps_->names[4242] = "curl";
    handler_.setDependencies(deps_);
  }

  // Sends one report and returns the handler's answer. The result stays nullopt if the callback is
  // never run, so comparing with true or false also proves that a reply came. The callback writes
  // to a local variable, so the handler must reply before its call returns. In these tests
  // decision 0 is an allow, 1 a deny and 2 an undecided flow.
  std::optional<bool> report(const std::string& session, const std::string& host,
                             std::uint16_t port, std::int64_t decision, bool observed,
                             std::int32_t pid = 4242, std::string address = "") {
    std::optional<bool> replied;
    handler_.reportNetworkConnectionWithSessionId(session, host, port, pid, decision, observed,
                                                  address, [&](bool ok) { replied = ok; });
    return replied;
  }
  // Reads the file anew on each call, so a test sees what has reached the disk and not the policy
  // held in memory.
  std::string policyFile() const {
    std::ifstream in(policyPath_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Members are built in this order and destroyed in reverse, so the log capture spans the whole
  // life of the handler declared last.
  CapturedLog log_;
  platform::testing::RuntimeDirectory dir_;
  std::string policyPath_;
  std::shared_ptr<RecordingDependencies> deps_ = std::make_shared<RecordingDependencies>();
  NECallbackHandler handler_{platform::Logger("xyz.quorlin.tarn-daemon", "ne-connection")};
};

TEST_F(NECallbackHandlerTest, AnObservedConnectionIsLearnedAndPushed) {
  EXPECT_EQ(report("OBS1", "198.51.100.7", 8080, 0, true), true);
  EXPECT_TRUE(
      log_.contains("NECallback: allow connection for session OBS1 pid=4242: "
                    "198.51.100.7:8080 observed=true"));
  EXPECT_TRUE(log_.contains("NECallback: added permanent network rule for 198.51.100.7:8080"));
  const std::string file = policyFile();
  EXPECT_NE(file.find("198.51.100.7"), std::string::npos) << file;
  EXPECT_NE(file.find("8080"), std::string::npos) << file;

  ASSERT_EQ(deps_->pushed.size(), 1u);
  const auto& [session, rule] = deps_->pushed.front();
  EXPECT_EQ(session, "OBS1");
  EXPECT_EQ(rule.action, PolicyAction::allow);
  EXPECT_EQ(rule.lifetime, RuleLifetime::permanent);
  EXPECT_EQ(rule.reason, "observed");
  // The learned rule is as narrow as the flow: the exact host and a list holding the single port
  // 8080, with the remaining optional fields empty.
  EXPECT_EQ(rule.rule, (OverrideRule{NetworkRule{"198.51.100.7", PolicyAction::allow,
                                                 std::vector<std::uint16_t>{8080}, std::nullopt,
                                                 std::nullopt, std::nullopt}}));
  EXPECT_TRUE(deps_->denials.empty());

  // The session's next evaluation of that flow is decided by the rule, not observed.
  const auto next = deps_->policies["OBS1"]->evaluateNetworkWithOutcome(
      "198.51.100.7", 8080, NetworkDirection::outbound, 0, "");
  EXPECT_EQ(next.decision, PolicyDecision::allow);
  EXPECT_FALSE(next.observed);
}

TEST_F(NECallbackHandlerTest, AZonedAddressIsLearnedWithoutItsZone) {
  EXPECT_EQ(report("OBS1", "fe80::1%eth0", 22, 0, true), true);
  ASSERT_EQ(deps_->pushed.size(), 1u);
  EXPECT_EQ(std::get<NetworkRule>(deps_->pushed.front().second.rule).host, "fe80::1");
  EXPECT_NE(policyFile().find("fe80::1"), std::string::npos);
  EXPECT_EQ(policyFile().find("%eth0"), std::string::npos);
  // The flow is evaluated with its zone still attached, so this passes only if the rule stored as
  // fe80::1 also matches fe80::1%eth0.
  const auto next = deps_->policies["OBS1"]->evaluateNetworkWithOutcome(
      "fe80::1%eth0", 22, NetworkDirection::outbound, 0, "");
  EXPECT_FALSE(next.observed) << "the same flow does not come back as observed";
  EXPECT_EQ(learnableHost("fe80::1%eth0"), "fe80::1");
  // A percent sign alone does not mark a zone: the text here is no IPv6 address, so it comes back
  // whole.
  EXPECT_EQ(learnableHost("host%name.test"), "host%name.test");
  EXPECT_EQ(learnableHost("2001:db8::1"), "2001:db8::1");
}

// A socket path is refused as a rule host. The reply is false, and the failure must leave no
// trace: nothing is pushed to the session and the file stays identical to the copy taken before
// the report.
TEST_F(NECallbackHandlerTest, AHostThePolicyCannotHoldIsNotLearned) {
  const std::string before = policyFile();
  EXPECT_EQ(report("OBS1", "/run/some.sock", 0, 0, true), false);
  EXPECT_TRUE(log_.find("NECallback: failed to add network override: ").has_value());
  EXPECT_TRUE(deps_->pushed.empty());
  EXPECT_EQ(policyFile(), before);
}

TEST_F(NECallbackHandlerTest, UndecidedFlowsBecomeOneNoticeEach) {
  EXPECT_EQ(report("OBS1", "198.51.100.9", 443, 2, false), true);
  EXPECT_EQ(report("OBS1", "198.51.100.9", 443, 2, false), true);
  EXPECT_EQ(report("OBS1", "198.51.100.9", 444, 2, false, 7), true);
  ASSERT_EQ(deps_->denials.size(), 3u) << "network denials are not de-duplicated";
  EXPECT_EQ(deps_->denials[0].second, Denial(NetworkDenial{"198.51.100.9", 443, "curl"}));
  // This report came from pid 7, which has no entry in names, so the notice is still sent but
  // without a process name.
  EXPECT_EQ(deps_->denials[2].second, Denial(NetworkDenial{"198.51.100.9", 444, std::nullopt}));
  EXPECT_TRUE(log_.contains("NECallback: sent network denial notification for 198.51.100.9:443"));

  // A flow judged by a name carries the address it went to; an address equal to the host adds
  // nothing.
  EXPECT_EQ(report("OBS1", "localhost", 8000, 2, false, 4242, "127.0.0.1"), true);
  EXPECT_EQ(report("OBS1", "198.51.100.9", 445, 2, false, 4242, "198.51.100.9"), true);
  ASSERT_EQ(deps_->denials.size(), 5u);
  EXPECT_EQ(deps_->denials[3].second,
            Denial(NetworkDenial{"localhost", 8000, "curl", "127.0.0.1"}));
  EXPECT_EQ(deps_->denials[4].second, Denial(NetworkDenial{"198.51.100.9", 445, "curl"}));

  // A rule's deny and an allow tell nobody.
  EXPECT_EQ(report("OBS1", "198.51.100.9", 443, 1, false), true);
  // An allow with observed false is not learned either, which is why pushed is still empty below.
  // Only the observed flag separates this report from one that adds a rule.
  EXPECT_EQ(report("OBS1", "198.51.100.9", 443, 0, false), true);
  EXPECT_EQ(deps_->denials.size(), 5u);
  EXPECT_TRUE(deps_->pushed.empty());
}

// Learning an observed flow needs the session's policy to hold the new rule, so the reply is false
// once that is gone. An undecided flow needs no policy: its notice goes out under the given id and
// the reply is true.
TEST_F(NECallbackHandlerTest, ReportsOfSessionsThatEnded) {
  EXPECT_EQ(report("GONE", "198.51.100.9", 443, 0, true), false);
  EXPECT_TRUE(log_.contains("NECallback: session policy not found for GONE"));
  // The notice goes to the session connections, which know whether anyone listens.
  EXPECT_EQ(report("GONE", "198.51.100.9", 443, 2, false), true);
  ASSERT_EQ(deps_->denials.size(), 1u);
  EXPECT_EQ(deps_->denials[0].first, "GONE");
}

TEST_F(NECallbackHandlerTest, RefusedReportsAndTheAuditLog) {
  // The values 3 and -1 lie just outside the accepted decisions 0 to 2. Such a report is turned
  // down before anything is logged or audited, as the searches for its address show.
  EXPECT_EQ(report("OBS1", "198.51.100.10", 1, 3, false), false);
  EXPECT_EQ(report("OBS1", "198.51.100.10", 1, -1, false), false);
  EXPECT_FALSE(log_.find("198.51.100.10").has_value()) << "nothing else happens";

  // This handler never gets setDependencies, so it answers false, yet its report still appears in
  // the audit log: auditing does not depend on the dependencies being there.
  NECallbackHandler bare(platform::Logger("xyz.quorlin.tarn-daemon", "ne-connection"));
  std::optional<bool> replied;
  bare.reportNetworkConnectionWithSessionId("OBS1", "198.51.100.11", 2, 9, 1, false, "",
                                            [&](bool ok) { replied = ok; });
  EXPECT_EQ(replied, false);
  EXPECT_TRUE(log_.contains("NECallback: no dependencies configured"));

  const std::string audit = networkAuditLog();
  EXPECT_EQ(audit.find("198.51.100.10"), std::string::npos) << audit;
  // The entry mirrors the arguments of the bare handler's report: pid 9, port 2, and decision 1
  // written out as deny.
  EXPECT_NE(audit.find(R"("session_id":"OBS1","pid":9,"event_type":"network","host":)"
                       R"("198.51.100.11","port":2,"decision":"deny")"),
            std::string::npos)
      << audit;
}

}  // namespace
}  // namespace tarn::daemon
