/*
 * Checks how permanent overrides, whether given by the user or learned in observe mode, are merged
 * into the project's YAML policy file. A typical test builds a Project in a temporary directory,
 * opens one or more sessions over its file, adds overrides or evaluates accesses, then parses the
 * file again or compares its text. The file on disk is the state the sessions share: each parses
 * it when created, and a write-back reads it anew. That is why tests can break, replace or remove
 * the file after a session is open and see only the write-back fail. The last test forks instead,
 * to watch audit records at process exit.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "audit/audit_writer.h"
#include "parser/parser.h"
#include "session/session_policy.h"
#include "support/temp_dir.h"

namespace tarn::policy {
namespace {

using tarn::testing::read_file;
using tarn::testing::TempDir;
using tarn::testing::write_file;
namespace fs = std::filesystem;

// The pid and the process path reappear in the audit line expected by the first test, so change
// them together.
const AuditContext kCtx{7, "/usr/bin/tool"};
// Input files in these tests lack this header, so finding it in the text shows that the policy was
// written out anew.
const std::string kHeader =
    "# yaml-language-server: $schema=https://registry.quorlin.xyz/schemas/policy/v1.json\n\n";

// A project with its policy file, and a session over it.
struct Project {
  // Members initialise in declaration order and each path is built from an earlier one, so this
  // order has to stay.
  TempDir dir;
  // Sessions get this as their home directory, which is why paths of the project come back from a
  // rewrite as ~/p/...
  fs::path home = dir / "home";
  fs::path project = home / "p";
  fs::path policy_file = project / ".tarn" / "policy.yml";

  explicit Project(const std::string& yaml) { write_file(policy_file, yaml); }

  // Parses the file as it stands at the time of the call, so a later session sees what an earlier
  // one wrote. The file has to be valid at that moment; tests that need a broken one write it
  // after opening the session.
  std::unique_ptr<SessionPolicy> session(SandboxMode mode = SandboxMode::Sandbox) {
    auto parsed = parse_policy_file(policy_file);
    EXPECT_TRUE(parsed);
    VariableContext ctx{project, home, "u", "S1"};
    auto s = SessionPolicy::create_with_context_and_path("S1", *parsed, ctx, policy_file.string());
    s->set_mode(mode);
    return s;
  }
  std::string text() const { return read_file(policy_file); }
};

// The last field stays empty, which marks the override as the user's own. A learned one that comes
// in through add_override carries a text there, as the network case further down does.
PolicyOverride permanent(OverrideRule rule, Action a = Action::Allow) {
  return PolicyOverride{a, RuleLifetime::Permanent, std::move(rule), std::nullopt};
}

// The second field of the result tells the two writes apart: true while the policy has no answer
// and observe mode lets the access through, false once a rule or override decides it.
TEST(OverrideWriteBack, ObserveModeLearnsIntoTheFileOnce) {
  Project p(
      "schema_version: 1\nfiles:\n  rules:\n    - path: /etc/hosts\n      operations: [read]\n");
  // Has to be read before init. If another test of this process has initialised the writer
  // already, records may go to a different directory, so the log is checked only when this test
  // was first.
  bool fresh_audit = !audit::is_initialized();
  audit::init(p.dir / "logs", p.home.string());
  auto s = p.session(SandboxMode::Observe);

  const std::string out = (p.project / "out.txt").string();
  EXPECT_EQ(s->evaluate_filesystem(out, FileOperation::Write, kCtx),
            (EvalResult{Decision::Allow, true}));
  // The whole file is laid out anew: the inline [read] of the input becomes a block list, and the
  // learned absolute path is stored as ~/p/out.txt with just the one operation that was seen.
  const std::string learned = kHeader +
                              "schema_version: 1\n"
                              "files:\n"
                              "  rules:\n"
                              "  - path: /etc/hosts\n"
                              "    operations:\n"
                              "    - read\n"
                              "  - path: ~/p/out.txt\n"
                              "    operations:\n"
                              "    - write\n";
  EXPECT_EQ(p.text(), learned);

  // The same write is now answered by the learned override and not learned again.
  EXPECT_EQ(s->evaluate_filesystem(out, FileOperation::Write, kCtx),
            (EvalResult{Decision::Allow, false}));
  EXPECT_EQ(s->override_count(), 1u);
  EXPECT_EQ(p.text(), learned);

  // A new session of the project starts with the rule.
  auto next = p.session();
  // This session runs in Sandbox mode, so the Allow has to come from the rule in the file and not
  // from observe mode letting accesses through.
  EXPECT_EQ(next->evaluate_filesystem(out, FileOperation::Write, kCtx).decision, Decision::Allow);

  if (fresh_audit) {
    // Records are buffered, so without a flush the line might not be in the file yet.
    audit::flush();
    std::string log = read_file(p.dir / "logs" / "audit.log");
    EXPECT_NE(
        log.find(
            R"("session_id":"S1","pid":7,"process_path":"/usr/bin/tool","event_type":"file","path":"~/p/out.txt","operation":"write","decision":"allow"})"),
        std::string::npos)
        << log;
  }
}

// A rule path is a pattern, while a process uses a literal name. Written as it stands, a file
// called ** would become a rule for the whole tree under the project, and $HOME would read as a
// variable. The access is still allowed, but leaves no trace in the file or the overrides.
TEST(OverrideWriteBack, LearnedNamesThatReadAsPatternsAreNotWritten) {
  Project p("schema_version: 1\n");
  auto s = p.session(SandboxMode::Observe);
  // Still the raw input without the header, so even a rewrite that added no rule would show up in
  // the later comparison.
  const std::string before = p.text();
  for (const std::string name : {"**", "$HOME", "a*b"}) {
    std::string path = (p.project / name).string();
    EXPECT_EQ(s->evaluate_filesystem(path, FileOperation::Create, kCtx),
              (EvalResult{Decision::Allow, true}))
        << name;
  }
  EXPECT_EQ(s->evaluate_exec("/tmp/**", std::vector<std::string>{"x"}, kCtx),
            (EvalResult{Decision::Allow, true}));
  EXPECT_EQ(p.text(), before);
  EXPECT_EQ(s->override_count(), 0u);
  // Nothing was learned, so an unrelated path is still unknown to the policy.
  s->set_mode(SandboxMode::Sandbox);
  // Needs the change of mode just before it, since observe mode would allow this path whether or
  // not a rule had been learned.
  EXPECT_EQ(s->evaluate_filesystem("/elsewhere", FileOperation::Read, kCtx).decision,
            Decision::Unknown);
}

// The loader normalises "." and "..", so a learned rule with them would allow another path
// (through a link, another file altogether) than the one the process used.
TEST(OverrideWriteBack, LearnedPathsWithDotComponentsAreNotWritten) {
  Project p("schema_version: 1\n");
  auto s = p.session(SandboxMode::Observe);
  const std::string before = p.text();
  // Covers a dot component in the middle, at the end and right after the root. As a rule,
  // /opt/p/../etc/x would be loaded as /opt/etc/x, which is another file if /opt/p is a link. Exec
  // paths have to obey the same restriction, so each path is tried both ways.
  for (const char* path : {"/opt/p/../etc/x", "/opt/p/./x", "/opt/p/..", "/opt/p/.", "/../x"}) {
    EXPECT_EQ(s->evaluate_filesystem(path, FileOperation::Write, kCtx),
              (EvalResult{Decision::Allow, true}))
        << path;
    EXPECT_EQ(s->evaluate_exec(path, std::vector<std::string>{"x"}, kCtx),
              (EvalResult{Decision::Allow, true}))
        << path;
  }
  EXPECT_EQ(p.text(), before);
  EXPECT_EQ(s->override_count(), 0u);

  // Names that only begin with dots are ordinary names and are learned.
  for (const char* path : {"/opt/p/.hidden", "/opt/p/..x", "/opt/p/x.."}) {
    EXPECT_EQ(s->evaluate_filesystem(path, FileOperation::Write, kCtx),
              (EvalResult{Decision::Allow, true}))
        << path;
  }
  // Just the three dotted names count; the ten accesses of the loop above added nothing.
  EXPECT_EQ(s->override_count(), 3u);
}

// An override joins a rule that has the same path and action, and adds its operations to it. With
// another action it becomes a rule of its own: out.txt goes from read to read and write in one
// rule, while deny.txt keeps its deny and gains a separate allow for reading.
TEST(OverrideWriteBack, FileRulesWidenOrAppend) {
  Project p(
      "schema_version: 1\nfiles:\n  rules:\n    - path: /opt/p/out.txt\n      operations: [read]\n"
      "    - path: /opt/p/deny.txt\n      action: deny\n");
  auto s = p.session();
  ASSERT_TRUE(s->add_override(
      permanent(FilesystemOverride{"/opt/p/out.txt", FileOperations(FileOperations::WRITE)})));
  ASSERT_TRUE(s->add_override(
      permanent(FilesystemOverride{"/opt/p/deny.txt", FileOperations(FileOperations::READ)})));
  auto policy = parse_policy_file(p.policy_file);
  ASSERT_TRUE(policy);
  // The order is part of the expectation: rules come out sorted by path, so deny.txt precedes
  // out.txt although the input lists it second. The deny names no operations and therefore covers
  // all of them.
  std::vector<FilesystemRule> expected = {
      {"/opt/p/deny.txt", Action::Deny, FileOperations::all(), std::nullopt},
      {"/opt/p/deny.txt", Action::Allow, FileOperations(FileOperations::READ), std::nullopt},
      {"/opt/p/out.txt", Action::Allow,
       FileOperations(FileOperations::READ | FileOperations::WRITE), std::nullopt},
  };
  EXPECT_EQ(policy->files->rules, expected);
}

TEST(OverrideWriteBack, HomeFormsAreComparedAsWritten) {
  // A rule stored as ~/p/out.txt is the absolute path of an override under the home: each
  // answer "always" widens it, and the same answer again adds nothing.
  Project short_form(
      "schema_version: 1\nfiles:\n  rules:\n    - path: ~/p/out.txt\n      operations: [read]\n"
      "exec:\n  rules:\n    - path: ~/bin/tool\n");
  auto s = short_form.session();
  // The first round may widen the file rule; the other two must find everything in place. A
  // comparison that missed the home form would leave extra rules behind.
  for (int again = 0; again < 3; ++again) {
    ASSERT_TRUE(s->add_override(permanent(FilesystemOverride{
        (short_form.project / "out.txt").string(), FileOperations(FileOperations::WRITE)})));
    ASSERT_TRUE(s->add_override(
        permanent(ExecOverride{(short_form.home / "bin" / "tool").string(), std::nullopt})));
  }
  auto policy = parse_policy_file(short_form.policy_file);
  ASSERT_EQ(policy->files->rules.size(), 1u) << short_form.text();
  // Parsing here involves no home directory, so the path is seen exactly as the file has it.
  EXPECT_EQ(policy->files->rules[0].path, "~/p/out.txt");
  EXPECT_EQ(policy->files->rules[0].operations.bits(),
            FileOperations::READ | FileOperations::WRITE);
  ASSERT_EQ(policy->exec->rules.size(), 1u) << short_form.text();

  // The reverse case, with the absolute path in the file. That path is known only once the
  // temporary directory exists, so the file is overwritten after construction and before the
  // session opens.
  Project long_form("schema_version: 1\n");
  write_file(long_form.policy_file, "schema_version: 1\nfiles:\n  rules:\n    - path: " +
                                        (long_form.project / "out.txt").string() +
                                        "\n      operations: [read]\n");
  auto t = long_form.session();
  ASSERT_TRUE(t->add_override(permanent(FilesystemOverride{
      (long_form.project / "out.txt").string(), FileOperations(FileOperations::WRITE)})));
  policy = parse_policy_file(long_form.policy_file);
  ASSERT_EQ(policy->files->rules.size(), 1u);
  // Merging also turned the stored absolute path into its short form.
  EXPECT_EQ(policy->files->rules[0].path, "~/p/out.txt");
  EXPECT_EQ(policy->files->rules[0].operations.bits(),
            FileOperations::READ | FileOperations::WRITE);
}

// Rules merge when host and direction both agree, and a rule without ports stands for all ports.
// For api.shop.test, 80 joined with {443, 80} gives {80, 443}, sorted and without the duplicate.
// Adding 22 to all.shop.test must not narrow it to one port, and the override without ports widens
// empty.shop.test from 80 to all.
TEST(OverrideWriteBack, NetworkRulesMergePortsAndKeepTheDirection) {
  Project p(
      "schema_version: 1\nnetwork:\n  rules:\n    - host: api.shop.test\n      ports: [80]\n"
      "    - host: all.shop.test\n    - host: empty.shop.test\n      ports: [80]\n");
  auto s = p.session();
  ASSERT_TRUE(
      s->add_override(permanent(NetworkOverride{"api.shop.test", {443, 80}, std::nullopt})));
  ASSERT_TRUE(s->add_override(permanent(NetworkOverride{"all.shop.test", {22}, std::nullopt})));
  ASSERT_TRUE(s->add_override(permanent(NetworkOverride{"empty.shop.test", {}, std::nullopt})));
  // Port 443 is already in the rule for this host that has no direction, yet the direction is part
  // of what identifies a rule, so this one is stored separately.
  ASSERT_TRUE(
      s->add_override(permanent(NetworkOverride{"api.shop.test", {443}, Direction::Outbound})));
  auto policy = parse_policy_file(p.policy_file);
  ASSERT_TRUE(policy);
  const auto& rules = policy->network->rules;
  // Two rules share a host, so the direction is compared too. Here nullopt means a rule without a
  // direction, not one with any direction.
  auto find = [&](const char* host, std::optional<Direction> dir) -> const NetworkRule* {
    for (const auto& r : rules) {
      if (r.host.to_string() == host && r.direction == dir) return &r;
    }
    return nullptr;
  };
  ASSERT_TRUE(find("api.shop.test", std::nullopt));
  EXPECT_EQ(find("api.shop.test", std::nullopt)->ports.list(),
            (std::vector<std::uint16_t>{80, 443}));
  EXPECT_TRUE(find("all.shop.test", std::nullopt)->ports.is_all());
  EXPECT_TRUE(find("empty.shop.test", std::nullopt)->ports.is_all());
  // The outbound-only decision stays outbound-only in the file.
  ASSERT_TRUE(find("api.shop.test", Direction::Outbound));
  EXPECT_EQ(find("api.shop.test", Direction::Outbound)->ports.list(),
            (std::vector<std::uint16_t>{443}));
  // Three rules from the input plus the outbound one; the other overrides were merged.
  EXPECT_EQ(rules.size(), 4u);
}

// The host is checked before the override is stored or the file is touched, so a refusal has
// nothing to undo.
TEST(OverrideWriteBack, InvalidPermanentHostIsRefusedUpFront) {
  Project p("schema_version: 1\n");
  auto s = p.session();
  const std::string before = p.text();
  auto result = s->add_override(permanent(NetworkOverride{"bad host!", {}, std::nullopt}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "invalid host pattern in override: invalid hostname characters");
  EXPECT_EQ(s->override_count(), 0u);
  EXPECT_EQ(p.text(), before);
  // A session-long override of such a host is only held in memory.
  EXPECT_TRUE(s->add_override(PolicyOverride{Action::Allow, RuleLifetime::Session,
                                             NetworkOverride{"bad host!", {}, std::nullopt},
                                             std::nullopt}));
}

// The subcommand is part of an exec rule's identity: an override for git without one is added
// beside the push rule and does not widen it, which makes two rules. Repeating the push rule or
// the device override adds nothing.
TEST(OverrideWriteBack, ExecAndIoDeviceRules) {
  Project p(
      "schema_version: 1\nexec:\n  rules:\n    - path: /usr/bin/git\n      subcommand: push\n");
  auto s = p.session();
  ASSERT_TRUE(s->add_override(permanent(ExecOverride{"/usr/bin/git", std::nullopt})));
  ASSERT_TRUE(s->add_override(permanent(ExecOverride{"/usr/bin/git", "push"})));  // exists already
  // A wildcard is accepted here because the user asked for it; the bar on names that read as
  // patterns concerns learned rules.
  ASSERT_TRUE(s->add_override(permanent(IoDeviceOverride{"IOUSB*"}, Action::Deny)));
  ASSERT_TRUE(s->add_override(permanent(IoDeviceOverride{"IOUSB*"}, Action::Deny)));
  auto policy = parse_policy_file(p.policy_file);
  ASSERT_EQ(policy->exec->rules.size(), 2u);
  ASSERT_EQ(policy->io_devices->rules.size(), 1u);
  EXPECT_EQ(policy->io_devices->rules[0], (IoDeviceRule{"IOUSB*", Action::Deny, std::nullopt}));
}

// An override that cannot be written is not kept in memory either, so the session never holds a
// permanent rule that its file lacks. The session override added first shows that the rollback
// removes the failed one alone: the count stays at 1.
TEST(OverrideWriteBack, MissingFileFailsAndRollsBack) {
  Project p("schema_version: 1\n");
  auto s = p.session();
  ASSERT_TRUE(s->add_override(PolicyOverride{Action::Allow, RuleLifetime::Session,
                                             FilesystemOverride{"/a", FileOperations::all()},
                                             std::nullopt}));
  fs::remove(p.policy_file);
  auto result = s->add_override(permanent(FilesystemOverride{"/b", FileOperations::all()}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Failed to read policy at path " + p.policy_file.string());
  EXPECT_EQ(s->override_count(), 1u);

  // The unclosed bracket makes the file readable but not parsable. Only the start of the message
  // is compared, as the rest is the detail of the parse error.
  write_file(p.policy_file, "schema_version: [\n");
  result = s->add_override(permanent(FilesystemOverride{"/b", FileOperations::all()}));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Failed to read policy: ")) << result.error();
  EXPECT_EQ(s->override_count(), 1u);
}

// A learned rule the file did not take was allowed all the same: the session keeps the first
// failure for its program to report. A refused override of the user's own is answered to them and
// kept nowhere, and a learned name that is not written on purpose is no failure.
TEST(OverrideWriteBack, AFailedWriteOfALearnedRuleIsKept) {
  // The field kept says whether write_back_failure must hold a message after act has run. The
  // results of the calls in act are ignored on purpose, because the session itself has to remember
  // the failure.
  struct Case {
    const char* name;
    std::function<void(SessionPolicy&, const fs::path& project)> act;
    bool kept;
  };
  const Case cases[] = {
      {"file",
       [](SessionPolicy& s, const fs::path& project) {
         s.evaluate_filesystem((project / "out.txt").string(), FileOperation::Write, kCtx);
       },
       true},
      {"exec",
       [](SessionPolicy& s, const fs::path&) {
         s.evaluate_exec("/usr/bin/make", std::vector<std::string>{"make"}, kCtx);
       },
       true},
      {"device", [](SessionPolicy& s, const fs::path&) { s.evaluate_io_device("IOUSB", kCtx); },
       true},
      {"network, learned by the filter",
       [](SessionPolicy& s, const fs::path&) {
         // Enters through add_override just like the user's own, but the text in the last field
         // marks it as learned, so its failure is kept.
         s.add_override(PolicyOverride{Action::Allow, RuleLifetime::Permanent,
                                       NetworkOverride{"example.com", {443}, std::nullopt},
                                       std::string("observed")});
       },
       true},
      {"the user's own permanent override",
       [](SessionPolicy& s, const fs::path&) {
         s.add_override(permanent(FilesystemOverride{"/b", FileOperations::all()}));
       },
       false},
      {"a name that reads as a pattern",
       [](SessionPolicy& s, const fs::path& project) {
         // No write is attempted for such a name, so the broken file goes unnoticed.
         s.evaluate_filesystem((project / "a*b").string(), FileOperation::Write, kCtx);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new session, because a session holds on to its first failure and would
    // carry it into the next case.
    Project p("schema_version: 1\n");
    auto s = p.session(SandboxMode::Observe);
    // Broken only now, since opening the session needs a file that parses.
    write_file(p.policy_file, "schema_version: [\n");
    c.act(*s, p.project);
    const auto failure = s->write_back_failure();
    EXPECT_EQ(failure.has_value(), c.kept);
    if (failure) {
      EXPECT_TRUE(failure->starts_with("Failed to read policy: ")) << *failure;
    }
  }

  // Rules that reach the file leave nothing; the first failure stays the one reported.
  Project p("schema_version: 1\n");
  auto s = p.session(SandboxMode::Observe);
  s->evaluate_filesystem((p.project / "a.txt").string(), FileOperation::Write, kCtx);
  EXPECT_EQ(s->write_back_failure(), std::nullopt);
  // Two different failures follow: the file is missing for b.txt and unparsable for c.txt. Their
  // messages differ, so the final comparison shows which of them was kept.
  fs::remove(p.policy_file);
  s->evaluate_filesystem((p.project / "b.txt").string(), FileOperation::Write, kCtx);
  write_file(p.policy_file, "schema_version: [\n");
  s->evaluate_filesystem((p.project / "c.txt").string(), FileOperation::Write, kCtx);
  EXPECT_EQ(s->write_back_failure(), "Failed to read policy at path " + p.policy_file.string());
}

// A FIFO in place of the policy file once blocked the re-read for ever, with the lock of that
// file held: every session of the project stalled.
TEST(OverrideWriteBack, PolicyFileThatIsNoRegularFileFailsAtOnce) {
  Project p("schema_version: 1\n");
  auto s = p.session();
  // Opened while the file is still regular, so that a second session can try the lock after the
  // first one has failed.
  auto other = p.session();
  fs::remove(p.policy_file);
  // Opening a FIFO for reading normally waits for a writer. None ever comes here, so a write-back
  // that simply opened the path would hang the test.
  ASSERT_EQ(::mkfifo(p.policy_file.c_str(), 0600), 0);
  auto result = s->add_override(permanent(FilesystemOverride{"/b", FileOperations::all()}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Failed to read policy: not a regular file");
  EXPECT_EQ(s->override_count(), 0u);

  // The lock of the file is free again.
  fs::remove(p.policy_file);
  write_file(p.policy_file, "schema_version: 1\n");
  EXPECT_TRUE(other->add_override(permanent(FilesystemOverride{"/c", FileOperations::all()})));
}

// The rule for /a already covers the override, yet the file is still written in the canonical
// form: with the header, in block style and sorted by path. A rule for all operations has no
// operations line.
TEST(OverrideWriteBack, RewriteIsCanonicalEvenWithoutChange) {
  Project p("schema_version: 1\nfiles:\n  rules:\n    - {path: /b}\n    - {path: /a}\n");
  auto s = p.session();
  ASSERT_TRUE(s->add_override(permanent(FilesystemOverride{"/a", FileOperations::all()})));
  EXPECT_EQ(p.text(),
            kHeader + "schema_version: 1\nfiles:\n  rules:\n  - path: /a\n  - path: /b\n");
}

TEST(OverrideWriteBackRootTest, FileAndDirectoryGoToTheHomeOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  Project p("schema_version: 1\n");
  // Just the home changes hands here. The file and its directory still belong to root, so finding
  // 4321 on them later proves that the write-back set it. User and group ids differ, so a mix-up
  // would show.
  ASSERT_EQ(::chown(p.home.c_str(), 4321, 8765), 0);
  auto s = p.session();
  ASSERT_TRUE(s->add_override(permanent(FilesystemOverride{"/a", FileOperations::all()})));
  struct stat st {};
  ASSERT_EQ(::stat(p.policy_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 8765u);
  ASSERT_EQ(::stat(p.policy_file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);

  // A link in place of the policy directory is not followed to its target.
  TempDir elsewhere;
  Project linked("schema_version: 1\n");
  ASSERT_EQ(::chown(linked.home.c_str(), 4321, 8765), 0);
  fs::path real = elsewhere / "real";
  fs::create_directories(real);
  // The order of these steps matters: fs::remove deletes a directory only when it is empty, and
  // the link can take the name only once the directory is gone.
  fs::rename(linked.policy_file, real / "policy.yml");
  fs::remove(linked.policy_file.parent_path());
  fs::create_directory_symlink(real, linked.policy_file.parent_path());
  auto t = linked.session();
  ASSERT_TRUE(t->add_override(permanent(FilesystemOverride{"/a", FileOperations::all()})));
  // The target was created by root, so uid 0 shows that the change of owner did not pass through
  // the link.
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

TEST(OverrideWriteBackRootTest, DirectoryThatOthersMayWriteToKeepsItsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  // A policy file in a shared directory such as /tmp: the file goes to the user, the directory
  // stays with its owner.
  Project p("schema_version: 1\n");
  ASSERT_EQ(::chown(p.home.c_str(), 4321, 8765), 0);
  const fs::path dir = p.policy_file.parent_path();
  // World-writable with the sticky bit, the usual mode of /tmp.
  ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
  auto s = p.session();
  ASSERT_TRUE(s->add_override(permanent(FilesystemOverride{"/a", FileOperations::all()})));
  struct stat st {};
  ASSERT_EQ(::stat(p.policy_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
}

// Each session holds only its own overrides in memory, so writing out that view would drop the
// other's rules. Reading, merging and replacing the file must happen as one step under its lock.
// The prefixes /a/ and /b/ keep the 20 rules of each side distinct, so a lost update would leave
// fewer than 40.
TEST(OverrideWriteBack, TwoSessionsOfOneFileKeepEachOthersRules) {
  Project p("schema_version: 1\n");
  auto a = p.session();
  auto b = p.session();
  // A failed ASSERT returns from the lambda alone, so it ends this thread's loop and both threads
  // are still joined.
  std::thread ta([&] {
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(a->add_override(
          permanent(FilesystemOverride{"/a/" + std::to_string(i), FileOperations::all()})));
    }
  });
  std::thread tb([&] {
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(b->add_override(
          permanent(FilesystemOverride{"/b/" + std::to_string(i), FileOperations::all()})));
    }
  });
  ta.join();
  tb.join();
  auto policy = parse_policy_file(p.policy_file);
  ASSERT_TRUE(policy);
  EXPECT_EQ(policy->files->rules.size(), 40u);
}

TEST(AuditExitIntegrationTest, BufferedAuditRecordsReachTheFileAtExit) {
  TempDir dir;
  // The test needs a process that really exits, and the child can do so without ending the test
  // run.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The initialised state is inherited through the fork. Code 77 tells the parent to skip, and
    // _Exit leaves without running exit handlers.
    if (audit::is_initialized()) std::_Exit(77);  // an earlier test of this process owns it
    audit::init(dir / "logs", "");
    auto s = SessionPolicy::create("EXIT", Policy{});
    s->evaluate_filesystem("/x", FileOperation::Read, kCtx);  // one record, below the batch size
    // Runs exit handlers and static destructors but does not destroy the local session. With no
    // flush called, the record has to be written during this phase.
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit status means something only after a normal exit; a child ended by a signal fails
  // here.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "the audit writer of this process is taken";
  EXPECT_NE(read_file(dir / "logs" / "audit.log").find("\"session_id\":\"EXIT\""),
            std::string::npos);
}

}  // namespace
}  // namespace tarn::policy
