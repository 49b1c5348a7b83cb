/*
 * Tests the update and outdated commands against a local test registry and a store in a temporary
 * directory, then the two version choices they rest on. The fixture publishes a fixed set of
 * versions, and each table case writes a policy, lays out installed versions and compares the
 * status and printed report. Separate tests look at what is left on disk: unpacked policies and
 * the index. The final two tests call the selection of a compatible version and the search for an
 * installed one directly, without a registry.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "commands/dependency_versions.h"
#include "commands/outdated.h"
#include "commands/registry_command_run.h"
#include "commands/update.h"
#include "index/policy_index.h"
#include "support/bundle_builder.h"
#include "support/process_state.h"
#include "support/temp_dir.h"
#include "support/test_registry.h"

namespace tarn::policy::commands {
namespace {

namespace fs = std::filesystem;
using testing::ConsoleRun;
using testing::read_file;
using testing::run_console;
using testing::ScopedCwd;
using testing::TempDir;
using testing::TestRegistry;
using testing::write_file;

// Two registry dependencies and a local one, which the reports leave out. `acme/tools` names a
// registry of its own, yet the expected reports show its version coming from the registry passed
// to the command.
constexpr std::string_view kProject =
    "schema_version: 1\n"
    "dependencies:\n"
    "  acme/base: ^1.0\n"
    "  acme/tools: {version: ^1.0, registry: https://elsewhere.test}\n"
    "  local: {path: local.yml}\n";

// Joins a registry, a temporary project and a store below it. The helpers run the commands with
// the relative name `policy.yml`, so they depend on the working directory being the project. Tests
// must write that file before calling them.
class DependencyStoreIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With `^1.0` these three give a version to update from, the compatible target 1.1.0, and a
    // latest version 2.0.0 that the requirement excludes.
    for (const char* v : {"1.0.0", "1.1.0", "2.0.0"}) {
      registry_.publish("acme/base", v, "schema_version: 1\n");
    }
    // The dependency declared here is what the index test later expects to find recorded for this
    // version.
    registry_.publish("acme/tools", "1.0.0",
                      "schema_version: 1\ndependencies:\n  acme/base: ^1.0\n");
    registry_.publish("acme/pre", "1.0.0", "schema_version: 1\n");
    // The highest `acme/pre` version is a pre-release, so the choice shows whether `^1.0` admits
    // it.
    registry_.publish("acme/pre", "1.1.0-rc.1", "schema_version: 1\n");
  }

  // Cache, unpacked policies and index all lie under `store`, so deleting that one directory
  // resets everything an update leaves behind.
  StoreConfig store() const {
    return {dir_ / "store/cache", dir_ / "store/src", dir_ / "store/index.json",
            testing::fixture_public_key()};
  }
  fs::path src() const { return dir_ / "store/src"; }

  // An unpacked version in the store, as an earlier add or update leaves it.
  void install(const std::string& file_name, std::string_view policy = "schema_version: 1\n") {
    // Writes `policy.yml` and nothing else. A copy installed this way has no SIGNATURE file, which
    // lets a test tell it from one the command fetched.
    write_file(src() / file_name / "policy.yml", policy);
  }

  // An empty `names` selects all registry dependencies, and an empty `registry` stands for the
  // fixture's own. Passing another address is how a test simulates an unreachable registry.
  ConsoleRun update(const std::vector<std::string>& names, bool dry_run,
                    std::string_view registry = {}) {
    return run_console([&](const Console& console) {
      return update_dependencies_with_config("policy.yml", names,
                                             registry.empty() ? registry_.url() : registry, dry_run,
                                             store(), console);
    });
  }
  ConsoleRun outdated(std::string_view registry = {}) {
    return run_console([&](const Console& console) {
      // Receives only the directory of unpacked policies, unlike update, which is given the whole
      // store configuration.
      return check_outdated_with_config("policy.yml", registry.empty() ? registry_.url() : registry,
                                        src(), console);
    });
  }

  TestRegistry registry_;
  TempDir dir_;
  // Must follow `dir_`: its initializer reads that member, and members are destroyed in reverse
  // order, so this one goes before the directory does.
  ScopedCwd cwd_{dir_.path()};
};

// Shared by both tables. `names` and `dry_run` matter to update alone; the outdated loop does not
// read them.
struct StoreCase {
  std::string label;
  std::string policy;
  std::vector<std::string> installed;  // store directory names
  std::vector<std::string> names;
  bool dry_run = false;
  std::int32_t status;
  std::string out;
  std::string err;  // a prefix when it ends in "..."
};

// A trailing `...` turns the expectation into a prefix: the 3 dots are cut off and the rest must
// start the actual text. This keeps the parser's detailed wording out of the tables.
void expect_err(const std::string& actual, const std::string& expected) {
  if (expected.ends_with("...")) {
    EXPECT_TRUE(actual.starts_with(expected.substr(0, expected.size() - 3))) << actual;
  } else {
    EXPECT_EQ(actual, expected);
  }
}

// The target is the newest version the requirement admits, compared with the highest installed
// one. So 1.0.0 beside 1.1.0 does not count as behind, and an installed 2.0.0 is moved back to
// 1.1.0. Names must match a policy key exactly, so a version suffix is an error here. A policy
// with only local dependencies ends with status 0 before the given names are checked, which is why
// the unknown `acme/base` is no error in that case.
TEST_F(DependencyStoreIntegrationTest, UpdateTable) {
  const std::vector<StoreCase> cases = {
      {"nothing installed",
       std::string(kProject),
       {},
       {},
       false,
       0,
       "Updated dependencies:\n  acme/base → 1.1.0\n  acme/tools → 1.0.0\n",
       ""},
      {"one behind, one current",
       std::string(kProject),
       {"acme-base-1.0.0", "acme-tools-1.0.0"},
       {},
       false,
       0,
       "Updated dependencies:\n  acme/base 1.0.0 → 1.1.0\n\nAlready up to date:\n"
       "  ✓ acme/tools\n",
       ""},
      {"a dry run only reports",
       std::string(kProject),
       {"acme-base-1.0.0", "acme-tools-1.0.0"},
       {},
       true,
       0,
       "Updates available:\n  acme/base 1.0.0 → 1.1.0\n\nAlready up to date:\n  ✓ acme/tools\n"
       "\nRun without --dry-run to apply updates\n",
       ""},
      {"everything current",
       std::string(kProject),
       {"acme-base-1.1.0", "acme-tools-1.0.0", "acme-base-1.0.0"},
       {},
       false,
       0,
       "All dependencies are up to date\n  ✓ acme/base\n  ✓ acme/tools\n",
       ""},
      {"only the named dependency",
       std::string(kProject),
       {},
       {"acme/tools"},
       false,
       0,
       "Updated dependencies:\n  acme/tools → 1.0.0\n",
       ""},
      {"an installed version beyond the requirement is moved back",
       std::string(kProject),
       {"acme-base-2.0.0", "acme-tools-1.0.0"},
       {"acme/base"},
       false,
       0,
       "Updated dependencies:\n  acme/base 2.0.0 → 1.1.0\n",
       ""},
      {"a pre-release is matched by its numbers alone",
       "schema_version: 1\ndependencies:\n  acme/pre: ^1.0\n",
       {},
       {},
       true,
       0,
       "Updates available:\n  acme/pre → 1.1.0-rc.1\n\nRun without --dry-run to apply updates\n",
       ""},
      {"names are compared exactly",
       std::string(kProject),
       {},
       {"acme/base@1.1.0"},
       false,
       1,
       "",
       "Error: Dependency 'acme/base@1.1.0' not found in policy. Available: acme/base, "
       "acme/tools\n"},
      {"only local dependencies",
       "schema_version: 1\ndependencies:\n  local: {path: local.yml}\n",
       {},
       {"acme/base"},
       false,
       0,
       "No registry dependencies to update\n",
       ""},
      {"a requirement nothing matches",
       "schema_version: 1\ndependencies:\n  acme/base: ^3.0\n",
       {},
       {},
       false,
       1,
       "",
       "Error: No version of 'acme/base' matches requirement '^3.0'\n"},
      {"a requirement that does not parse, refused by the reader",
       "schema_version: 1\ndependencies:\n  acme/base: '>>1'\n",
       {},
       {},
       false,
       1,
       "",
       "Error: Failed to parse policy: ..."},
      {"a dependency the registry does not know",
       "schema_version: 1\ndependencies:\n  acme/gone: ^1.0\n",
       {},
       {},
       false,
       1,
       "",
       "Error: Failed to fetch versions for acme/gone: policy not found: acme/gone\n"},
  };
  for (const StoreCase& c : cases) {
    SCOPED_TRACE(c.label);
    // The fixture lives for the whole table, so versions fetched by one case would otherwise count
    // as installed in the next. This must come before the `install` calls.
    fs::remove_all(dir_ / "store");
    write_file(dir_ / "policy.yml", c.policy);
    for (const std::string& dir : c.installed) install(dir);
    const ConsoleRun run = update(c.names, c.dry_run);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    expect_err(run.err, c.err);
    EXPECT_EQ(read_file(dir_ / "policy.yml"), c.policy);  // never written
  }
}

TEST_F(DependencyStoreIntegrationTest, UpdateFillsTheStoreAndIndex) {
  write_file(dir_ / "policy.yml", kProject);
  install("acme-base-1.0.0");
  ASSERT_EQ(update({}, false).status, 0);
  // Only a fetched copy has this file, so its presence shows that 1.1.0 came from the registry.
  EXPECT_TRUE(fs::exists(src() / "acme-base-1.1.0/SIGNATURE"));
  EXPECT_TRUE(fs::exists(src() / "acme-base-1.0.0/policy.yml"));  // the older copy stays
  PolicyIndex index = PolicyIndex::load(dir_ / "store/index.json");
  EXPECT_TRUE(index.get("acme/base")->versions.contains("1.1.0"));
  EXPECT_EQ(index.get("acme/tools")->versions.at("1.0.0").dependencies.at("acme/base"), "^1.0");

  // A dry run fetches nothing but writes the index, recording what is current.
  fs::remove(dir_ / "store/index.json");
  // Sets up one dependency behind and one current: base has just 1.0.0 left once 1.1.0 is removed
  // below, while tools 1.0.0 is still unpacked from the first update.
  install("acme-base-1.0.0");
  fs::remove_all(src() / "acme-base-1.1.0");
  ASSERT_EQ(update({}, true).status, 0);
  EXPECT_FALSE(fs::exists(src() / "acme-base-1.1.0"));
  index = PolicyIndex::load(dir_ / "store/index.json");
  EXPECT_TRUE(index.contains("acme/tools"));
  // Base was reported but not fetched, so the new index must not list it. The entry for tools can
  // only come from the dry run, as the old index was deleted.
  EXPECT_FALSE(index.contains("acme/base"));
}

TEST_F(DependencyStoreIntegrationTest, UpdateFailuresLeaveTheIndex) {
  write_file(dir_ / "policy.yml", kProject);
  // A known text is put in place first, so that even a rewrite with equal content but other
  // formatting would be noticed.
  write_file(dir_ / "store/index.json", "{\"version\":1,\"policies\":{}}");
  // Nothing is expected to listen on this loopback port, so the metadata request fails without
  // leaving the machine.
  const ConsoleRun unreachable = update({}, false, "http://127.0.0.1:9");
  EXPECT_EQ(unreachable.status, 1);
  EXPECT_TRUE(unreachable.err.starts_with(
      "Error: Failed to fetch versions for acme/base: registry error: Failed to fetch metadata: "))
      << unreachable.err;
  EXPECT_EQ(read_file(dir_ / "store/index.json"), "{\"version\":1,\"policies\":{}}");

  // Calls the command directly because the `update` helper fixes the policy name. The error shows
  // the relative name resolved against the working directory.
  const ConsoleRun missing = run_console([&](const Console& console) {
    return update_dependencies_with_config("nope.yml", {}, registry_.url(), false, store(),
                                           console);
  });
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Error: Policy file not found: " + (dir_ / "nope.yml").string() + "\n");
}

// Finding outdated dependencies is still status 0; failing to read the policy gives 1. The
// `(compatible)` and `(latest)` labels appear when the two versions differ, so tools shows a plain
// 1.0.0. Base at 1.1.0 is listed although it is the best match for `^1.0`, because 2.0.0 exists
// and needs a changed requirement.
TEST_F(DependencyStoreIntegrationTest, OutdatedTable) {
  const std::vector<StoreCase> cases = {
      {"nothing cached",
       std::string(kProject),
       {},
       {},
       false,
       0,
       "Outdated dependencies:\n\n"
       "  acme/base (not cached) → 1.1.0 (compatible), 2.0.0 (latest)\n"
       "  acme/tools (not cached) → 1.0.0\n"
       "\nRun 'tarn update' to update compatible dependencies\n",
       ""},
      {"current, with a newer version beyond the requirement",
       std::string(kProject),
       {"acme-base-1.1.0", "acme-tools-1.0.0"},
       {},
       false,
       0,
       "Outdated dependencies:\n\n"
       "  acme/base 2.0.0 (latest compatible: 1.1.0)\n"
       "    └─ Update version requirement to get 2.0.0\n"
       "\nUp to date:\n  ✓ acme/tools\n"
       "\nRun 'tarn update' to update compatible dependencies\n",
       ""},
      {"behind",
       "schema_version: 1\ndependencies:\n  acme/base: ^1.0\n",
       {"acme-base-1.0.0"},
       {},
       false,
       0,
       "Outdated dependencies:\n\n"
       "  acme/base 1.0.0 → 1.1.0 (compatible), 2.0.0 (latest)\n"
       "\nRun 'tarn update' to update compatible dependencies\n",
       ""},
      {"everything current",
       "schema_version: 1\ndependencies:\n  acme/tools: ^1.0\n",
       {"acme-tools-1.0.0"},
       {},
       false,
       0,
       "All dependencies are up to date\n",
       ""},
      {"only local dependencies",
       "schema_version: 1\ndependencies:\n  local: {path: local.yml}\n",
       {},
       {},
       false,
       0,
       "No registry dependencies\n",
       ""},
      {"a policy file that does not parse",
       "schema_version: 2\n",
       {},
       {},
       false,
       1,
       "",
       "Error: Failed to parse policy: ..."},
  };
  for (const StoreCase& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dir_ / "store");
    write_file(dir_ / "policy.yml", c.policy);
    for (const std::string& dir : c.installed) install(dir);
    const ConsoleRun run = outdated();
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    expect_err(run.err, c.err);
    // An index would have to come from this command, since the store was deleted at the start of
    // the case.
    EXPECT_FALSE(fs::exists(dir_ / "store/index.json"));  // reads only
  }
}

TEST_F(DependencyStoreIntegrationTest, OutdatedWithoutVersions) {
  // The reply names a latest version but lists none. The expected error shows that `latest` does
  // not stand in for an empty list.
  registry_.override_route(
      "GET /api/v1/policies/acme/empty", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"name":"acme/empty","versions":[],"latest":{"name":)"
                        R"("acme/empty","version":"1.0.0","download_url":"x"}})",
                        "application/json");
      });
  write_file(dir_ / "policy.yml", "schema_version: 1\ndependencies:\n  acme/empty: ^1.0\n");
  const ConsoleRun run = outdated();
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Error: No versions found for 'acme/empty'\n");
}

// The choice shared by update and outdated: the newest listed version the requirement admits,
// judged by its numbers alone.
TEST(CompatibleVersion, Table) {
  // Listed newest first. For `^1.0`, 2.0.0 is out of range and 1.2.0-rc.1 is chosen ahead of
  // 1.1.0. For `<1.2` the same pre-release counts as 1.2.0 and is refused, leaving 1.1.0, although
  // semantic versioning orders it below 1.2.0.
  std::vector<PolicyVersion> listed;
  for (const char* v : {"2.0.0", "1.2.0-rc.1", "1.1.0", "1.0.0"}) {
    listed.push_back(*PolicyVersion::parse(v));
  }
  const struct {
    std::string requirement;
    std::string chosen;  // or the error
  } cases[] = {
      {"^1.0", "1.2.0-rc.1"},
      {"~1.1", "1.1.0"},
      {"<1.2", "1.1.0"},
      {"*", "2.0.0"},
      {"=1.0.0", "1.0.0"},
      {"^3", "No version of 'x' matches requirement '^3'"},
      {">>1",
       "Invalid version requirement '>>1': unexpected character '>' while parsing major "
       "version number"},
  };
  for (const auto& c : cases) {
    auto chosen = compatible_version(listed, "x", c.requirement);
    // Version and error are both reduced to text, so one column covers success and failure.
    EXPECT_EQ(chosen ? chosen->to_string() : chosen.error(), c.chosen) << c.requirement;
  }
}

TEST(InstalledVersion, HighestUnpackedVersionOfThatPolicy) {
  TempDir dir;
  for (const char* d : {"acme-base-1.0.0", "acme-base-1.10.0", "acme-base-1.9.0",
                        "acme-base-extra-9.0.0", ".acme-base-2.0.0.tmp", "acme-base-bogus"}) {
    write_file(dir / d / "policy.yml", "schema_version: 1\n");
  }
  // Higher than the expected 1.10.0, so the check below would fail if a directory without a policy
  // file were counted.
  fs::create_directories(dir / "acme-base-3.0.0");  // no policy.yml
  EXPECT_EQ(installed_version(dir.path(), "acme/base")->to_string(), "1.10.0");
  EXPECT_EQ(installed_version(dir.path(), "acme/base-extra")->to_string(), "9.0.0");
  EXPECT_FALSE(installed_version(dir.path(), "acme/other"));
  // A store directory that does not exist yet gives no version, the same as a policy that was
  // never installed.
  EXPECT_FALSE(installed_version(dir / "missing", "acme/base"));
}

}  // namespace
}  // namespace tarn::policy::commands
