/*
 * Runs `remove_dependencies` against real policy files in temporary directories and compares its
 * status, both output streams and the file left on disk. The table test feeds one fixture through
 * successful, partial and failing removals, while the other two tests cover files that cannot be
 * read, parsed or saved. A successful removal rewrites the whole file in canonical form, so the
 * tests can tell a saved file from an untouched one.
 */
#include "commands/remove.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "commands/registry_command_run.h"
#include "support/process_state.h"
#include "support/temp_dir.h"
#include "support/unwritable_dir.h"

namespace tarn::policy::commands {
namespace {

using testing::canonical;
using testing::ConsoleRun;
using testing::read_file;
using testing::run_console;
using testing::ScopedCwd;
using testing::TempDir;
using testing::write_file;

// The flow maps and the absent schema header make this text differ from what the canonical writer
// produces. Any save therefore changes the bytes, even for entries the command was not asked to
// remove. `base` is a key for a local path and `acme/base` a registry name, so a removal by name
// must not confuse the two.
constexpr std::string_view kFixture =
    "schema_version: 1\n"
    "dependencies:\n"
    "  acme/base: ^1.0.0\n"
    "  base: {path: shared/base.yml}\n"
    "  dotted: {path: ./dot.yml}\n"
    "  remote: {version: ~2.1, registry: https://other.test}\n";

struct RemoveCase {
  std::string label;
  std::vector<std::string> names;
  std::optional<std::string> local;
  std::int32_t status;
  std::string out;  // "{path}" stands for the resolved policy path
  std::string err;
  std::optional<std::string> file_after;  // nothing: unchanged
};

// Replaces the first `{path}` (6 characters) and returns text without the marker unchanged, so
// cases that expect no output can pass through it too.
std::string with_path(std::string text, const std::string& path) {
  const std::size_t at = text.find("{path}");
  if (at != std::string::npos) text.replace(at, 6, path);
  return text;
}

// One removal is enough for status 0; names that were not found then only add warnings. With
// nothing removed the status is 1 and the file stays as it was. The local path is handled before
// the names, whatever the outcome, which fixes the order of the lines in both streams. A version
// suffix is cut before lookup, so `other@1` is reported as `other`.
TEST(RemoveCommand, Table) {
  const std::string updated = "\nUpdated policy file: {path}\n";
  const std::vector<RemoveCase> cases = {
      {"a version suffix names the key",
       {"acme/base@1.2.0"},
       std::nullopt,
       0,
       "Removed acme/base\n" + updated,
       "",
       canonical("schema_version: 1\ndependencies:\n  base:\n    path: shared/base.yml\n"
                 "  dotted:\n    path: ./dot.yml\n  remote:\n    version: ~2.1\n"
                 "    registry: https://other.test\n")},
      {"a name removes a local dependency under that key",
       {"base"},
       std::nullopt,
       0,
       "Removed base\n" + updated,
       "",
       canonical("schema_version: 1\ndependencies:\n  acme/base: ^1.0.0\n"
                 "  dotted:\n    path: ./dot.yml\n  remote:\n    version: ~2.1\n"
                 "    registry: https://other.test\n")},
      {"a local path matches without its leading ./",
       {},
       "./shared/base.yml",
       0,
       "Removed local dependency: ./shared/base.yml\n" + updated,
       "",
       canonical("schema_version: 1\ndependencies:\n  acme/base: ^1.0.0\n"
                 "  dotted:\n    path: ./dot.yml\n  remote:\n    version: ~2.1\n"
                 "    registry: https://other.test\n")},
      {"every leading ./ is ignored on both sides",
       {},
       "././dot.yml",
       0,
       "Removed local dependency: ././dot.yml\n" + updated,
       "",
       canonical("schema_version: 1\ndependencies:\n  acme/base: ^1.0.0\n"
                 "  base:\n    path: shared/base.yml\n  remote:\n    version: ~2.1\n"
                 "    registry: https://other.test\n")},
      {"removing every dependency drops the section",
       {"acme/base", "dotted", "remote"},
       "shared/base.yml",
       0,
       "Removed local dependency: shared/base.yml\nRemoved acme/base\nRemoved dotted\n"
       "Removed remote\n" +
           updated,
       "",
       canonical("schema_version: 1\n")},
      {"some found, some not",
       {"acme/base", "nope", "other@1"},
       std::nullopt,
       0,
       "Removed acme/base\n" + updated,
       "Warning: dependency 'nope' not found in policy\n"
       "Warning: dependency 'other' not found in policy\n",
       canonical("schema_version: 1\ndependencies:\n  base:\n    path: shared/base.yml\n"
                 "  dotted:\n    path: ./dot.yml\n  remote:\n    version: ~2.1\n"
                 "    registry: https://other.test\n")},
      {"nothing found leaves the file alone",
       {"nope"},
       "base.yml",
       1,
       "",
       "Warning: dependency 'local:base.yml' not found in policy\n"
       "Warning: dependency 'nope' not found in policy\n",
       std::nullopt},
      {"no arguments",
       {},
       std::nullopt,
       1,
       "",
       "Error: No dependencies specified. Use policy names or --local <path>\n",
       std::nullopt},
  };
  for (const RemoveCase& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    // Declared after `dir`, so it is destroyed before the directory it refers to.
    ScopedCwd cwd(dir.path());
    write_file(dir / "policy.yml", kFixture);
    const ConsoleRun run = run_console([&](const Console& console) {
      return remove_dependencies("policy.yml", c.names, c.local, console);
    });
    // The command receives the relative `policy.yml` but prints the full path, so the expectation
    // is built from the directory.
    const std::string path = (dir / "policy.yml").string();
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, with_path(c.out, path));
    EXPECT_EQ(run.err, c.err);
    // Without `file_after` the file must equal the fixture byte for byte, which also rules out a
    // rewrite that keeps the same dependencies.
    EXPECT_EQ(read_file(dir / "policy.yml"), c.file_after.value_or(std::string(kFixture)));
  }
}

TEST(RemoveCommand, PolicyFileProblems) {
  TempDir dir;
  const std::string missing = (dir / "none.yml").string();
  const ConsoleRun absent = run_console([&](const Console& console) {
    return remove_dependencies(missing, {"a"}, std::nullopt, console);
  });
  EXPECT_EQ(absent.status, 1);
  EXPECT_EQ(absent.err, "Error: Policy file not found: " + missing + "\n");
  // A failed removal must not create the file it was asked to edit.
  EXPECT_FALSE(std::filesystem::exists(missing));

  // The flow sequence is never closed, so the YAML cannot be parsed.
  write_file(dir / "bad.yml", "schema_version: 1\nfiles: [\n");
  const ConsoleRun bad = run_console([&](const Console& console) {
    return remove_dependencies((dir / "bad.yml").string(), {"a"}, std::nullopt, console);
  });
  EXPECT_EQ(bad.status, 1);
  // Just the prefix is compared, because the parser's own message follows it.
  EXPECT_TRUE(bad.err.starts_with("Error: Failed to parse policy file: ")) << bad.err;
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(read_file(dir / "bad.yml"), "schema_version: 1\nfiles: [\n");
}

TEST(RemoveCommand, FailedSaveLeavesTheFile) {
  TempDir dir;
  // The file has to be written before its directory is locked.
  write_file(dir / "p/policy.yml", kFixture);
  testing::UnwritableDir locked(dir / "p");
  if (!locked.ok()) GTEST_SKIP() << "cannot make a directory unwritable here";
  const ConsoleRun run = run_console([&](const Console& console) {
    return remove_dependencies((dir / "p/policy.yml").string(), {"acme/base"}, std::nullopt,
                               console);
  });
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.starts_with("Error: Failed to write temp file: ")) << run.err;
  // The `Removed` lines must not appear when the save fails, so they cannot be printed ahead of
  // it.
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(read_file(dir / "p/policy.yml"), kFixture);
}

}  // namespace
}  // namespace tarn::policy::commands
