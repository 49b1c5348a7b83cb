/*
 * Writes audit events through the flat functions into a log in a temporary directory and compares
 * the file with the exact JSON lines expected. The log's directory and home directory are set once
 * by audit_init, and the calls after it append to that shared log. The file is read after
 * audit_flush. A second test checks the exit status of the log reader.
 */
#include "audit_functions.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tarn::bridge {
namespace {

using tarn::testing::read_file;
using tarn::testing::TempDir;

// Splits on newlines, so text after the last newline is not returned.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = text.substr(start, nl - start);
    // Drop the timestamp so that the rest compares exactly.
    auto cut = line.find("\",\"session_id\"");
    // The match begins at the quote that closes the timestamp, so two more characters skip that
    // quote and the comma. For example, {"t":"T","session_id":"S"} becomes {"session_id":"S"}.
    out.push_back("{" + line.substr(cut + 2));
  }
  return out;
}

TEST(AuditFunctions, WriteShortenedRecordsAndFlush) {
  TempDir dir;
  audit_log_session_end("S", 1);  // before init: nothing, no crash
  // Process, target and policy paths below this home directory are written with ~, as in
  // ~/bin/tarn, while the cwd field keeps its full path.
  audit_init((dir / "logs").string(), "/home/al");
  audit_log_session_start("S", "/home/al/p", 10, "/home/al/bin/tarn", 11, "/opt/agent",
                          "/home/al/p/.tarn/policy.yml");
  audit_log_system_deny("S", 12, "/bin/mount", "mount", "/home/al/disk");
  audit_log_process_access("S", 12, "/home/al/x", 99, "get_task", FfiDecision::Deny);
  // A decision outside the enumeration is refused, not written as a neighbour's.
  audit_log_process_access("S", 12, "/home/al/x", 99, "get_task", static_cast<FfiDecision>(3));
  audit_log_network("S", 13, "/home/al/bin/curl", "api.example.test", 443, FfiDecision::Unknown);
  audit_log_network("S", 13, "/home/al/bin/curl", "api.example.test", 443,
                    static_cast<FfiDecision>(7));
  audit_log_policy_override("S", "permanent", "/home/al/out.txt", std::string("write"));
  // Without an operation the record has no operation field at all, not a null one.
  audit_log_policy_override("S", "once", "example.com", std::nullopt);
  audit_log_session_end("S", 4);
  // The records must be flushed before the file is read back.
  audit_flush();
  auto lines = lines_of(read_file(dir / "logs" / "audit.log"));
  std::vector<std::string> expected = {
      R"({"session_id":"S","pid":10,"process_path":"~/bin/tarn","event_type":"session_start","cwd":"/home/al/p","agent_pid":11,"agent_path":"/opt/agent","policy_path":"~/p/.tarn/policy.yml"})",
      R"({"session_id":"S","pid":12,"process_path":"/bin/mount","event_type":"system_deny","event":"mount","target":"~/disk"})",
      R"({"session_id":"S","pid":12,"process_path":"~/x","event_type":"process_access","target_pid":99,"event":"get_task","decision":"deny"})",
      R"({"session_id":"S","pid":13,"process_path":"~/bin/curl","event_type":"network","host":"api.example.test","port":443,"decision":"unknown"})",
      R"({"session_id":"S","event_type":"policy_override","lifetime":"permanent","target":"~/out.txt","operation":"write"})",
      R"({"session_id":"S","event_type":"policy_override","lifetime":"once","target":"example.com"})",
      R"({"session_id":"S","event_type":"session_end","process_count":4})",
  };
  // Ten calls give seven lines: the one before init and the two with an undefined decision leave
  // none.
  EXPECT_EQ(lines, expected);
}

TEST(AuditFunctions, ReadLogsExitStatus) {
  TempDir dir;
  // The directory holds no audit.log yet, which gives status 1.
  EXPECT_EQ(read_logs(dir.path().string(), 50, std::nullopt, false), 1);
  tarn::testing::write_file(dir / "audit.log", "{\"session_id\":\"S\",\"decision\":\"deny\"}\n");
  EXPECT_EQ(read_logs(dir.path().string(), 50, std::string("S"), true), 0);
}

}  // namespace
}  // namespace tarn::bridge
