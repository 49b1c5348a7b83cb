/*
 * Checks what the linter reports about a policy file, its exit status, and what its fix mode
 * writes back. Each test writes a policy to a temporary directory, runs lint_policy through a
 * capture, then compares the messages and often the file afterwards. The system directories that
 * count as links into /private are passed in as a list, so the macOS findings can be tested on
 * another system. Fix mode rewrites paths first, then cleans up rules that have become equal, and
 * saves only if something was fixed.
 */
#include "commands/lint.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "commands/lint_rules.h"
#include "support/command_output.h"
#include "support/temp_dir.h"
#include "support/unwritable_dir.h"

namespace tarn::policy::commands {
namespace {

namespace fs = std::filesystem;
using testing::capture;
using testing::CommandOutput;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Stands in for the macOS layout, where these directories are links into /private. Tests whose own
// files lie under /tmp must pass an empty list instead, or their paths would be reported too.
const std::vector<std::string> kMacos = {"/tmp", "/var", "/etc"};

CommandOutput lint(const fs::path& file, bool fix,
                   const std::vector<std::string>& prefixes = kMacos) {
  // lint_policy takes one stream only, for findings and the fix summary alike, so the captured
  // output stays empty.
  return capture([&](auto& out, auto& err) {
    (void)out;
    return lint_policy(file.string(), fix, err, prefixes);
  });
}

// Findings of a policy without fixing, as the macOS layout of linked system directories gives
// them.
struct CheckCase {
  const char* name;
  const char* policy;
  std::int32_t status;
  // The complete expected text, so an extra finding fails the case as much as a missing one.
  const char* err;
};

class LintCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(LintCheck, PrintsFindingsSortedBySeverity) {
  const CheckCase& c = GetParam();
  TempDir dir;
  write_file(dir / "policy.yml", c.policy);
  const CommandOutput run = lint(dir / "policy.yml", false);
  EXPECT_EQ(run.status, c.status);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, c.err);
  // Without fix the file must stay exactly as it was, even when there are errors to report.
  EXPECT_EQ(read_file(dir / "policy.yml"), c.policy);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LintCheck,
    ::testing::Values(
        CheckCase{"UnresolvedTmpIsAnError",
                  "schema_version: 1\nfiles:\n  rules:\n    - path: /a\n    - path: /b\n"
                  "    - path: /c\n    - path: /tmp/build\n",
                  1,
                  "error: files rule 3: /tmp/build will not match — ES resolves to "
                  "/private/tmp/build\n"},
        CheckCase{"ResolvedTwinMakesItInfo",
                  "schema_version: 1\nfiles:\n  rules:\n    - path: /tmp/build\n"
                  "    - path: /private/tmp/build\n",
                  0,
                  "info: files rule 0: /tmp/build is redundant — /private/tmp/build already "
                  "exists (ES resolves to /private/...)\n"},
        CheckCase{"PrefixesOnlyAsWholeComponents",
                  "schema_version: 1\nfiles:\n  rules:\n    - path: /tmpdata/x\n"
                  "    - path: /variable\n",
                  0, ""},
        CheckCase{"ExecRulesToo",
                  "schema_version: 1\nexec:\n  rules:\n    - path: /etc\n    - path: /var/bin/x\n",
                  1,
                  "error: exec rule 0: /etc will not match — ES resolves to /private/etc\n"
                  "error: exec rule 1: /var/bin/x will not match — ES resolves to "
                  "/private/var/bin/x\n"},
        CheckCase{"CatchAllRules",
                  "schema_version: 1\nfiles:\n  rules:\n    - path: /**\n    - path: /\n"
                  "    - path: '*'\n      action: deny\nexec:\n  rules:\n    - path: /\n"
                  "      action: deny\nnetwork:\n  rules:\n    - host: '*.*'\n      ports: [443]\n"
                  "    - host: 0.0.0.0/0\nio_devices:\n  rules:\n    - class: '**'\n"
                  "    - class: '*'\n      action: deny\n",
                  0,
                  "warning: files rule 0: allow on /** permits all filesystem access\n"
                  "warning: network rule 0: allow on *.* permits all network access\n"
                  "warning: io_devices rule 0: allow on ** permits all IOKit device access\n"
                  "info: exec rule 0: deny on / denies all process execution\n"},
        CheckCase{"EnvironmentAllowAll",
                  "schema_version: 1\nenvironment:\n  rules:\n    allow: all\n    deny: []\n", 0,
                  "warning: environment: allow: all with no deny list exposes all environment "
                  "variables\n"},
        CheckCase{"EnvironmentAllowAllWithDeny",
                  "schema_version: 1\nenvironment:\n  rules:\n    allow: all\n    deny: [SECRET]\n",
                  0, ""},
        CheckCase{"ErrorsBeforeWarningsBeforeInfos",
                  "schema_version: 1\nfiles:\n  rules:\n    - path: /\n      action: deny\n"
                  "    - path: /**\n    - path: /var/x\n",
                  1,
                  "error: files rule 2: /var/x will not match — ES resolves to /private/var/x\n"
                  "warning: files rule 1: allow on /** permits all filesystem access\n"
                  "info: files rule 0: deny on / denies all filesystem access\n"},
        CheckCase{"Nothing", "schema_version: 1\nfiles:\n  rules:\n    - path: ./**\n", 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LintPolicy, FixRewritesUnderPrivateAndSaves) {
  TempDir dir;
  write_file(dir / "policy.yml",
             "schema_version: 1\nfiles:\n  rules:\n    - path: /a\n    - path: /b\n"
             "    - path: /c\n    - path: /tmp/build\n");
  const CommandOutput run = lint(dir / "policy.yml", true);
  // The same policy gives status 1 when only checked; once the error is fixed the run counts as a
  // success.
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "Fixed 1 issues in policy.yml\n");
  // The item is indented by two spaces where the input had four: saving writes the policy out
  // afresh and does not patch the old text.
  EXPECT_NE(read_file(dir / "policy.yml").find("  - path: /private/tmp/build\n"),
            std::string::npos);
}

// Rewriting turns the first path into /private/tmp/build, which the second rule already has. The
// clean-up must then join their operations, read and write, because dropping either rule whole
// would lose a permission.
TEST(LintPolicy, FixThenCleanUpKeepsOneRuleWithBothOperations) {
  TempDir dir;
  write_file(dir / "policy.yml",
             "schema_version: 1\nfiles:\n  rules:\n    - path: /tmp/build\n"
             "      operations: [read]\n    - path: /private/tmp/build\n"
             "      operations: [write]\n");
  const CommandOutput run = lint(dir / "policy.yml", true);
  EXPECT_EQ(run.status, 0);
  // The count is 1: joining the two rules is not counted as a fix.
  EXPECT_EQ(run.err, "Fixed 1 issues in policy.yml\n");
  EXPECT_TRUE(read_file(dir / "policy.yml")
                  .ends_with("files:\n  rules:\n  - path: /private/tmp/build\n    operations:\n"
                             "    - read\n    - write\n"))
      << read_file(dir / "policy.yml");
}

TEST(LintPolicy, FixWithNothingToFixWritesNothing) {
  TempDir dir;
  // The clean-up would merge these, but without a fix nothing is saved.
  const std::string policy =
      "schema_version: 1\nfiles:\n  rules:\n    - path: /x\n    - path: /x\n";
  write_file(dir / "policy.yml", policy);
  const CommandOutput run = lint(dir / "policy.yml", true);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // Were the policy saved, the two equal rules would become one and the text would change.
  EXPECT_EQ(read_file(dir / "policy.yml"), policy);
}

TEST(LintPolicy, SystemDirectoriesThatAreNoLinksHereAreFine) {
  // On this machine /tmp is a real directory, so a rule on /tmp/x matches as written.
  std::error_code ec;
  // The overload with an error code does not throw; if /tmp cannot be examined it returns false
  // and the test goes on.
  if (fs::is_symlink("/tmp", ec)) GTEST_SKIP() << "/tmp is a link on this machine";
  EXPECT_TRUE(std::find(private_link_prefixes_here().begin(), private_link_prefixes_here().end(),
                        "/tmp") == private_link_prefixes_here().end());
  TempDir dir;
  write_file(dir / "policy.yml", "schema_version: 1\nfiles:\n  rules:\n    - path: /tmp/x\n");
  // Fix is on, so an empty error text also shows that no rewrite was made, as one would print a
  // summary.
  const CommandOutput run = capture([&](auto&, auto& err) {
    return lint_policy((dir / "policy.yml").string(), true, err, private_link_prefixes_here());
  });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
}

TEST(LintPolicy, LinksOnDiskAreReportedAndFixedToTheirCanonicalPath) {
  TempDir dir;
  // The temporary directory may itself be reached through a link. Starting from its canonical path
  // lets the expected targets below be compared as plain text.
  const fs::path real = fs::canonical(dir.path());
  fs::create_directory(real / "target");
  write_file(real / "target/tool", "");
  fs::create_directory_symlink(real / "target", real / "linked");
  fs::create_symlink(real / "target/tool", real / "tool-link");
  // This link has no target to resolve to, so it is expected to go unreported and to survive the
  // fix as written.
  fs::create_symlink(real / "missing", real / "dangling");

  // Rule 0 is a link, rule 1 a dangling link, rule 2 a plain file reached through a linked
  // directory, and rule 3 uses $HOME, which the saved file spells as ~.
  const std::string policy =
      "schema_version: 1\nfiles:\n  rules:\n    - path: " + (real / "tool-link").string() +
      "\n    - path: " + (real / "dangling").string() +
      "\n    - path: " + (real / "linked/tool").string() + "\n    - path: $HOME/x\n";
  write_file(real / "policy.yml", policy);

  // The temporary directory lies under /tmp: lint it with this system's layout, no links.
  const CommandOutput check = lint(real / "policy.yml", false, {});
  EXPECT_EQ(check.status, 0);
  // Only a path that is itself a link is reported; one through a linked directory is not.
  EXPECT_EQ(check.err, "warning: files rule 0: " + (real / "tool-link").string() +
                           " is a symlink to " + (real / "target/tool").string() +
                           " — rule may not match as expected\n");

  const CommandOutput fixed = lint(real / "policy.yml", true, {});
  EXPECT_EQ(fixed.status, 0);
  // The check printed one finding, yet two fixes are counted, so the two numbers need not agree.
  EXPECT_EQ(fixed.err, "Fixed 2 issues in policy.yml\n");
  // Four rules become three: tool-link and linked/tool both end as target/tool. The dangling path
  // now stands before it, so the saved order is not the input order.
  const std::string text = read_file(real / "policy.yml");
  // Both now name the link's target, and the clean-up keeps one of them.
  EXPECT_TRUE(text.ends_with("  - path: " + (real / "dangling").string() + "\n  - path: " +
                             (real / "target/tool").string() + "\n  - path: ~/x\n"))
      << text;
}

TEST(LintPolicy, ParseFailure) {
  TempDir dir;
  // Two faults in one rule: a number as the path and an unknown key.
  write_file(dir / "policy.yml", "schema_version: 1\nfiles: {rules: [{path: 3, bogus: 1}]}\n");
  const CommandOutput run = lint(dir / "policy.yml", true);
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.starts_with("error: Failed to parse policy.yml:\n  ")) << run.err;
  // Two line ends mean the heading and a single detail line, although the rule has two faults.
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2) << run.err;
}

TEST(LintPolicy, SaveFailurePrintsNoFindings) {
  TempDir dir;
  // The rule needs a fix, because a policy with nothing to fix would not be saved and the failure
  // would never occur.
  write_file(dir / "p/policy.yml", "schema_version: 1\nfiles:\n  rules:\n    - path: /tmp/x\n");
  // Declared outside the block so that the result outlives the lock, which ends before the checks
  // and before the temporary directory is destroyed.
  CommandOutput run;
  {
    testing::UnwritableDir locked(dir / "p");
    // Some accounts, such as root, can write regardless of permissions, and then the save could
    // not be made to fail.
    if (!locked.ok()) GTEST_SKIP() << "cannot make a directory unwritable here";
    run = lint(dir / "p/policy.yml", true);
  }
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.starts_with("error: ")) << run.err;
  // A single line: neither the finding on /tmp/x nor a summary of fixes may claim a change that
  // was not saved.
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
}

// An empty result means that the path needs no rewriting. A prefix counts only as a whole
// component of an absolute path, so /tmpfiles and tmp/x are left alone, and so is a path already
// under /private, which keeps a second pass from adding the prefix again. An empty prefix list
// turns rewriting off.
TEST(MacosSymlinkResolved, Table) {
  EXPECT_EQ(macos_symlink_resolved("/tmp"), "/private/tmp");
  EXPECT_EQ(macos_symlink_resolved("/var/folders/x"), "/private/var/folders/x");
  EXPECT_EQ(macos_symlink_resolved("/etc/hosts"), "/private/etc/hosts");
  EXPECT_EQ(macos_symlink_resolved("/tmpfiles"), std::nullopt);
  EXPECT_EQ(macos_symlink_resolved("tmp/x"), std::nullopt);
  EXPECT_EQ(macos_symlink_resolved("/private/tmp/x"), std::nullopt);
  EXPECT_EQ(macos_symlink_resolved("/tmp/x", {}), std::nullopt);
}

}  // namespace
}  // namespace tarn::policy::commands
