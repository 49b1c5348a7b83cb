/*
 * Checks the two halves of the update check, which meet in a cache file under HOME:
 * check_for_update compares the cached version with the running one, and refresh_cache_from
 * fetches a manifest and rewrites the cache. Each fixture test gets a temporary HOME, and a
 * loopback server plays the download host. Failures are observed through captured log messages and
 * through the cache file. The last test covers the time format stored in the cache.
 */
#include "update_check/update_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/log_capture.h"
#include "support/loopback_server.h"
#include "support/process_state.h"
#include "support/temp_dir.h"

namespace tarn::policy::update_check {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Points HOME at a fresh directory. home_ must be declared before env_, because the initializer of
// env_ reads its path; in return env_ is destroyed before the directory object.
class UpdateCheck : public ::testing::Test {
 protected:
  fs::path cache() const { return home_ / ".tarn/latest_version.json"; }
  void write_cache(const std::string& version) {
    write_file(cache(), "{\n  \"version\": \"" + version +
                            "\",\n  \"checked_at\": \"2026-03-01T08:15:02.500Z\"\n}");
  }

  // Can be null, so tests that read the log assert on it first.
  testing::LogCapture* log_ = testing::LogCapture::instance();
  TempDir home_;
  ScopedEnv env_{"HOME", home_.path().string()};
};

// An empty answer means that no update is to be offered.
struct CompareCase {
  const char* cached;
  const char* running;
  std::optional<std::string> answer;
};

class UpdateAnswer : public UpdateCheck, public ::testing::WithParamInterface<CompareCase> {};

TEST_P(UpdateAnswer, OnlyANewerCachedVersionIsAnswered) {
  write_cache(GetParam().cached);
  EXPECT_EQ(check_for_update(GetParam().running), GetParam().answer)
      << GetParam().cached << " vs " << GetParam().running;
}

// Identifiers compare as numbers, so 1.10.0 is newer than 1.9.0 and beta.11 newer than beta.2. A
// release is newer than its own pre-release. Build metadata counts as well: build.2 is offered
// over build.1, although semantic version precedence ignores it. A running version that does not
// parse gets no answer.
INSTANTIATE_TEST_SUITE_P(
    Table, UpdateAnswer,
    ::testing::Values(CompareCase{"1.3.0", "1.2.9", "1.3.0"},
                      CompareCase{"1.3.0", "1.3.0", std::nullopt},
                      CompareCase{"1.3.0", "1.4.0", std::nullopt},
                      CompareCase{"1.3.0", "1.3.0-beta.2", "1.3.0"},
                      CompareCase{"1.3.0-beta.11", "1.3.0-beta.2", "1.3.0-beta.11"},
                      CompareCase{"1.10.0", "1.9.0", "1.10.0"},
                      CompareCase{"1.3.0+build.2", "1.3.0+build.1", "1.3.0+build.2"},
                      CompareCase{"1.3.0", "unknown", std::nullopt}));

TEST_F(UpdateCheck, BadCacheFilesAnswerNothing) {
  ASSERT_NE(log_, nullptr);
  EXPECT_EQ(check_for_update("1.0.0"), std::nullopt);  // no cache yet

  // In order: checked_at missing, a version that is no semver, a leading "v", a checked_at that is
  // no date, a JSON value that is no object, and an empty file. They share one log prefix.
  for (const char* text :
       {R"({"version": "1.3.0"})", R"({"version": "newest", "checked_at": "2026-03-01T08:15:02Z"})",
        R"({"version": "v1.3.0", "checked_at": "2026-03-01T08:15:02Z"})",
        R"({"version": "1.3.0", "checked_at": "yesterday"})", "[1.3]", ""}) {
    write_file(cache(), text);
    EXPECT_EQ(check_for_update("1.0.0"), std::nullopt) << text;
    EXPECT_TRUE(log_->last_with_prefix("update_check: failed to parse cache JSON: ")) << text;
  }
  // The cache still holds the empty text of the last row, yet the running version is reported, so
  // that message does not depend on a readable cache.
  EXPECT_EQ(check_for_update("unknown"), std::nullopt);
  EXPECT_TRUE(log_->last_with_prefix("update_check: cannot parse current version: "));
}

TEST_F(UpdateCheck, RefreshStoresTheManifestVersion) {
  testing::LoopbackServer downloads;
  // Fields other than version must not make the manifest fail.
  downloads.answer(200, R"({"version": "1.3.0", "notes": "ignored"})");
  refresh_cache_from(downloads.url("/mac/latest.json"));

  const auto requests = downloads.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests.front();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.path, "/mac/latest.json");
  auto header = request.headers.find("X-Tarn-Version");
  ASSERT_NE(header, request.headers.end());
  EXPECT_EQ(header->second, "0.1.0");

  auto stored = parse_cache(read_file(cache()));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->version.to_string(), "1.3.0");
  // The time of the refresh is not known here, so the text is checked on both sides of it.
  EXPECT_TRUE(read_file(cache()).starts_with("{\n  \"version\": \"1.3.0\",\n  \"checked_at\": \""));
  EXPECT_TRUE(read_file(cache()).ends_with("Z\"\n}"));
  // No temporary file may stay behind after a successful refresh.
  EXPECT_FALSE(fs::exists(home_ / ".tarn/latest_version.tmp"));
  EXPECT_EQ(check_for_update("1.2.9"), "1.3.0");
}

// A refresh that fails leaves the previous cache as it was.
struct FailedRefreshCase {
  // Becomes part of the test name, so it must be unique in the table and made of letters, digits
  // or underscores.
  const char* name;
  int status;
  const char* body;
  const char* log_prefix;
};

class FailedRefresh : public UpdateCheck,
                      public ::testing::WithParamInterface<FailedRefreshCase> {};

TEST_P(FailedRefresh, KeepsTheOldCache) {
  ASSERT_NE(log_, nullptr);
  write_cache("1.2.0");
  const std::string before = read_file(cache());
  testing::LoopbackServer downloads;
  downloads.answer(GetParam().status, GetParam().body);
  refresh_cache_from(downloads.url("/mac/latest.json"));
  // Comparing the whole text also shows that checked_at was not renewed.
  EXPECT_EQ(read_file(cache()), before);
  EXPECT_TRUE(log_->last_with_prefix(GetParam().log_prefix));
}

// "v1.3.0" is a well-formed string and fails at the semver step, while the number 13 fails
// earlier, as a JSON error. The 404 row is reported by its status, not by its body, which lacks a
// version too.
INSTANTIATE_TEST_SUITE_P(
    Table, FailedRefresh,
    ::testing::Values(FailedRefreshCase{"LeadingV", 200, R"({"version": "v1.3.0"})",
                                        "update_check: invalid semver in response 'v1.3.0': "},
                      FailedRefreshCase{
                          "NotFound", 404, "{}",
                          "update_check: server returned error: HTTP status 404 Not Found"},
                      FailedRefreshCase{"NoVersion", 200, R"({"latest": "1.3.0"})",
                                        "update_check: failed to parse response JSON: "},
                      FailedRefreshCase{"NotJson", 200, "<html>",
                                        "update_check: failed to parse response JSON: "},
                      FailedRefreshCase{"NumberVersion", 200, R"({"version": 13})",
                                        "update_check: failed to parse response JSON: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateCheck, UnreachableManifestIsLogged) {
  ASSERT_NE(log_, nullptr);
  // Relies on nothing listening on port 9 of the loopback interface.
  refresh_cache_from("http://127.0.0.1:9/mac/latest.json");
  EXPECT_TRUE(
      log_->last_with_prefix("update_check: failed to fetch http://127.0.0.1:9/mac/latest.json: "));
  EXPECT_FALSE(fs::exists(cache()));
}

TEST(UpdateCheckTimes, CheckedAtShowsTheFewestExactFractionDigits) {
  using namespace std::chrono;
  // The fraction grows in groups of three digits: 500ms prints as .500 and not .5, 120331us needs
  // six digits and 7ns needs nine.
  const system_clock::time_point base = sys_days{year{2026} / 3 / 1} + 8h + 15min + 2s;
  EXPECT_EQ(format_checked_at(base), "2026-03-01T08:15:02Z");
  EXPECT_EQ(format_checked_at(base + 500ms), "2026-03-01T08:15:02.500Z");
  EXPECT_EQ(format_checked_at(base + 120331us), "2026-03-01T08:15:02.120331Z");
  EXPECT_EQ(format_checked_at(base + 7ns), "2026-03-01T08:15:02.000000007Z");
  // Parsing is wider than printing: a single fraction digit, a lower-case "t" and numeric offsets
  // are accepted.
  for (const char* ok : {"2026-03-01T08:15:02Z", "2026-03-01T08:15:02.5Z",
                         "2026-03-01t08:15:02+01:00", "2026-03-01T08:15:02.123456789-05:30"}) {
    EXPECT_TRUE(is_rfc3339_date_time(ok)) << ok;
  }
  // Refused for a missing time, a missing zone, month 13, a point without digits, a trailing space
  // and a space in place of "T".
  for (const char* bad :
       {"2026-03-01", "2026-03-01T08:15:02", "2026-13-01T08:15:02Z", "2026-03-01T08:15:02.Z",
        "2026-03-01T08:15:02Z ", "2026-03-01 08:15:02Z"}) {
    EXPECT_FALSE(is_rfc3339_date_time(bad)) << bad;
  }
}

}  // namespace
}  // namespace tarn::policy::update_check
