/*
 * Runs the expand command on real files and compares its status and both output streams exactly.
 * The golden tests work on a copy of the fixture, while the smaller tests write their own policy
 * into a temporary directory. Together they pin the format names, the order of the checks, the
 * canonical output and the error text.
 */
#include "commands/expand.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/command_output.h"
#include "support/process_state.h"
#include "support/temp_dir.h"

namespace tarn::policy::commands {
namespace {

namespace fs = std::filesystem;
using testing::capture;
using testing::CommandOutput;
using testing::read_file;
using testing::ScopedCwd;
using testing::TempDir;
using testing::write_file;

const fs::path kFixture = fs::path(TARN_TESTDATA_DIR) / "commands/testdata/expand";

// The streams are passed in by the capture helper, so the command's output and errors can be
// compared separately.
CommandOutput expand(std::string_view path, std::string_view format) {
  return capture([&](auto& out, auto& err) { return expand_policy(path, format, out, err); });
}

// The fixture: a policy with a publish block and a local dependency, each with an environment.
struct FormatCase {
  const char* format;
  const char* golden;
};

class ExpandFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(ExpandFormat, PrintsTheMergedPolicyExactly) {
  TempDir dir;
  fs::copy(kFixture, dir.path(), fs::copy_options::recursive);
  // The policy is given by a relative name, so the copied fixture must be the working directory
  // before the command runs.
  ScopedCwd cwd(dir.path());
  const CommandOutput run = expand("policy.yml", GetParam().format);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, read_file(kFixture / GetParam().golden));
  // Expanding only prints; the policy file itself must keep its bytes.
  EXPECT_EQ(read_file(dir / "policy.yml"), read_file(kFixture / "policy.yml"));
}

// Format names match in any letter case, and "yml" is accepted as well as "yaml".
INSTANTIATE_TEST_SUITE_P(Table, ExpandFormat,
                         ::testing::Values(FormatCase{"yaml", "expected.yml"},
                                           FormatCase{"YAML", "expected.yml"},
                                           FormatCase{"Yml", "expected.yml"},
                                           FormatCase{"json", "expected.json"},
                                           FormatCase{"JSON", "expected.json"}));

// The table test compares output with this golden file byte for byte, so checking the file's last
// character also fixes how the command's JSON ends. An editor that adds a final line break to the
// golden file is caught here.
TEST(ExpandPolicy, JsonHasNoFinalLineBreak) {
  const std::string json = read_file(kFixture / "expected.json");
  EXPECT_TRUE(json.starts_with("{"));
  EXPECT_TRUE(json.ends_with("}"));
}

// The path does not exist, so a "File not found" error would show that loading came before the
// format check. The message repeats the format as typed, hence the second spelling.
TEST(ExpandPolicy, UnknownFormatIsRefusedBeforeAnythingIsRead) {
  const CommandOutput run = expand("/nonexistent/policy.yml", "xml");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "error: Invalid format 'xml'. Use 'yaml' or 'json'.\n");
  EXPECT_EQ(expand("/nonexistent/policy.yml", "Xml").err,
            "error: Invalid format 'Xml'. Use 'yaml' or 'json'.\n");
}

// The publish block is dropped from the output, and "/a" moves ahead of "/z" even though there is
// nothing to merge.
TEST(ExpandPolicy, PolicyWithoutDependenciesKeepsItsRulesInCanonicalOrder) {
  TempDir dir;
  write_file(dir / "p.yml",
             "schema_version: 1\npublish: {name: acme/x, version: 1.0.0}\nfiles:\n  rules:\n"
             "    - path: /z\n    - path: /a\n");
  const CommandOutput run = expand((dir / "p.yml").string(), "yaml");
  EXPECT_EQ(run.out,
            "# yaml-language-server: $schema=https://registry.quorlin.xyz/schemas/policy/v1.json\n"
            "\nschema_version: 1\nfiles:\n  rules:\n  - path: /a\n  - path: /z\n");
}

TEST(ExpandPolicy, LoadFailuresCarryTheLoadersText) {
  TempDir dir;
  write_file(dir / "p.yml",
             "schema_version: 1\ndependencies:\n  base: {path: ../base/policy.yml}\n");
  // The dependency is looked up from the policy's own directory, not the working directory, and
  // the path in the message keeps its "..".
  const CommandOutput missing_dep = expand((dir / "p.yml").string(), "yaml");
  EXPECT_EQ(missing_dep.status, 1);
  EXPECT_EQ(missing_dep.out, "");
  EXPECT_EQ(missing_dep.err,
            "error: File not found: " + (dir / "../base/policy.yml").string() + "\n");

  const CommandOutput missing = expand((dir / "none.yml").string(), "json");
  EXPECT_EQ(missing.err, "error: File not found: " + (dir / "none.yml").string() + "\n");
}

}  // namespace
}  // namespace tarn::policy::commands
