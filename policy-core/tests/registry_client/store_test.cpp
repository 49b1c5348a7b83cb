/*
 * Exercises the path of a policy bundle from a test registry to the local store: download,
 * signature and identity checks, caching, extraction and indexing. The integration tests publish
 * bundles to a registry object and fetch them through one helper, then look at the returned bytes,
 * the request log and the cache directory. The extraction tests skip the network and hand archives
 * built in memory straight to the unpacking code. In both groups a refused bundle must leave
 * nothing behind, so many checks are about files that must not exist.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include "registry_client/bundle.h"
#include "registry_client/registry_url.h"
#include "signing/bundle_archive.h"
#include "support/bundle_builder.h"
#include "support/temp_dir.h"
#include "support/test_registry.h"

namespace tarn::policy {
namespace {

namespace fs = std::filesystem;
using testing::fixture_public_key;
using testing::read_file;
using testing::TarEntry;
using testing::TempDir;
using testing::TestRegistry;
using testing::write_file;

constexpr std::string_view kPolicy = "schema_version: 1\nfiles:\n  rules:\n    - path: /s\n";

// Counts bundle fetches from the request log by the end of the path. Tests compare this number to
// tell a cache hit, which leaves it unchanged, from a real download.
std::size_t downloads(const TestRegistry& registry) {
  std::size_t n = 0;
  for (const auto& r : registry.requests()) n += r.path.ends_with("/download") ? 1 : 0;
  return n;
}

// Gives each test its own empty home directory and its own registry, so cached files and request
// counts do not carry over. The download helper passes the fixture's public key, because the
// bundles published here are not signed for the built-in one.
class BundleStoreIntegrationTest : public ::testing::Test {
 protected:
  tl::expected<std::vector<std::uint8_t>, std::string> download(const std::string& name,
                                                                const std::string& version) {
    return download_bundle_trusting(*bundle_download_url(registry.url(), name, version),
                                    home / "cache", name, version, fixture_public_key());
  }

  TempDir home;
  TestRegistry registry;
};

TEST(BundleStore, NamesAndSpecs) {
  EXPECT_EQ(store_file_name("acme/base", "1.2.0"), "acme-base-1.2.0");
  // The split is at the last `@`: "a/b@1@2" gives the name "a/b@1" and the version "2". A trailing
  // `@` yields an empty version, which is distinct from no version at all.
  const std::pair<std::string, std::pair<std::string, std::optional<std::string>>> specs[] = {
      {"acme/base@^1.2", {"acme/base", "^1.2"}},
      {"acme/base", {"acme/base", std::nullopt}},
      {"acme/base@", {"acme/base", ""}},
      {"@1.0", {"", "1.0"}},
      {"a/b@1@2", {"a/b@1", "2"}},
  };
  for (const auto& [spec, expected] : specs) EXPECT_EQ(parse_policy_spec(spec), expected) << spec;
  const char* saved = std::getenv("HOME");
  // Copies the value before HOME is changed, since setenv may invalidate the pointer that getenv
  // returned. The checks that follow are EXPECTs, which do not leave the test on a mismatch, so
  // the restoring code at the end is still reached.
  const std::optional<std::string> home = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(*get_src_dir(), "/home/someone/.tarn/policies/src");
  EXPECT_EQ(*get_cache_dir(), "/home/someone/.tarn/policies/cache");
  EXPECT_EQ(*get_index_path(), "/home/someone/.tarn/policies/index.json");
  if (home) {
    ::setenv("HOME", home->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

TEST_F(BundleStoreIntegrationTest, DownloadsVerifiesAndCaches) {
  registry.publish("acme/base", "1.2.0", std::string(kPolicy));
  auto bundle = download("acme/base", "1.2.0");
  ASSERT_TRUE(bundle) << bundle.error();
  EXPECT_TRUE(fs::exists(home / "cache/acme-base-1.2.0.tarnpolicy"));
  auto again = download("acme/base", "1.2.0");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *bundle);
  EXPECT_EQ(downloads(registry), 1u);  // the second came from the cache
  for (const auto& entry : fs::directory_iterator(home / "cache")) {
    EXPECT_EQ(entry.path().filename(), "acme-base-1.2.0.tarnpolicy");  // no temporary left
  }

  // A cached bundle that fails its signature is removed; the next call downloads again.
  std::string cached = read_file(home / "cache/acme-base-1.2.0.tarnpolicy");
  // Flips one bit in the middle of the file and keeps its length, so the damage can only be
  // noticed by looking at the content.
  cached[cached.size() / 2] ^= 1;
  write_file(home / "cache/acme-base-1.2.0.tarnpolicy", cached);
  auto tampered = download("acme/base", "1.2.0");
  ASSERT_FALSE(tampered);
  // Only the start of the message is compared, because the reason after it depends on what the
  // flipped bit happens to hit.
  EXPECT_TRUE(tampered.error().starts_with(
      "Cached bundle acme/base@1.2.0 failed signature validation (removed from cache): "))
      << tampered.error();
  EXPECT_FALSE(fs::exists(home / "cache/acme-base-1.2.0.tarnpolicy"));
  ASSERT_TRUE(download("acme/base", "1.2.0"));
  // Two downloads in all: the first one and the one just made. The call that met the damaged file
  // therefore reported its error without going to the registry.
  EXPECT_EQ(downloads(registry), 2u);

  // The built-in key does not trust the test registry's bundles.
  fs::remove(home / "cache/acme-base-1.2.0.tarnpolicy");
  // The cached copy had to go first; otherwise the error would be the one for cached bundles
  // instead of the one for a fresh download.
  auto untrusted = download_bundle(*bundle_download_url(registry.url(), "acme/base", "1.2.0"),
                                   home / "cache", "acme/base", "1.2.0");
  EXPECT_EQ(untrusted.error(),
            "Bundle signature validation failed for acme/base@1.2.0: Signature verification "
            "failed");
}

TEST_F(BundleStoreIntegrationTest, DownloadFailures) {
  auto missing = download("acme/none", "1.0.0");
  EXPECT_EQ(missing.error(), "Failed to download bundle: HTTP 404 Not Found");

  // The signature is valid here, but it covers version 1.2.1 while the bundle is served under
  // 1.2.0. The name and version inside the signature must equal the ones asked for, whatever the
  // URL says.
  registry.publish_bundle("acme/base", "1.2.0",
                          testing::signed_bundle("acme/base", "1.2.1", kPolicy));
  EXPECT_EQ(download("acme/base", "1.2.0").error(),
            "Bundle identity mismatch: requested version '1.2.0' of 'acme/base' but bundle is "
            "signed as version '1.2.1'");
  registry.publish_bundle("acme/other", "1.0.0",
                          testing::signed_bundle("acme/base", "1.0.0", kPolicy));
  EXPECT_EQ(download("acme/other", "1.0.0").error(),
            "Bundle identity mismatch: requested policy 'acme/other' but bundle is signed as "
            "'acme/base'");
  // One byte above the limit. The error is about reading, not about the signature, so the size
  // limit is applied before the bytes are verified.
  registry.publish_bundle("acme/huge", "1.0.0", std::vector<std::uint8_t>(kMaxBundleBytes + 1, 0));
  EXPECT_EQ(download("acme/huge", "1.0.0").error(),
            "Failed to read bundle: response body is larger than 8388608 bytes");
  registry.publish_bundle("acme/junk", "1.0.0", {'n', 'o', 'p', 'e'});
  EXPECT_TRUE(download("acme/junk", "1.0.0")
                  .error()
                  .starts_with("Bundle signature validation failed for acme/junk@1.0.0: Invalid "
                               "bundle format: Failed to read archive entry: "));
  // A signed policy followed by a second, unsigned one under the same name.
  const std::string armor = sign_policy_with_key(testing::fixture_signing_key(), kPolicy,
                                                 "acme/twice", "1.0.0", "test-registry");
  registry.publish_bundle("acme/twice", "1.0.0",
                          testing::make_tar_gz({{"policy.yml", std::string(kPolicy)},
                                                {"SIGNATURE", armor},
                                                {"policy.yml", "schema_version: 1\n"}}));
  EXPECT_EQ(download("acme/twice", "1.0.0").error(),
            "Bundle signature validation failed for acme/twice@1.0.0: Invalid bundle format: "
            "Failed to read archive entry: repeated entry 'policy.yml'");
  // is_empty throws for a path that does not exist, so this also relies on the cache directory
  // having been created.
  EXPECT_TRUE(fs::is_empty(home / "cache"));  // nothing unverified was cached
}

// "a/b-c" and "a-b/c" share one cache file name; a bundle cached for one never serves the
// other, and stays for its own.
TEST_F(BundleStoreIntegrationTest, NamesSharingAStoreNameStayApart) {
  registry.publish("a/b-c", "1.0.0", std::string(kPolicy));
  registry.publish("a-b/c", "1.0.0", std::string(kPolicy));
  ASSERT_TRUE(download("a/b-c", "1.0.0"));
  // Both names map to "a-b-c-1.0.0", so this request finds the other policy's file. An identity
  // mismatch leaves the cached file in place, whereas a failed signature removes it.
  EXPECT_EQ(download("a-b/c", "1.0.0").error(),
            "Bundle identity mismatch: requested policy 'a-b/c' but bundle is signed as 'a/b-c'");
  EXPECT_TRUE(fs::exists(home / "cache/a-b-c-1.0.0.tarnpolicy"));
  EXPECT_TRUE(download("a/b-c", "1.0.0"));
}

// Starts with an older unpacked copy and with the remains of an interrupted staging directory, and
// expects neither to survive. The SIGNATURE entry is just "sig" and extraction still succeeds:
// extract_bundle does not verify signatures, so callers must do that first.
TEST(BundleExtraction, ReplacesOlderCopiesCompletely) {
  TempDir src;
  write_file(src / "acme-base-1.2.0/old-only.txt", "old");
  write_file(src / ".acme-base-1.2.0.tmp/leftover", "x");
  const auto bundle =
      testing::make_tar_gz({{"policy.yml", std::string(kPolicy)},
                            {"SIGNATURE", "sig"},
                            {"docs/", "", TarEntry::Type::Directory},
                            {"docs/README.md", "# hi", TarEntry::Type::File, "", 04777}});
  ASSERT_TRUE(extract_bundle(bundle, src.path(), "acme/base", "1.2.0"));
  EXPECT_EQ(read_file(src / "acme-base-1.2.0/policy.yml"), kPolicy);
  EXPECT_EQ(read_file(src / "acme-base-1.2.0/docs/README.md"), "# hi");
  EXPECT_FALSE(fs::exists(src / "acme-base-1.2.0/old-only.txt"));
  EXPECT_FALSE(fs::exists(src / ".acme-base-1.2.0.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat((src / "acme-base-1.2.0/docs/README.md").c_str(), &st), 0);
  // The archive asks for mode 04777, but the file gets 0644 less the process mask. umask returns
  // the previous mask, the one in force while the file was written: with 022 the result is 0644,
  // with 077 it is 0600.
  EXPECT_EQ(st.st_mode & 07777, 0644u & ~static_cast<unsigned>(::umask(022)));  // no setuid
  ::umask(022);
}

TEST(BundleExtraction, HostileBundlesAreRefusedAndWriteNothingOutside) {
  TempDir root;
  // Lies two levels below the root so that escapes land where the test can see them. "../../evil"
  // leads to root/evil when taken from here, and to root/store/evil when taken from a version's
  // own directory.
  const fs::path src = root / "store/src";
  std::vector<TarEntry> too_many;
  // The `<=` makes one entry more than the limit: 65 names, f0 to f64, against 64 allowed.
  for (std::size_t i = 0; i <= kMaxEntries; ++i) too_many.push_back({"f" + std::to_string(i), "x"});
  struct Case {
    std::string name;
    std::vector<TarEntry> entries;
    std::string error;
  };
  // The size cases sit right at the limits. Two entries of 8388608 bytes are each allowed and add
  // up to exactly 16777216, so the single byte of "c" is what goes over. For the link followed by
  // a write through it, the error names the link itself, before the second entry matters. "docs"
  // and "docs/" count as one name, though the message shows the entry as written.
  const std::vector<Case> cases = {
      {"absolute path", {{"/tmp/evil", "x"}}, "absolute path '/tmp/evil'"},
      {"parent directory", {{"../../evil", "x"}}, "path '../../evil' leaves the bundle"},
      {"parent inside", {{"a/../../evil", "x"}}, "path 'a/../../evil' leaves the bundle"},
      {"symbolic link",
       {{"link", "", TarEntry::Type::Symlink, "/etc"}},
       "entry 'link' is not a regular file"},
      {"link then write through it",
       {{"link", "", TarEntry::Type::Symlink, "../../.."}, {"link/evil", "x"}},
       "entry 'link' is not a regular file"},
      {"hard link",
       {{"policy.yml", "x"}, {"hard", "", TarEntry::Type::Hardlink, "/etc/passwd"}},
       "entry 'hard' is not a regular file"},
      {"device", {{"null", "", TarEntry::Type::CharDevice}}, "entry 'null' is not a regular file"},
      {"fifo", {{"pipe", "", TarEntry::Type::Fifo}}, "entry 'pipe' is not a regular file"},
      {"leading ./", {{"./policy.yml", "x"}}, "non-canonical path './policy.yml'"},
      {"empty component", {{"a//b", "x"}}, "non-canonical path 'a//b'"},
      {"dot inside", {{"a/./b", "x"}}, "non-canonical path 'a/./b'"},
      {"repeated file", {{"policy.yml", "x"}, {"policy.yml", "y"}}, "repeated entry 'policy.yml'"},
      {"file and directory of one name",
       {{"docs", "x"}, {"docs/", "", TarEntry::Type::Directory}},
       "repeated entry 'docs/'"},
      {"too many entries", too_many, "more than 64 entries"},
      {"entry too large",
       {{"big", std::string(kMaxEntryBytes + 1, 'a')}},
       "entry 'big': entry larger than 8388608 bytes"},
      {"too much in all",
       {{"a", std::string(kMaxEntryBytes, 'a')},
        {"b", std::string(kMaxEntryBytes, 'b')},
        {"c", "c"}},
       "entry 'c': bundle unpacks to more than 16777216 bytes"},
  };
  for (const Case& c : cases) {
    auto result = extract_bundle(testing::make_tar_gz(c.entries), src, "acme/base", "1.0.0");
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), "Failed to extract bundle: " + c.error) << c.name;
    EXPECT_FALSE(fs::exists(src / "acme-base-1.0.0")) << c.name;
    // The staging directory must be gone too, since an archive can fail after some of its entries
    // were accepted, as with "c" in the last case.
    EXPECT_FALSE(fs::exists(src / ".acme-base-1.0.0.tmp")) << c.name;
    EXPECT_FALSE(fs::exists(root / "evil")) << c.name;
    EXPECT_FALSE(fs::exists(root / "store/evil")) << c.name;
  }
  EXPECT_FALSE(fs::exists("/tmp/evil"));
  auto not_gzip = extract_bundle(testing::make_plain_tar({{"policy.yml", "x"}}), src, "a/b", "1");
  EXPECT_EQ(not_gzip.error(), "Failed to extract bundle: invalid gzip header");
}

TEST(BundleExtraction, RecordsUnpackedVersionsInTheIndex) {
  TempDir src;
  write_file(src / "acme-base-1.0.0/policy.yml",
             "schema_version: 1\ndependencies:\n  acme/util: ^1\n  local: {path: l.yml}\n");
  PolicyIndex index;
  index_extracted_policy(index, src.path(), "acme/base", "1.0.0");
  index_extracted_policy(index, src.path(), "acme/base", "2.0.0");  // no policy.yml
  const auto& versions = index.get("acme/base")->versions;
  // Only the registry dependency is recorded; the `path` entry refers to a local file and is left
  // out. Version 2.0.0 has no policy.yml on disk, yet it is still indexed, with no dependencies.
  EXPECT_EQ(versions.at("1.0.0").dependencies,
            (std::unordered_map<std::string, std::string>{{"acme/util", "^1"}}));
  EXPECT_TRUE(versions.at("2.0.0").dependencies.empty());
  EXPECT_FALSE(versions.at("2.0.0").yanked);
}

}  // namespace
}  // namespace tarn::policy
