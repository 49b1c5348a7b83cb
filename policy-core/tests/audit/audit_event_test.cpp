/*
 * Checks the exact text of audit records and their timestamps. Record tests pass events through
 * one helper with a fixed time and compare the JSON line, in full or, for escaping, in part.
 * Timestamp tests first use hand-written strings, then compare many generated values with a plain
 * formatter kept here as the reference. That formatter holds no state between calls, so a stale
 * cached date or time in the tested code shows up as a difference.
 */
#include "audit/audit_event.h"

#include <gtest/gtest.h>

#include <time.h>

#include <iterator>
#include <random>
#include <regex>

#include <fmt/format.h>

namespace tarn::policy::audit {
namespace {

// Serialise with a fixed time so that the whole line can be compared.
std::string line_of(AuditEventKind kind, std::string_view session, std::int32_t pid,
                    std::string_view process) {
  // Zero seconds, nanoseconds and offset give "1970-01-01T00:00:00Z", with no fraction and a plain
  // Z.
  AuditEvent e{kind, Timestamp{0, 0, 0}, session, pid, process};
  return e.to_json_line();
}

TEST(AuditEvent, KeyOrderAndOptionalKeys) {
  struct Case {
    AuditEventKind kind;
    std::int32_t pid;
    const char* process;
    const char* json;
  };
  // Whole lines are compared, so a reordered key fails as surely as a wrong value. A pid of 0, an
  // empty process path and an operation of nullopt must each leave their key out instead of
  // writing an empty value.
  const Case cases[] = {
      {FileAccess{"/tmp/a", FileOperation::Write, Decision::Deny}, 0, "",
       R"({"timestamp":"1970-01-01T00:00:00Z","session_id":"S1","event_type":"file","path":"/tmp/a","operation":"write","decision":"deny"})"},
      {NetworkAccess{"example.com", 443, Decision::Allow}, 42, "/bin/curl",
       R"({"timestamp":"1970-01-01T00:00:00Z","session_id":"S1","pid":42,"process_path":"/bin/curl","event_type":"network","host":"example.com","port":443,"decision":"allow"})"},
      {ExecAccess{"/bin/ls", Decision::Unknown}, 7, "",
       R"({"timestamp":"1970-01-01T00:00:00Z","session_id":"S1","pid":7,"event_type":"exec","target_path":"/bin/ls","decision":"unknown"})"},
      {IoDeviceAccess{"IOUSB", Decision::Deny}, 0, "",
       R"({"timestamp":"1970-01-01T00:00:00Z","session_id":"S1","event_type":"io_device","class":"IOUSB","decision":"deny"})"},
      {SignalAccess{99, "/bin/x", 15, Decision::Allow}, 1, "",
       R"({"timestamp":"1970-01-01T00:00:00Z","session_id":"S1","pid":1,"event_type":"signal","target_pid":99,"target_path":"/bin/x","signal":15,"decision":"allow"})"},
      {SessionStart{"/work", 12, "~/bin/agent", "~/p/.tarn/policy.yml"}, 5, "~/bin/tarn",
       R"({"timestamp":"1970-01-01T00:00:00Z","session_id":"S1","pid":5,"process_path":"~/bin/tarn","event_type":"session_start","cwd":"/work","agent_pid":12,"agent_path":"~/bin/agent","policy_path":"~/p/.tarn/policy.yml"})"},
      {SessionEnd{3}, 0, "",
       R"({"timestamp":"1970-01-01T00:00:00Z","session_id":"S1","event_type":"session_end","process_count":3})"},
      {SystemDeny{"mount", "/dev/disk"}, 8, "",
       R"({"timestamp":"1970-01-01T00:00:00Z","session_id":"S1","pid":8,"event_type":"system_deny","event":"mount","target":"/dev/disk"})"},
      {ProcessAccess{77, "get_task", Decision::Deny}, 8, "",
       R"({"timestamp":"1970-01-01T00:00:00Z","session_id":"S1","pid":8,"event_type":"process_access","target_pid":77,"event":"get_task","decision":"deny"})"},
      {PolicyOverride{"session", "/tmp/x", std::nullopt}, 0, "",
       R"({"timestamp":"1970-01-01T00:00:00Z","session_id":"S1","event_type":"policy_override","lifetime":"session","target":"/tmp/x"})"},
      {PolicyOverride{"permanent", "/tmp/x", "read"}, 0, "",
       R"({"timestamp":"1970-01-01T00:00:00Z","session_id":"S1","event_type":"policy_override","lifetime":"permanent","target":"/tmp/x","operation":"read"})"},
  };
  for (const auto& c : cases) {
    // The record carries its own line end, which the expected texts above leave out.
    EXPECT_EQ(line_of(c.kind, "S1", c.pid, c.process), std::string(c.json) + "\n");
  }
}

TEST(AuditEvent, StringsAreEscapedAndStayValidUtf8) {
  // The path mixes a quote, a backslash, a newline, a control byte, the byte 0xff, which UTF-8
  // never contains, and a valid two-byte character. The first four must come out as JSON escapes,
  // 0xff as U+FFFD (EF BF BD), and the valid character unchanged.
  std::string line = line_of(
      FileAccess{"a\"b\\c\nd\x01\xff\xc3\xa9", FileOperation::Read, Decision::Allow}, "", 0, "");
  EXPECT_NE(line.find(R"("path":"a\"b\\c\nd\u0001)"
                      "\xEF\xBF\xBD"
                      "\xc3\xa9\""),
            std::string::npos)
      << line;
}

TEST(Timestamp, Rfc3339Forms) {
  struct Case {
    Timestamp t;
    const char* text;
  };
  // The fraction takes three, six or nine digits, the fewest that lose nothing. The offset moves
  // the clock text as well as the suffix: 22:13:20 at -05:30 reads 16:43:20.
  const Case cases[] = {
      {{1700000000, 0, 0}, "2023-11-14T22:13:20Z"},
      {{1700000000, 500000000, 0}, "2023-11-14T22:13:20.500Z"},
      {{1700000000, 123456000, 0}, "2023-11-14T22:13:20.123456Z"},
      {{1700000000, 123456789, 0}, "2023-11-14T22:13:20.123456789Z"},
      {{1700000000, 1000, 3600}, "2023-11-14T23:13:20.000001+01:00"},
      {{1700000000, 0, -(5 * 3600 + 30 * 60)}, "2023-11-14T16:43:20-05:30"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.t.to_rfc3339(), c.text);
  // The current time and the machine's offset are unknown here, so only the shape can be checked.
  EXPECT_TRUE(
      std::regex_match(Timestamp::now().to_rfc3339(),
                       std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d))")));
}

// The form written out field by field with fmt, as the reference for the cached form.
std::string reference_rfc3339(const Timestamp& ts) {
  // Adding the offset first lets gmtime_r yield the local wall clock without consulting the
  // process's time zone.
  std::time_t shifted = ts.seconds + ts.utc_offset;
  struct tm t {};
  gmtime_r(&shifted, &t);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", t.tm_year + 1900,
                                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  if (ts.nanos != 0) {
    // Milliseconds must be tried before microseconds, because a multiple of 1000000 is also a
    // multiple of 1000: 500000000 would otherwise print as .500000 instead of .500.
    if (ts.nanos % 1000000 == 0)
      out += fmt::format(".{:03}", ts.nanos / 1000000);
    else if (ts.nanos % 1000 == 0)
      out += fmt::format(".{:06}", ts.nanos / 1000);
    else
      out += fmt::format(".{:09}", ts.nanos);
  }
  if (ts.utc_offset == 0) return out + "Z";
  // The sign is written separately, so hours and minutes come from the magnitude: -19800 gives 5
  // and 1800 / 60 = 30, hence -05:30.
  const std::int32_t off = ts.utc_offset < 0 ? -ts.utc_offset : ts.utc_offset;
  return out +
         fmt::format("{}{:02}:{:02}", ts.utc_offset < 0 ? '-' : '+', off / 3600, (off % 3600) / 60);
}

// Records of one second share the date and time text; a thread keeps the last one. Runs of
// equal seconds with other fractions and offsets, seconds that differ only by the offset, and
// years that take other than four digits must all read as if formatted afresh.
TEST(Timestamp, CachedFormsAgreeWithFormattingEachTime) {
  // A fixed seed repeats the same cases on each run, so a failure can be reproduced.
  std::mt19937_64 random(7);
  const std::int32_t offsets[] = {0, 3600, -3600, 19800, -(5 * 3600 + 30 * 60), 45 * 60};
  const std::uint32_t nanos[] = {0, 1000000, 123000, 999999999, 5};
  // Besides ordinary dates, these sit at the edges of the year's width: around the start of year
  // 0, the last second of 9999 and the first of 10000, and the start of year 1000, where a
  // negative offset falls back into 999.
  const std::time_t bases[] = {
      0,           1700000000, -62167219200 - 86400, -62167219200 + 5, 253402300799, 253402300800,
      -30610224000};
  for (std::time_t base : bases) {
    for (int i = 0; i < 200; ++i) {
      // Drawing from three neighbouring seconds makes repeats and changes of the second both
      // frequent, so cached text is reused as well as replaced. The braces fix the order of the
      // three draws from left to right, which keeps the sequence the same across compilers.
      const Timestamp t{base + static_cast<std::time_t>(random() % 3),
                        nanos[random() % std::size(nanos)], offsets[random() % std::size(offsets)]};
      ASSERT_EQ(t.to_rfc3339(), reference_rfc3339(t))
          << t.seconds << " " << t.nanos << " " << t.utc_offset;
    }
  }
  // Real clock readings add fractions and an offset that the tables above do not choose.
  for (int i = 0; i < 1000; ++i) {
    const Timestamp now = Timestamp::now();
    ASSERT_EQ(now.to_rfc3339(), reference_rfc3339(now));
  }
}

}  // namespace
}  // namespace tarn::policy::audit
