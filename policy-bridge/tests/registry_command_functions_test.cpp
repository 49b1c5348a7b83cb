/*
 * Drives the commands that add, check, update, remove, look up and publish policies against a test
 * registry started in the process. HOME, TMPDIR and the working directory point at temporary
 * directories, so the user's real store is not touched. Each call is captured with printed(), and
 * its status and text are compared. The steps share files and the store, so their order matters.
 */
#include "registry_command_functions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "printed_output.h"
#include "support/process_state.h"
#include "support/temp_dir.h"
#include "support/test_registry.h"

namespace tarn::bridge {
namespace {

namespace fs = std::filesystem;
using tarn::testing::read_file;
using tarn::testing::ScopedCwd;
using tarn::testing::ScopedEnv;
using tarn::testing::TempDir;
using tarn::testing::TestRegistry;
using tarn::testing::write_file;

// Each entry reaches its command with the arguments unchanged, on the process's own streams and
// the user's own store (under $HOME), and returns its status.
TEST(RegistryCommandFunctionsIntegrationTest, ReachTheirCommands) {
  TestRegistry registry;
  registry.publish("acme/base", "1.0.0", "schema_version: 1\n");
  TempDir home;
  TempDir dir;
  // The store is found through HOME, so this must be set before the first command runs.
  ScopedEnv home_env("HOME", home.path().string());
  ScopedEnv tmp_env("TMPDIR", dir.path().string());
  ScopedCwd cwd(dir.path());
  write_file(dir / "shared/base.yml", "schema_version: 1\n");

  // With neither a name nor a local path the command is refused, and the error is about that and
  // not about the unusable registry address.
  const Printed none = printed([] { return add_dependencies("p.yml", {}, std::nullopt, "x"); });
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "Error: No dependencies specified. Provide a policy name or use --local.\n");

  // A local dependency needs no registry, so the address may be any text. p.yml does not exist yet
  // and is created by this call.
  const Printed local =
      printed([] { return add_dependencies("p.yml", {}, "shared/base.yml", "unused"); });
  EXPECT_EQ(local.status, 0) << local.err;
  EXPECT_EQ(local.out, "Added local dependency: shared/base.yml\n\nUpdated policy file: " +
                           (dir / "p.yml").string() + "\n");

  // The user's store trusts only the built-in registry key, which the test registry lacks.
  const Printed untrusted = printed(
      [&] { return add_dependencies("p.yml", {"acme/base"}, std::nullopt, registry.url()); });
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_TRUE(
      untrusted.err.starts_with("Error: Bundle signature validation failed for acme/base@1.0.0: "))
      << untrusted.err;
  // The store's cache directory is made under the temporary home, although the bundle itself was
  // refused.
  EXPECT_TRUE(fs::is_directory(home / ".tarn/policies/cache"));

  write_file(dir / "q.yml", "schema_version: 1\ndependencies:\n  acme/base: ^1.0\n");
  // The version range ^1.0 admits the published 1.0.0. It is shown as not cached because the
  // refused bundle above was not kept.
  const Printed outdated = printed([&] { return check_outdated("q.yml", registry.url()); });
  EXPECT_EQ(outdated.status, 0) << outdated.err;
  EXPECT_EQ(outdated.out,
            "Outdated dependencies:\n\n  acme/base (not cached) → 1.0.0\n"
            "\nRun 'tarn update' to update compatible dependencies\n");

  // The last argument asks for a dry run, which reports the update without fetching the bundle
  // that would fail its signature check.
  const Printed dry =
      printed([&] { return update_dependencies("q.yml", {}, registry.url(), true); });
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out,
            "Updates available:\n  acme/base → 1.0.0\n\nRun without --dry-run to apply updates\n");
  // The store's index was written under the temporary home by one of the commands above.
  EXPECT_TRUE(fs::exists(home / ".tarn/policies/index.json"));

  // The dependency added as shared/base.yml goes by the name base, so p.yml must still hold it at
  // this point.
  const Printed removed =
      printed([] { return remove_dependencies("p.yml", {"base"}, std::nullopt); });
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_TRUE(removed.out.starts_with("Removed base\n"));

  const Printed info = printed([&] { return info_policy("acme/base", registry.url()); });
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(info.out,
            "acme/base v1.0.0\n\n  Registry: " + registry.url() + "/policies/acme/base\n");

  const Printed search = printed([&] { return search_policies("base", 5, registry.url()); });
  EXPECT_EQ(search.status, 0) << search.err;
  EXPECT_EQ(search.out, "acme/base (community) - No description\n");

  // The publish section supplies the name and version for the bundle.
  write_file(dir / ".tarn/policy.yml",
             "schema_version: 1\npublish: {name: acme/app, version: 1.0.0}\n");
  // The test writes no .tarn/README.md, and the dry run still succeeds. The true argument selects
  // the dry run.
  const Printed publish = printed(
      [&] { return publish_policy(".tarn/policy.yml", ".tarn/README.md", true, registry.url()); });
  EXPECT_EQ(publish.status, 0) << publish.err;
  EXPECT_TRUE(publish.out.starts_with("Dry run: policy validated and bundle created\n"));
}

}  // namespace
}  // namespace tarn::bridge
