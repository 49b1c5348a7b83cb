/*
 * Checks how registry dependencies are resolved, fetched, verified and merged with local ones,
 * mostly against a fixture registry that publishes into a temporary store and records downloads
 * and index saves. Tests write a root policy, call collect_all_policies or a loader above it, and
 * compare labels, error texts and those records. Several place or alter copies directly in the
 * store, to show that stored bundles are checked at load time. The last two tests use the real
 * IndexedRegistry instead, with a temporary home directory.
 */
#include "loader/registry_policies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "index/indexed_registry.h"
#include "loader/loader.h"
#include "registry_client/defaults.h"
#include "support/fixture_registry.h"
#include "support/temp_dir.h"

namespace tarn::policy {
namespace {

using testing::FixtureRegistry;
using testing::TempDir;
using testing::write_file;

namespace fs = std::filesystem;

// The path is used as given, so callers supply the leading slash. The dependencies text needs two
// spaces of indentation and a final newline, as it is pasted in directly below its key.
std::string grant(const std::string& path, const std::string& dependencies = "") {
  std::string text = "schema_version: 1\n";
  if (!dependencies.empty()) text += "dependencies:\n" + dependencies;
  return text + "files:\n  rules:\n    - path: " + path + "\n";
}

// An unset label marks the root policy; registry policies are labelled name@version and local ones
// by file name.
std::vector<std::optional<std::string>> labels(const std::vector<PolicyWithSource>& list) {
  std::vector<std::optional<std::string>> out;
  for (const PolicyWithSource& p : list) out.push_back(p.source);
  return out;
}

// Gives each test a fresh project directory, an empty store and a registry with three versions of
// acme/base, plus acme/tools, which itself needs acme/util. With these, ^1.0 must pick 1.2.0: the
// newest 1.x, neither the older 1.0.0 nor the newer major version 2.0.0.
class RegistryDependencies : public ::testing::Test {
 protected:
  RegistryDependencies() : registry(store.path()) {
    registry.publish("acme/base", "1.0.0", grant("/base/1.0"));
    registry.publish("acme/base", "1.2.0", grant("/base/1.2"));
    registry.publish("acme/base", "2.0.0", grant("/base/2.0"));
    registry.publish("acme/tools", "2.1.3", grant("/tools", "  acme/util: ^0.3\n"));
    registry.publish("acme/util", "0.3.1", grant("/util"));
  }

  // Overwrites policy.yml on every call, so a test can run through several sets of dependencies in
  // the same directory.
  fs::path project(const std::string& root_dependencies) {
    write_file(dir / "policy.yml", grant("/root", root_dependencies));
    return dir / "policy.yml";
  }

  // Passes the fixture registry on every call; a load without one has to call collect_all_policies
  // itself.
  std::string error_text(const fs::path& root) {
    auto list = collect_all_policies(root, &registry);
    EXPECT_FALSE(list);
    return list ? "" : list.error().to_string();
  }

  TempDir dir;
  // Must stay above registry: members are built in declaration order, and the registry's
  // constructor argument is the path of this directory.
  TempDir store;
  FixtureRegistry registry;
};

TEST_F(RegistryDependencies, ResolvedFetchedVerifiedAndListedBeforeTheRoot) {
  // The requirement on acme/tools sits in a local dependency, so the test also shows that registry
  // requirements are gathered from local files and not just from the root.
  write_file(dir / "local.yml", grant("/local", "  acme/tools: ~2.1\n"));
  const fs::path root = project("  acme/base: ^1.0\n  local: {path: local.yml}\n");

  auto list = collect_all_policies(root, &registry);
  ASSERT_TRUE(list) << list.error().to_string();
  // Local policies come first, then the registry ones, then the root. acme/util follows acme/tools
  // although tools depends on it, so here the list does not put dependencies first as the local
  // walk does.
  EXPECT_EQ(labels(*list), (std::vector<std::optional<std::string>>{
                               "local.yml", "acme/base@1.2.0", "acme/tools@2.1.3",
                               "acme/util@0.3.1", std::nullopt}));
  // The label alone would not show which bundle was read; the path proves that the content of
  // 1.2.0 was loaded.
  EXPECT_EQ(list->at(1).policy.files->rules[0].path, "/base/1.2");
  EXPECT_EQ(
      registry.download_urls,
      (std::vector<std::string>{"https://registry.test/api/v1/policies/acme/base/1.2.0/download",
                                "https://registry.test/api/v1/policies/acme/tools/2.1.3/download",
                                "https://registry.test/api/v1/policies/acme/util/0.3.1/download"}));
  EXPECT_TRUE(fs::exists(store / "src/acme-base-1.2.0/policy.yml"));
  // Three policies were fetched but the index was written once, so saving happens per load and not
  // per download.
  EXPECT_EQ(registry.index_saves, 1);

  // Everything is in the store and the index now: nothing is downloaded or saved again.
  auto again = collect_all_policies(root, &registry);
  // The counters run on from the first load, so unchanged totals mean that the second one added
  // nothing.
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(labels(*again), labels(*list));
  EXPECT_EQ(registry.download_urls.size(), 3u);
  EXPECT_EQ(registry.index_saves, 1);
}

TEST_F(RegistryDependencies, LocalFileWithThePublishNameStandsInForTheRegistry) {
  // Version 9.9.9 does not satisfy ^1.0, yet the file is accepted: the publish name alone decides
  // the match.
  write_file(dir / "base.yml", "schema_version: 1\npublish: {name: acme/base, version: 9.9.9}\n");
  const fs::path root = project("  acme/base: ^1.0\n  mine: {path: base.yml}\n");

  // Passing no registry proves the point, because any registry requirement still open would make
  // this load fail.
  auto list = collect_all_policies(root, nullptr);
  ASSERT_TRUE(list) << list.error().to_string();
  EXPECT_EQ(labels(*list), (std::vector<std::optional<std::string>>{"base.yml", std::nullopt}));
}

TEST_F(RegistryDependencies, WithoutARegistryView) {
  auto list = collect_all_policies(project("  acme/base: ^1.0\n"), nullptr);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().to_string(),
            "Registry dependencies: No registry provided but policy has registry dependencies");
}

TEST_F(RegistryDependencies, ResolutionAndFetchFailures) {
  // An unknown name and a known name without a fitting version give different errors. The newest
  // acme/base is 2.0.0, so ^3.0 finds nothing.
  EXPECT_EQ(error_text(project("  acme/none: ^1.0\n")),
            "Registry dependencies: policy not found: acme/none");
  EXPECT_EQ(error_text(project("  acme/base: ^3.0\n")),
            "Registry dependencies: dependency resolution failed:\n  no version of acme/base "
            "matches ^3.0");

  registry.fail_extractions("Failed to extract bundle: truncated gzip");
  EXPECT_EQ(error_text(project("  acme/base: ^1.0\n")),
            "Failed to download acme/base@1.2.0: Failed to extract bundle: truncated gzip");
  // This attempt gets as far as a download again, so the failed extraction before it did not leave
  // a copy that counts as installed.
  registry.fail_downloads("Failed to download bundle: HTTP 503 Service Unavailable");
  EXPECT_EQ(error_text(project("  acme/base: ^1.0\n")),
            "Failed to download acme/base@1.2.0: Failed to download bundle: HTTP 503 Service "
            "Unavailable");
  EXPECT_FALSE(fs::exists(store / "src/acme-base-1.2.0"));
}

TEST_F(RegistryDependencies, StoreCopiesMustBeTheSignedBytes) {
  const fs::path root = project("  acme/base: ^1.0\n");
  // The first load fills the store with a good copy, which the following steps then damage.
  ASSERT_TRUE(collect_all_policies(root, &registry));

  // The signature stays in place while the policy changes, so the load must compare the stored
  // bytes with it again and not rely on the check made after the download.
  write_file(store / "src/acme-base-1.2.0/policy.yml", grant("/everything/**"));
  EXPECT_EQ(error_text(root),
            "Signature validation failed for acme/base@1.2.0: Signature verification failed");

  fs::remove(store / "src/acme-base-1.2.0/SIGNATURE");
  // policy.yml is still the altered one, but the missing signature file is reported, as there is
  // nothing to compare against.
  EXPECT_EQ(error_text(root),
            "Signature validation failed for acme/base@1.2.0: Invalid bundle format: Failed to "
            "read " +
                (store / "src/acme-base-1.2.0/SIGNATURE").string() + ": No such file or directory");
}

// A copy signed by the registry for another policy or an older version must not pass for the
// version that was resolved.
TEST_F(RegistryDependencies, StoreCopiesMustBeSignedForTheResolvedNameAndVersion) {
  const fs::path root = project("  acme/base: ^1.0\n");

  // The first two arguments choose the place in the store, the last two the identity that is
  // signed. The signature is valid here, and only the version inside it differs.
  registry.place_in_store("acme/base", "1.2.0", grant("/base/1.0"), "acme/base", "1.0.0");
  EXPECT_EQ(error_text(root),
            "Signature validation failed for acme/base@1.2.0: Bundle identity mismatch: requested "
            "version '1.2.0' of 'acme/base' but bundle is signed as version '1.0.0'");

  registry.place_in_store("acme/base", "1.2.0", grant("/other"), "acme/other", "1.2.0");
  EXPECT_EQ(error_text(root),
            "Signature validation failed for acme/base@1.2.0: Bundle identity mismatch: requested "
            "policy 'acme/base' but bundle is signed as 'acme/other'");
  // A rejected copy ends the load; it is not quietly replaced by a new download.
  EXPECT_TRUE(registry.download_urls.empty());
}

TEST_F(RegistryDependencies, SignedPoliciesMustBeValidDependencies) {
  const fs::path root = project("  acme/base: ^1.0\n");

  // The first line takes 18 bytes and the hash and space two more, which puts the invalid byte at
  // index 20.
  registry.place_in_store("acme/base", "1.2.0", "schema_version: 1\n# \xff\n", "acme/base",
                          "1.2.0");
  EXPECT_EQ(error_text(root),
            "Signature validation failed for acme/base@1.2.0: Invalid UTF-8 in policy.yml: invalid "
            "utf-8 sequence from index 20");

  // From here the signature and encoding are fine, so the failure comes from parsing and the
  // message has a different prefix.
  registry.place_in_store("acme/base", "1.2.0", "schema_version: 3\n", "acme/base", "1.2.0");
  const std::string parse_failure = error_text(root);
  EXPECT_TRUE(parse_failure.starts_with("Registry dependencies: Failed to parse acme/base@1.2.0: "))
      << parse_failure;

  // A valid signature does not lift the dependency rules: deny and the catch-all are refused as in
  // a local dependency, and both are listed.
  registry.place_in_store(
      "acme/base", "1.2.0",
      "schema_version: 1\nexec:\n  rules:\n    - path: '*'\n      action: deny\n", "acme/base",
      "1.2.0");
  EXPECT_EQ(error_text(root),
            "Invalid dependency acme/base@1.2.0: Dependency policies cannot use 'action: deny' "
            "(found in exec.rules[0]), Dependency policies cannot use catch-all pattern '*' in "
            "exec.rules[0]");
}

TEST_F(RegistryDependencies, RegistryRulesRankBelowTheRoot) {
  registry.publish("acme/net", "1.0.0",
                   "schema_version: 1\nnetwork:\n  rules:\n    - host: api.example.com\n");
  write_file(dir / "policy.yml", R"(schema_version: 1
dependencies:
  acme/net: "1"
network:
  rules:
    - host: api.example.com
      action: deny
)");
  auto loaded = load_and_merge_all(dir / "policy.yml", &registry);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  // Both rules name the same host but differ in action, so neither is dropped as a duplicate and
  // their order decides which comes first.
  ASSERT_EQ(loaded->policy.network->rules.size(), 2u);
  EXPECT_EQ(loaded->policy.network->rules[0].action, Action::Deny);
}

// A registry that cannot be reached fails the load plainly instead of loading anything
// unverified.
TEST(IndexedRegistryView, UnreachableRegistryFailsPlainly) {
  TempDir dir, home;
  // The home directory is new, so its store has no copy of acme/base that could satisfy the load
  // without the network.
  write_file(dir / "policy.yml", grant("/root", "  acme/base: ^1.0\n"));
  auto loaded =
      load_policy_with_all_deps_in_home(dir / "policy.yml", home.path(), "http://127.0.0.1:1/");
  ASSERT_FALSE(loaded);
  ASSERT_TRUE(loaded.error().get_if<LoadError::RegistryDependencies>());
  EXPECT_TRUE(loaded.error().to_string().starts_with(
      "Registry dependencies: registry error: Failed to fetch metadata: "))
      << loaded.error().to_string();
}

TEST(IndexedRegistryView, StoreLayoutAndBaseUrl) {
  TempDir home;
  const IndexedRegistry defaults(home.path(), std::nullopt);
  EXPECT_EQ(defaults.base_url(), kDefaultRegistryUrl);
  EXPECT_EQ(defaults.src_dir(), home / ".tarn/policies/src");
  EXPECT_EQ(defaults.cache_dir(), home / ".tarn/policies/cache");
  // All trailing slashes are removed, not just one, so that paths can be appended with a single
  // slash.
  EXPECT_EQ(IndexedRegistry(home.path(), "https://r.example//").base_url(), "https://r.example");
  EXPECT_EQ(IndexedRegistry(home.path(), "").base_url(), "");

  // A policy counts as present once its policy.yml exists; the slash in its name becomes a dash in
  // the directory name.
  EXPECT_FALSE(defaults.find_policy_path("acme/base", "1.0.0"));
  write_file(home / ".tarn/policies/src/acme-base-1.0.0/policy.yml", "schema_version: 1\n");
  EXPECT_EQ(defaults.find_policy_path("acme/base", "1.0.0"),
            home / ".tarn/policies/src/acme-base-1.0.0/policy.yml");

  IndexedRegistry view(home.path(), std::nullopt);
  // For these calls the result is true only when dependencies are recorded. A version entered
  // without any gives false, even if the index has not seen it before.
  EXPECT_FALSE(view.index_upsert("acme/base", "1.0.0", {}));
  EXPECT_TRUE(view.index_upsert("acme/base", "1.0.0", {{"acme/util", "^1"}}));
  EXPECT_FALSE(view.index_upsert("acme/base", "1.1.0", {}));
}

}  // namespace
}  // namespace tarn::policy
