/*
 * Runs the format command on files in temporary directories and checks the rewritten file as well
 * as the printed text and status. Successful runs must leave the canonical form, which is also
 * what a second run produces. Failed runs must report on the error stream only and leave the old
 * contents in place.
 */
#include "commands/format_command.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "support/command_output.h"
#include "support/process_state.h"
#include "support/temp_dir.h"
#include "support/unwritable_dir.h"

namespace tarn::policy::commands {
namespace {

namespace fs = std::filesystem;
using testing::capture;
using testing::CommandOutput;
using testing::read_file;
using testing::ScopedCwd;
using testing::TempDir;
using testing::write_file;

CommandOutput format(std::string_view path) {
  return capture([&](auto& out, auto& err) { return format_policy(path, out, err); });
}

// Files and hosts are both listed in reverse order, and `operations` uses the inline list style,
// so sorting and restyling both show in the result.
constexpr std::string_view kUnsorted = R"(schema_version: 1
files:
  rules:
    - path: /z
    - path: /a
      operations: [read]
network:
  rules:
    - host: b.example.com
    - host: a.example.com
)";

constexpr std::string_view kCanonical =
    "# yaml-language-server: $schema=https://registry.quorlin.xyz/schemas/policy/v1.json\n\n"
    "schema_version: 1\n"
    "files:\n"
    "  rules:\n"
    "  - path: /a\n"
    "    operations:\n"
    "    - read\n"
    "  - path: /z\n"
    "network:\n"
    "  rules:\n"
    "  - host: a.example.com\n"
    "  - host: b.example.com\n";

TEST(FormatPolicy, RewritesCanonicallyAndAgainToTheSameText) {
  TempDir dir;
  write_file(dir / ".tarn/policy.yml", kUnsorted);
  ScopedCwd cwd(dir.path());
  // The second round reads the first round's output, so it shows that canonical text is left as it
  // is, schema comment included.
  for (int round = 0; round < 2; ++round) {
    const CommandOutput run = format(".tarn/policy.yml");
    EXPECT_EQ(run.status, 0) << run.err;
    // The message shows the last component of the path, not the path as typed.
    EXPECT_EQ(run.out, "Formatted policy.yml\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(read_file(dir / ".tarn/policy.yml"), kCanonical);
  }
}

TEST(FormatPolicy, PathsUnderTheWorkingDirectoryBecomeRelative) {
  TempDir dir;
  // Nothing is created at "src", so the absolute pattern has to be shortened as text, without
  // looking at the disk.
  write_file(dir / "p.yml", "schema_version: 1\nfiles:\n  rules:\n    - path: " +
                                (dir / "src/**").string() + "\n");
  ScopedCwd cwd(dir.path());
  EXPECT_EQ(format("p.yml").status, 0);
  EXPECT_NE(read_file(dir / "p.yml").find("- path: ./src/**\n"), std::string::npos);
}

TEST(FormatPolicy, NoValidationBeyondTheReader) {
  TempDir dir;
  // `check` rejects a policy whose local dependency is missing; formatting only reads it.
  write_file(dir / "p.yml", "schema_version: 1\ndependencies:\n  base: {path: ../missing.yml}\n");
  const CommandOutput run = format((dir / "p.yml").string());
  EXPECT_EQ(run.status, 0) << run.err;
}

// Failures print two lines and leave the file as it was.
struct FailureCase {
  const char* name;
  const char* content;  // nullptr: no file
  const char* first_line;
  const char* second_line_start;
};

class FormatFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FormatFailure, ReportsAndLeavesTheFile) {
  const FailureCase& c = GetParam();
  TempDir dir;
  const fs::path file = dir / "policy.yml";
  // With no content the file is never created, which makes the Missing row a read failure.
  if (c.content) write_file(file, c.content);
  const CommandOutput run = format(file.string());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with(std::string(c.first_line) + "\n  " + c.second_line_start))
      << run.err;
  EXPECT_TRUE(run.err.ends_with("\n"));
  // Exactly two line breaks, together with the final one checked above, mean that a parser message
  // may not spill onto further lines.
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2) << run.err;
  if (c.content) {
    EXPECT_EQ(read_file(file), c.content);
  }
}

// An empty start for the second line checks only the two-space indent, so the SyntaxError and
// SchemaVersionTwo rows do not pin the parser's wording. The lambda uses each row's name as the
// test name, so names must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, FormatFailure,
    ::testing::Values(FailureCase{"Missing", nullptr, "error: Failed to parse policy.yml:",
                                  "No such file or directory"},
                      FailureCase{"UndeclaredKey", "schema_version: 1\nbogus: 1\n",
                                  "error: Failed to parse policy.yml:", "unknown field `bogus`"},
                      FailureCase{"SyntaxError", "schema_version: [1\n",
                                  "error: Failed to parse policy.yml:", ""},
                      FailureCase{"SchemaVersionTwo", "schema_version: 2\n",
                                  "error: Failed to parse policy.yml:", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FormatPolicy, WriteFailureKeepsTheOldFile) {
  TempDir dir;
  write_file(dir / "policy.yml", kUnsorted);
  // A directory that refuses new entries leaves no room for the temporary file.
  CommandOutput run;
  {
    // The inner scope ends the lock before the file is read back and before the temporary
    // directory is cleaned up.
    testing::UnwritableDir locked(dir.path());
    // Some accounts, such as root, ignore directory permissions; the write would then succeed, so
    // the test is skipped.
    if (!locked.ok()) GTEST_SKIP() << "cannot make a directory unwritable here";
    run = format((dir / "policy.yml").string());
  }
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.starts_with("error: Failed to write policy.yml:\n  ")) << run.err;
  EXPECT_EQ(read_file(dir / "policy.yml"), kUnsorted);
}

}  // namespace
}  // namespace tarn::policy::commands
