/*
 * Tests the telemetry settings at three levels: JSON text parsed and rendered, the file loaded and
 * saved under HOME, and the cache that holds the on/off answer for five seconds. The file tests
 * redirect HOME to a temporary directory. The cache tests supply their own read function and
 * clock, so expiry is checked without sleeping.
 */
#include "settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/process_state.h"
#include "support/temp_dir.h"
#include "support/unwritable_dir.h"

namespace tarn::telemetry {
namespace {

namespace fs = std::filesystem;
using settings::Settings;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

struct ParseCase {
  const char* text;
  std::optional<Settings> settings;  // none: invalid
};

class SettingsParse : public ::testing::TestWithParam<ParseCase> {};

// parse() gives either settings or an error text, which is printed when a row expected to succeed
// is refused.
TEST_P(SettingsParse, ReadsOrRefuses) {
  auto parsed = settings::parse(GetParam().text);
  if (GetParam().settings) {
    ASSERT_TRUE(parsed) << GetParam().text << ": " << parsed.error();
    EXPECT_EQ(*parsed, *GetParam().settings);
  } else {
    EXPECT_FALSE(parsed) << GetParam().text;
  }
}

// A missing switch means on, and unknown keys are ignored. Null counts as absent for the URL but
// is refused for the switch. Nothing is converted, so "false" and 0 are invalid, as are a repeated
// key, a top-level array and empty text.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingsParse,
    ::testing::Values(ParseCase{"{}", Settings{true, std::nullopt}},
                      ParseCase{R"({"telemetry_enabled": false})", Settings{false, std::nullopt}},
                      ParseCase{R"({"telemetry_url": "http://127.0.0.1:1/c"})",
                                Settings{true, "http://127.0.0.1:1/c"}},
                      ParseCase{R"({"telemetry_enabled": false, "other": [1, 2]})",
                                Settings{false, std::nullopt}},
                      ParseCase{R"({"telemetry_url": null})", Settings{true, std::nullopt}},
                      ParseCase{R"({"telemetry_enabled": null})", std::nullopt},
                      ParseCase{R"({"telemetry_enabled": "false"})", std::nullopt},
                      ParseCase{R"({"telemetry_enabled": 0})", std::nullopt},
                      ParseCase{R"({"telemetry_url": 3})", std::nullopt},
                      ParseCase{R"({"telemetry_enabled": true, "telemetry_enabled": false})",
                                std::nullopt},
                      ParseCase{R"([])", std::nullopt}, ParseCase{"not json", std::nullopt},
                      ParseCase{"", std::nullopt}));

// Output is indented by two spaces without a final line break, and the URL key is left out when
// there is none. A URL that is not valid UTF-8 yields no text at all.
TEST(SettingsRender, WrittenForm) {
  EXPECT_EQ(settings::render(Settings{false, std::nullopt}),
            "{\n  \"telemetry_enabled\": false\n}");
  EXPECT_EQ(
      settings::render(Settings{true, "https://t.example/\"x\""}),
      "{\n  \"telemetry_enabled\": true,\n  \"telemetry_url\": \"https://t.example/\\\"x\\\"\"\n}");
  EXPECT_FALSE(settings::render(Settings{true, std::string("\xff")}));
}

class SettingsFile : public ::testing::Test {
 protected:
  fs::path file() const { return home_ / ".tarn/settings.json"; }
  // Installed before anything is logged: events before a destination exists go nowhere.
  testing::LogCapture* log_ = testing::LogCapture::instance();
  TempDir home_;
  // Initialised after home_, whose path it needs; settings_path() then resolves inside the
  // temporary directory.
  ScopedEnv env_{"HOME", home_.path().string()};
};

TEST_F(SettingsFile, MissingFileMeansOnAndReadingCreatesNothing) {
  EXPECT_EQ(settings::settings_path(), file());
  EXPECT_EQ(settings::load(), Settings{});
  EXPECT_TRUE(is_enabled());
  EXPECT_FALSE(fs::exists(home_ / ".tarn"));
}

TEST_F(SettingsFile, FileValuesAreRead) {
  write_file(file(), R"({"telemetry_enabled": false, "extra": 1})");
  // load() reads the file each time, so the second write below is seen at once, without the
  // cache's delay.
  EXPECT_EQ(settings::load(), (Settings{false, std::nullopt}));
  write_file(file(), R"({"telemetry_url": "http://127.0.0.1:9/capture"})");
  EXPECT_EQ(settings::load(), (Settings{true, "http://127.0.0.1:9/capture"}));
}

TEST_F(SettingsFile, InvalidOrUnreadableFileMeansOnWithAWarning) {
  ASSERT_NE(log_, nullptr);
  write_file(file(), R"({"telemetry_enabled": null})");
  EXPECT_EQ(settings::load(), Settings{});
  auto record = log_->last_with_prefix("telemetry: failed to deserialize settings JSON: ");
  ASSERT_TRUE(record);
  // The warning ends with a line break and the whole text that was refused.
  EXPECT_TRUE(record->ends_with("\n{\"telemetry_enabled\": null}")) << *record;

  fs::remove(file());
  // A directory in the file's place makes the read itself fail, with EISDIR (21 on Linux), which
  // takes a different path from bad JSON but also ends in the defaults.
  fs::create_directory(file());
  EXPECT_EQ(settings::load(), Settings{});
  EXPECT_EQ(log_->last_with_prefix("telemetry: failed to read settings file: "),
            "telemetry: failed to read settings file: Is a directory (os error 21)");
}

TEST_F(SettingsFile, SetEnabledWritesTheFileAndAnswersAtOnce) {
  EXPECT_TRUE(set_enabled(false));
  // The answer changes immediately instead of after the cached value expires.
  EXPECT_FALSE(is_enabled());
  EXPECT_EQ(read_file(file()), "{\n  \"telemetry_enabled\": false\n}");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(home_ / ".tarn/settings.tmp"));
}

// Saving rewrites the whole file, so the URL survives only because the existing settings are read
// first and just the switch is changed.
TEST_F(SettingsFile, SetEnabledKeepsTheOverride) {
  write_file(file(), R"({"telemetry_enabled": false, "telemetry_url": "http://127.0.0.1:9/c"})");
  EXPECT_TRUE(set_enabled(true));
  EXPECT_EQ(read_file(file()),
            "{\n  \"telemetry_enabled\": true,\n  \"telemetry_url\": \"http://127.0.0.1:9/c\"\n}");
}

// The numeric URL makes the whole file invalid, so nothing is carried over from it and the result
// holds the switch alone.
TEST_F(SettingsFile, SetEnabledReplacesAnInvalidFile) {
  write_file(file(), R"({"telemetry_url": 7, "telemetry_enabled": true})");
  EXPECT_TRUE(set_enabled(false));
  EXPECT_EQ(read_file(file()), "{\n  \"telemetry_enabled\": false\n}");
}

TEST_F(SettingsFile, FailedSaveIsReportedButTheCacheIsSet) {
  write_file(file(), R"({"telemetry_enabled": true})");
  testing::UnwritableDir locked(home_ / ".tarn");
  // A user such as root can write despite the permissions, and then the failure can't be provoked.
  if (!locked.ok()) GTEST_SKIP() << "cannot make a directory unwritable here";
  EXPECT_FALSE(set_enabled(false));
  // The choice holds in this process although it was not stored; the unchanged file below shows
  // that the failed save did not damage the old contents.
  EXPECT_FALSE(is_enabled());
  EXPECT_EQ(read_file(file()), R"({"telemetry_enabled": true})");
  ASSERT_NE(log_, nullptr);
  EXPECT_TRUE(log_->last_with_prefix("telemetry: failed to write settings: "));
}

TEST_F(SettingsFile, UncreatableDirectoryFailsTheSave) {
  // A regular file at this path means the directory can be neither found nor created.
  write_file(home_ / ".tarn", "a file where the directory belongs");
  EXPECT_FALSE(settings::save(Settings{false, std::nullopt}));
  ASSERT_NE(log_, nullptr);
  EXPECT_TRUE(log_->last_with_prefix("telemetry: failed to create settings dir: "));
}

// The cache over a clock the test moves.
class Cache : public ::testing::Test {
 protected:
  // Both callbacks go through `this`, so they see every change a test makes to file_says_ and
  // now_, and reads_ counts how often the file would be read.
  settings::SwitchCache cache_{[this] {
                                 ++reads_;
                                 return file_says_;
                               },
                               [this] { return now_; }};
  settings::SwitchCache::Clock::time_point now_{};
  bool file_says_ = false;
  int reads_ = 0;
};

// The first question reads false at time zero. At 4999 ms that answer still stands although the
// file now says true; at exactly 5000 ms it has expired and a second read gives true.
TEST_F(Cache, ReadsTheFileAtMostOncePerFiveSeconds) {
  EXPECT_FALSE(cache_.is_enabled());
  file_says_ = true;
  now_ += std::chrono::milliseconds(4999);
  EXPECT_FALSE(cache_.is_enabled());
  EXPECT_EQ(reads_, 1);
  now_ += std::chrono::milliseconds(1);
  EXPECT_TRUE(cache_.is_enabled());
  EXPECT_EQ(reads_, 2);
}

// Setting a value starts the same five seconds as reading one: no read happens at 4 s, and at 5 s
// the file's false replaces the set true.
TEST_F(Cache, ASetValueHoldsForFiveSeconds) {
  cache_.set(true);  // the file says false
  EXPECT_TRUE(cache_.is_enabled());
  now_ += std::chrono::seconds(4);
  EXPECT_TRUE(cache_.is_enabled());
  EXPECT_EQ(reads_, 0);
  now_ += std::chrono::seconds(1);
  EXPECT_FALSE(cache_.is_enabled());
  EXPECT_EQ(reads_, 1);
}

// Four threads share one cache. Thread 0 sets it on every hundredth step, true at 0 and 200, false
// at 100 and 300, and otherwise reads like the rest. The only check comes after the joins, when a
// final set must be what the next read returns.
TEST(CacheThreads, ReadersAndWritersAgree) {
  std::atomic<int> reads{0};
  // Alternates its answer, false on the first read and true on the second, so rereads can change
  // the value.
  settings::SwitchCache cache([&] { return ++reads % 2 == 0; },
                              [] { return settings::SwitchCache::Clock::now(); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (t == 0 && i % 100 == 0) {
          cache.set(i % 200 == 0);
        } else {
          (void)cache.is_enabled();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  cache.set(true);
  EXPECT_TRUE(cache.is_enabled());
}

}  // namespace
}  // namespace tarn::telemetry
