/*
 * Builds sessions from short YAML policies or an empty one, adds overrides, sets a mode and checks
 * what the evaluate calls answer. An answer is Allow, Deny or Unknown, plus a flag for an allow
 * that only an observe mode gave. Evaluating is not a pure read: a matching once-only override is
 * used up, and an observe mode with a policy file behind it adds an override and writes the file.
 * The order of calls inside a test therefore matters, and tests that must not influence one
 * another's cases create a new session for each. The last tests share one session between threads
 * to check that these changes stay consistent.
 */
#include "session/session_policy.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/network.h"
#include "schema/policy_reader.h"
#include "support/temp_dir.h"

namespace tarn::policy {
namespace {

using tarn::testing::TempDir;

// A parse error fails the test through EXPECT, which does not stop it, so the empty Policy is
// returned to keep the caller from dereferencing an error. Later failures in the same test may
// then be mere consequences of the bad YAML.
Policy policy_of(const std::string& yaml) {
  auto p = read_policy_yaml(yaml);
  EXPECT_TRUE(p) << (p ? "" : p.error().to_string());
  return p ? *p : Policy{};
}

// Shared by the file, network, exec and device evaluations, so that different answers in a test
// come from the path, operation, overrides or mode and not from the context.
const AuditContext kCtx{1, "/bin/tool"};

// The default covers all operations, so an override answers reads and writes alike unless a test
// narrows it, as OverrideLifetimesAndOrder does with WRITE.
PolicyOverride file_override(Action a, RuleLifetime l, std::string path,
                             FileOperations ops = FileOperations::all()) {
  return PolicyOverride{a, l, FilesystemOverride{std::move(path), ops}, std::nullopt};
}

// An empty port list and an absent direction set no limit: the override for any.test answers port
// 1 inbound although neither was given.
PolicyOverride network_override(Action a, RuleLifetime l, std::string host,
                                std::vector<std::uint16_t> ports = {},
                                std::optional<Direction> dir = std::nullopt) {
  return PolicyOverride{a, l, NetworkOverride{std::move(host), std::move(ports), dir},
                        std::nullopt};
}

// Without a sub-command the override answers for the program whatever its arguments are, and for
// signals too. With one, the argument list must contain it.
PolicyOverride exec_override(Action a, RuleLifetime l, std::string path,
                             std::optional<std::string> sub = std::nullopt) {
  return PolicyOverride{a, l, ExecOverride{std::move(path), std::move(sub)}, std::nullopt};
}

// The flag is true where an observe mode turned an Unknown or a Deny into an allow. An allow from
// a rule or an override leaves it false, so the two kinds can be told apart in the comparisons.
EvalResult allow(bool observed = false) { return {Decision::Allow, observed}; }
EvalResult deny() { return {Decision::Deny, false}; }
EvalResult unknown() { return {Decision::Unknown, false}; }

TEST(SessionPolicy, TarnDirectoryIsReadOnlyWhateverTheOverridesAndMode) {
  auto s = SessionPolicy::create(
      "S", policy_of("schema_version: 1\nfiles:\n  rules:\n    - path: /p/**\n"));
  s->set_mode(SandboxMode::ObserveOverwrite);
  ASSERT_TRUE(s->add_override(file_override(Action::Allow, RuleLifetime::Session, "/p/**")));
  EXPECT_EQ(s->evaluate_filesystem("/p/.tarn/policy.yml", FileOperation::Write, kCtx), deny());
  // Reading stays possible, and the answer is a plain allow rather than an observed one.
  EXPECT_EQ(s->evaluate_filesystem("/p/.tarn/policy.yml", FileOperation::Read, kCtx), allow());
}

// The files the policy was read from are kept as a ".tarn" directory is, wherever they lie:
// changed, renamed, deleted, or moved with a directory that holds them.
TEST(SessionPolicy, ThePolicysOwnFilesAreReadOnlyWhateverTheRulesAndMode) {
  VariableContext context{"/p", "/home/u", "u", "S"};
  // The last argument lists the files the policy came from. The second one lies outside the
  // project directory /p, which shows that the protection follows the list and not the place.
  auto s = SessionPolicy::create_with_context_and_path(
      "S", policy_of("schema_version: 1\nfiles:\n  rules:\n    - path: /**\n"), context,
      "/p/policy.yml", std::nullopt, {"/p/policy.yml", "/shared/base/linux-base.yml"});
  s->set_mode(SandboxMode::ObserveOverwrite);
  ASSERT_TRUE(s->add_override(file_override(Action::Allow, RuleLifetime::Session, "/**")));
  struct Case {
    const char* path;
    FileOperation operation;
    EvalResult expected;
  };
  // A directory above a listed file is refused for rename and delete because either would take the
  // file along: /shared holds /shared/base/linux-base.yml, and so does the root. Writing to /p is
  // allowed, since that does not move /p/policy.yml. The comparison goes by whole path components,
  // so /shared/bas is not above the file although its text is a prefix, and a trailing slash makes
  // no difference.
  const Case cases[] = {
      {"/p/policy.yml", FileOperation::Write, deny()},
      {"/p/policy.yml", FileOperation::Rename, deny()},
      {"/p/policy.yml", FileOperation::Delete, deny()},
      {"/p/policy.yml", FileOperation::Create, deny()},
      {"/p/policy.yml", FileOperation::Read, allow()},
      {"/shared/base/linux-base.yml", FileOperation::Write, deny()},
      {"/shared/base", FileOperation::Rename, deny()},
      {"/shared", FileOperation::Delete, deny()},
      {"/", FileOperation::Rename, deny()},
      {"/shared/base/", FileOperation::Rename, deny()},
      // Beside them, and a name that only starts alike, nothing changes.
      {"/shared/base/other.yml", FileOperation::Write, allow()},
      {"/shared/base/linux-base.yml.new", FileOperation::Create, allow()},
      {"/shared/bas", FileOperation::Rename, allow()},
      {"/p", FileOperation::Write, allow()},
      {"/p/policy", FileOperation::Rename, allow()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(s->evaluate_filesystem(c.path, c.operation, kCtx), c.expected)
        << c.path << " " << to_string(c.operation);
  }
}

// Git's configuration and hooks run commands for the user later: a wide rule does not allow
// changing them (undecided, so asked), a rule that names the place does, and the rest of the
// repository stays the wide rule's.
TEST(SessionPolicy, GitsConfigurationAndHooksAreAskedUnlessARuleNamesThem) {
  // The first rule is the wide one. The other three name places inside .git: a hooks directory for
  // create and write only, a configuration file that is denied, and each .git below /p/all for
  // create only. The limited operations let the cases show that naming a place opens it just for
  // what the rule lists.
  auto s = SessionPolicy::create(
      "S", policy_of("schema_version: 1\nfiles:\n  rules:\n    - path: /p/**\n"
                     "    - path: /p/named/.git/hooks\n      operations: [create, write]\n"
                     "    - path: /p/gone/.git/config\n      action: deny\n"
                     "    - path: /p/all/**/.git/**\n      operations: [create]\n"));
  struct Case {
    const char* path;
    FileOperation operation;
    EvalResult expected;
  };
  // Creating or renaming .git itself is asked as well, because that would bring in or move a whole
  // configuration at once. Work trees and modules, also nested ones, have configuration and hooks
  // of their own. A .sample hook is left to the wide rule since Git does not run it under that
  // name. Under /p/named, creating pre-push is allowed through the rule on its directory, while
  // deleting it is not listed there and stays Unknown.
  const Case cases[] = {
      {"/p/.git/config", FileOperation::Write, unknown()},
      {"/p/.git/config", FileOperation::Rename, unknown()},
      {"/p/.git/config", FileOperation::Read, allow()},
      {"/p/.git/config.worktree", FileOperation::Create, unknown()},
      {"/p/.git/hooks", FileOperation::Delete, unknown()},
      {"/p/.git/hooks/pre-commit", FileOperation::Create, unknown()},
      {"/p/.git/hooks/pre-commit.sample", FileOperation::Create, allow()},
      {"/p/.git/worktrees/w/config.worktree", FileOperation::Write, unknown()},
      {"/p/.git/modules/lib/config", FileOperation::Write, unknown()},
      {"/p/.git/modules/lib/hooks/post-checkout", FileOperation::Create, unknown()},
      {"/p/.git/modules/a/modules/b/config", FileOperation::Write, unknown()},
      {"/p/sub/.git", FileOperation::Create, unknown()},
      {"/p/.git", FileOperation::Rename, unknown()},
      // What a commit, a checkout or a fetch writes.
      {"/p/.git/index", FileOperation::Write, allow()},
      {"/p/.git/HEAD", FileOperation::Write, allow()},
      {"/p/.git/objects/ab/cdef", FileOperation::Create, allow()},
      {"/p/.git/refs/heads/main", FileOperation::Rename, allow()},
      {"/p/.git/config.lock", FileOperation::Create, allow()},
      {"/p/.gitignore", FileOperation::Write, allow()},
      {"/p/config", FileOperation::Write, allow()},
      // Named by a rule of its own; a deny stays a deny.
      {"/p/named/.git/hooks/pre-push", FileOperation::Create, allow()},
      {"/p/named/.git/hooks/pre-push", FileOperation::Delete, unknown()},
      {"/p/named/.git/config", FileOperation::Write, unknown()},
      {"/p/gone/.git/config", FileOperation::Write, deny()},
      // A rule naming every repository's .git beneath a tree names the .git itself too.
      {"/p/all/a/b/.git", FileOperation::Create, allow()},
      {"/p/all/.git/hooks/pre-commit", FileOperation::Create, allow()},
      {"/p/all/.git/config", FileOperation::Write, unknown()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(s->evaluate_filesystem(c.path, c.operation, kCtx), c.expected)
        << c.path << " " << to_string(c.operation);
  }
  // An answer for the session allows it.
  ASSERT_TRUE(
      s->add_override(file_override(Action::Allow, RuleLifetime::Session, "/p/.git/config")));
  EXPECT_EQ(s->evaluate_filesystem("/p/.git/config", FileOperation::Write, kCtx), allow());
}

// The policy has no rules, so Unknown here means that no override matched. That makes it visible
// when a once-only entry is gone: the first call gets its answer and the same call repeated gets
// Unknown, for an allow and a deny alike.
TEST(SessionPolicy, OverrideLifetimesAndOrder) {
  auto s = SessionPolicy::create("S", Policy{});
  ASSERT_TRUE(s->add_override(file_override(Action::Allow, RuleLifetime::Once, "/tmp/a")));
  EXPECT_EQ(s->evaluate_filesystem("/tmp/a", FileOperation::Write, kCtx), allow());
  EXPECT_EQ(s->evaluate_filesystem("/tmp/a", FileOperation::Write, kCtx), unknown());

  ASSERT_TRUE(s->add_override(file_override(Action::Deny, RuleLifetime::Once, "/tmp/b")));
  EXPECT_EQ(s->evaluate_filesystem("/tmp/b", FileOperation::Read, kCtx), deny());
  EXPECT_EQ(s->evaluate_filesystem("/tmp/b", FileOperation::Read, kCtx), unknown());

  // The older entry answers first.
  ASSERT_TRUE(s->add_override(file_override(Action::Deny, RuleLifetime::Session, "/tmp/c")));
  ASSERT_TRUE(s->add_override(file_override(Action::Allow, RuleLifetime::Session, "/tmp/c")));
  EXPECT_EQ(s->evaluate_filesystem("/tmp/c", FileOperation::Read, kCtx), deny());
  // The return value is the number of entries removed, and only those of the given lifetime go.
  // The two once-only entries were used up above, so the two for /tmp/c are all that is left, and
  // removing them brings the count to 0.
  EXPECT_EQ(s->remove_overrides(RuleLifetime::Permanent), 0u);
  EXPECT_EQ(s->remove_overrides(RuleLifetime::Session), 2u);
  EXPECT_EQ(s->override_count(), 0u);

  // An override for writes does not answer reads.
  ASSERT_TRUE(s->add_override(file_override(Action::Allow, RuleLifetime::Session, "/tmp/d",
                                            FileOperations(FileOperations::WRITE))));
  EXPECT_EQ(s->evaluate_filesystem("/tmp/d", FileOperation::Read, kCtx), unknown());
  EXPECT_EQ(s->evaluate_filesystem("/tmp/d", FileOperation::Write, kCtx), allow());
}

TEST(SessionPolicy, OverridePathPatterns) {
  struct Case {
    const char* pattern;
    const char* path;
    bool matches;
  };
  const Case cases[] = {
      {"src/*.rs", "/w/p/src/main.rs", true},
      {"src/*.rs", "/w/p/src/a/main.rs", false},
      {"/w/**", "/w", true},
      {"/w/**", "/w/a/b/c", true},
      {"/w/**/x", "/w/x", true},
      {"/w/**/x", "/w/a/b/x", true},
      {"/w/**/x", "/w/a/b/y", false},
      {"/W/**", "/w/a", false},   // no case folding
      {"/w/a", "/w/a/b", false},  // a pattern covers the whole path
      {"a/b", "/x/a/b", true},
      {"/a/b", "/x/a/b", false},
  };
  for (const auto& c : cases) {
    auto s = SessionPolicy::create("S", Policy{});
    ASSERT_TRUE(s->add_override(file_override(Action::Allow, RuleLifetime::Session, c.pattern)));
    EXPECT_EQ(s->evaluate_filesystem(c.path, FileOperation::Read, kCtx).decision,
              c.matches ? Decision::Allow : Decision::Unknown)
        << c.pattern << " vs " << c.path;
  }
}

TEST(SessionPolicy, NetworkOverrides) {
  auto s = SessionPolicy::create("S", Policy{});
  ASSERT_TRUE(s->add_override(network_override(Action::Allow, RuleLifetime::Session, "any.test")));
  ASSERT_TRUE(s->add_override(
      network_override(Action::Allow, RuleLifetime::Session, "ports.test", {443, 8443})));
  ASSERT_TRUE(s->add_override(
      network_override(Action::Allow, RuleLifetime::Session, "out.test", {}, Direction::Outbound)));
  // Entered before the deny for *.shop.test, so it would answer api.shop.test first if letter case
  // were ignored. The deny expected below shows that an override's host is compared as it was
  // written.
  ASSERT_TRUE(
      s->add_override(network_override(Action::Allow, RuleLifetime::Session, "API.shop.test")));
  ASSERT_TRUE(
      s->add_override(network_override(Action::Deny, RuleLifetime::Session, "*.shop.test")));
  EXPECT_EQ(s->evaluate_network("any.test", 1, Direction::Inbound, kCtx), allow());
  EXPECT_EQ(s->evaluate_network("ports.test", 8443, Direction::Outbound, kCtx), allow());
  // Port 80 is not among 443 and 8443. An override that does not match leaves the question open
  // instead of denying it, so the answer is Unknown.
  EXPECT_EQ(s->evaluate_network("ports.test", 80, Direction::Outbound, kCtx), unknown());
  EXPECT_EQ(s->evaluate_network("out.test", 80, Direction::Outbound, kCtx), allow());
  EXPECT_EQ(s->evaluate_network("out.test", 80, Direction::Inbound, kCtx), unknown());
  EXPECT_EQ(s->evaluate_network("api.shop.test", 443, Direction::Outbound, kCtx), deny());
  // The star in *.shop.test takes exactly one label: api.shop.test has one in its place, shop.test
  // has none and a.b.shop.test has two. The last two therefore stay undecided.
  EXPECT_EQ(s->evaluate_network("shop.test", 443, Direction::Outbound, kCtx), unknown());
  EXPECT_EQ(s->evaluate_network("a.b.shop.test", 443, Direction::Outbound, kCtx), unknown());

  // A rule for an IPv6 address meets the address with a zone, as the policy's rules do; the
  // zone is no part of the rule, and a name with '%' keeps it.
  ASSERT_TRUE(s->add_override(network_override(Action::Allow, RuleLifetime::Session, "fe80::1")));
  // The zone %eth0 is dropped before the comparison, leaving fe80::1, which equals the override's
  // host. Dropping it must not widen the match, so fe80::2 with the same zone is still undecided.
  EXPECT_EQ(s->evaluate_network("fe80::1%eth0", 22, Direction::Outbound, kCtx), allow());
  EXPECT_EQ(s->evaluate_network("fe80::2%eth0", 22, Direction::Outbound, kCtx), unknown());
  EXPECT_EQ(host_without_zone("fe80::1%eth0"), "fe80::1");
  EXPECT_EQ(host_without_zone("a%b.test"), "a%b.test");

  // A separate session, because a lone star answers for each host and would hide the other
  // overrides. Unlike the star in *.shop.test it spans several labels and even matches an empty
  // host, although an override with an empty host is refused by add_override.
  auto star = SessionPolicy::create("S", Policy{});
  ASSERT_TRUE(star->add_override(network_override(Action::Allow, RuleLifetime::Session, "*")));
  EXPECT_EQ(star->evaluate_network("a.b.c.d", 1, Direction::Outbound, kCtx), allow());
  EXPECT_EQ(star->evaluate_network("", 1, Direction::Outbound, kCtx), allow());
}

TEST(SessionPolicy, ExecOverridesAndSignals) {
  auto s = SessionPolicy::create("S", Policy{});
  ASSERT_TRUE(
      s->add_override(exec_override(Action::Allow, RuleLifetime::Session, "/usr/bin/git", "push")));
  auto eval = [&](std::vector<std::string> argv) {
    return s->evaluate_exec("/usr/bin/git", argv, kCtx).decision;
  };
  // The sub-command is looked for among all the arguments and not at a fixed position. It is
  // therefore found behind -C repo, and also where push is merely the value of -m. A call without
  // that argument is left undecided.
  EXPECT_EQ(eval({"git", "-C", "repo", "push"}), Decision::Allow);
  EXPECT_EQ(eval({"git", "commit", "-m", "push"}), Decision::Allow);
  EXPECT_EQ(eval({"git", "status"}), Decision::Unknown);
  EXPECT_EQ(eval({"git"}), Decision::Unknown);
  // Only an override without a sub-command can answer a signal.
  EXPECT_EQ(s->evaluate_signal("/usr/bin/git", {1, "/x", 2, 15}).decision, Decision::Unknown);
  // This entry is newer than the one for push, yet it answers git status because the older one
  // does not match there.
  ASSERT_TRUE(s->add_override(exec_override(Action::Deny, RuleLifetime::Session, "/usr/bin/git")));
  EXPECT_EQ(s->evaluate_signal("/usr/bin/git", {1, "/x", 2, 15}).decision, Decision::Deny);
  EXPECT_EQ(eval({"git", "status"}), Decision::Deny);
}

TEST(SessionPolicy, IoDeviceOverridesUseTheNameMatcher) {
  auto s = SessionPolicy::create("S", Policy{});
  // The trailing star accepts any rest of the name after IOUSB, and letter case counts, so
  // iousbdevice is not matched.
  ASSERT_TRUE(s->add_override(PolicyOverride{Action::Deny, RuleLifetime::Session,
                                             IoDeviceOverride{"IOUSB*"}, std::nullopt}));
  EXPECT_EQ(s->evaluate_io_device("IOUSBDevice", kCtx), deny());
  EXPECT_EQ(s->evaluate_io_device("iousbdevice", kCtx), unknown());
}

TEST(SessionPolicy, ModeStep) {
  const std::string yaml =
      "schema_version: 1\nfiles:\n  rules:\n    - path: /deny/**\n      action: deny\n";
  struct Case {
    SandboxMode mode;
    const char* path;
    EvalResult expected;
  };
  // The mode works on the answer that the rules give. Sandbox keeps it, Observe turns only Unknown
  // into an observed allow and leaves a deny standing, and ObserveOverwrite turns the deny into an
  // observed allow as well.
  const Case cases[] = {
      {SandboxMode::Sandbox, "/other", unknown()},
      {SandboxMode::Sandbox, "/deny/x", deny()},
      {SandboxMode::Observe, "/other", allow(true)},
      {SandboxMode::Observe, "/deny/x", deny()},
      {SandboxMode::ObserveOverwrite, "/deny/x", allow(true)},
  };
  for (const auto& c : cases) {
    auto s = SessionPolicy::create("S", policy_of(yaml));  // no policy file: nothing is learned
    s->set_mode(c.mode);
    EXPECT_EQ(s->evaluate_filesystem(c.path, FileOperation::Write, kCtx), c.expected)
        << to_string(c.mode) << " " << c.path;
    EXPECT_EQ(s->override_count(), 0u);
  }
  // The same step applies to network and signal questions. This session has no policy file either,
  // so the count stays 0 after both.
  auto s = SessionPolicy::create("S", Policy{});
  s->set_mode(SandboxMode::Observe);
  EXPECT_EQ(s->evaluate_network("x.test", 443, Direction::Outbound, kCtx), allow(true));
  EXPECT_EQ(s->evaluate_signal("/bin/x", {1, "/a", 2, 9}), allow(true));
  EXPECT_EQ(s->override_count(), 0u);
}

// A question about the policy (a test call) is answered as an operation would be, but neither
// consumes a once-only override nor learns in an observe mode.
TEST(SessionPolicy, TestEvaluationsChangeNothing) {
  TempDir dir;
  const auto file = dir / "policy.yml";
  const std::string yaml = "schema_version: 1\n";
  tarn::testing::write_file(file, yaml);
  // The session gets a real file because learning depends on one. Without it, the checks that
  // nothing was learned would hold for the wrong reason.
  auto s = SessionPolicy::create_with_path("S", policy_of(yaml), file.string());
  s->set_mode(SandboxMode::Observe);
  // One once-only deny for each kind of override. The observe mode makes a lost one visible: if
  // round 0 used it up, round 1 would answer with an observed allow instead of a deny.
  ASSERT_TRUE(s->add_override(file_override(Action::Deny, RuleLifetime::Once, "/once")));
  ASSERT_TRUE(s->add_override(network_override(Action::Deny, RuleLifetime::Once, "once.test")));
  ASSERT_TRUE(s->add_override(exec_override(Action::Deny, RuleLifetime::Once, "/bin/once")));
  ASSERT_TRUE(s->add_override(
      PolicyOverride{Action::Deny, RuleLifetime::Once, IoDeviceOverride{"Once"}, std::nullopt}));
  const std::vector<std::string> argv{"/bin/once", "run"};
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(s->evaluate_filesystem("/once", FileOperation::Read, kCtx, Evaluation::Test), deny());
    EXPECT_EQ(s->evaluate_network("once.test", 1, Direction::Outbound, kCtx, Evaluation::Test),
              deny());
    EXPECT_EQ(s->evaluate_exec("/bin/once", argv, kCtx, Evaluation::Test), deny());
    EXPECT_EQ(s->evaluate_io_device("Once", kCtx, Evaluation::Test), deny());
    // Unknown operations are allowed as observed, and nothing is learned.
    EXPECT_EQ(s->evaluate_filesystem("/new", FileOperation::Write, kCtx, Evaluation::Test),
              allow(true));
    EXPECT_EQ(s->evaluate_exec("/bin/new", argv, kCtx, Evaluation::Test), allow(true));
    EXPECT_EQ(s->evaluate_io_device("New", kCtx, Evaluation::Test), allow(true));
  }
  EXPECT_EQ(s->override_count(), 4u);
  // The text is compared as a whole, so even a rewrite of the file with the same rules in another
  // layout would be noticed.
  EXPECT_EQ(tarn::testing::read_file(file), yaml);
  // An enforced evaluation still consumes and learns.
  EXPECT_EQ(s->evaluate_filesystem("/once", FileOperation::Read, kCtx), deny());
  // Now the unknown write is both allowed and recorded, in the session's overrides and in the
  // policy file, where the last check finds its path.
  EXPECT_EQ(s->evaluate_filesystem("/new", FileOperation::Write, kCtx), allow(true));
  EXPECT_EQ(s->override_count(), 4u);  // one consumed, one learned
  EXPECT_NE(tarn::testing::read_file(file).find("/new"), std::string::npos);
}

TEST(SessionPolicy, EnvironmentDecisions) {
  auto allow_all = SessionPolicy::create(
      "S",
      policy_of("schema_version: 1\nenvironment:\n  rules:\n    allow: all\n    deny: [AWS_*]\n"));
  // With allow: all, the deny patterns are exceptions to it: AWS_SECRET meets AWS_* and is denied,
  // while PATH meets none.
  EXPECT_EQ(allow_all->evaluate_environment("AWS_SECRET"), Decision::Deny);
  EXPECT_EQ(allow_all->evaluate_environment("PATH"), Decision::Allow);
  auto listed = SessionPolicy::create(
      "S",
      policy_of("schema_version: 1\nenvironment:\n  rules:\n    allow: [PATH]\n    deny: [P*]\n"));
  // PATH is in the allow list and also meets P*, and the list wins. PWD meets only P* and is
  // denied, and HOME meets neither and stays undecided.
  EXPECT_EQ(listed->evaluate_environment("PATH"), Decision::Allow);
  EXPECT_EQ(listed->evaluate_environment("PWD"), Decision::Deny);
  EXPECT_EQ(listed->evaluate_environment("HOME"), Decision::Unknown);
  auto deny_only = SessionPolicy::create(
      "S", policy_of("schema_version: 1\nenvironment:\n  rules:\n    deny: ['*']\n"));
  // A deny list without any allow entry decides nothing: PATH would meet the star, but the answer
  // is Unknown, just as with a policy that has no environment section.
  EXPECT_EQ(deny_only->evaluate_environment("PATH"), Decision::Unknown);
  EXPECT_EQ(SessionPolicy::create("S", Policy{})->evaluate_environment("PATH"), Decision::Unknown);
}

TEST(SessionPolicy, OverrideChecks) {
  auto s = SessionPolicy::create("S", Policy{});
  struct Case {
    PolicyOverride o;
    const char* error;
  };
  // Each entry has a single defect, so the text identifies the check that refused it. The
  // permanent override is well formed and fails only because this session was created without a
  // policy file in which to keep it.
  const Case cases[] = {
      {file_override(Action::Allow, RuleLifetime::Session, ""),
       "Filesystem override path cannot be empty"},
      {file_override(Action::Allow, RuleLifetime::Session, "/a", FileOperations::none()),
       "Filesystem override operations cannot be empty"},
      {network_override(Action::Allow, RuleLifetime::Once, ""),
       "Network override host cannot be empty"},
      {exec_override(Action::Allow, RuleLifetime::Once, ""), "Exec override path cannot be empty"},
      {PolicyOverride{Action::Allow, RuleLifetime::Once, IoDeviceOverride{""}, std::nullopt},
       "IoDevice override class cannot be empty"},
      {file_override(Action::Allow, RuleLifetime::Permanent, "/a"),
       "Cannot add permanent override: no policy file path configured"},
  };
  for (const auto& c : cases) {
    auto result = s->add_override(c.o);
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error(), c.error);
  }
  // A refused override leaves no trace in the list.
  EXPECT_EQ(s->override_count(), 0u);
}

// Finding a once-only entry and removing it must be one step. If they were separate, two threads
// could both find it before either removed it, and more than one of the 8 * 200 = 1600 evaluations
// would be allowed.
TEST(SessionPolicy, OnceOverrideAnswersExactlyOneOfManyThreads) {
  auto s = SessionPolicy::create("S", Policy{});
  ASSERT_TRUE(s->add_override(file_override(Action::Allow, RuleLifetime::Once, "/once")));
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (s->evaluate_filesystem("/once", FileOperation::Read, kCtx).decision ==
            Decision::Allow) {
          ++allowed;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(allowed.load(), 1);
}

TEST(SessionPolicy, EightThreadsEvaluateWhileOverridesAreAdded) {
  auto s = SessionPolicy::create(
      "S", policy_of("schema_version: 1\nfiles:\n  rules:\n    - path: /base/**\n    - path: "
                     "/base/secret\n      action: deny\n"));
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop changes the variable, and ends its
    // life, while the threads are still running. The other captured objects outlive the threads,
    // which are joined below.
    threads.emplace_back([&, t] {
      while (!stop.load()) {
        if (s->evaluate_filesystem("/base/file", FileOperation::Read, kCtx) != allow()) ++wrong;
        if (s->evaluate_filesystem("/base/secret", FileOperation::Read, kCtx) != deny()) ++wrong;
        // The answer depends on timing: Unknown before the main thread has added the override for
        // this path and Allow afterwards. Only a Deny is wrong at any moment. The two /base
        // answers come from rules and must not vary at all.
        auto extra =
            s->evaluate_filesystem("/extra/" + std::to_string(t), FileOperation::Read, kCtx);
        if (extra.decision == Decision::Deny) ++wrong;
      }
    });
  }
  // The remainder by 8 spreads the additions over the paths the threads ask about, 62 or 63 for
  // each. Equal overrides are not merged, so the count below is the full 500.
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(s->add_override(
        file_override(Action::Allow, RuleLifetime::Session, "/extra/" + std::to_string(i % 8))));
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(s->override_count(), 500u);
  for (int t = 0; t < 8; ++t) {
    EXPECT_EQ(s->evaluate_filesystem("/extra/" + std::to_string(t), FileOperation::Read, kCtx),
              allow());
  }
}

TEST(SessionPolicy, LearnedSubcommand) {
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> sub;
  };
  // The first argument after the program that does not start with a dash is taken. Options are not
  // interpreted, so the value of -C is chosen and the result is repo, not push. If that argument
  // is empty or has a character such as a dot, the search ends without a result instead of going
  // on to push. Letters outside ASCII, digits, underscores and dashes are accepted.
  const Case cases[] = {
      {{"git", "-C", "repo", "push"}, "repo"},       {{"ls", "-la"}, std::nullopt},
      {{"tool", "x.y", "push"}, std::nullopt},       {{"tool", "", "push"}, std::nullopt},
      {{"git", "--no-pager", "λog_1-x"}, "λog_1-x"}, {{"git"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(learned_subcommand(c.argv), c.sub);
}

}  // namespace
}  // namespace tarn::policy
