/*
 * Runs the add command from its arguments to the files it leaves, against a test registry, and
 * compares exit status, output, errors and policy file. The fixture publishes a small family of
 * policies and enters a temporary directory, so that the relative path project/policy.yml resolves
 * there. Most cases are rows of one table that share the registry but start with no project and no
 * store. The other tests cover what the rows do not look at: the store after a success, and the
 * untouched policy file after a failed resolution, a refused bundle or an unreachable registry.
 */
#include "commands/add.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "commands/registry_command_run.h"
#include "index/policy_index.h"
#include "registry_client/bundle.h"
#include "support/bundle_builder.h"
#include "support/process_state.h"
#include "support/temp_dir.h"
#include "support/test_registry.h"

namespace tarn::policy::commands {
namespace {

namespace fs = std::filesystem;
using testing::canonical;
using testing::ConsoleRun;
using testing::read_file;
using testing::run_console;
using testing::ScopedCwd;
using testing::TempDir;
using testing::TestRegistry;
using testing::write_file;

// A registry with a small family of policies, and a project with its own store.
class AddIntegrationTest : public ::testing::Test {
 protected:
  // Three versions of acme/base let the tests tell the two kinds of choice apart: a plain name
  // gets 2.0.0, while a ^1.0 requirement stops at 1.1.0.
  void SetUp() override {
    registry_.publish("acme/base", "1.0.0", "schema_version: 1\n");
    registry_.publish("acme/base", "1.1.0", "schema_version: 1\n");
    registry_.publish("acme/base", "2.0.0", "schema_version: 1\n");
    registry_.publish("acme/tools", "1.0.0",
                      "schema_version: 1\ndependencies:\n  acme/base: ^1.0\n");
    // Only the older version of acme/old is yanked, so asking for 1.0.0 brings up the warning
    // while resolution can still settle on 1.1.0.
    registry_.publish("acme/old", "1.0.0", "schema_version: 1\n");
    registry_.publish("acme/old", "1.1.0", "schema_version: 1\n");
    // The escape byte in the reason is there to show that registry text is cleaned before it is
    // printed.
    registry_.yank("acme/old", "1.0.0", true, "broken \x1b[31mrules");
    // The sole version of acme/stale is yanked, without a reason, so a plain name has nothing
    // newer to pick and the warning has no Reason line.
    registry_.publish("acme/stale", "1.0.0", "schema_version: 1\n");
    registry_.yank("acme/stale", "1.0.0", true, std::nullopt);
    // The policy itself exists but its dependency is not published here, so the failure comes from
    // resolution and not from looking up the requested name.
    registry_.publish("acme/needy", "1.0.0",
                      "schema_version: 1\ndependencies:\n  acme/missing: ^1.0\n");
    write_file(dir_ / "shared/base.yml", "schema_version: 1\n");
  }

  // Everything lies under the temporary directory, which keeps the user's own store out of the
  // tests. The key is the one that bundles from the test registry verify against.
  StoreConfig store() const {
    return {dir_ / "store/cache", dir_ / "store/src", dir_ / "store/index.json",
            testing::fixture_public_key()};
  }

  // Runs the command with captured streams. The input is what the yank prompt reads; the empty
  // default means end of input, which counts as a refusal.
  ConsoleRun add(const std::vector<std::string>& names, const std::optional<std::string>& local,
                 std::string input = "") {
    return run_console(
        [&](const Console& console) {
          return add_dependencies_with_config("project/policy.yml", names, local, registry_.url(),
                                              store(), console);
        },
        std::move(input));
  }

  fs::path policy_path() const { return dir_ / "project/policy.yml"; }

  TestRegistry registry_;
  TempDir dir_;
  // Declared after dir_ because it needs the path, and destroyed before it, so the working
  // directory is left before the temporary directory goes.
  ScopedCwd cwd_{dir_.path()};
};

// One run of the command. When file_after is empty, the policy file must equal the fixture, or
// must not exist if there was no fixture.
struct AddCase {
  std::string label;
  std::optional<std::string> fixture;  // nothing: no policy file yet
  std::vector<std::string> names;
  std::optional<std::string> local;
  std::string input;
  std::int32_t status;
  std::string out;  // "{path}" stands for the resolved policy path
  std::string err;
  std::optional<std::string> file_after;  // nothing: as before
};

TEST_F(AddIntegrationTest, Table) {
  const std::string updated = "\nUpdated policy file: {path}\n";
  // The escape byte comes out as U+FFFD, written here as its three UTF-8 bytes, and the harmless
  // rest, "[31m", stays as text. There is no newline after the prompt, so an abort message follows
  // on the same line.
  const std::string old_warning =
      "⚠ WARNING: acme/old@1.0.0 has been yanked\n  Reason: broken \xEF\xBF\xBD[31mrules\n"
      "  Consider upgrading to a newer version.\n  Proceed anyway? [y/N] ";
  const std::vector<AddCase> cases = {
      {"a new file with a transitive dependency",
       std::nullopt,
       {"acme/tools"},
       std::nullopt,
       "",
       0,
       "  └─ acme/base@1.1.0 (transitive)\nAdded acme/tools@1.0.0\n" + updated,
       "",
       canonical("schema_version: 1\ndependencies:\n  acme/tools: ^1.0.0\n")},
      {"an explicit version is the requirement; the resolved version is reported",
       "schema_version: 1\n",
       {"acme/base@1.0.0"},
       std::nullopt,
       "",
       0,
       "Added acme/base@1.1.0\n" + updated,
       "",
       canonical("schema_version: 1\ndependencies:\n  acme/base: 1.0.0\n")},
      {"a dependency already present is replaced by the plain requirement",
       "schema_version: 1\ndependencies:\n  acme/base: {version: ^1.0, registry: https://x.test}\n",
       {"acme/base"},
       std::nullopt,
       "",
       0,
       "Updated acme/base to 2.0.0\n" + updated,
       "",
       canonical("schema_version: 1\ndependencies:\n  acme/base: ^2.0.0\n")},
      {"the later of two arguments for one name wins",
       "schema_version: 1\n",
       {"acme/base@2.0.0", "acme/base@1.1.0"},
       std::nullopt,
       "",
       0,
       "Added acme/base@1.1.0\n" + updated,
       "",
       canonical("schema_version: 1\ndependencies:\n  acme/base: 1.1.0\n")},
      {"versions are compared as text",
       "schema_version: 1\n",
       {"acme/base@1.0"},
       std::nullopt,
       "",
       1,
       "",
       "Error: Version '1.0' not found for policy 'acme/base'. Available: 1.0.0, 1.1.0, 2.0.0\n",
       std::nullopt},
      {"a trailing @ asks for the empty version",
       "schema_version: 1\n",
       {"acme/base@"},
       std::nullopt,
       "",
       1,
       "",
       "Error: Version '' not found for policy 'acme/base'. Available: 1.0.0, 1.1.0, 2.0.0\n",
       std::nullopt},
      {"a yanked version asked for goes on with y",
       "schema_version: 1\n",
       {"acme/old@1.0.0"},
       std::nullopt,
       "  Y \n",
       0,
       "Added acme/old@1.1.0\n" + updated,
       old_warning,
       canonical("schema_version: 1\ndependencies:\n  acme/old: 1.0.0\n")},
      {"a yanked version asked for stops at anything but y",
       "schema_version: 1\n",
       {"acme/old@1.0.0"},
       std::nullopt,
       "yes\n",
       1,
       "",
       old_warning + "Error: Aborted: acme/old@1.0.0 is yanked\n",
       std::nullopt},
      {"a yanked version asked for stops at the end of input",
       "schema_version: 1\n",
       {"acme/old@1.0.0"},
       std::nullopt,
       "",
       1,
       "",
       old_warning + "Error: Aborted: acme/old@1.0.0 is yanked\n",
       std::nullopt},
      {"a yanked latest version is only warned about",
       "schema_version: 1\n",
       {"acme/stale"},
       std::nullopt,
       "",
       0,
       "Added acme/stale@1.0.0\n" + updated,
       "⚠ WARNING: acme/stale@1.0.0 has been yanked\n  Consider upgrading to a newer version.\n",
       canonical("schema_version: 1\ndependencies:\n  acme/stale: ^1.0.0\n")},
      {"a local dependency is keyed by its file stem",
       "schema_version: 1\n",
       {},
       "shared/base.yml",
       "",
       0,
       "Added local dependency: shared/base.yml\n" + updated,
       "",
       canonical("schema_version: 1\ndependencies:\n  base:\n    path: shared/base.yml\n")},
      {"a local dependency already present still rewrites the file",
       "dependencies: {b: {path: shared/base.yml}}\nschema_version: 1\n",
       {},
       "shared/base.yml",
       "",
       0,
       "Local dependency already present: shared/base.yml\n" + updated,
       "",
       canonical("schema_version: 1\ndependencies:\n  b:\n    path: shared/base.yml\n")},
      {"the local dependency comes first",
       "schema_version: 1\n",
       {"acme/base@2.0.0"},
       "shared/base.yml",
       "",
       0,
       "Added local dependency: shared/base.yml\nAdded acme/base@2.0.0\n" + updated,
       "",
       canonical("schema_version: 1\ndependencies:\n  acme/base: 2.0.0\n  base:\n"
                 "    path: shared/base.yml\n")},
      {"a local path that does not exist",
       "schema_version: 1\n",
       {},
       "nope.yml",
       "",
       1,
       "",
       "Error: Local dependency path does not exist: nope.yml\n",
       std::nullopt},
      {"nothing to add",
       "schema_version: 1\n",
       {},
       std::nullopt,
       "",
       1,
       "",
       "Error: No dependencies specified. Provide a policy name or use --local.\n",
       std::nullopt},
      {"a policy the registry does not know",
       "schema_version: 1\n",
       {"acme/nothing"},
       std::nullopt,
       "",
       1,
       "",
       "Error: Registry error: policy not found\n",
       std::nullopt},
      {"a name that would leave the policy's path",
       "schema_version: 1\n",
       {"../evil"},
       std::nullopt,
       "",
       1,
       "",
       "Error: invalid policy name '../evil': segment '..' is not allowed\n",
       std::nullopt},
      {"a policy file that does not parse",
       "schema_version: 1\nfiles: [\n",
       {"acme/base"},
       std::nullopt,
       "",
       1,
       "",
       "",  // checked by prefix below
       std::nullopt},
  };
  for (const AddCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Without this, a policy file or cached bundle from the row before could decide the result.
    // Removing a directory that does not exist is no error, so the first row passes too.
    fs::remove_all(dir_ / "project");
    fs::remove_all(dir_ / "store");
    // Without a fixture even the project directory is absent, so that row also needs the command
    // to create it.
    if (c.fixture) write_file(policy_path(), *c.fixture);
    const ConsoleRun run = add(c.names, c.local, c.input);
    std::string out = c.out;
    // Failing rows expect no output and so have no placeholder; the 6 is the length of "{path}".
    // The command is given a relative path but must print the full one.
    if (const std::size_t at = out.find("{path}"); at != std::string::npos) {
      out.replace(at, 6, policy_path().string());
    }
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, out);
    // The text after the prefix comes from the parser and is not pinned. The row is found by its
    // label, so a changed label must be changed here too, or its empty err is compared exactly.
    if (c.label == "a policy file that does not parse") {
      EXPECT_TRUE(run.err.starts_with("Error: Failed to parse policy: ")) << run.err;
    } else {
      EXPECT_EQ(run.err, c.err);
    }
    if (c.file_after) {
      EXPECT_EQ(read_file(policy_path()), *c.file_after);
    } else if (c.fixture) {
      EXPECT_EQ(read_file(policy_path()), *c.fixture);
    } else {
      EXPECT_FALSE(fs::exists(policy_path()));
    }
  }
}

// What a successful add leaves in the store: every resolved policy unpacked, cached and
// indexed with its dependencies.
TEST_F(AddIntegrationTest, FillsTheStore) {
  const ConsoleRun run = add({"acme/tools"}, std::nullopt);
  // Stops here on failure, since the checks below read what the run stored.
  ASSERT_EQ(run.status, 0) << run.err;
  // Store names join policy and version with dashes: acme/base at 1.1.0 becomes acme-base-1.1.0.
  // The transitive policy must be there as well as the requested one.
  for (const char* version : {"acme-base-1.1.0", "acme-tools-1.0.0"}) {
    EXPECT_TRUE(fs::exists(dir_ / "store/src" / version / "policy.yml")) << version;
    EXPECT_TRUE(fs::exists(dir_ / "store/src" / version / "SIGNATURE")) << version;
    EXPECT_TRUE(fs::exists(dir_ / "store/cache" / (std::string(version) + ".tarnpolicy")));
  }
  const PolicyIndex index = PolicyIndex::load(dir_ / "store/index.json");
  // Must hold before the entry is dereferenced below.
  ASSERT_TRUE(index.contains("acme/tools"));
  // The index keeps the requirement as acme/tools declares it, ^1.0, and not the 1.1.0 it resolved
  // to.
  EXPECT_EQ(index.get("acme/tools")->versions.at("1.0.0").dependencies,
            (std::unordered_map<std::string, std::string>{{"acme/base", "^1.0"}}));
  EXPECT_TRUE(index.get("acme/base")->versions.contains("1.1.0"));
}

TEST_F(AddIntegrationTest, ResolutionFailureWritesNothing) {
  write_file(policy_path(), "schema_version: 1\n");
  const ConsoleRun run = add({"acme/needy"}, std::nullopt);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  // Just the prefix is compared; the indented lines after it carry the resolver's details.
  EXPECT_TRUE(
      run.err.starts_with("Error: Dependency resolution failed: dependency resolution failed:\n  "))
      << run.err;
  EXPECT_EQ(read_file(policy_path()), "schema_version: 1\n");
  // The missing index shows that the store was not updated for acme/needy either, although that
  // policy itself could be found.
  EXPECT_FALSE(fs::exists(dir_ / "store/index.json"));
}

// A bundle that is not signed by the trusted key is refused before anything is written.
TEST_F(AddIntegrationTest, UntrustedBundleIsRefused) {
  write_file(policy_path(), "schema_version: 1\n");
  const ConsoleRun run = run_console([&](const Console& console) {
    // The same directories but no fixture key, so the bundles of the test registry no longer
    // verify.
    StoreConfig untrusted = store();
    untrusted.trusted_key.reset();  // the built-in registry key
    return add_dependencies_with_config("project/policy.yml", {"acme/base"}, std::nullopt,
                                        registry_.url(), untrusted, console);
  });
  EXPECT_EQ(run.status, 1);
  // The message names 2.0.0 because a plain name resolves to the highest version before its bundle
  // is checked.
  EXPECT_TRUE(
      run.err.starts_with("Error: Bundle signature validation failed for acme/base@2.0.0: "))
      << run.err;
  EXPECT_EQ(read_file(policy_path()), "schema_version: 1\n");
  // Neither the unpacked directory nor the cached bundle may remain, since a later run could take
  // them for verified content.
  EXPECT_FALSE(fs::exists(dir_ / "store/src/acme-base-2.0.0"));
  EXPECT_FALSE(fs::exists(dir_ / "store/cache/acme-base-2.0.0.tarnpolicy"));
}

TEST_F(AddIntegrationTest, UnreachableRegistry) {
  write_file(policy_path(), "schema_version: 1\n");
  const ConsoleRun run = run_console([&](const Console& console) {
    // Passes an address where no server is expected instead of the fixture's own registry, so the
    // first request, for metadata, fails. The wording after the prefix depends on the network
    // error and is left open.
    return add_dependencies_with_config("project/policy.yml", {"acme/base"}, std::nullopt,
                                        "http://127.0.0.1:9", store(), console);
  });
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.starts_with("Error: Failed to fetch policy metadata: ")) << run.err;
  EXPECT_EQ(read_file(policy_path()), "schema_version: 1\n");
}

}  // namespace
}  // namespace tarn::policy::commands
