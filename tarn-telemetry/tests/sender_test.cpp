/*
 * Drives telemetry end to end against a loopback HTTP server: a Telemetry object hands events to a
 * Sender, whose thread posts them, and the tests inspect the requests that arrive. HOME leads to a
 * temporary settings file naming the server's URL, which has to be written before init(). Waits
 * that are expected to time out show that no further request came. The last test runs a separate
 * program to observe a whole process exiting.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "settings.h"
#include "support/loopback_server.h"
#include "support/process_state.h"
#include "support/temp_dir.h"
#include "telemetry.h"
#include "worker.h"

extern char** environ;

namespace tarn::telemetry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LoopbackServer;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// A home whose settings send events to a loopback collector, and a telemetry object with its
// own sender (stopped when the test ends).
class Sending : public ::testing::Test {
 protected:
  // Runs before each test body, so the endpoint is in the settings file by the time the test calls
  // init().
  void SetUp() override {
    collector_.answer(200, "{}");
    point_settings_at(collector_.url("/api/v1/capture"));
  }
  void point_settings_at(const std::string& url, bool enabled = true) {
    write_file(home_ / ".tarn/settings.json",
               nlohmann::json{{"telemetry_enabled", enabled}, {"telemetry_url", url}}.dump());
  }
  std::vector<nlohmann::json> received() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : collector_.requests()) out.push_back(nlohmann::json::parse(r.body));
    return out;
  }

  LoopbackServer collector_;
  TempDir home_;
  ScopedEnv env_{"HOME", home_.path().string()};
  // Atomic because the sender thread reads it while the test changes it.
  std::atomic<bool> enabled_at_send_{true};
  // Declared after the collector and the flag, so it is destroyed before them: its destructor
  // joins the thread while both still exist.
  worker::Sender sender_{[this] { return enabled_at_send_.load(); }};
  // Counts requests for the sender, which lets a test show that an event was dropped before
  // reaching the queue.
  int senders_asked_ = 0;
  Telemetry telemetry_{[this]() -> worker::Sender& {
    ++senders_asked_;
    return sender_;
  }};
};

// The body is an object with the single key "batch", holding an array of one event, even though
// the sender could have more waiting.
TEST_F(Sending, EventsArePostedAsOneBatchEach) {
  telemetry_.init("1.0.0");
  telemetry_.track_session_ended(3661, "normal", 4);
  ASSERT_TRUE(collector_.wait_for(1, 5s));
  const auto request = collector_.requests().front();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/api/v1/capture");
  EXPECT_EQ(request.headers.find("Content-Type")->second, "application/json");
  EXPECT_EQ(request.headers.count("X-Tarn-Version"), 0u);
  EXPECT_EQ(request.body.find(' '), std::string::npos);  // compact
  const auto body = nlohmann::json::parse(request.body);
  ASSERT_EQ(body.size(), 1u);
  ASSERT_EQ(body["batch"].size(), 1u);
  const auto& event = body["batch"][0];
  EXPECT_EQ(event["event"], "session_ended");
  EXPECT_EQ(event["properties"]["duration_seconds"], 3661);
  EXPECT_EQ(event["properties"]["app_version"], "1.0.0");
  // The length of a UUID in hyphenated form.
  EXPECT_EQ(event["distinct_id"].get<std::string>().size(), 36u);
}

TEST_F(Sending, NothingBeforeInit) {
  telemetry_.track_app_launched();
  EXPECT_EQ(senders_asked_, 0);
  EXPECT_FALSE(collector_.wait_for(1, 200ms));
}

// Both the settings file and the version differ by the second init(), so the path and app_version
// that arrive show which call took effect.
TEST_F(Sending, TheFirstInitHolds) {
  telemetry_.init("1.0.0");
  point_settings_at(collector_.url("/elsewhere"));
  telemetry_.init("2.0.0");
  telemetry_.track_app_launched();
  ASSERT_TRUE(collector_.wait_for(1, 5s));
  EXPECT_EQ(collector_.requests().front().path, "/api/v1/capture");
  EXPECT_EQ(received().front()["batch"][0]["properties"]["app_version"], "1.0.0");
}

TEST_F(Sending, DisabledTelemetryQueuesNothingAndStartsNoSender) {
  telemetry_.init("1.0.0");
  settings::set_enabled_cached(false);
  telemetry_.track_app_launched();
  telemetry_.track_error("x", 1);
  // Set back because this switch does not belong to the fixture and would carry over into later
  // tests in the same process.
  settings::set_enabled_cached(true);
  EXPECT_EQ(senders_asked_, 0);
  EXPECT_FALSE(collector_.wait_for(1, 200ms));
}

// The 500 ms answer keeps the sender thread busy with the first event while the second is queued
// and the flag is cleared. The 1500 ms wait outlasts that delay, so a second request would have
// been seen.
TEST_F(Sending, EventsReachedAfterTelemetryWasSwitchedOffAreDropped) {
  collector_.answer(200, "{}", 500ms);
  telemetry_.init("1.0.0");
  telemetry_.track_app_launched();
  ASSERT_TRUE(collector_.wait_for(1, 5s));  // the first is in flight
  telemetry_.track_session_started("Claude-Code", "default", "sandbox");
  enabled_at_send_ = false;
  EXPECT_FALSE(collector_.wait_for(2, 1500ms));
  EXPECT_EQ(received().front()["batch"][0]["event"], "app_launched");
}

// Each request is answered with status 500. Exactly three arrive, so a failure neither causes a
// repeat nor stops the events behind it.
TEST_F(Sending, EventsGoOutInOrderAndFailuresAreNotRetried) {
  collector_.answer(500, "{}");
  telemetry_.init("1.0.0");
  telemetry_.track_app_launched();
  telemetry_.track_session_started("Claude-Code", "file", "observe");
  telemetry_.track_app_updated("1.0.0", "1.1.0");
  ASSERT_TRUE(collector_.wait_for(3, 5s));
  EXPECT_FALSE(collector_.wait_for(4, 300ms));
  const auto events = received();
  EXPECT_EQ(events[0]["batch"][0]["event"], "app_launched");
  // The tracked name was "Claude-Code"; it is normalised before it is sent.
  EXPECT_EQ(events[1]["batch"][0]["properties"]["agent_name"], "claude");
  EXPECT_EQ(events[2]["batch"][0]["event"], "app_updated");
}

TEST_F(Sending, UnreachableEndpointOnlyCostsTheSender) {
  // Replaces the address written by SetUp, which works only because init() has not been called
  // yet.
  point_settings_at("http://127.0.0.1:9/api/v1/capture");
  telemetry_.init("1.0.0");
  const auto start = std::chrono::steady_clock::now();
  // These calls only queue, so the time measured must not include any connection attempt.
  for (int i = 0; i < 20; ++i) telemetry_.track_app_launched();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
}

// What a whole process does at exit with its sender busy, idle or with events queued.
struct ExitCase {
  const char* mode;
};

class SenderExitIntegrationTest : public ::testing::TestWithParam<ExitCase> {};

// The collector answers after 2 s. In "busy" mode the program leaves main after 300 ms with its
// first request still open, so its exit has to wait for that answer. The 6 s bound lies above the
// sender's 5 s request limit.
TEST_P(SenderExitIntegrationTest, ProcessExitsCleanly) {
  LoopbackServer collector;
  collector.answer(200, "{}", 2s);
  TempDir home;
  write_file(home / ".tarn/settings.json",
             nlohmann::json{{"telemetry_url", collector.url("/api/v1/capture")}}.dump());

  std::vector<std::string> env_text = {"HOME=" + home.path().string(), "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  // The array points into the strings of env_text, which must stay unchanged until the spawn. The
  // list ends with a null pointer, as posix_spawn requires.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = TARN_EXIT_PROBE;
  std::string mode = GetParam().mode;
  char* argv[] = {program.data(), mode.data(), nullptr};

  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  // posix_spawn returns an error number instead of setting errno, so zero means success.
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  const auto took = std::chrono::steady_clock::now() - start;

  // A crash during exit clean-up would end the process by a signal, and the message then gives its
  // number.
  EXPECT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // A request in flight is finished (bounded by its time limit); queued ones are dropped.
  EXPECT_LT(took, 6s);
}

// The mode becomes part of the test name, where GoogleTest permits only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Modes, SenderExitIntegrationTest,
                         ::testing::Values(ExitCase{"queued"}, ExitCase{"busy"}, ExitCase{"idle"}),
                         [](const auto& info) { return std::string(info.param.mode); });

}  // namespace
}  // namespace tarn::telemetry
