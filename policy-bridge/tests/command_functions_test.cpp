/*
 * Runs the policy commands, the telemetry switch, the update check and event delivery through
 * their flat functions, against real files in temporary directories. Command output is captured
 * with printed() and compared with the status. The telemetry and update tests point HOME at an
 * empty directory, so settings and the cached version are read from there. The telemetry switch
 * and its initialization live in the process, so a test that needs them in a given state sets them
 * itself.
 */
#include "command_functions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "printed_output.h"
#include "support/loopback_server.h"
#include "support/process_state.h"
#include "support/temp_dir.h"
#include "telemetry_functions.h"

namespace tarn::bridge {
namespace {

namespace fs = std::filesystem;
using tarn::testing::read_file;
using tarn::testing::ScopedCwd;
using tarn::testing::ScopedEnv;
using tarn::testing::TempDir;
using tarn::testing::write_file;

// Each command function reaches its command with the arguments unchanged and returns its
// status; the commands print their own output.
TEST(CommandFunctions, ReachTheirCommands) {
  // The steps build on each other: the policy file made by the first is checked, formatted and
  // expanded by the later ones, until it is overwritten for lint and merge.
  TempDir dir;
  // The later calls name .tarn/policy.yml relative to the working directory, so it must be the
  // temporary one.
  ScopedCwd cwd(dir.path());

  Printed init = printed(
      [&] { return init_policy(".tarn/policy.yml", true, false, true, dir.path().string()); });
  EXPECT_EQ(init.status, 0) << init.err;
  EXPECT_EQ(init.out, "Created policy.yml\nCreated SKILL.md\n");

  // The file exists since the first call, so this one must fail and leave it for the checks that
  // follow.
  Printed again =
      printed([&] { return init_policy(".tarn/policy.yml", true, false, false, std::nullopt); });
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "error: File already exists: .tarn/policy.yml. Use --force to overwrite\n");

  // The test starts no server at this address, so the check has to succeed without an answer from
  // it.
  Printed check =
      printed([] { return check_policy(".tarn/policy.yml", true, true, "http://127.0.0.1:9"); });
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.out, "✓ policy.yml is valid\n");

  Printed format = printed([] { return format_policy(".tarn/policy.yml"); });
  EXPECT_EQ(format.status, 0) << format.err;
  EXPECT_EQ(format.out, "Formatted policy.yml\n");

  Printed expand = printed([] { return expand_policy(".tarn/policy.yml", "json"); });
  EXPECT_EQ(expand.status, 0) << expand.err;
  EXPECT_TRUE(expand.out.starts_with("{\n  \"schema_version\": 1,")) << expand.out;

  Printed bad_format = printed([] { return expand_policy(".tarn/policy.yml", "xml"); });
  EXPECT_EQ(bad_format.status, 1);
  EXPECT_EQ(bad_format.err, "error: Invalid format 'xml'. Use 'yaml' or 'json'.\n");

  write_file(dir / ".tarn/policy.yml",
             "schema_version: 1\nfiles:\n  rules:\n    - path: /**\n    - path: /x\n"
             "      operations: [read]\n    - path: /x\n      operations: [write]\n");
  Printed lint = printed([] { return lint_policy(".tarn/policy.yml", false); });
  // A warning goes to the error stream but leaves the status at 0.
  EXPECT_EQ(lint.status, 0);
  EXPECT_EQ(lint.err, "warning: files rule 0: allow on /** permits all filesystem access\n");

  Printed merge = printed([] { return merge_policy(".tarn/policy.yml", true); });
  EXPECT_EQ(merge.status, 0) << merge.err;
  EXPECT_EQ(merge.out, "Merged 2 rules in policy.yml\n");
  EXPECT_TRUE(read_file(dir / ".tarn/policy.yml").ends_with("  rules:\n  - path: /**\n"));
}

TEST(TelemetryFunctions, SwitchIsSavedAndReadBack) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  EXPECT_TRUE(telemetry_set_enabled(false));
  EXPECT_FALSE(telemetry_is_enabled());
  EXPECT_EQ(read_file(home / ".tarn/settings.json"), "{\n  \"telemetry_enabled\": false\n}");
  // The cached setter changes the answer within the process and leaves the file as it was, so the
  // file still says false below.
  telemetry_set_enabled_cached(true);
  EXPECT_TRUE(telemetry_is_enabled());
  EXPECT_EQ(read_file(home / ".tarn/settings.json"), "{\n  \"telemetry_enabled\": false\n}");
}

TEST(TelemetryFunctions, UnsavableSwitchIsReported) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  // With a regular file named .tarn, settings.json cannot be created below it, and the failed save
  // comes back as false.
  write_file(home / ".tarn", "a file where the directory belongs");
  EXPECT_FALSE(telemetry_set_enabled(false));
}

TEST(UpdateFunctions, CachedNewerVersionIsAnswered) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  // With no cached version file there is nothing to compare, so no update is reported.
  EXPECT_EQ(check_for_update("1.0.0"), std::nullopt);
  write_file(home / ".tarn/latest_version.json",
             R"({"version": "1.3.0", "checked_at": "2026-03-01T08:15:02Z"})");
  EXPECT_EQ(check_for_update("1.2.9"), "1.3.0");
  // A current version that cannot be compared gives no answer, even with a newer one in the cache.
  EXPECT_EQ(check_for_update("unknown"), std::nullopt);
}

TEST(TelemetryFunctions, EventsReachTheConfiguredCollector) {
  using namespace std::chrono_literals;
  tarn::testing::LoopbackServer collector;
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  // The collector's address is taken from the settings file, so it must be written before
  // telemetry_init.
  write_file(home / ".tarn/settings.json",
             nlohmann::json{{"telemetry_url", collector.url("/api/v1/capture")}}.dump());

  telemetry_set_enabled_cached(true);  // whatever an earlier test of this process left
  telemetry_track_app_launched();      // before init: dropped
  telemetry_init("1.0.0");
  telemetry_track_session_started("Claude-Code", "default", "sandbox");
  telemetry_track_session_ended(12, "normal", 3);
  telemetry_track_error("x", -2);
  // Delivery does not finish within the calls, so the test waits up to five seconds for three
  // requests.
  ASSERT_TRUE(collector.wait_for(3, 5s));
  std::vector<std::string> names;
  for (const auto& request : collector.requests()) {
    names.push_back(nlohmann::json::parse(request.body)["batch"][0]["event"]);
  }
  // Exactly these three names, in the order of the calls, also show that the event tracked before
  // init was not sent later.
  EXPECT_EQ(names, (std::vector<std::string>{"session_started", "session_ended", "error"}));
}

}  // namespace
}  // namespace tarn::bridge
