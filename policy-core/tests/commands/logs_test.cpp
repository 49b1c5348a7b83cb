/*
 * Checks how audit records are picked from the log files and printed. Each test writes JSON lines
 * to a temporary directory and calls read_logs through the run helper, giving a line count, an
 * optional session and the choice of refusals only. Matching lines must come out as they were
 * written, oldest first, while lines that do not parse are dropped without a message. A directory
 * with no logs is reported through both the return value and the error text.
 */
#include "commands/logs.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/temp_dir.h"

namespace tarn::policy::commands {
namespace {

using tarn::testing::TempDir;
using tarn::testing::write_file;

// Builds one file event. The extra text is added to the path, so "1" gives "/p1" and tells records
// apart; it goes in unescaped and must not hold quotes or backslashes. A null decision leaves that
// field out.
std::string record(const char* session, const char* decision, const char* extra = "") {
  std::string line = std::string(R"({"timestamp":"t","session_id":")") + session +
                     R"(","event_type":"file","path":"/p)" + extra + "\"";
  if (decision) line += std::string(R"(,"decision":")") + decision + "\"";
  return line + "}";
}

struct LogsRun {
  // What read_logs returned: true when there were no logs to read, not when the filters matched
  // nothing.
  bool missing;
  std::string out;
  std::string err;
};

LogsRun run(const TempDir& dir, std::uint64_t count, std::optional<std::string> session = {},
            bool deny_only = false) {
  std::ostringstream out, err;
  bool missing = read_logs(dir.path(), count, session, deny_only, out, err);
  return {missing, out.str(), err.str()};
}

TEST(ReadLogs, LastLinesAcrossGenerationsInWrittenOrder) {
  TempDir dir;
  write_file(dir / "audit.2.log",
             record("A", "allow", "1") + "\n" + record("A", "allow", "2") + "\n");
  // The carriage return must not reach the output, and the empty line must not use up one of the
  // three places.
  write_file(dir / "audit.1.log",
             record("A", "allow", "3") + "\r\n\n" + record("A", "deny", "4") + "\n");
  write_file(dir / "audit.log", record("A", "allow", "5"));  // no final line feed
  LogsRun r = run(dir, 3);
  EXPECT_FALSE(r.missing);
  EXPECT_EQ(r.out, record("A", "allow", "3") + "\n" + record("A", "deny", "4") + "\n" +
                       record("A", "allow", "5") + "\n");
  EXPECT_EQ(r.err, "");

  LogsRun all = run(dir, 0);  // count 0: every matching line
  EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 5);
}

TEST(ReadLogs, SessionFilterIsExact) {
  TempDir dir;
  std::string start =
      R"({"timestamp":"t","session_id":"AB12","event_type":"session_start","cwd":"/"})";
  // AB123 begins with the wanted id, so a search by prefix or substring would wrongly let it
  // through. The start record has no decision and still belongs to the session.
  write_file(dir / "audit.log", start + "\n" + record("AB123", "deny") + "\n" +
                                    record("AB12", "allow") + "\n" + record("XY", "deny") + "\n");
  LogsRun r = run(dir, 50, "AB12");
  EXPECT_EQ(r.out, start + "\n" + record("AB12", "allow") + "\n");
}

TEST(ReadLogs, SessionIdsThatJsonEscapes) {
  // Ids given with --id may hold any text; the records carry them escaped.
  TempDir dir;
  const std::string quoted = R"({"session_id":"a\"b\\c","decision":"deny"})";
  const std::string plain = R"({"session_id":"a","decision":"deny"})";
  write_file(dir / "audit.log", quoted + "\n" + plain + "\n");
  // The filter is given the plain id and has to match it against the decoded value; a search in
  // the raw line would miss the backslashes.
  EXPECT_EQ(run(dir, 50, R"(a"b\c)").out, quoted + "\n");
}

TEST(ReadLogs, DenyOnlyReadsTheDecision) {
  TempDir dir;
  std::string end =
      R"({"timestamp":"t","session_id":"A","event_type":"session_end","process_count":1})";
  // The word deny, quotes included, is part of the path here, so a text search would list this
  // allowed operation.
  std::string allow_naming_deny =
      R"({"timestamp":"t","session_id":"A","event_type":"file","path":"\"deny\"","decision":"allow"})";
  // A decision may also be an object with the key deny and a null value, and this counts as a
  // denial.
  std::string object_form = R"({"session_id":"A","decision":{"deny":null}})";
  write_file(dir / "audit.log", end + "\n" + allow_naming_deny + "\n" + record("A", "deny") + "\n" +
                                    object_form + "\n");
  LogsRun r = run(dir, 50, std::nullopt, true);
  EXPECT_EQ(r.out, record("A", "deny") + "\n" + object_form + "\n");
}

// Every refused operation is a denial: one a rule denied, one the policy did not decide (refused
// in a sandbox session, the common case) and one no session is ever allowed.
TEST(ReadLogs, DenyOnlyListsEveryRefusal) {
  TempDir dir;
  // This record has no decision field, so its event type alone must mark it as a refusal.
  const std::string system_deny =
      R"({"timestamp":"t","session_id":"A","event_type":"system_deny","event":"mount","target":"/"})";
  const std::string start =
      R"({"timestamp":"t","session_id":"A","event_type":"session_start","cwd":"/"})";
  write_file(dir / "audit.log", start + "\n" + record("A", "allow", "1") + "\n" +
                                    record("A", "unknown", "2") + "\n" + system_deny + "\n" +
                                    record("A", "deny", "3") + "\n");
  LogsRun r = run(dir, 50, std::nullopt, true);
  EXPECT_EQ(r.out, record("A", "unknown", "2") + "\n" + system_deny + "\n" +
                       record("A", "deny", "3") + "\n");
}

TEST(ReadLogs, MalformedLinesAreSkippedSilently) {
  TempDir dir;
  const std::string good = record("S", "deny");
  // The run asks for session S and refusals only. Several of these lines would pass if fields were
  // searched for as text, so they must fail in parsing: a repeated known key, a number as the id,
  // text after the object, or an array of the wrong length.
  const std::string lines[] = {
      "not json",
      R"({"session_id":"S","decision":"maybe"})",
      R"({"session_id":"S","session_id":"S","decision":"deny"})",  // repeated key
      R"({"session_id":5,"decision":"deny"})",
      R"({"session_id":"S","decision":"deny"} trailing)",
      R"(["S","deny","extra"])",
      R"("S deny")",
      R"({"session_id":"S","decision":{"deny":1}})",
      "{\"session_id\":\"S\",\"path\":\"\xff\",\"decision\":\"deny\"}",  // invalid UTF-8
  };
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  text += good + "\n";
  // A two-element array is a valid record, read as session id and then decision; the three-element
  // one above is not.
  text += R"(["S","deny"])"
          "\n";
  // Unknown keys are ignored even when nested or repeated, unlike a repeated session_id, which
  // spoils the line.
  text += R"({"session_id":"S","decision":"deny","other":{"nested":["deny",{"a":null}]},"other":1})"
          "\n";
  write_file(dir / "audit.log", text);
  LogsRun r = run(dir, 0, "S", true);
  EXPECT_EQ(
      r.out,
      good + "\n" +
          R"(["S","deny"])"
          "\n" +
          R"({"session_id":"S","decision":"deny","other":{"nested":["deny",{"a":null}]},"other":1})"
          "\n");
  EXPECT_EQ(r.err, "");
}

TEST(ReadLogs, NoLogsIsAnError) {
  TempDir dir;
  LogsRun r = run(dir, 50);
  EXPECT_TRUE(r.missing);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: No audit logs found in " + dir.path().string() +
                       "\n  Logs are created when the daemon runs and makes policy decisions.\n");
  std::ostringstream out, err;
  // A directory that does not exist gives the same result as an empty one and must not throw.
  EXPECT_TRUE(read_logs(dir / "missing", 50, std::nullopt, false, out, err));
}

}  // namespace
}  // namespace tarn::policy::commands
