// The provider over synthetic flows, and the service's operations called directly.

#include "FilterDataProvider.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "ChildProcess.h"
#include "ProviderTestSupport.h"
#include "log/Log.h"

namespace tarn::netext {
namespace {

using namespace testing;
using platform::ne::NETrafficDirectionAny;
using platform::ne::NETrafficDirectionInbound;
using platform::ne::NETrafficDirectionOutbound;
using platform::ne::NWOpaqueEndpoint;
using platform::ne::NWServiceEndpoint;
using platform::ne::NWUnixEndpoint;
using platform::ne::NWUnknownEndpoint;
using platform::ne::NWURLEndpoint;
using Kind = NWHostEndpoint::HostKind;

// A rule without an action allows, and one without ports also covers ports it does not name. The
// tests rely on three outcomes: allowed by a rule, denied by a rule (only 2001:db8::7), and
// undecided when no rule fits, which is refused in mode 0 and let through in mode 1.
constexpr const char* kRules = R"({"rules":[
  {"host":"api.example.test","ports":[443]},
  {"host":"example.test","ports":[8443]},
  {"host":"192.0.2.7","ports":[80]},
  {"host":"2001:db8::7","action":"deny"},
  {"host":"192.0.2.10","direction":"inbound"}]})";

bool allows(const platform::ne::NEFilterNewFlowVerdict& v) { return !v.drops(); }

// Drives a provider directly, with no listener and no daemon connection, and reads the results
// from the verdicts, the replies and a capturing log sink. The provider's exit hook only counts,
// so a shutdown can be tested without ending the test process.
class FilterDataProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setLogSink(log_);
    FilterDataProvider::Environment environment;
    environment.infoDictionary = {{"CFBundleVersion", "42"}};
    environment.exitProcess = [this] { ++exits_; };
    provider_ = FilterDataProvider::create(std::move(environment));
  }
  // Detaches the sink, so that later log lines do not land in the records of a finished test.
  void TearDown() override { platform::setLogSink(nullptr); }

  // The reply writes to locals captured by reference, so the operation has to answer before it
  // returns; the replied check catches an operation that does not.
  bool call(void (FilterDataProvider::*op)(std::string, Bytes, std::int64_t, ReplyBlock<bool>),
            const std::string& id, const std::string& json, std::int64_t mode = 0) {
    bool replied = false, ok = false;
    (provider_.get()->*op)(id, bytesOf(json), mode, [&](bool v) { replied = true, ok = v; });
    EXPECT_TRUE(replied);
    return ok;
  }
  bool registerSession(const std::string& id, const std::string& json = kRules,
                       std::int64_t mode = 0) {
    return call(&FilterDataProvider::registerSession, id, json, mode);
  }
  // The result starts as false, so an operation that never replies reads as refused. The two
  // helpers below work the same way.
  bool updatePIDs(const std::string& id, std::vector<std::int32_t> pids) {
    bool ok = false;
    provider_->updateSessionPIDs(id, std::move(pids), [&](bool v) { ok = v; });
    return ok;
  }
  bool updatePolicy(const std::string& id, const Bytes& json) {
    bool ok = false;
    provider_->updateNetworkPolicy(id, json, [&](bool v) { ok = v; });
    return ok;
  }
  bool deregister(const std::string& id) {
    bool ok = false;
    provider_->deregisterSession(id, [&](bool v) { ok = v; });
    return ok;
  }
  bool logged(std::string_view text) const {
    return log_->contains("xyz.quorlin.tarn.network-extension", text);
  }
  // Looks the session up by the pid's audit token and not by the bare number, so a mapping counts
  // only if it was made for the process that the token names.
  std::optional<std::string> sessionOf(pid_t pid) const {
    auto words = auditTokenWords(tokenOf(pid));
    auto record = provider_->sessionInfoForToken(*words);
    return record ? std::optional(record->id) : std::nullopt;
  }

  std::shared_ptr<platform::CapturingSink> log_ = std::make_shared<platform::CapturingSink>();
  std::shared_ptr<FilterDataProvider> provider_;
  int exits_ = 0;
  const pid_t self_ = ::getpid();
};

// Sends one flow per endpoint kind through the same session and checks both the verdict and the
// log line. Endpoints without a usable host get a placeholder in angle brackets, which no rule
// names, so they end up refused.
TEST_F(FilterDataProviderTest, FlowsOfEveryEndpointKind) {
  ASSERT_TRUE(registerSession("S1"));
  ASSERT_TRUE(updatePIDs("S1", {self_}));
  const std::string pid = std::to_string(self_);
  struct Case {
    std::optional<NWEndpoint> endpoint;
    bool allowed;
    std::string line;  // after "pid=<pid> session=S1 "
  };
  // The two api.example.test rows differ only in the port: 443 is in the rule and 80 is not, so
  // the second is undecided and dropped. The service endpoint's three parts are joined with dots
  // and have no port, hence ":0". The URL with a host is judged like a host endpoint, so
  // example.test:8443 meets its rule.
  const std::vector<Case> cases = {
      {std::nullopt, false, "TCP out -> <none>:<none>"},
      {NWHostEndpoint{Kind::name, "api.example.test", 443}, true,
       "TCP out -> api.example.test:443"},
      {NWHostEndpoint{Kind::name, "api.example.test", 80}, false, "TCP out -> api.example.test:80"},
      {ipv4("192.0.2.7", 80), true, "TCP out -> 192.0.2.7:80"},
      {NWHostEndpoint{Kind::ipv6, "2001:db8::7", 80}, false, "TCP out -> 2001:db8::7:80"},
      {NWHostEndpoint{Kind::other, "whatever", 80}, false, "TCP out -> <host>:80"},
      {NWServiceEndpoint{"printer", "_ipp._tcp", "local."}, false,
       "TCP out -> printer._ipp._tcp.local.:0"},
      {NWUnixEndpoint{"/run/x.sock"}, false, "TCP out -> /run/x.sock:unix"},
      {NWURLEndpoint{"https://example.test:8443/", "example.test", 8443}, true,
       "TCP out -> example.test:8443"},
      {NWURLEndpoint{"data:,x", std::nullopt, std::nullopt}, false, "TCP out -> <url>:0"},
      {NWOpaqueEndpoint{}, false, "TCP out -> <opaque>:0"},
      {NWUnknownEndpoint{}, false, "TCP out -> <unknown>:0"},
  };
  for (const auto& c : cases) {
    auto flow = flowFrom(self_, NWOpaqueEndpoint{});
    // The flow is built with an opaque endpoint and then overwritten, because one row needs no
    // endpoint at all.
    flow.remoteFlowEndpoint = c.endpoint;
    EXPECT_EQ(allows(provider_->handleNewFlow(flow)), c.allowed) << c.line;
    const std::string line =
        std::string(c.allowed ? "[ALLOW]" : "[BLOCK]") + " pid=" + pid + " session=S1 " + c.line;
    // The log is not cleared between rows; each expected line has its own endpoint text, so one
    // row's line cannot stand in for another's.
    EXPECT_TRUE(logged(line)) << line;
  }
  // Without a daemon connection every judged flow's report is dropped with a line of its own.
  EXPECT_TRUE(
      logged("No daemon callback available, skipping network report for "
             "/run/x.sock:0 observed=false"));
  // An allowed flow is reported as well as a refused one. The Unix socket above shows port 0 in
  // its report but "unix" in its verdict line, because the report carries the port as a number and
  // "unix" is not one.
  EXPECT_TRUE(
      logged("No daemon callback available, skipping network report for "
             "api.example.test:443 observed=false"));
}

TEST_F(FilterDataProviderTest, LabelsDirectionsAndNames) {
  ASSERT_TRUE(registerSession("S1"));
  ASSERT_TRUE(updatePIDs("S1", {self_}));
  const std::string head = "pid=" + std::to_string(self_) + " session=S1 ";

  // Inbound flows are judged inbound; "any" and unknown directions outbound.
  EXPECT_TRUE(allows(provider_->handleNewFlow(
      flowFrom(self_, ipv4("192.0.2.10", 1), NETrafficDirectionInbound, 2))));
  EXPECT_TRUE(logged("[ALLOW] " + head + "UDP in -> 192.0.2.10:1"));
  EXPECT_FALSE(allows(
      provider_->handleNewFlow(flowFrom(self_, ipv4("192.0.2.10", 1), NETrafficDirectionAny, 5))));
  // A socket type other than stream or datagram is shown by its number, here 5.
  EXPECT_TRUE(logged("[BLOCK] " + head + "sock(5) any -> 192.0.2.10:1"));
  EXPECT_FALSE(allows(provider_->handleNewFlow(flowFrom(self_, ipv4("192.0.2.10", 1), 9))));
  EXPECT_TRUE(logged("[BLOCK] " + head + "TCP ? -> 192.0.2.10:1"));

  // A name the system knows for the address is what the flow is judged and reported by.
  auto named = flowFrom(self_, ipv4("192.0.2.99", 443));
  named.remoteHostname = "api.example.test";
  EXPECT_TRUE(allows(provider_->handleNewFlow(named)));
  EXPECT_TRUE(logged("[ALLOW] " + head + "TCP out -> api.example.test (192.0.2.99):443"));

  // A name found for an address the process may have used by number: the address's rules count
  // too, a deny of either winning.
  auto numbered = flowFrom(self_, ipv4("192.0.2.7", 80));
  numbered.remoteHostname = "unlisted.test";
  EXPECT_TRUE(allows(provider_->handleNewFlow(numbered)));
  EXPECT_TRUE(logged("[ALLOW] " + head + "TCP out -> unlisted.test (192.0.2.7):80"));
  auto denied = flowFrom(self_, NWHostEndpoint{Kind::ipv6, "2001:db8::7", 443});
  // The name's rule would allow port 443, but the address is denied, and the deny wins.
  denied.remoteHostname = "api.example.test";
  EXPECT_FALSE(allows(provider_->handleNewFlow(denied)));
  EXPECT_TRUE(logged("[BLOCK] " + head + "TCP out -> api.example.test (2001:db8::7):443"));
  auto undecided = flowFrom(self_, ipv4("192.0.2.70", 80));
  undecided.remoteHostname = "unlisted.test";
  EXPECT_FALSE(allows(provider_->handleNewFlow(undecided)));
  EXPECT_TRUE(logged("skipping network report for unlisted.test:80 observed=false"))
      << "an undecided flow is the name's";

  // A lookup to one of the machine's name servers passes unjudged and unreported, either
  // transport, either direction, whatever its address's rules say.
  log_->clear();
  // Marks the flow's remote end as a name server; direction 2 is outbound and 1 inbound, type 1 is
  // TCP and 2 is UDP, so the defaults make an outbound TCP lookup.
  const auto lookup = [&](NWEndpoint endpoint, std::int64_t direction = 2, int type = 1) {
    auto flow = flowFrom(self_, std::move(endpoint), direction, type);
    flow.remoteIsNameServer = true;
    return allows(provider_->handleNewFlow(flow));
  };
  EXPECT_TRUE(lookup(ipv4("192.0.2.53", 53), 2, 2));
  EXPECT_TRUE(lookup(ipv4("192.0.2.53", 53)));
  EXPECT_TRUE(lookup(ipv4("192.0.2.53", 53), 1, 2));
  // This address carries the policy's deny, so the lookup passes only if the name server mark is
  // considered before the rules.
  auto deniedServer = NWHostEndpoint{Kind::ipv6, "2001:db8::7", 53};
  EXPECT_TRUE(lookup(deniedServer));
  EXPECT_TRUE(logged("[ALLOW] " + head + "UDP out -> 192.0.2.53:53"));
  // Holds for the lookups alone, because the log was cleared just before them; they leave an allow
  // line but no attempt at a report.
  EXPECT_FALSE(logged("No daemon callback available"));

  // Port 53 of any other host is judged like any other port: undecided, then refused.
  struct Case {
    const char* what;
    NWEndpoint endpoint;
    std::int64_t direction;
    int type;
  };
  // None of these flows carries the name server mark, so port 53 by itself must not let them
  // through.
  const Case others[] = {
      {"UDP out", ipv4("192.0.2.54", 53), 2, 2},
      {"TCP out", ipv4("192.0.2.54", 53), 2, 1},
      {"a datagram in from port 53", ipv4("192.0.2.54", 53), 1, 2},
      {"denied by its address", NWHostEndpoint{Kind::ipv6, "2001:db8::7", 53}, 2, 1},
  };
  for (const Case& c : others) {
    EXPECT_FALSE(allows(provider_->handleNewFlow(flowFrom(self_, c.endpoint, c.direction, c.type))))
        << c.what;
  }
  EXPECT_TRUE(logged("[BLOCK] " + head + "UDP out -> 192.0.2.54:53"));
}

// A flow that cannot be tied to a session is let through without a log line, so the filter leaves
// the rest of the machine's traffic alone. The log is cleared after the setup so that the final
// check sees the flows only.
TEST_F(FilterDataProviderTest, FlowsOutsideEverySessionPassSilently) {
  ASSERT_TRUE(registerSession("S1"));
  ASSERT_TRUE(updatePIDs("S1", {self_}));
  log_->clear();

  // A flow of the base type, with no endpoint or token to read, has to pass too.
  struct Plain final : platform::ne::NEFilterFlow {};
  EXPECT_TRUE(allows(provider_->handleNewFlow(Plain{})));

  auto noToken = flowFrom(self_, ipv4("192.0.2.1", 1));
  noToken.sourceAppAuditToken.reset();
  EXPECT_TRUE(allows(provider_->handleNewFlow(noToken)));
  auto shortToken = noToken;
  // One byte short of a 32-byte token, so auditTokenWords returns nothing and no session can be
  // looked up.
  shortToken.sourceAppAuditToken = std::vector<std::uint8_t>(31, 0);
  EXPECT_TRUE(allows(provider_->handleNewFlow(shortToken)));

  // A live process with a valid token that was never listed for S1.
  platform::testing::ChildProcess other({"/bin/sleep", "30"});
  EXPECT_TRUE(allows(provider_->handleNewFlow(flowFrom(other.pid(), ipv4("192.0.2.1", 1)))));

  // The session's pid, but another process by now: never judged by the old session.
  auto reused = flowFrom(self_, ipv4("192.0.2.1", 1));
  reused.sourceAppAuditToken = reusedPid(*reused.sourceAppAuditToken);
  EXPECT_TRUE(allows(provider_->handleNewFlow(reused)));
  EXPECT_TRUE(log_->records().empty());
}

TEST_F(FilterDataProviderTest, ObserveModeAllowsAndSaysSo) {
  // Mode 1 is observe mode: an undecided flow is let through and reported with observed=true,
  // where mode 0 would drop it.
  ASSERT_TRUE(registerSession("S1", kRules, 1));
  ASSERT_TRUE(updatePIDs("S1", {self_}));
  EXPECT_TRUE(allows(provider_->handleNewFlow(flowFrom(self_, ipv4("198.51.100.7", 443)))));
  EXPECT_TRUE(logged("Observe mode: allowing connection to 198.51.100.7:443"));
  EXPECT_TRUE(logged("skipping network report for 198.51.100.7:443 observed=true"));
  // A rule's deny stands in observe mode.
  EXPECT_FALSE(allows(
      provider_->handleNewFlow(flowFrom(self_, NWHostEndpoint{Kind::ipv6, "2001:db8::7", 80}))));
}

// In observe mode the log and the report name the host that a later rule would be written for. A
// name counts only if a DNS answer gave it; a name from the hosts file is passed over for the
// address.
TEST_F(FilterDataProviderTest, ObserveModeLearnsTheHostTheProcessConnectedTo) {
  ASSERT_TRUE(registerSession("S1", kRules, 1));
  ASSERT_TRUE(updatePIDs("S1", {self_}));
  struct Row {
    const char* name;
    bool answered;  // a DNS answer gave the name, else the hosts file
    const char* learned;
  };
  for (const Row& row : {Row{"a name the process looked up", true, "lookedup.test:9000"},
                         Row{"a name only the hosts file gives", false, "198.51.100.9:9000"}}) {
    SCOPED_TRACE(row.name);
    // Cleared for each row, so the first row's lines cannot satisfy the second row's checks.
    log_->clear();
    auto flow = flowFrom(self_, ipv4("198.51.100.9", 9000));
    flow.remoteHostname = "lookedup.test";
    flow.remoteHostnameAnswered = row.answered;
    EXPECT_TRUE(allows(provider_->handleNewFlow(flow)));
    EXPECT_TRUE(logged(std::string("Observe mode: allowing connection to ") + row.learned));
    EXPECT_TRUE(logged(std::string("skipping network report for ") + row.learned));
  }
  // Undecided by number but denied by its name: dropped, and not said to be allowed.
  log_->clear();
  auto deniedByName = flowFrom(self_, ipv4("198.51.100.11", 80));
  deniedByName.remoteHostname = "2001:db8::7";  // a name the policy denies
  EXPECT_FALSE(allows(provider_->handleNewFlow(deniedByName)));
  // The observe line may be written only after both the address and the name have been judged, or
  // it would announce a connection that is then dropped.
  EXPECT_FALSE(logged("Observe mode: allowing"));
}

// Follows one session id through refused registrations, a first registration, a replacement and
// its removal. A refusal must change nothing, and a replacement must swap the policy while keeping
// the process mappings.
TEST_F(FilterDataProviderTest, Registration) {
  EXPECT_FALSE(registerSession("S1", ""));
  EXPECT_TRUE(logged("failed to create policy from empty JSON"));
  // The modes 3 and -1 lie outside the accepted range, so each is refused although the rules are
  // valid.
  EXPECT_FALSE(registerSession("S1", kRules, 3));
  EXPECT_FALSE(registerSession("S1", kRules, -1));
  EXPECT_FALSE(registerSession("S1", "{\"rules\":7}"));
  EXPECT_TRUE(logged("failed to create policy from JSON: "));
  // Bytes that are not UTF-8 are refused with a message of their own.
  EXPECT_FALSE(registerSession("S1", "\xff\xfe"));
  EXPECT_TRUE(logged("failed to create policy from JSON: Invalid UTF-8 in network JSON"));

  ASSERT_TRUE(registerSession("S1"));
  ASSERT_TRUE(updatePIDs("S1", {self_}));
  // A refused registration leaves the entry as it was.
  EXPECT_FALSE(registerSession("S1", ""));
  // The pid is still mapped, so the empty JSON was turned down before the existing entry was
  // touched.
  EXPECT_EQ(sessionOf(self_), "S1");

  // Registered again: the mappings still name the id and meet the new policy at once.
  ASSERT_TRUE(registerSession("S1", R"({"rules":[{"host":"198.51.100.1"}]})"));
  EXPECT_EQ(sessionOf(self_), "S1");
  EXPECT_TRUE(allows(provider_->handleNewFlow(flowFrom(self_, ipv4("198.51.100.1", 9)))));
  EXPECT_FALSE(allows(provider_->handleNewFlow(flowFrom(self_, ipv4("192.0.2.7", 80)))));
  // ... and its deregistration takes them along, although the entry's own set was emptied.
  ASSERT_TRUE(deregister("S1"));
  EXPECT_EQ(sessionOf(self_), std::nullopt);
  // The count covers the whole table, so zero shows that no mapping is left under a session that
  // no longer exists.
  EXPECT_EQ(provider_->pidMappingCount(), 0u);
  EXPECT_TRUE(logged("XPC: deregistered session S1, removed 1 PIDs"));
  // The id is already gone, so a second deregistration answers false instead of counting as done.
  EXPECT_FALSE(deregister("S1"));
  EXPECT_TRUE(logged("XPC: session S1 not found for deregistration"));
}

// Moves one child process back and forth between two sessions. The rule under test is that a pid
// has one owner, the last session to list it, and that a session unmaps a pid only while it is
// still the owner.
TEST_F(FilterDataProviderTest, ProcessIds) {
  platform::testing::ChildProcess child({"/bin/sleep", "30"});
  ASSERT_TRUE(registerSession("A"));
  ASSERT_TRUE(registerSession("B"));
  EXPECT_FALSE(updatePIDs("C", {self_}));
  EXPECT_TRUE(logged("XPC: session C not found for PID update"));

  // The test's own pid is listed twice: the log repeats the list as given, with a count of 3, and
  // both processes are mapped.
  ASSERT_TRUE(updatePIDs("A", {self_, child.pid(), self_}));
  EXPECT_TRUE(logged("XPC: updateSessionPIDs for A with 3 PIDs"));
  EXPECT_TRUE(logged("XPC: updated session A PIDs: [" + std::to_string(self_) + ", " +
                     std::to_string(child.pid()) + ", " + std::to_string(self_) + "]"));
  EXPECT_EQ(sessionOf(self_), "A");
  EXPECT_EQ(sessionOf(child.pid()), "A");

  // A pid in two sessions' lists belongs to the later one; the earlier session's next update
  // or deregistration leaves it there.
  ASSERT_TRUE(updatePIDs("B", {child.pid()}));
  EXPECT_EQ(sessionOf(child.pid()), "B");
  // A's list no longer names the child, but B has taken it since, so dropping it from A must not
  // unmap it.
  ASSERT_TRUE(updatePIDs("A", {self_}));
  EXPECT_EQ(sessionOf(child.pid()), "B");
  // A takes the child back, so B's empty list that follows still finds the pid in B's earlier list
  // but no longer owned by B.
  ASSERT_TRUE(updatePIDs("A", {self_, child.pid()}));
  ASSERT_TRUE(updatePIDs("B", {}));
  EXPECT_EQ(sessionOf(child.pid()), "A") << "B's update does not remove A's mapping";
  ASSERT_TRUE(updatePIDs("B", {child.pid()}));
  // B listed the child last, so removing A must leave that mapping in place.
  ASSERT_TRUE(deregister("A"));
  EXPECT_EQ(sessionOf(child.pid()), "B");

  // An empty list unmaps the session's pids.
  ASSERT_TRUE(updatePIDs("B", {}));
  EXPECT_EQ(sessionOf(child.pid()), std::nullopt);
  // The test's own pid went with A and the child with B's empty list, so the table is empty.
  EXPECT_EQ(provider_->pidMappingCount(), 0u);
}

TEST_F(FilterDataProviderTest, ANewProcessBehindAKnownPidIsTakenAtTheNextUpdate) {
  ASSERT_TRUE(registerSession("A"));
  std::optional<pid_t> gone;
  {
    platform::testing::ChildProcess child({"/bin/true"});
    // Waiting for the child reaps it, so its pid no longer names a process when the update below
    // lists it.
    child.wait();
    gone = child.pid();
  }
  // A pid that names no process: mapped, but nothing can match it.
  ASSERT_TRUE(updatePIDs("A", {*gone, self_}));
  // The dead pid does not make the whole update fail: the live pid in the same list is still
  // mapped.
  EXPECT_EQ(sessionOf(*gone), std::nullopt);
  EXPECT_EQ(sessionOf(self_), "A");
}

// Changes add to and take from a session's list instead of replacing it, under the same ownership
// rule as whole lists.
TEST_F(FilterDataProviderTest, AChangeOfTheProcessListMapsAndUnmapsItsPids) {
  const auto change = [&](const std::string& id, std::vector<std::int32_t> added,
                          std::vector<std::int32_t> removed) {
    bool ok = false;
    provider_->changeSessionPIDs(id, std::move(added), std::move(removed), [&](bool v) { ok = v; });
    return ok;
  };
  platform::testing::ChildProcess other({"/bin/sleep", "30"});
  EXPECT_FALSE(change("A", {self_}, {})) << "an unknown session";
  ASSERT_TRUE(registerSession("A"));
  ASSERT_TRUE(registerSession("B"));
  ASSERT_TRUE(updatePIDs("A", {other.pid()}));
  ASSERT_TRUE(change("A", {self_}, {}));
  EXPECT_EQ(sessionOf(self_), "A");
  EXPECT_EQ(sessionOf(other.pid()), "A");
  // Both pids count, so adding the test's own pid left the child's mapping from the earlier whole
  // list alone.
  EXPECT_EQ(provider_->pidMappingCount(), 2u);
  // A pid another session took since stays that session's when this one lets it go.
  ASSERT_TRUE(change("B", {other.pid()}, {}));
  // A lets go of both pids at once: its own mapping goes, while the child, which B has added
  // since, stays with B.
  ASSERT_TRUE(change("A", {}, {other.pid(), self_}));
  EXPECT_EQ(sessionOf(self_), std::nullopt);
  EXPECT_EQ(sessionOf(other.pid()), "B");
  // A whole list afterwards starts from what the changes left.
  ASSERT_TRUE(updatePIDs("A", {self_}));
  // A can map a pid again after removing it by a change, and its whole list does not disturb B's
  // child.
  EXPECT_EQ(sessionOf(self_), "A");
  EXPECT_EQ(sessionOf(other.pid()), "B");
}

// Overrides add rules to a registered session's policy. The session has to exist, the JSON has to
// decode, and a permanent rule is refused because a policy registered from JSON has no file to be
// saved in.
TEST_F(FilterDataProviderTest, OverrideRules) {
  EXPECT_FALSE(updatePolicy("S1", networkOverride("198.51.100.1", 9, RuleLifetime::session)));
  EXPECT_TRUE(logged("XPC: session S1 not found for policy update"));
  ASSERT_TRUE(registerSession("S1"));
  ASSERT_TRUE(updatePIDs("S1", {self_}));

  EXPECT_FALSE(updatePolicy("S1", bytesOf("{\"action\":\"allow\"}")));
  EXPECT_TRUE(logged("XPC: failed to decode policy override: "));
  EXPECT_FALSE(updatePolicy("S1", networkOverride("198.51.100.1", 9, RuleLifetime::permanent)));
  EXPECT_TRUE(
      logged("XPC: failed to add override for session S1: Cannot add permanent override: "
             "no policy file path configured"));

  // Refused before the override, so the allows below can come only from the added rule.
  EXPECT_FALSE(allows(provider_->handleNewFlow(flowFrom(self_, ipv4("198.51.100.1", 9)))));
  EXPECT_TRUE(updatePolicy("S1", networkOverride("198.51.100.1", 9, RuleLifetime::session)));
  EXPECT_TRUE(logged("XPC: updated network policy for session S1"));
  EXPECT_TRUE(allows(provider_->handleNewFlow(flowFrom(self_, ipv4("198.51.100.1", 9)))));
  // The second identical flow shows that a session rule is not used up by its first match.
  EXPECT_TRUE(allows(provider_->handleNewFlow(flowFrom(self_, ipv4("198.51.100.1", 9)))));

  EXPECT_TRUE(updatePolicy("S1", networkOverride("198.51.100.2", 9, RuleLifetime::once)));
  EXPECT_TRUE(allows(provider_->handleNewFlow(flowFrom(self_, ipv4("198.51.100.2", 9)))));
  // The once rule was spent on the flow before, so the same flow is undecided again and refused.
  EXPECT_FALSE(allows(provider_->handleNewFlow(flowFrom(self_, ipv4("198.51.100.2", 9)))));
}

// A verdict carries reuse data only when the same flow would get the same answer from the policy
// again. Denies, once-only allows and observed flows therefore have none.
TEST_F(FilterDataProviderTest, OnlyAnAllowOfThePolicyItselfMayBeReused) {
  ASSERT_TRUE(registerSession("S1"));
  ASSERT_TRUE(updatePIDs("S1", {self_}));
  ASSERT_TRUE(updatePolicy("S1", networkOverride("198.51.100.2", 9, RuleLifetime::once)));
  struct Case {
    const char* what;
    std::string address;
    std::uint16_t port;
    bool reused;
    std::optional<std::string> reportedHost;
  };
  const std::vector<Case> cases = {
      {"a rule's allow", "192.0.2.7", 80, true, "192.0.2.7"},
      {"name service traffic, never reported", "192.0.2.53", 53, true, std::nullopt},
      {"a deny", "192.0.2.7", 81, false, std::nullopt},
      {"a once-only allow, used up", "198.51.100.2", 9, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto flow = flowFrom(self_, ipv4(c.address, c.port));
    // Only the port 53 row is marked as a name server lookup; without the mark it would be judged
    // and refused.
    flow.remoteIsNameServer = c.port == 53;
    const auto verdict = provider_->handleNewFlow(flow);
    ASSERT_EQ(verdict.reuse.has_value(), c.reused) << c.what;
    // The reuse data is read only where it is expected, since the optional is empty in the other
    // rows.
    if (c.reused) {
      EXPECT_EQ(verdict.reuse->reportedHost, c.reportedHost) << c.what;
    }
  }
  // Observing, an undecided flow is let through and learnt: its allow is not the policy's yet.
  ASSERT_TRUE(registerSession("S2", kRules, 1));
  // S2 takes the test's pid over from S1, so the next flow is judged in observe mode.
  ASSERT_TRUE(updatePIDs("S2", {self_}));
  const auto observed = provider_->handleNewFlow(flowFrom(self_, ipv4("198.51.100.9", 9)));
  EXPECT_TRUE(allows(observed));
  EXPECT_FALSE(observed.reuse.has_value());
}

TEST_F(FilterDataProviderTest, BuildNumberPingAndShutdown) {
  std::string build;
  provider_->getBuildNumberWithReply([&](std::string b) { build = b; });
  EXPECT_EQ(build, "42");
  // A missing version and one given as a number instead of a string both read as "0".
  for (const auto& info : {nlohmann::json::object(), nlohmann::json{{"CFBundleVersion", 42}}}) {
    FilterDataProvider::Environment environment;
    environment.infoDictionary = info;
    FilterDataProvider::create(environment)->getBuildNumberWithReply([&](std::string b) {
      build = b;
    });
    EXPECT_EQ(build, "0") << info.dump();
  }

  bool pong = false;
  provider_->pingWithReply([&](bool v) { pong = v; });
  EXPECT_TRUE(pong);
  EXPECT_TRUE(logged("XPC: ping received from daemon"));

  // Two sessions and one mapped process, so that the counts in the shutdown's log line differ and
  // cannot be mixed up.
  ASSERT_TRUE(registerSession("S1"));
  ASSERT_TRUE(registerSession("S2"));
  ASSERT_TRUE(updatePIDs("S1", {self_}));
  bool done = false;
  provider_->shutdownWithReply([&](bool v) { done = v; });
  EXPECT_TRUE(done);
  // The exit hook ran exactly once; here it only counts, so the provider can still be examined
  // after its shutdown.
  EXPECT_EQ(exits_, 1);
  EXPECT_EQ(sessionOf(self_), std::nullopt);
  EXPECT_FALSE(provider_->filterStarted());
  EXPECT_TRUE(logged("XPC: shutdown requested \u2014 cleaning up and exiting network extension"));
  // The numbers are those from before the clearing: S1 and S2, and the one pid of S1.
  EXPECT_TRUE(logged("XPC: cleared 2 sessions and 1 PID mappings"));
  EXPECT_TRUE(logged("XPC: XPC listener and daemon connection torn down"));
}

// Bundle information without a usable service name costs the filter its listener but not its
// start, and the log has to say which key was missing.
TEST_F(FilterDataProviderTest, ListenerNamesFromTheBundleInformation) {
  struct Case {
    const char* info;
    std::string line;
  };
  // A NetworkExtension value that is not an object counts as missing. In the last row the service
  // name is present but is a number, so it is not accepted, yet it still appears among the keys.
  // Those are listed in byte order, which puts the capital N before "a".
  const std::vector<Case> cases = {
      {"{}", "XPC listener: NetworkExtension key not found in Info.plist"},
      {R"({"NetworkExtension": "x"})",
       "XPC listener: NetworkExtension key not found in Info.plist"},
      {R"({"NetworkExtension": {}})",
       "XPC listener: NEMachServiceName not found in NetworkExtension dict. Keys: []"},
      {R"({"NetworkExtension": {"b": 1, "NEMachServiceName": 7, "a": 2}})",
       "XPC listener: NEMachServiceName not found in NetworkExtension dict. Keys: "
       "[\"NEMachServiceName\", \"a\", \"b\"]"},
  };
  for (const auto& c : cases) {
    FilterDataProvider::Environment environment;
    environment.infoDictionary = nlohmann::json::parse(c.info);
    auto provider = FilterDataProvider::create(environment);
    bool completed = false;
    // The handler receives an optional error, so completed turns true only if it was called
    // without one.
    provider->startFilterWithCompletionHandler(
        [&](std::optional<std::string> error) { completed = !error; });
    EXPECT_TRUE(completed) << "the filter starts without a listener too";
    EXPECT_TRUE(provider->filterStarted());
    EXPECT_EQ(provider->xpcListener(), nullptr);
    EXPECT_TRUE(logged(c.line)) << c.line;
  }
}

}  // namespace
}  // namespace tarn::netext
