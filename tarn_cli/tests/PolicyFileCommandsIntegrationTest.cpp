/*
 * Runs the built program on policy files in throwaway projects and compares its exit status, both
 * output streams and the files it leaves behind. Most tests are tables of Case rows, which
 * expectCase plays one at a time: write the files, make the links, run the command, compare. The
 * expected texts come from the helpers and constants at the top, so a change in the canonical YAML
 * or in what init writes is made there once. The other tests drive PolicyProject directly, where
 * several runs share one project or a recording server has to be watched.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "CommandSupport.h"
#include "PolicyCommandRun.h"
#include "RecordingServer.h"

namespace tarn::cli {
namespace {

using testing::PolicyProject;

// Takes the address from defaultRegistryURL(), so the expected text follows the default registry.
// The blank line after the comment counts too, since whole files are compared with this text.
std::string schemaComment() {
  return "# yaml-language-server: $schema=" + defaultRegistryURL() + "/schemas/policy/v1.json\n\n";
}

// Written in a style the formatter changes, with indented list items and a flow-style operations
// list, so a format that did nothing would fail against canonicalValid(). Its single rule also
// gives lint nothing to warn about and merge nothing to merge.
const std::string kValid =
    "schema_version: 1\n"
    "files:\n"
    "  rules:\n"
    "    - path: /data/a\n"
    "      operations: [read]\n";

// What kValid becomes after format or expand: the schema comment comes first, list dashes stand
// level with their key and operations take one line each. It is written out by hand rather than
// derived, so that it checks the writer independently.
std::string canonicalValid() {
  return schemaComment() +
         "schema_version: 1\n"
         "files:\n"
         "  rules:\n"
         "  - path: /data/a\n"
         "    operations:\n"
         "    - read\n";
}

const std::string kAllowAll =
    "schema_version: 1\n"
    "files:\n"
    "  rules:\n"
    "    - path: /**\n"
    "    - path: /data/a\n";

// "{dir}" in the texts of a case stands for the project directory.
const std::string kThroughLink =
    "schema_version: 1\n"
    "files:\n"
    "  rules:\n"
    "    - path: {dir}/link\n";

const std::string kFiveDataRules =
    "schema_version: 1\n"
    "files:\n"
    "  rules:\n"
    "    - {path: /data/a, operations: [read]}\n"
    "    - {path: /data/b, operations: [read]}\n"
    "    - {path: /data/c, operations: [read]}\n"
    "    - {path: /data/d, operations: [read]}\n"
    "    - {path: /data/e, operations: [read]}\n";

// Ends after "[y/N] " without a line break, and the answer does not appear in standard output. The
// result message therefore follows on the same line, which is why the cases simply append it.
const std::string kMergePrompt =
    "Merge 5 file rules (read):\n"
    "  /data/a\n"
    "  /data/b\n"
    "  /data/c\n"
    "  ...(2 more)\n"
    "Into:\n"
    "  /data/**\n"
    "[y/N] ";

// The base policy beside the build's bin/, laid out as installed.
std::string basePolicy() {
  // The first parent_path() drops the program's name and the second its directory: /b/bin/tarn
  // leads to /b, and so to /b/share/tarn/policies/linux-base.yml.
  return std::filesystem::path(TARN_CLI_BINARY).parent_path().parent_path().string() +
         "/share/tarn/policies/linux-base.yml";
}

// Builds, byte for byte, the policy that init is expected to write when it detects the
// dependencies in `extra`. The result is compared with whole files, so the order of sections, of
// rules and of `extra` itself matters.
std::string initWithDependencies(const std::vector<std::string>& extra) {
  std::string text = schemaComment() +
                     "schema_version: 1\ndependencies:\n  linux-base:\n    path: \"" +
                     basePolicy() + "\"\n";
  // Detected dependencies are written as comments, so the new policy really depends on the
  // installed base alone. For example "tarn/git" gives the line "  # tarn/git: ^0". With nothing
  // detected the heading line is left out as well.
  if (!extra.empty()) text += "  # From the registry, where one can be reached (tarn add NAME):\n";
  for (const auto& dependency : extra) text += "  # " + dependency + ": ^0\n";
  // Over the base, the sockets of the user's services outside any session are refused.
  std::string services;
  // The entries that begin with @ carry their own single quotes, because YAML does not let a plain
  // scalar start with that character. The order is that of the written file.
  for (const char* place :
       {"/tmp/tmux-*/**", "/tmp/screens/**", "/run/screen/**", "/tmp/ssh-*/**", "/tmp/.X11-unix/**",
        "'@/tmp/.X11-unix/**'", "/tmp/.ICE-unix/**", "'@/tmp/.ICE-unix/**'", "/tmp/dbus-*",
        "'@/tmp/dbus-*'", "/run/user/**", "/run/dbus/**", "/run/systemd/private", "~/.gnupg/S.*"}) {
    services += std::string("  - path: ") + place + "\n    action: deny\n";
  }
  // The rule for the project directory comes before the deny rules. The network, exec and
  // io_devices sections are written out even though their rule lists are empty.
  return text + "files:\n  rules:\n  - path: ./**\n" + services +
         "network:\n  rules: []\nexec:\n  rules: []\nio_devices:\n  rules: []\n";
}

// What a file holds after the command.
struct After {
  // Unchanged compares with the text the case wrote beforehand, so its path must be a key of
  // Case::files. Equals compares the whole file with `text`, Contains looks for `text` within it,
  // and Absent passes when the file cannot be read. Unchanged and Absent ignore `text`.
  enum Kind { Unchanged, Equals, Contains, Absent };
  std::string path;
  Kind kind;
  std::string text = {};
};

// The tables fill this by position and many rows stop early to take the defaults. A new field
// therefore belongs at the end with a default of its own; placed anywhere else it would shift the
// values of existing rows.
struct Case {
  std::string name;
  std::vector<std::string> args;
  std::map<std::string, std::string> files;  // project-relative path -> text, before the command
  std::string input;
  int status;
  std::string out;
  std::string err;
  bool errIsPrefix = false;  // the rest is the system's or the reader's own message
  std::vector<After> after = {};
  std::map<std::string, std::string> links = {};  // project-relative link -> target
};

// Each project lives in its own temporary directory, so a table cannot spell out absolute paths
// and uses the placeholder instead. Text without the placeholder comes back as it was.
std::string withDir(std::string text, const PolicyProject& project) {
  const std::string dir = project.project().string();
  for (auto at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}", at)) {
    text.replace(at, 5, dir);
    // Continues behind the inserted path, so that the path itself is never searched and the loop
    // ends whatever the directory is called.
    at += dir.size();
  }
  return text;
}

// Plays one case in a project of its own, so nothing a command writes can reach the next case. The
// EXPECT checks let the remaining checks run and report together; the one ASSERT leaves this
// function only, and the table's loop goes on.
void expectCase(const Case& c) {
  SCOPED_TRACE(c.name);
  PolicyProject project;
  // Files are written before the links are made, so that a link's target already exists as a
  // directory when the command runs. The placeholder is filled in here as well as in the expected
  // texts, or the two would not match.
  for (const auto& [path, text] : c.files) project.write(path, withDir(text, project));
  for (const auto& [link, target] : c.links) {
    // A relative target is resolved from the directory that holds the link: link -> target in the
    // project's top directory leads to the project's own target/.
    std::filesystem::create_directory_symlink(target, project.project() / link);
  }
  const auto r = project.run(c.args, c.input);
  EXPECT_EQ(r.status, c.status) << r.err;
  // Standard output is compared whole in every case, including those where only the start of
  // standard error is known.
  EXPECT_EQ(r.out, withDir(c.out, project));
  const std::string err = withDir(c.err, project);
  if (c.errIsPrefix) {
    // Actual output shorter than the prefix is simply unequal to it here, as substr stops at the
    // end of the string.
    EXPECT_EQ(r.err.substr(0, err.size()), err) << r.err;
    // The prefix has to be followed by something: an error that announces a reason and then gives
    // none fails the case.
    EXPECT_GT(r.err.size(), err.size());
  } else {
    EXPECT_EQ(r.err, err);
  }
  for (const auto& a : c.after) {
    const auto text = project.read(a.path);
    switch (a.kind) {
      case After::Unchanged:
        // read() returns an optional, so a file the command removed is unequal to the text and
        // fails here without a separate check. The placeholder is filled in again because the file
        // was written that way.
        EXPECT_EQ(text, withDir(c.files.at(a.path), project)) << a.path;
        break;
      case After::Equals:
        EXPECT_EQ(text, withDir(a.text, project)) << a.path;
        break;
      case After::Contains:
        // Must come before the search, which dereferences the optional. A missing file ends this
        // case here.
        ASSERT_TRUE(text) << a.path;
        EXPECT_NE(text->find(withDir(a.text, project)), std::string::npos) << a.path << ":\n"
                                                                           << *text;
        break;
      case After::Absent:
        EXPECT_FALSE(text) << a.path;
        break;
    }
  }
}

// The path a command uses when no --policy is given, relative to the project directory. Most
// messages name only the last part, "policy.yml"; the refusal to overwrite shows the whole path.
const char* const kPolicy = ".tarn/policy.yml";

// The skill file goes beside the policy: into .tarn/ by default, into the current directory for
// "--policy p.yml". An existing policy is an error only when no skill file is wanted either;
// otherwise init keeps the policy, writes SKILL.md and succeeds. The rows with an unusable policy
// path also check that no skill file was left behind.
TEST(PolicyFileCommandsIntegrationTest, Init) {
  const Case cases[] = {
      {"defaults in an empty project",
       {"init"},
       {},
       "",
       0,
       "Created policy.yml\nCreated SKILL.md\n",
       "",
       false,
       {{kPolicy, After::Equals, initWithDependencies({})},
        {".tarn/SKILL.md", After::Contains, "name: tarn-sandbox\n"}}},
      {"markers of the current directory",
       {"init", "--no-skill"},
       {{".git/HEAD", "ref: refs/heads/main\n"}, {"package.json", "{}\n"}},
       "",
       0,
       "Created policy.yml\n",
       "",
       false,
       {{kPolicy, After::Equals, initWithDependencies({"tarn/git", "tarn/js-dev"})},
        {".tarn/SKILL.md", After::Absent}}},
      {"no dependencies and no skill file",
       {"init", "--no-deps", "--no-skill"},
       {{".git/HEAD", "ref: refs/heads/main\n"}},
       "",
       0,
       "Created policy.yml\n",
       "",
       false,
       {{kPolicy, After::Contains, "    - __CFBundleIdentifier\nio_devices:\n"},
        {".tarn/SKILL.md", After::Absent}}},
      {"a bare file name lands in the current directory",
       {"init", "--policy", "p.yml"},
       {},
       "",
       0,
       "Created p.yml\nCreated SKILL.md\n",
       "",
       false,
       {{"p.yml", After::Equals, initWithDependencies({})},
        {"SKILL.md", After::Contains, "## Read Policy"}}},
      {"existing policy without --force",
       {"init", "--no-skill"},
       {{kPolicy, kValid}},
       "",
       1,
       "",
       "error: File already exists: .tarn/policy.yml. Use --force to overwrite\n",
       false,
       {{kPolicy, After::Unchanged}}},
      {"existing policy, skill file still wanted",
       {"init"},
       {{kPolicy, kValid}},
       "",
       0,
       "Created SKILL.md\n",
       "",
       false,
       {{kPolicy, After::Unchanged}, {".tarn/SKILL.md", After::Contains, "name: tarn-sandbox\n"}}},
      {"--force replaces both",
       {"init", "--force"},
       {{kPolicy, kValid}, {".tarn/SKILL.md", "old\n"}},
       "",
       0,
       "Created policy.yml\nCreated SKILL.md\n",
       "",
       false,
       {{kPolicy, After::Equals, initWithDependencies({})},
        {".tarn/SKILL.md", After::Contains, "name: tarn-sandbox\n"}}},
      {"an empty policy path",
       {"init", "--policy", ""},
       {},
       "",
       1,
       "",
       "error: No policy file path given\n",
       false,
       {{"SKILL.md", After::Absent}}},
      {"a directory as the policy",
       {"init", "--policy", "sub", "--force"},
       {{"sub/keep", "x\n"}},
       "",
       1,
       "",
       "error: sub is a directory, not a policy file\n",
       false,
       {{"sub/keep", After::Unchanged}, {"SKILL.md", After::Absent}}},
  };
  for (const auto& c : cases) expectCase(c);
}

// What `tarn init` writes loads with no registry: the check of the new policy passes offline,
// its one dependency the installed base.
TEST(PolicyFileCommandsIntegrationTest, InitWritesAPolicyThatLoadsOffline) {
  PolicyProject project;
  // The marker makes init add a suggestion from the registry. The count of one dependency in the
  // check below shows that the suggestion stays a comment.
  project.write(".git/HEAD", "ref: refs/heads/main\n");
  // Without the policy file the checks below would say nothing about init, so a failure stops the
  // test here.
  ASSERT_EQ(project.run({"init", "--no-skill"}).status, 0);
  const auto check = project.run({"check", "--offline", "--verbose"});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.out, "✓ policy.yml is valid (1 dependency checked)\n");
  EXPECT_EQ(check.err, "");
  // The same policy without --offline, and with a loopback address in place of the real registry.
  // Nothing in the policy has to come from a registry, so the status is still 0.
  const auto online = project.run({"check", "--registry", "http://127.0.0.1:9"});
  EXPECT_EQ(online.status, 0) << online.err;
}

// Success of check is silent unless verbose is asked for, and its findings go to standard error.
// format rewrites the file and expand prints, but both give the same canonical text. The publish
// section added to one expand case is missing from the expected output, so expand must drop it.
TEST(PolicyFileCommandsIntegrationTest, CheckFormatExpand) {
  // The xml case also names a policy that does not exist: getting the complaint about the format,
  // and not one about the file, proves which is checked first. The refused schema version 2 must
  // leave the file as it was.
  const Case cases[] = {
      {"check of a valid policy prints nothing", {"check"}, {{kPolicy, kValid}}, "", 0, "", ""},
      {"check -v", {"check", "-v"}, {{kPolicy, kValid}}, "", 0, "✓ policy.yml is valid\n", ""},
      {"check --verbose",
       {"check", "--verbose", "--offline"},
       {{kPolicy, kValid}},
       "",
       0,
       "✓ policy.yml is valid\n",
       ""},
      {"check of a missing file",
       {"check", "--policy", "nothing.yml"},
       {},
       "",
       1,
       "",
       "✗ nothing.yml has errors:\n  - ",
       true},
      {"check of a missing local dependency",
       {"check", "--verbose"},
       {{kPolicy, "schema_version: 1\ndependencies:\n  base: {path: ../base/policy.yml}\n"}},
       "",
       1,
       "",
       "✗ policy.yml has errors:\n  - ",
       true},
      {"format of a bare file name",
       {"format", "--policy", "p.yml"},
       {{"p.yml", kValid}},
       "",
       0,
       "Formatted p.yml\n",
       "",
       false,
       {{"p.yml", After::Equals, canonicalValid()}}},
      {"format of the default path",
       {"format"},
       {{kPolicy, kValid}},
       "",
       0,
       "Formatted policy.yml\n",
       "",
       false,
       {{kPolicy, After::Equals, canonicalValid()}}},
      {"format of a missing file",
       {"format"},
       {},
       "",
       1,
       "",
       "error: Failed to parse policy.yml:\n  ",
       true},
      {"format refuses schema version 2",
       {"format"},
       {{kPolicy, "schema_version: 2\n"}},
       "",
       1,
       "",
       "error: Failed to parse policy.yml:\n  ",
       true,
       {{kPolicy, After::Unchanged}}},
      {"expand as YAML",
       {"expand"},
       {{kPolicy, kValid + "publish:\n  name: me/p\n  version: 1.0.0\n"}},
       "",
       0,
       canonicalValid(),
       ""},
      {"expand with a format in capitals",
       {"expand", "--format", "YAML"},
       {{kPolicy, kValid}},
       "",
       0,
       canonicalValid(),
       ""},
      {"expand as JSON ends without a line break",
       {"expand", "--format", "json"},
       {{kPolicy, "schema_version: 1\n"}},
       "",
       0,
       "{\n  \"schema_version\": 1\n}",
       ""},
      {"expand refuses xml before reading anything",
       {"expand", "--format", "xml", "--policy", "nothing.yml"},
       {},
       "",
       1,
       "",
       "error: Invalid format 'xml'. Use 'yaml' or 'json'.\n"},
  };
  for (const auto& c : cases) expectCase(c);
}

// Lint findings are warnings on standard error and leave the status at 0; only a file that cannot
// be parsed makes it 1. With --fix, a rule for {dir}/link, where link points to target, becomes
// ./target. A declined merge is no failure either: it reports that there was nothing to merge and
// leaves the file alone.
TEST(PolicyFileCommandsIntegrationTest, LintAndMerge) {
  // target/file exists only to make target a directory. The answer "  Y \n" shows that spaces
  // around the reply and its case are ignored, while "n" and closed input both leave the rules as
  // they were.
  const Case cases[] = {
      {"lint warnings leave the status alone",
       {"lint"},
       {{kPolicy, kAllowAll}},
       "",
       0,
       "",
       "warning: files rule 0: allow on /** permits all filesystem access\n",
       false,
       {{kPolicy, After::Unchanged}}},
      {"lint of a rule through a link",
       {"lint"},
       {{kPolicy, kThroughLink}, {"target/file", ""}},
       "",
       0,
       "",
       "warning: files rule 0: {dir}/link is a symlink to {dir}/target — rule may not match as "
       "expected\n",
       false,
       {{kPolicy, After::Unchanged}},
       {{"link", "target"}}},
      {"lint --fix of a rule through a link",
       {"lint", "--fix"},
       {{kPolicy, kThroughLink}, {"target/file", ""}},
       "",
       0,
       "",
       "Fixed 1 issues in policy.yml\n",
       false,
       {{kPolicy, After::Contains, "  - path: ./target\n"}},
       {{"link", "target"}}},
      {"lint of a clean policy writes nothing",
       {"lint", "--fix"},
       {{kPolicy, kValid}},
       "",
       0,
       "",
       "",
       false,
       {{kPolicy, After::Unchanged}}},
      {"lint of a file that does not parse",
       {"lint", "--policy", "p.yml"},
       {{"p.yml", "schema_version: 1\nfiles: [\n"}},
       "",
       1,
       "",
       "error: Failed to parse p.yml:\n  ",
       true},
      {"merge with nothing to merge",
       {"merge"},
       {{kPolicy, kValid}},
       "",
       0,
       "No rules to merge in policy.yml\n",
       "",
       false,
       {{kPolicy, After::Unchanged}}},
      {"merge -y asks nothing",
       {"merge", "-y"},
       {{kPolicy, kFiveDataRules}},
       "",
       0,
       "Merged 4 rules in policy.yml\n",
       "",
       false,
       {{kPolicy, After::Contains, "  - path: /data/**\n    operations:\n    - read\n"}}},
      {"merge --yes",
       {"merge", "--yes"},
       {{kPolicy, kFiveDataRules}},
       "",
       0,
       "Merged 4 rules in policy.yml\n",
       "",
       false,
       {{kPolicy, After::Contains, "  - path: /data/**\n"}}},
      {"merge declined",
       {"merge"},
       {{kPolicy, kFiveDataRules}},
       "n\n",
       0,
       kMergePrompt + "No rules to merge in policy.yml\n",
       "",
       false,
       {{kPolicy, After::Unchanged}}},
      {"merge with closed input counts as no",
       {"merge"},
       {{kPolicy, kFiveDataRules}},
       "",
       0,
       kMergePrompt + "No rules to merge in policy.yml\n",
       "",
       false,
       {{kPolicy, After::Unchanged}}},
      {"merge accepted",
       {"merge"},
       {{kPolicy, kFiveDataRules}},
       "  Y \n",
       0,
       kMergePrompt + "Merged 4 rules in policy.yml\n",
       "",
       false,
       {{kPolicy, After::Contains, "  - path: /data/**\n"}}},
      {"merge of a missing file",
       {"merge", "-y"},
       {},
       "",
       1,
       "",
       "error: Failed to parse policy.yml:\n  ",
       true},
  };
  for (const auto& c : cases) expectCase(c);
}

// The parser refuses what a command does not declare, before the command function runs: the
// policy file is neither read nor written, and nothing goes to standard output.
TEST(PolicyFileCommandsIntegrationTest, UsageErrors) {
  // The rows cover flags given a value, options left without theirs, stray positional arguments,
  // and options that belong to another command, such as -v for lint or --yes for format.
  const std::vector<std::vector<std::string>> cases = {
      {"lint", "--fix=false"},  {"lint", "-v"},         {"check", "--policy"},
      {"check", "--registry"},  {"merge", "--no"},      {"merge", "-y", "extra"},
      {"format", "policy.yml"}, {"expand", "--format"}, {"init", "--no-skill=yes"},
      {"init", "--policy"},     {"format", "--yes"},    {"init", "-f"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    PolicyProject project;
    // This is a policy that merge -y would change, so finding it unchanged afterwards shows that
    // the command did not run.
    project.write(kPolicy, kFiveDataRules);
    const auto r = project.run(args);
    EXPECT_EQ(r.status, kUsageErrorStatus) << r.err;
    EXPECT_EQ(r.out, "");
    // The wording is the parser's own, so only the presence of a message is checked.
    EXPECT_FALSE(r.err.empty());
    EXPECT_EQ(project.read(kPolicy), kFiveDataRules);
    EXPECT_FALSE(project.read(".tarn/SKILL.md"));
  }
}

TEST(PolicyFileCommandsIntegrationTest, HelpListsTheCommandsAndTheirOptions) {
  PolicyProject project;
  const auto root = project.run({"--help"});
  EXPECT_EQ(root.status, 0);
  // Every sub-command of the program, in the order of the listing.
  const std::string listing = root.out.substr(root.out.find("Subcommands:\n"));
  // Collects the names from the lines indented by two spaces: a name starts three characters after
  // the line break's position and ends at the next space. A line indented further would yield an
  // empty name and fail the comparison below.
  std::vector<std::string> listed;
  for (std::size_t at = listing.find("\n  "); at != std::string::npos;
       at = listing.find("\n  ", at + 1)) {
    const std::size_t end = listing.find(' ', at + 3);
    if (end != std::string::npos) listed.push_back(listing.substr(at + 3, end - at - 3));
  }
  // The comparison is exact, so a new sub-command has to be added here too, at the place where the
  // help lists it.
  const std::vector<std::string> expected = {
      "run",    "observe",   "test",       "check",       "lint",   "init",     "add",
      "remove", "merge",     "format",     "expand",      "update", "outdated", "publish",
      "yank",   "search",    "info",       "auth",        "ping",   "status",   "query",
      "logs",   "telemetry", "restart-ne", "uninstall-ne"};
  EXPECT_EQ(listed, expected) << root.out;

  // The fragments must appear in this order, with any text between them, so column widths and
  // padding do not matter.
  struct HelpCase {
    std::string command;
    std::vector<std::string> lines;  // in order
  };
  const HelpCase cases[] = {
      {"init",
       {"Initialize a new policy file", "--policy <policy>", ".tarn/policy.yml",
        "Output path for policy file", "--no-deps", "Skip auto-detected dependencies", "--force",
        "Overwrite existing file", "--no-skill", "Do not install a SKILL.md file"}},
      {"check",
       {"Validate policy correctness, including dependencies", "--policy <policy>",
        "Policy file path (default: .tarn/policy.yml)", "--offline",
        "Run without accessing the network", "-v,--verbose", "Print success message",
        "--registry <registry>", defaultRegistryURL(), "Base URL for the registry"}},
      {"lint",
       {"Fix and fix common policy issues", "--policy <policy>", "--fix",
        "Auto-fix fixable issues"}},
      {"merge",
       {"Merge similar rules in the policy file", "--policy <policy>", "-y,--yes",
        "Skip confirmation prompts for wildcard merges"}},
      {"format", {"Format the policy file", "--policy <policy>"}},
      {"expand",
       {"Generate an expanded version of the policy", "--policy <policy>", "--format <format>",
        "yaml", "Output format (yaml or json)"}},
  };
  for (const auto& c : cases) {
    const auto r = project.run({c.command, "--help"});
    EXPECT_EQ(r.status, 0) << c.command;
    std::size_t position = 0;
    for (const auto& line : c.lines) {
      const auto found = r.out.find(line, position);
      ASSERT_NE(found, std::string::npos) << c.command << ": " << line << " in\n" << r.out;
      // Searching on from the end of the last match keeps the order strict. For expand, "yaml"
      // must be found ahead of "Output format (yaml or json)", so the word inside that description
      // cannot stand in for the default value.
      position = found + line.size();
    }
  }
}

// `check` reaches registry dependencies through the --registry address, or the default
// registry's when none is given: seen here through a loopback proxy, so nothing leaves the host.
TEST(PolicyFileCommandsIntegrationTest, CheckAsksTheRegistryItIsGiven) {
  // The dependency cannot be resolved in any of the three runs, so each must end with status 1.
  // What tells them apart is the request that reaches the server.
  const std::string policy = "schema_version: 1\ndependencies:\n  acme/remote: ^1.0.0\n";
  testing::RecordingServer server;
  ASSERT_NE(server.port(), 0);

  PolicyProject project;
  project.write(kPolicy, policy);
  auto given = project.run({"check", "--registry", server.url()});
  EXPECT_EQ(given.status, 1);
  const std::string errors = "✗ policy.yml has errors:\n  - ";
  EXPECT_EQ(given.err.substr(0, errors.size()), errors) << given.err;
  auto lines = server.firstLines();
  ASSERT_FALSE(lines.empty());
  // rfind with position 0 tests only the start of the line. A bare path after GET means the server
  // was addressed directly and not as a proxy.
  EXPECT_EQ(lines.front().rfind("GET /api/v1/", 0), 0u) << lines.front();

  std::string host = defaultRegistryURL();
  host = host.substr(host.find("://") + 3);
  host = host.substr(0, host.find_first_of("/:"));
  ASSERT_FALSE(host.empty());
  // run() uses a non-empty environment in place of the project's own, so this starts from env() to
  // keep the separate home and runtime directories. The proxies it clears are then set to the
  // recording server.
  auto env = project.env();
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY"}) {
    env.push_back(std::string(name) + "=" + server.url());
  }
  const auto byDefault = project.run({"check"}, "", env);
  EXPECT_EQ(byDefault.status, 1);
  // The server still holds the request of the first run, so the default run's request is looked
  // for at index 1. That relies on the first run having sent exactly one.
  lines = server.firstLines();
  ASSERT_GT(lines.size(), 1u);
  // A client asks a proxy for an https address with CONNECT, one space and the host, which is the
  // form matched here.
  EXPECT_NE(lines[1].find(" " + host), std::string::npos) << lines[1];

  // Offline, nothing is asked at all, and a registry dependency missing from the user's store
  // makes the policy unusable: it is not reported valid.
  const auto offline = project.run({"check", "--offline", "-v"}, "", env);
  EXPECT_EQ(offline.status, 1);
  EXPECT_EQ(offline.out, "");
  EXPECT_EQ(offline.err.substr(0, errors.size()), errors) << offline.err;
  // The proxies are still set for this run, so a request to the default registry would have shown
  // up as one more line.
  EXPECT_EQ(server.firstLines().size(), lines.size());
}

}  // namespace
}  // namespace tarn::cli
