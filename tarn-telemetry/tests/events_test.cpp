/*
 * Checks the JSON that the event builders produce, the normalising of agent names, the timestamp
 * text and the reading of the OS version. The functions are called directly and their results
 * inspected as JSON values or text, so no sender or settings file is involved.
 */
#include "events.h"

#include <gtest/gtest.h>

#include <string>

#include "capture.h"

namespace tarn::telemetry {
namespace {

// Matching ignores case but is otherwise exact: nothing is trimmed and no path or extension is
// removed, so " claude", "/usr/bin/claude" and "claude.exe" all give "other". Aliases collapse to
// one name, as "PDX" does to "plandex".
TEST(NormalizeAgentName, Table) {
  const std::pair<const char*, const char*> cases[] = {{"Claude-Code", "claude"},
                                                       {"claude", "claude"},
                                                       {"PDX", "plandex"},
                                                       {"interpreter", "open-interpreter"},
                                                       {"vim", "other"},
                                                       {"claude.exe", "other"},
                                                       {"/usr/bin/claude", "other"},
                                                       {"", "other"},
                                                       {" claude", "other"},
                                                       {"GitHub-Copilot", "copilot"},
                                                       {"openai-codex", "codex"},
                                                       {"Qwen-Code", "qwen"},
                                                       {"kiro-cli", "kiro"},
                                                       {"windsurf", "windsurf"}};
  for (const auto& [name, result] : cases) {
    EXPECT_EQ(capture::normalize_agent_name(name), result) << name;
  }
}

TEST(Events, SessionEndedCarriesItsOwnAndTheCommonProperties) {
  const events::Event event = events::session_ended("id-1", "1.2.3", 3661, "normal", 4);
  EXPECT_EQ(event.size(), 4u);
  EXPECT_EQ(event["event"], "session_ended");
  EXPECT_EQ(event["distinct_id"], "id-1");
  const auto& p = event["properties"];
  // Three properties of the event's own plus the six common ones.
  EXPECT_EQ(p.size(), 9u);
  EXPECT_EQ(p["duration_seconds"], 3661u);
  EXPECT_EQ(p["exit_reason"], "normal");
  EXPECT_EQ(p["process_count"], 4u);
  EXPECT_EQ(p["$process_person_profile"], false);
  EXPECT_EQ(p["$lib"], "tarn-telemetry");
  EXPECT_EQ(p["$lib_version"], "0.1.0");
  EXPECT_EQ(p["app_version"], "1.2.3");
  EXPECT_EQ(p["os_version"], events::os_version());
  EXPECT_EQ(p["arch"], std::string(events::arch()));
  // Keys are written sorted, so the "$" keys come first.
  EXPECT_TRUE(p.dump().starts_with(R"({"$lib":"tarn-telemetry","$lib_version":"0.1.0",)"))
      << p.dump();
}

TEST(Events, EachBuilderNamesItsEvent) {
  EXPECT_EQ(events::app_launched("i", "v")["event"], "app_launched");
  // This event adds no properties of its own, so six is the number of common ones; a new common
  // property changes this count and the nine above.
  EXPECT_EQ(events::app_launched("i", "v")["properties"].size(), 6u);
  const auto updated = events::app_updated("i", "v", "1.0.0", "1.1.0");
  EXPECT_EQ(updated["event"], "app_updated");
  EXPECT_EQ(updated["properties"]["previous_version"], "1.0.0");
  EXPECT_EQ(updated["properties"]["new_version"], "1.1.0");
  const auto started = events::session_started("i", "v", "claude", "file", "observe");
  EXPECT_EQ(started["properties"]["agent_name"], "claude");
  EXPECT_EQ(started["properties"]["policy_type"], "file");
  EXPECT_EQ(started["properties"]["sandbox_mode"], "observe");
  const auto error = events::error("i", "v", "daemon", -2);
  EXPECT_EQ(error["event"], "error");
  // Comparing the written text shows that a negative code stays a signed integer.
  EXPECT_EQ(error["properties"]["error_code"].dump(), "-2");
}

// A caller's "arch" loses to the common one, while "own" is kept. The byte 0xFF cannot occur in
// UTF-8 and is replaced by U+FFFD, which is the three bytes EF BF BD.
TEST(Events, CommonPropertiesWinAndTextsAreMadeValid) {
  const auto event = events::build_event("x", "i\xff", "v", {{"arch", "mine"}, {"own", 1}});
  EXPECT_EQ(event["properties"]["arch"], std::string(events::arch()));
  EXPECT_EQ(event["properties"]["own"], 1);
  EXPECT_EQ(event["distinct_id"], "i\xEF\xBF\xBD");
  // By default nlohmann's dump() throws on text that is not valid UTF-8, so a bad byte left in the
  // event would fail here.
  EXPECT_NO_THROW((void)event.dump());
}

// The fraction has no digits, three, six or nine, whichever is the shortest that loses nothing:
// 120 ms gives ".120" rather than ".12", and one extra nanosecond after 120331 us forces all nine.
TEST(Events, TimestampShowsTheFewestExactFractionDigitsAndNoZone) {
  using namespace std::chrono;
  const system_clock::time_point base = sys_days{year{2026} / 3 / 1} + 8h + 15min + 2s;
  EXPECT_EQ(events::timestamp(base), "2026-03-01T08:15:02");
  EXPECT_EQ(events::timestamp(base + 120ms), "2026-03-01T08:15:02.120");
  EXPECT_EQ(events::timestamp(base + 120331us), "2026-03-01T08:15:02.120331");
  EXPECT_EQ(events::timestamp(base + 120331001ns), "2026-03-01T08:15:02.120331001");
  // The current time can't be compared exactly, so only its form is checked: index 10 follows the
  // ten characters of the date.
  const std::string now = events::app_launched("i", "v")["timestamp"];
  EXPECT_EQ(now[10], 'T');
  EXPECT_EQ(now.find('Z'), std::string::npos);
}

// Quotes around the value are removed, an unquoted value is taken as it is, and the last line
// needs no line break. The real machine's version varies, so it is only required not to be empty.
TEST(Events, OsVersionComesFromOsRelease) {
  EXPECT_EQ(events::os_version_of("NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"), "12");
  EXPECT_EQ(events::os_version_of("VERSION_ID=22.04"), "22.04");
  EXPECT_EQ(events::os_version_of("NAME=x\n"), "unknown");
  EXPECT_FALSE(events::os_version().empty());
}

}  // namespace
}  // namespace tarn::telemetry
