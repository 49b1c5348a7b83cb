/*
 * Checks how a starter policy is generated and how it reaches the disk. The generator tests lay
 * marker files in a temporary directory, then compare the text with a stored file, search it for
 * fragments or read it back through parse_policy. The command tests go through the init helper,
 * which yields status, output and error text, and then look at which files exist and what they
 * hold. Tests that give a relative policy path need a ScopedCwd first, because the path is taken
 * from the working directory. The last test covers the skill text alone.
 */
#include "commands/init.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>

#include "commands/skill_file.h"
#include "parser/parser.h"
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

// Expected texts live under the directory that TARN_TESTDATA_DIR names at build time. They are
// compared whole, so a change of a single space in a template needs the stored file changed too.
std::string golden(const char* name) {
  return read_file(fs::path(TARN_TESTDATA_DIR) / "commands/testdata/init" / name);
}

// Runs init_policy with both streams captured and returns them with its status. The argument after
// dir is fixed at nullopt here, so these tests cover only that setting.
CommandOutput init(std::string_view path, bool no_deps, bool force, bool write_skill,
                   const std::optional<std::string>& dir) {
  return capture([&](auto& out, auto& err) {
    return init_policy(path, no_deps, force, write_skill, dir, std::nullopt, out, err);
  });
}

TEST(GeneratePolicyYaml, SelfContainedTemplateIgnoresMarkers) {
  TempDir dir;
  // With markers in use this file would add tarn/js-dev, as the marker order test below shows, so
  // equality with the stored text proves that no_deps wins over the directory.
  write_file(dir / "package.json", "{}");
  EXPECT_EQ(generate_policy_yaml(true, dir.path().string()), golden("no_deps.yml"));
}

TEST(GeneratePolicyYaml, EveryMarkerAddsItsDependencyInTableOrder) {
  TempDir dir;
  // A regular file named .claude counts like a directory; a link counts by its target.
  write_file(dir / ".claude", "x");
  fs::create_directory(dir / ".git");
  fs::create_directory(dir / "real-github");
  // The marker is a link to a directory under another name, so it is found only if the link is
  // followed.
  fs::create_directory_symlink(dir / "real-github", dir / ".github");
  write_file(dir / "package.json", "{}");
  write_file(dir / "pyproject.toml", "");
  write_file(dir / "Cargo.toml", "");
  fs::create_directory(dir / "App.xcodeproj");
  // A second project matches the same marker, so the stored text also settles what a repeated
  // match yields.
  fs::create_directory(dir / "Other.xcodeproj");
  EXPECT_EQ(generate_policy_yaml(false, dir.path().string()), golden("all_markers.yml"));
}

TEST(GeneratePolicyYaml, MarkersGiveDependenciesInMarkerOrder) {
  TempDir dir;
  fs::create_directory(dir / ".git");
  write_file(dir / "package.json", "{}");
  fs::create_directory(dir / "App.xcodeproj");
  fs::create_symlink(dir / "missing", dir / "Cargo.toml");  // dangling: no metadata
  const std::string text = generate_policy_yaml(false, dir.path().string());
  // The fragment runs from the section's heading to the next one, which makes the list exact: the
  // base first, then one line for each marker that counts. The dangling Cargo.toml adds nothing
  // between tarn/js-dev and tarn/xcode-dev.
  EXPECT_NE(text.find("dependencies:\n  tarn/base-macos: ^0\n  tarn/git: ^0\n  tarn/js-dev: ^0\n"
                      "  tarn/xcode-dev: ^0\nfiles:\n"),
            std::string::npos)
      << text;
}

TEST(GeneratePolicyYaml, WithoutOrWithUnreadableDirectoryOnlyTheBaseDependency) {
  TempDir dir;
  // The two cases are no directory at all and a path that does not exist. Both must give a usable
  // policy with the base alone, not a failure.
  for (const std::optional<std::string>& where :
       {std::optional<std::string>(), std::optional<std::string>((dir / "missing").string())}) {
    const std::string text = generate_policy_yaml(false, where);
    EXPECT_NE(text.find("dependencies:\n  tarn/base-macos: ^0\nfiles:\n"), std::string::npos);
    EXPECT_EQ(text.find("environment:"), std::string::npos);
  }
}

TEST(GeneratePolicyYaml, TemplatesAreValidPolicies) {
  for (bool no_deps : {true, false}) {
    // Parsing with no directory covers the plain form of both templates. The ASSERT must come
    // before the result is used, since a failed parse holds an error and no policy.
    auto parsed = parse_policy(generate_policy_yaml(no_deps, std::nullopt));
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    EXPECT_EQ(parsed->files->rules.front().path, "./**");
  }
}

// With an installed base: it is the one dependency, a local one read back as written whatever
// its path holds; the markers' registry policies are named in comments only.
TEST(GeneratePolicyYaml, InstalledBaseIsTheOnlyDependencyAndMarkersAreOffered) {
  TempDir dir;
  fs::create_directory(dir / ".git");
  write_file(dir / "pyproject.toml", "");
  // The second path holds quotes, a backslash, a space before #, a colon with a space and a tab.
  // Written plainly, YAML would read some of these as syntax, so the path must be quoted and
  // escaped to come back unchanged.
  for (const std::string& base : {std::string("/opt/tarn/share/tarn/policies/linux-base.yml"),
                                  std::string("/odd \"dir\"\\ #x: y/\tbase.yml")}) {
    SCOPED_TRACE(base);
    const std::string text = generate_policy_yaml(false, dir.path().string(), base);
    auto parsed = parse_policy(text);
    ASSERT_TRUE(parsed) << parsed.error().to_string() << "\n" << text;
    ASSERT_TRUE(parsed->dependencies);
    const auto local = parsed->dependencies->local_deps();
    ASSERT_EQ(local.size(), 1u);
    // The name is linux-base even for the second path, whose file is called base.yml, so it is not
    // derived from the file name.
    EXPECT_EQ(local.front().first, "linux-base");
    EXPECT_EQ(local.front().second, base);
    EXPECT_TRUE(parsed->dependencies->registry_deps().empty());
    EXPECT_NE(text.find("  # From the registry, where one can be reached (tarn add NAME):\n"
                        "  # tarn/git: ^0\n  # tarn/python-dev: ^0\nfiles:\n"),
              std::string::npos)
        << text;
  }
  // Without a directory there are no markers to offer, so files: follows the path directly, with
  // no registry comment between them.
  const std::string bare = generate_policy_yaml(false, std::nullopt, "/b.yml");
  EXPECT_NE(bare.find("dependencies:\n  linux-base:\n    path: \"/b.yml\"\nfiles:\n"),
            std::string::npos)
      << bare;
}

// Over the base, which lets a session use /tmp, the policy refuses the sockets of the user's
// services outside any session, by path and by abstract name; the project stays the session's.
TEST(GeneratePolicyYaml, TheUsersServicesAreRefusedOverTheBase) {
  auto parsed = parse_policy(generate_policy_yaml(false, std::nullopt, "/b.yml"));
  ASSERT_TRUE(parsed && parsed->files);
  // Only the paths of deny rules are gathered. A listed place that turned up under an allow rule
  // would therefore still fail the search below.
  std::vector<std::string> denied;
  for (const auto& rule : parsed->files->rules) {
    if (rule.action == Action::Deny) denied.push_back(rule.path);
  }
  for (const char* place : {"/tmp/tmux-*/**", "/tmp/ssh-*/**", "/tmp/.X11-unix/**",
                            "@/tmp/.X11-unix/**", "@/tmp/dbus-*", "/run/user/**"}) {
    EXPECT_NE(std::find(denied.begin(), denied.end(), place), denied.end()) << place;
  }
  // The project's own rule must stay first, ahead of the refusals.
  EXPECT_EQ(parsed->files->rules.front().path, "./**");
  // Without the base nothing in /tmp is allowed: there is nothing to refuse.
  auto bare = parse_policy(generate_policy_yaml(true, std::nullopt));
  ASSERT_TRUE(bare && bare->files);
  EXPECT_EQ(bare->files->rules.size(), 1u);
}

// A policy path that cannot name a policy file is refused before anything is written.
TEST(InitPolicy, EmptyPathOrDirectoryIsRefused) {
  TempDir dir;
  // Declared after dir and so destroyed before it. The relative paths in the table below are
  // resolved from here.
  ScopedCwd cwd(dir.path());
  fs::create_directory(dir / "sub");
  // The rows with force set show that it permits overwriting a file but never lifts the refusal of
  // a directory.
  struct Case {
    const char* path;
    bool force;
    const char* err;
  } cases[] = {{"", false, "error: No policy file path given\n"},
               {"sub", false, "error: sub is a directory, not a policy file\n"},
               {"sub", true, "error: sub is a directory, not a policy file\n"},
               {".", true, "error: . is a directory, not a policy file\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The skill is asked for on purpose: its absence afterwards, both beside and inside sub, shows
    // that the refusal came before the first write.
    const CommandOutput run = init(c.path, true, c.force, true, std::nullopt);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
    EXPECT_FALSE(fs::exists(dir / "SKILL.md"));
    EXPECT_FALSE(fs::exists(dir / "sub/SKILL.md"));
  }
}

TEST(InitPolicy, EmptyProjectWithDefaultsWritesPolicyAndSkillIntoDotTarn) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  // Nothing has made .tarn beforehand, so the command must create it. The directory searched for
  // markers is empty, which is why the policy equals the one generated with no directory.
  const CommandOutput run = init(".tarn/policy.yml", false, false, true, dir.path().string());
  EXPECT_EQ(run.status, 0);
  // The messages give the bare file name, without the .tarn directory.
  EXPECT_EQ(run.out, "Created policy.yml\nCreated SKILL.md\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(read_file(dir / ".tarn/policy.yml"), generate_policy_yaml(false, std::nullopt));
  EXPECT_EQ(read_file(dir / ".tarn/SKILL.md"), skill_file_text());
}

TEST(InitPolicy, BareFileNameGoesToTheWorkingDirectory) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  // The path has no directory part, so there is no parent to create, and the skill still has to
  // land beside the policy.
  const CommandOutput run = init("p.yml", true, false, true, std::nullopt);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Created p.yml\nCreated SKILL.md\n");
  EXPECT_TRUE(fs::exists(dir / "p.yml"));
  EXPECT_TRUE(fs::exists(dir / "SKILL.md"));
}

// What happens to existing files, by the force and skill flags.
struct ExistingCase {
  // Becomes the suffix of the test's name, so it must be unique in the table and hold only letters
  // and digits.
  const char* name;
  bool policy_exists;
  bool skill_exists;
  bool force;
  bool write_skill;
  std::int32_t status;
  const char* out;
  const char* err;
  // True also when no policy existed and a new one was created, since the test only asks whether
  // the text differs from the old one.
  bool policy_replaced;
  bool skill_written;
};

class InitExisting : public ::testing::TestWithParam<ExistingCase> {};

TEST_P(InitExisting, RespectsForceAndSkillFlags) {
  const ExistingCase& c = GetParam();
  TempDir dir;
  ScopedCwd cwd(dir.path());
  if (c.policy_exists) write_file(dir / ".tarn/policy.yml", "old policy");
  if (c.skill_exists) write_file(dir / ".tarn/SKILL.md", "old skill");

  const CommandOutput run = init(".tarn/policy.yml", true, c.force, c.write_skill, std::nullopt);
  EXPECT_EQ(run.status, c.status);
  EXPECT_EQ(run.out, c.out);
  EXPECT_EQ(run.err, c.err);
  // The policy can be read without an existence check because in each row it was there before or
  // is created by the run.
  EXPECT_EQ(read_file(dir / ".tarn/policy.yml") != "old policy", c.policy_replaced);
  // The existence check must come first: with NoSkillNoForce there is no skill file to read.
  const bool skill_new =
      fs::exists(dir / ".tarn/SKILL.md") && read_file(dir / ".tarn/SKILL.md") != "old skill";
  EXPECT_EQ(skill_new, c.skill_written);
}

// An existing policy is not an error by itself: without force it is kept, and the run succeeds if
// the skill can still be added. When both exist, the error names SKILL.md, not the policy. When
// only the skill exists, the policy is created and reported before the skill fails, so status 1
// does not mean that nothing was written. With the skill not wanted, the existing policy is the
// error, and it is named by its full given path.
INSTANTIATE_TEST_SUITE_P(
    Table, InitExisting,
    ::testing::Values(
        ExistingCase{"PolicyKeptSkillAdded", true, false, false, true, 0, "Created SKILL.md\n", "",
                     false, true},
        ExistingCase{"BothPresent", true, true, false, true, 1, "",
                     "error: File already exists: SKILL.md. Use --force to overwrite\n", false,
                     false},
        ExistingCase{"NoSkillNoForce", true, false, false, false, 1, "",
                     "error: File already exists: .tarn/policy.yml. Use --force to overwrite\n",
                     false, false},
        ExistingCase{"ForceReplacesBoth", true, true, true, true, 0,
                     "Created policy.yml\nCreated SKILL.md\n", "", true, true},
        ExistingCase{"NewPolicySkillPresent", false, true, false, true, 1, "Created policy.yml\n",
                     "error: File already exists: SKILL.md. Use --force to overwrite\n", true,
                     false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InitPolicy, UncreatableDirectoryIsReportedWithTheSystemMessage) {
  TempDir dir;
  write_file(dir / "blocker", "a file where a directory should be");
  // The parent of sub is a regular file, so creating the directory fails with the system's "Not a
  // directory" error. The message names the directory, not the policy file.
  const std::string path = (dir / "blocker/sub/policy.yml").string();
  const CommandOutput run = init(path, true, false, true, std::nullopt);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "error: Failed to create directory: " + (dir / "blocker/sub").string() +
                         "\n  Not a directory\n");
}

TEST(InitPolicy, FailedWriteLeavesNoFileAndWritesNoSkill) {
  TempDir dir;
  // A name longer than a file name may be: the temporary file is written, the rename fails.
  const std::string name(300, 'p');
  const CommandOutput run = init((dir / name).string(), true, true, true, std::nullopt);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  // Only the start is compared, as the path and the system's reason come after it.
  EXPECT_TRUE(run.err.starts_with("error: Failed to write file: ")) << run.err;
  // An empty directory proves two things at once: the temporary file was removed after the failed
  // rename, and the skill was not attempted after the policy failed.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(SkillFile, HasTheFixedFrontMatterAndSections) {
  const std::string_view text = skill_file_text();
  EXPECT_TRUE(text.starts_with("---\nname: tarn-sandbox\ndescription: Sandbox for restricting "));
  // Each search starts where the last heading was found, so the headings must appear in this order
  // and not merely be present.
  std::size_t at = 0;
  for (std::string_view heading :
       {"## Read Policy", "## Test Permissions with `tarn test`", "### Overall",
        "USAGE: tarn test <subcommand>", "#### Test File", "#### Test Network", "#### Test Exec",
        "#### Test IO Device", "#### Test ENV"}) {
    const std::size_t found = text.find(heading, at);
    ASSERT_NE(found, std::string_view::npos) << heading;
    at = found;
  }
}

}  // namespace
}  // namespace tarn::policy::commands
