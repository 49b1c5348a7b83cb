/*
 * Checks the JSON index of known policies: reading it, changing it in memory, and saving it.
 * PolicyIndex::load never fails; it falls back to an empty index and logs a warning, while
 * from_json reports the error itself. Saving puts a malformed file aside first and replaces the
 * index in one step, so readers in other threads see a complete file. The tests also cover the
 * timestamps that decide whether the index is due for a sync.
 */
#include "index/policy_index.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tarn::policy {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
using namespace std::chrono_literals;

TEST(PolicyIndex, LoadsEmptyWhenMissingOrMalformed) {
  TempDir dir;
  EXPECT_EQ(PolicyIndex::load(dir / "none.json"), PolicyIndex{});
  // May be null, in which case the warning is not checked but the other expectations still run.
  auto* log = testing::LogCapture::instance();
  struct Case {
    std::string_view text;
    std::string_view error_start;
  };
  // An empty error_start matches any message, since every string starts with it; those cases only
  // demand that parsing fails. 4294967296 is 2^32, one more than a u32 can hold.
  const Case cases[] = {
      {"", ""},
      {"  \n\t", ""},
      {R"({"policies": {"a": {"versions": {}}}})", "missing field `name`"},
      {R"({"policies": {"a": {"name": "a", "versions": {"1.0.0": {"yanked": null}}}}})",
       "invalid type: null, expected a boolean"},
      {R"({"version": 1, "version": 2})", "duplicate field `version`"},
      {R"({"version": -1})", "invalid value: integer `-1`, expected u32"},
      {R"({"version": 1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"version": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"("index")", "invalid type: string \"index\", expected struct PolicyIndex"},
      {"42", "invalid type: integer `42`, expected struct PolicyIndex"},
      {R"({"policies": []})", "invalid type: sequence, expected a map"},
      {"{} x", ""},
  };
  for (const Case& c : cases) {
    write_file(dir / "index.json", c.text);
    EXPECT_EQ(PolicyIndex::load(dir / "index.json"), PolicyIndex{}) << c.text;
    if (log != nullptr) {
      // The warning must contain the very message from_json gives for the same text, so the two
      // cannot drift apart unnoticed.
      auto warning =
          log->last("Failed to parse policy index at " + (dir / "index.json").string() + ": " +
                    std::string(PolicyIndex::from_json(c.text).error()) + ". Using empty index.");
      EXPECT_TRUE(warning) << c.text;
    }
    auto error = PolicyIndex::from_json(c.text);
    ASSERT_FALSE(error) << c.text;
    EXPECT_TRUE(error.error().starts_with(c.error_start)) << error.error();
    // The position is required for every case, including those whose wording is left open.
    EXPECT_NE(error.error().find(" at line "), std::string::npos) << error.error();
  }
  // The byte after the closing brace is not valid UTF-8; it too must end in an empty index.
  write_file(dir / "index.json", "{\"version\": 1}\xff");
  EXPECT_EQ(PolicyIndex::load(dir / "index.json"), PolicyIndex{});
}

TEST(PolicyIndex, ReadsWhatItKnowsAndWritesItBack) {
  TempDir dir;
  // Holds unknown members at several levels, explicit nulls and repeated keys. A repeated key
  // within a map is accepted and the last one counts, unlike a repeated field such as version,
  // which is an error.
  write_file(dir / "index.json", R"({
  "version": 7,
  "extra": [1, 2],
  "policies": {
    "acme/base": {"name": "first", "versions": {}},
    "acme/base": {
      "name": "acme/base",
      "description": null,
      "unknown": {"deep": true},
      "versions": {
        "1.0.0": {"yanked": false, "checksum": null, "more": 1},
        "1.1.0": {"dependencies": {"acme/util": "^1", "acme/util": "^2"}, "yanked": true,
                  "checksum": "sha256:ab", "published_at": "2024-01-01T00:00:00Z"}
      }
    },
    "empty/one": {"name": "empty/one"}
  }
})");
  PolicyIndex index = PolicyIndex::load(dir / "index.json");
  EXPECT_EQ(index.version, 7u);
  ASSERT_TRUE(index.contains("acme/base"));
  const PolicyIndexEntry& base = *index.get("acme/base");
  EXPECT_EQ(base.name, "acme/base");
  EXPECT_FALSE(base.description);
  // A false yanked, a null checksum and an unknown member add up to the same entry as a default
  // one.
  EXPECT_EQ(base.versions.at("1.0.0"), VersionEntry{});
  EXPECT_EQ(base.versions.at("1.1.0").dependencies.at("acme/util"), "^2");
  EXPECT_TRUE(base.versions.at("1.1.0").yanked);

  ASSERT_TRUE(index.save(dir / "index.json"));
  const std::string saved = read_file(dir / "index.json");
  // Members the reader does not know are dropped, so loading and saving a file removes them.
  EXPECT_EQ(saved.find("extra"), std::string::npos);
  EXPECT_EQ(saved.find("unknown"), std::string::npos);
  EXPECT_EQ(saved.find("null"), std::string::npos);
  EXPECT_FALSE(saved.ends_with("\n"));
  EXPECT_EQ(PolicyIndex::load(dir / "index.json"), index);

  // One member per line, two spaces a level; optional fields only when present.
  PolicyIndex small;
  small.upsert_version("a", "1.0.0", VersionEntry{});
  // Added and erased again, so the expected text below also shows that an erased policy leaves no
  // trace.
  small.policies["b"] = PolicyIndexEntry{"b", std::nullopt, {}, std::nullopt};
  small.policies.erase("b");
  // yanked is written even when false, while empty dependencies and unset optional fields are left
  // out.
  EXPECT_EQ(small.to_json(),
            "{\n  \"version\": 1,\n  \"policies\": {\n    \"a\": {\n      \"name\": \"a\",\n"
            "      \"versions\": {\n        \"1.0.0\": {\n          \"yanked\": false\n"
            "        }\n      }\n    }\n  }\n}");
  EXPECT_EQ(PolicyIndex{}.to_json(), "{\n  \"version\": 1,\n  \"policies\": {}\n}");
}

TEST(PolicyIndex, UpsertsAndSaves) {
  PolicyIndex index;
  // False means the version was new; the second call with the same key returns true and replaces
  // the entry.
  EXPECT_FALSE(index.upsert_version("acme/base", "1.0.0", VersionEntry{}));
  VersionEntry with_dep;
  with_dep.dependencies["acme/util"] = "^1";
  EXPECT_TRUE(index.upsert_version("acme/base", "1.0.0", with_dep));
  EXPECT_EQ(index.get("acme/base")->versions.at("1.0.0"), with_dep);
  EXPECT_EQ(index.get("acme/base")->name, "acme/base");
  EXPECT_FALSE(index.contains("ACME/base"));

  EXPECT_FALSE(index.upsert_policy(PolicyIndexEntry{"x", "d", {}, std::nullopt}));
  // Replaces the entry as a whole: the description "d" is gone afterwards and not kept from the
  // earlier one.
  EXPECT_TRUE(index.upsert_policy(PolicyIndexEntry{"x", std::nullopt, {}, std::nullopt}));
  EXPECT_FALSE(index.get("x")->description);

  TempDir dir;
  // A bare file name has an empty parent path, and save refuses it.
  EXPECT_EQ(index.save("index.json").error(), "path has no parent");
  // Missing directories on the way are created.
  ASSERT_TRUE(index.save(dir / "deep/er/index.json"));
  EXPECT_EQ(PolicyIndex::load(dir / "deep/er/index.json"), index);
}

// The response lists 1.0.0 twice. The entry keeps one version, and the later element wins with its
// checksum and its yanked mark.
TEST(PolicyIndex, FromRegistryResponse) {
  RegistryPolicyResponse response{"acme/base", "base rules", {}};
  response.versions.push_back({"1.0.0", "c1", std::nullopt, std::nullopt, false});
  response.versions.push_back(
      {"1.0.0", "c2", "t", std::unordered_map<std::string, std::string>{{"a/b", "^1"}}, true});
  const PolicyIndexEntry entry = PolicyIndexEntry::from_registry_response(response);
  EXPECT_EQ(entry.name, "acme/base");
  EXPECT_EQ(entry.description, "base rules");
  EXPECT_FALSE(entry.last_updated);
  ASSERT_EQ(entry.versions.size(), 1u);
  EXPECT_EQ(entry.versions.at("1.0.0").checksum, "c2");
  EXPECT_TRUE(entry.versions.at("1.0.0").yanked);
}

TEST(PolicyIndex, SyncAge) {
  PolicyIndex index;
  EXPECT_TRUE(index.needs_sync(1h));
  // A timestamp that cannot be parsed counts as never synced, which costs an extra sync but cannot
  // block one.
  index.last_sync = "yesterday";
  EXPECT_TRUE(index.needs_sync(1h));
  index.mark_synced();
  EXPECT_FALSE(index.needs_sync(1h));
  EXPECT_TRUE(index.last_sync->ends_with("+00:00"));
  // A time in the future gives a negative age, which is not above even a maximum of zero.
  index.last_sync = "2999-01-01T00:00:00Z";
  EXPECT_FALSE(index.needs_sync(0s));
  index.last_sync = "2000-01-01T00:00:00+02:00";
  EXPECT_TRUE(index.needs_sync(24h));

  auto round_trip = [](std::string_view text) {
    const auto t = *parse_rfc3339(text);
    return format_rfc3339(t.seconds + t.fraction);
  };
  // Moving from -01:30 to UTC adds ninety minutes, which crosses midnight and, in a leap year,
  // goes from 29 February to 1 March. Fractions are printed with three, six or nine digits,
  // whichever is the shortest that loses nothing.
  EXPECT_EQ(round_trip("2024-02-29T23:59:58.5-01:30"), "2024-03-01T01:29:58.500+00:00");
  EXPECT_EQ(round_trip("2024-01-01T00:00:00.000001Z"), "2024-01-01T00:00:00.000001+00:00");
  EXPECT_EQ(round_trip("2024-01-01T00:00:00.123456789Z"), "2024-01-01T00:00:00.123456789+00:00");
  EXPECT_EQ(round_trip("2024-01-01t00:00:00z"), "2024-01-01T00:00:00+00:00");
  // Exactly the maximum age ago is not too old.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // The limits tested lie an hour to either side of the age, so time passing during the test
  // cannot change the result.
  index.last_sync = format_rfc3339(now - std::chrono::hours(1000));
  EXPECT_TRUE(index.needs_sync(999h));
  EXPECT_FALSE(index.needs_sync(1001h));
  // In order: no time, month 13, no offset, an offset without its colon, a day that February
  // lacks, and a dot without digits.
  for (std::string_view bad :
       {"2024-01-01", "2024-13-01T00:00:00Z", "2024-01-01T00:00:00", "2024-01-01T00:00:00+0100",
        "2024-02-30T00:00:00Z", "2024-01-01T00:00:00.Z"}) {
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
  }
}

TEST(PolicyIndex, MalformedIndexIsKeptAsideBeforeASave) {
  TempDir dir;
  write_file(dir / "index.json", "{ not json");
  PolicyIndex index = PolicyIndex::load(dir / "index.json");
  index.upsert_version("a", "1.0.0", {});
  ASSERT_TRUE(index.save(dir / "index.json"));
  EXPECT_EQ(read_file(dir / "index.json.malformed-1"), "{ not json");
  // The index is not loaded again, so the next save has to look at the file on disk itself to
  // notice that it is malformed.
  write_file(dir / "index.json", "{ also not json");
  ASSERT_TRUE(index.save(dir / "index.json"));
  EXPECT_EQ(read_file(dir / "index.json.malformed-1"), "{ not json");
  // Takes the next free number, so the copy kept earlier is not overwritten.
  EXPECT_EQ(read_file(dir / "index.json.malformed-2"), "{ also not json");
  // The file is now the valid one from the previous save, so nothing is put aside.
  ASSERT_TRUE(index.save(dir / "index.json"));
  EXPECT_FALSE(std::filesystem::exists(dir / "index.json.malformed-3"));
}

// Savers in parallel never leave a half-written index behind: each write goes through a
// temporary file of its own.
TEST(PolicyIndex, ConcurrentSaversNeverExposeAPartialFile) {
  TempDir dir;
  const auto path = dir / "index.json";
  PolicyIndex big;
  // Two hundred entries make the file long enough for a reader to catch a write that is not
  // atomic.
  for (int i = 0; i < 200; ++i) big.upsert_version("p" + std::to_string(i), "1.0.0", {});
  // The first save comes before the reader starts, so the reader always finds a file.
  ASSERT_TRUE(big.save(path));
  std::atomic<bool> stop{false};
  std::vector<std::thread> savers;
  // The savers share big without a lock, which works because nothing changes it from here on.
  for (int t = 0; t < 3; ++t) {
    savers.emplace_back([&] {
      for (int i = 0; i < 40; ++i) EXPECT_TRUE(big.save(path));
    });
  }
  int reads = 0;
  std::thread reader([&] {
    while (!stop) {
      auto parsed = PolicyIndex::from_json(read_file(path));
      EXPECT_TRUE(parsed) << parsed.error();
      ++reads;
    }
  });
  for (auto& s : savers) s.join();
  // Set only after the savers are joined, so the reader keeps going for as long as they write.
  stop = true;
  reader.join();
  EXPECT_GT(reads, 0);
  // Neither a temporary file nor a malformed copy may remain: the first would be a leftover, the
  // second would mean that a saver had read a partial index.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename(), "index.json");
  }
}

}  // namespace
}  // namespace tarn::policy
