/*
 * Checks where policy versions, dependencies and contents come from: the index answers first, then
 * the unpacked store under the home directory, then a test registry over HTTP. The first two tests
 * ask an IndexedRegistry directly, one offline and one with all three sources holding different
 * data. The fixture tests run whole loads through load_and_merge_all, which resolves version
 * ranges, downloads and verifies bundles and fills store and index for the next load. The registry
 * records its requests, and the tests use that to prove which source answered.
 */
#include "index/indexed_registry.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "loader/loader.h"
#include "support/bundle_builder.h"
#include "support/temp_dir.h"
#include "support/test_registry.h"

namespace tarn::policy {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::TestRegistry;
using testing::write_file;

// Dereferences the parse result unchecked, so it is only for text that is a valid version.
PolicyVersion v(std::string_view text) { return *PolicyVersion::parse(text); }

// Turns either outcome into one string, so a single comparison covers both the versions with their
// order and the error text.
std::string listed(const tl::expected<std::vector<PolicyVersion>, ResolverError>& versions) {
  if (!versions) return versions.error().to_string();
  std::string out;
  for (const auto& x : *versions) out += (out.empty() ? "" : " ") + x.to_string();
  return out;
}

// The dependencies text is pasted below its YAML key as it is, so each line needs two spaces of
// indentation and a newline at the end.
std::string grant(const std::string& path, const std::string& dependencies = "") {
  std::string text = "schema_version: 1\n";
  if (!dependencies.empty()) text += "dependencies:\n" + dependencies;
  return text + "files:\n  rules:\n    - path: " + path + "\n";
}

std::size_t count_requests(const TestRegistry& registry, std::string_view suffix) {
  std::size_t n = 0;
  for (const auto& r : registry.requests()) n += r.path.ends_with(suffix) ? 1 : 0;
  return n;
}

TEST(IndexedRegistry, IndexFirstThenStoreThenOffline) {
  PolicyIndex index;
  // "bogus" is no version and must vanish from the list, and 2.0.0 must appear once although a
  // second key differs from it only in build metadata.
  for (const char* key : {"1.0.0", "1.2.0-beta", "2.0.0", "bogus", "2.0.0+build"}) {
    index.upsert_version("acme/base", key, {});
  }
  // Replaces the empty 1.0.0 entry from the loop. It is also marked yanked, which does not remove
  // it from the list below.
  index.upsert_version("acme/base", "1.0.0", VersionEntry{{{"acme/util", "^1"}}, true, {}, {}});
  index.upsert_version("acme/odd", "nope", {});
  auto view = IndexedRegistry::offline(index);
  EXPECT_EQ(listed(view->get_versions("acme/base")), "2.0.0 1.2.0-beta 1.0.0");
  // A policy whose keys all fail to parse is reported just like one the index has never heard of.
  EXPECT_EQ(listed(view->get_versions("acme/odd")), "policy not found: acme/odd");
  EXPECT_EQ(listed(view->get_versions("acme/none")), "policy not found: acme/none");
  EXPECT_EQ(view->get_dependencies("acme/base", v("1.0.0"))->at("acme/util"), "^1");
  // A known version without dependencies gives an empty map; an unknown version, as in the next
  // check, gives an error.
  EXPECT_TRUE(view->get_dependencies("acme/base", v("2.0.0"))->empty());
  EXPECT_EQ(view->get_dependencies("acme/base", v("3.0.0")).error().to_string(),
            "policy not found: acme/base@3.0.0");
  // The index holds only metadata, so even a version it knows has no contents to fetch offline.
  EXPECT_EQ(view->fetch("acme/base", v("1.0.0")).error().to_string(),
            "policy not found: acme/base@1.0.0");
  view->save_index();  // no path: writes nothing
}

TEST(IndexedRegistryIntegrationTest, FallsThroughToTheStoreAndTheRegistry) {
  TempDir home;
  TestRegistry registry;
  // The registry offers 3.0.0 from the start. Its absence from the first list shows that the
  // store's answer ends the search and the sources are not merged.
  registry.publish("acme/base", "3.0.0", grant("/r"));
  registry.publish("acme/fresh", "1.0.0", grant("/f", "  acme/base: ^3\n"));
  const fs::path src = home / ".tarn/policies/src";
  // A store directory is named after the policy with the slash turned into a dash, followed by the
  // version: acme/base 1.0.0 becomes acme-base-1.0.0.
  write_file(src / "acme-base-1.0.0/policy.yml", grant("/b", "  acme/util: ~1.1\n"));
  fs::create_directories(src / "acme-base-1.1.0");  // no policy.yml
  write_file(src / ".acme-base-1.2.0.tmp/policy.yml", grant("/t"));
  // The rest of this directory name is not a version, so the entry is passed over, as are the
  // temporary one and the one without a policy.yml.
  write_file(src / "acme-base-bad/policy.yml", grant("/x"));
  // The file exists, so 1.3.0 is listed; that it cannot be parsed shows only when it is read.
  write_file(src / "acme-base-1.3.0/policy.yml", "not: [valid");

  IndexedRegistry view(home.path(), registry.url(), testing::fixture_public_key());
  EXPECT_EQ(listed(view.get_versions("acme/base")), "1.3.0 1.0.0");
  EXPECT_EQ(view.get_dependencies("acme/base", v("1.0.0"))->at("acme/util"), "~1.1");
  EXPECT_EQ(view.fetch("acme/base", v("1.0.0"))->files->rules.at(0).path, "/b");
  // Fetching a broken store copy is an error, while asking for its dependencies moves on to the
  // registry, as checked further down.
  EXPECT_TRUE(view.fetch("acme/base", v("1.3.0"))
                  .error()
                  .to_string()
                  .starts_with("registry error: Failed to parse acme/base@1.3.0: "));
  // Everything up to here was answered from the disk.
  EXPECT_TRUE(registry.requests().empty());

  // Unknown to the index and the store: the registry answers.
  EXPECT_EQ(listed(view.get_versions("acme/fresh")), "1.0.0");
  EXPECT_EQ(view.get_dependencies("acme/fresh", v("1.0.0"))->at("acme/base"), "^3");
  // An unparsable store copy falls through to the registry, which does not know 1.3.0.
  EXPECT_EQ(view.get_dependencies("acme/base", v("1.3.0")).error().to_string(),
            "policy not found: acme/base@1.3.0");

  // Once the index knows a policy, neither the store nor the registry is asked about it.
  EXPECT_FALSE(view.index_upsert("acme/base", "0.5.0", {}));
  // The result tells whether an entry was replaced: false for the first call, true for this one.
  EXPECT_TRUE(view.index_upsert("acme/base", "0.5.0", {{"x/y", "^1"}}));
  // The store still holds 1.3.0 and 1.0.0, but the index entry hides them.
  EXPECT_EQ(listed(view.get_versions("acme/base")), "0.5.0");
  view.save_index();
  // Reads the file back from disk, so this covers what was written and not only the view's memory.
  EXPECT_EQ(PolicyIndex::load(home / ".tarn/policies/index.json")
                .get("acme/base")
                ->versions.at("0.5.0")
                .dependencies.at("x/y"),
            "^1");
}

// Gives each test a registry with a fixed set of policies and an empty home and project directory.
// Publishing more policies in a test works as long as it happens before the load that needs them.
class RegistryLoadIntegrationTest : public ::testing::Test {
 protected:
  RegistryLoadIntegrationTest() {
    registry.publish("acme/base", "1.0.0", grant("/base/1.0"));
    registry.publish("acme/base", "1.2.0", grant("/base/1.2"));
    registry.publish("acme/base", "1.3.0-rc.1", grant("/base/1.3rc"));
    registry.publish("acme/base", "2.0.0", grant("/base/2.0"));
    registry.publish("acme/tools", "2.1.3", grant("/tools", "  acme/util: ^0.3\n"));
    registry.publish("acme/util", "0.3.1", grant("/util"));
    registry.publish("acme/util", "0.3.2", grant("/util-yanked"));
    // Yanks the newest version that ^0.3 admits, so a load shows whether yanking affects the
    // choice.
    registry.yank("acme/util", "0.3.2", true, "broken");
  }

  // Builds a new view for each call, so whatever a second load in the same test already knows came
  // from the files under home.
  tl::expected<LoadedPolicy, LoadError> load(const std::string& dependencies) {
    write_file(project / "policy.yml", grant("/root", dependencies));
    IndexedRegistry view(home.path(), registry.url(), testing::fixture_public_key());
    return load_and_merge_all(project / "policy.yml", &view);
  }

  TempDir home;
  TempDir project;
  TestRegistry registry;
};

TEST_F(RegistryLoadIntegrationTest, ResolvesDownloadsVerifiesAndCaches) {
  // The range is quoted because a plain YAML value starting with > would be read as a block
  // scalar. It admits 1.0.0 and 1.2.0, and the higher one wins; ~2.1 leads to tools 2.1.3, which
  // brings in util through ^0.3.
  auto loaded = load("  acme/base: '>=1.0.0, <=1.2.0'\n  acme/tools: ~2.1\n");
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  std::set<std::string> paths;
  for (const auto& rule : loaded->policy.files->rules) paths.insert(rule.path);
  EXPECT_TRUE(paths.contains("/base/1.2"));
  EXPECT_TRUE(paths.contains("/tools"));
  // The resolver does not skip yanked versions: the newest admissible one is chosen.
  EXPECT_TRUE(paths.contains("/util-yanked"));
  // One download for each chosen policy: base 1.2.0, tools 2.1.3 and util 0.3.2. Versions that
  // were only considered are not downloaded.
  EXPECT_EQ(count_requests(registry, "/download"), 3u);

  const fs::path store = home / ".tarn/policies";
  EXPECT_TRUE(fs::exists(store / "src/acme-base-1.2.0/policy.yml"));
  EXPECT_TRUE(fs::exists(store / "src/acme-base-1.2.0/SIGNATURE"));
  EXPECT_TRUE(fs::exists(store / "cache/acme-tools-2.1.3.tarnpolicy"));
  const PolicyIndex index = PolicyIndex::load(store / "index.json");
  // The dependencies of a downloaded version go into the index, which lets the next load resolve
  // without asking the registry.
  EXPECT_EQ(index.get("acme/tools")->versions.at("2.1.3").dependencies.at("acme/util"), "^0.3");

  // The next load is served by the store: no download, and the index answers the resolver.
  const std::size_t before = registry.requests().size();
  auto again = load("  acme/base: '>=1.0.0, <=1.2.0'\n  acme/tools: ~2.1\n");
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(count_requests(registry, "/download"), 3u);
  // Counts all requests, so fetching version lists again would fail here as well, not just
  // downloads.
  EXPECT_EQ(registry.requests().size(), before);
}

TEST_F(RegistryLoadIntegrationTest, PreReleasesAreMembersOfTheirRange) {
  // ^1.0 reaches up to 2.0.0, and 1.3.0-rc.1 sorts above 1.2.0, so the pre-release is the newest
  // match.
  auto loaded = load("  acme/base: ^1.0\n");
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  // The root's own rules come after those of its dependencies in the merged list.
  EXPECT_EQ(loaded->policy.files->rules.back().path, "/root");
  std::set<std::string> paths;
  for (const auto& rule : loaded->policy.files->rules) paths.insert(rule.path);
  EXPECT_TRUE(paths.contains("/base/1.3rc"));
}

TEST_F(RegistryLoadIntegrationTest, UnresolvableDependencyGivesTheDerivation) {
  registry.publish("acme/a", "1.0.0", grant("/a", "  acme/base: ^2\n"));
  // The two cannot hold together: acme/a 1.0.0 needs base 2.0.0 or later, while ~1.2 stays below
  // 1.3.0.
  auto loaded = load("  acme/a: ^1\n  acme/base: ~1.2\n");
  ASSERT_FALSE(loaded);
  // The range in the second line is what remains of ^1 once 1.0.0, the only published version, has
  // been ruled out.
  EXPECT_EQ(loaded.error().to_string(),
            "Registry dependencies: dependency resolution failed:\n"
            "  no version of acme/a matches >1.0.0, <2.0.0\n"
            "  acme/a 1.0.0 requires acme/base >=2.0.0, <3.0.0");
  auto unknown = load("  acme/nothing: ^1\n");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "Registry dependencies: policy not found: acme/nothing");
  auto hostile = load("  'acme/../x': ^1\n");
  ASSERT_FALSE(hostile);  // the policy reader refuses such a name before any request
  EXPECT_NE(hostile.error().to_string().find("invalid publish name 'acme/../x'"),
            std::string::npos);
}

TEST_F(RegistryLoadIntegrationTest, TamperedStoreCopyIsRefused) {
  // The exact version keeps 0.3.2 from being chosen, and this first load puts the signed copy into
  // the store.
  ASSERT_TRUE(load("  acme/util: =0.3.1\n"));
  // The replacement is a well-formed policy, so parsing accepts it and only the signature check
  // can refuse it.
  write_file(home / ".tarn/policies/src/acme-util-0.3.1/policy.yml", grant("/tampered"));
  auto loaded = load("  acme/util: =0.3.1\n");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().to_string(),
            "Signature validation failed for acme/util@0.3.1: Signature verification failed");
}

TEST_F(RegistryLoadIntegrationTest, BundlesFromAnUntrustedKeyAreRefused) {
  // Written by hand because load() would pass the fixture's key, and this view must do without it.
  write_file(project / "policy.yml", grant("/root", "  acme/util: =0.3.1\n"));
  IndexedRegistry view(home.path(), registry.url());  // trusts the built-in key only
  auto loaded = load_and_merge_all(project / "policy.yml", &view);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().to_string(),
            "Failed to download acme/util@0.3.1: Bundle signature validation failed for "
            "acme/util@0.3.1: Signature verification failed");
  // The signature is checked before unpacking, so a refused bundle leaves no directory that a
  // later load could pick up.
  EXPECT_FALSE(fs::exists(home / ".tarn/policies/src/acme-util-0.3.1"));
}

}  // namespace
}  // namespace tarn::policy
