/*
 * Loads policy files from temporary directories and checks the merged result. Most tests call
 * load_and_merge_all without a registry or load_policy_with_all_deps_in_home, which starts from a
 * file and follows its path dependencies. They cover the file rules derived from allowed programs,
 * what the root keeps for itself, how environment settings of several files combine, and which
 * local files are reported as used.
 */
#include "loader/loader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tarn::policy {
namespace {

using testing::TempDir;
using testing::write_file;

// On failure this records the error and returns an empty policy, so a test has to guard before it
// looks into optional parts.
LoadedPolicy load_ok(const std::filesystem::path& path) {
  auto loaded = load_and_merge_all(path, nullptr);
  EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().to_string());
  return loaded ? std::move(*loaded) : LoadedPolicy{};
}

// The shape of a derived rule: read only, with an explicit precedence. Rules written in a policy
// without one keep std::nullopt.
FilesystemRule read_rule(std::string path, std::int32_t precedence) {
  return FilesystemRule{std::move(path), Action::Allow, FileOperations(FileOperations::READ),
                        precedence};
}

// Precedence grows by ten with each level: /usr gets 70, /usr/bin 80 and /usr/bin/git 90. The
// second git entry adds nothing, and /sbin/x keeps just the rule the policy wrote for it. The
// pattern starting with ** and the denied program yield no rule. The directories above the
// programs follow at the end, which is why /usr/bin appears twice: once as an entry of its own and
// once as the directory of git.
TEST(LoadAndMergeAll, AllowedProgramsGetReadRulesForThemselvesAndTheirDirectories) {
  TempDir dir;
  write_file(dir / "policy.yml", R"(schema_version: 1
files:
  rules:
    - path: /sbin/x
exec:
  rules:
    - path: /usr/bin/git
    - path: /usr/bin/git
      subcommand: push
    - path: /opt/tool/**
    - path: /usr/bin
    - path: /sbin/x
    - path: git
    - path: /bin
    - path: "**/make"
    - path: /bin/rm
      action: deny
)");
  const LoadedPolicy loaded = load_ok(dir / "policy.yml");
  ASSERT_TRUE(loaded.policy.files);
  EXPECT_EQ(loaded.policy.files->rules,
            (std::vector<FilesystemRule>{
                FilesystemRule{"/sbin/x", Action::Allow, FileOperations::all(), std::nullopt},
                read_rule("/usr/bin/git", 90),
                read_rule("/opt/tool/**", 81),
                read_rule("/usr/bin", 80),
                read_rule("git", 70),
                read_rule("/bin", 70),
                read_rule("/sbin", 70),
                read_rule("/usr", 70),
                read_rule("/usr/bin", 80),
            }));
  // Deriving file rules leaves the exec rules alone; all nine remain, the denied one included.
  EXPECT_EQ(loaded.policy.exec->rules.size(), 9u);
}

TEST(LoadAndMergeAll, RootKeepsSchemaVersionAndPublishBlock) {
  TempDir dir;
  write_file(dir / "policy.yml", R"(schema_version: 1
publish: {name: acme/app, version: 2.0.0}
dependencies:
  base: {path: base.yml}
files:
  rules:
    - path: /a
)");
  write_file(dir / "base.yml", R"(schema_version: 1
publish: {name: acme/base, version: 1.0.0}
files:
  rules:
    - path: /a
    - path: /b
)");
  const LoadedPolicy loaded = load_ok(dir / "policy.yml");
  EXPECT_EQ(loaded.policy.schema_version, 1u);
  ASSERT_TRUE(loaded.policy.publish);
  EXPECT_EQ(loaded.policy.publish->name, "acme/app");
  // Dependencies are used up by the merge, so the result no longer names them.
  EXPECT_FALSE(loaded.policy.dependencies);
  EXPECT_FALSE(loaded.policy.environment);
  EXPECT_FALSE(loaded.environment);
  // /a is in both files and is merged into one rule; /b comes from the dependency.
  ASSERT_EQ(loaded.policy.files->rules.size(), 2u);
}

TEST(LoadAndMergeAll, ConflictingEnvironmentValuesOfDependencies) {
  TempDir dir;
  write_file(dir / "policy.yml", R"(schema_version: 1
dependencies:
  one: {path: one/env.yml}
  two: {path: two.yml}
)");
  write_file(dir / "one/env.yml",
             "schema_version: 1\nenvironment:\n  rules: {set: {EDITOR: vi}}\n");
  write_file(dir / "two.yml", "schema_version: 1\nenvironment:\n  rules: {set: {EDITOR: ed}}\n");

  auto loaded = load_and_merge_all(dir / "policy.yml", nullptr);
  ASSERT_FALSE(loaded);
  // The message names files without their directories: one/env.yml appears as env.yml.
  EXPECT_EQ(loaded.error().to_string(),
            "Conflicting environment variable 'EDITOR': set to different values by env.yml and "
            "two.yml");

  // The root settles it.
  write_file(dir / "policy.yml", R"(schema_version: 1
dependencies:
  one: {path: one/env.yml}
  two: {path: two.yml}
environment:
  rules: {set: {EDITOR: nano}}
)");
  // The dependencies still disagree on vi and ed, but a value set by the root overrides both, so
  // this is no longer a conflict.
  auto settled = load_policy_with_all_deps_in_home(dir / "policy.yml", dir.path(), std::nullopt);
  ASSERT_TRUE(settled) << settled.error().to_string();
  ASSERT_TRUE(settled->environment);
  EXPECT_EQ(settled->environment->rules.set,
            (std::unordered_map<std::string, std::string>{{"EDITOR", "nano"}}));
}

// The local files of the tree, canonical and each once, for the session to keep unchanged.
TEST(LoadPolicyWithAllDepsInHome, NamesEveryLocalFileOfTheTree) {
  TempDir dir;
  // Reached twice under different spellings, from sub/mid.yml and from the root, each relative to
  // the file that names it. Both lead to the same canonical path, so it is listed once.
  write_file(dir / "base.yml", "schema_version: 1\n");
  write_file(dir / "sub/mid.yml", "schema_version: 1\ndependencies:\n  b: {path: ../base.yml}\n");
  write_file(dir / "policy.yml",
             "schema_version: 1\ndependencies:\n  m: {path: sub/mid.yml}\n  b: {path: "
             "./sub/../base.yml}\n");
  std::vector<std::filesystem::path> files;
  auto loaded =
      load_policy_with_all_deps_in_home(dir / "policy.yml", dir.path(), std::nullopt, &files);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  // The expected paths are built on the canonical directory, because the temporary directory may
  // itself lie behind a symbolic link.
  const auto root = std::filesystem::canonical(dir.path());
  // A file comes after the files it depends on, with the root last.
  EXPECT_EQ(files, (std::vector<std::filesystem::path>{root / "base.yml", root / "sub/mid.yml",
                                                       root / "policy.yml"}));
}

TEST(LoadPolicyWithAllDepsInHome, FoldsTheEnvironmentInOnlyWhenThereIsOne) {
  TempDir dir;
  write_file(dir / "plain.yml", "schema_version: 1\n");
  write_file(dir / "env.yml",
             "schema_version: 1\ndependencies:\n  d: {path: plain.yml}\nenvironment:\n  rules: "
             "{allow: [PATH, all]}\n");

  auto plain = load_policy_with_all_deps_in_home(dir / "plain.yml", dir.path(), std::nullopt);
  ASSERT_TRUE(plain);
  // With no environment block anywhere in the tree the result stays unset, which callers can tell
  // apart from an empty one.
  EXPECT_FALSE(plain->environment);
  auto env = load_policy_with_all_deps_in_home(dir / "env.yml", dir.path(), std::nullopt);
  ASSERT_TRUE(env);
  ASSERT_TRUE(env->environment);
  // "all" in the list takes in PATH, so the result is the allow-all value and not a list of names.
  EXPECT_EQ(env->environment->rules.allow, EnvironmentAllow(EnvironmentAllowAll{}));
}

}  // namespace
}  // namespace tarn::policy
