#include <gtest/gtest.h>

#include <string>

#include "FakeDaemon.h"
#include "TarnProcess.h"
#include "TempDir.h"

namespace tarn::cli {
namespace {

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// `query` against a daemon stand-in that answers the tracked-process question as each case
// scripts it: the report is the command's result, on standard output.
TEST(QueryCommandIntegrationTest, TheReportGoesToStandardOutput) {
  tarn::testing::FakeDaemonService service;
  ASSERT_TRUE(service.started);
  testing::TempDir home;
  const auto env = testing::environmentWith({{"TARN_RUNTIME_DIR", service.dir.path()},
                                             {"HOME", home.path().string()},
                                             {"TARN_LOG_STDERR", std::nullopt}});
  struct Case {
    const char* name;
    // No answer and an empty list differ: the first is an error with status 1, the second a
    // successful report that there are no processes.
    std::optional<std::string> answer;  // the daemon's JSON; none: no data
    int status;
    std::string out;
    std::string err;
  };
  // In the last case the pid is a string and the ppid is 4294967296, or 2^32, one more than 32
  // bits can hold; both are shown as 0. The escape character in a path comes out as U+FFFD, so it
  // cannot control the terminal.
  const Case cases[] = {
      {"no data", std::nullopt, 1, "", "No data returned (session may not exist)\n"},
      {"no processes", "[]", 0, "No tracked processes for session: S1\n", ""},
      {"processes in answer order",
       R"([{"path":"\/bin\/sh","pid":12,"ppid":0,"session_id":"S1"},)"
       R"({"path":"<fork>","pid":13,"ppid":12,"session_id":"S1"}])",
       0,
       "Tracked processes for session S1:\n"
       "  PID: 12, PPID: 0, Path: /bin/sh\n"
       "  PID: 13, PPID: 12, Path: <fork>\n",
       ""},
      {"fields of the wrong kind",
       R"([{"pid":"12","ppid":4294967296,"path":7},{"pid":5,"ppid":-3,"path":"a\u001b[2Jb"}])", 0,
       "Tracked processes for session S1:\n"
       "  PID: 0, PPID: 0, Path: <unknown>\n"
       "  PID: 5, PPID: -3, Path: a\xEF\xBF\xBD[2Jb\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tarn::testing::FakeDaemon::Script script;
    // With no answer set, the fresh script stays as constructed, which is what produces the "no
    // data" case.
    if (c.answer) script.tracking(bytesOf(*c.answer));
    service.daemon->setScript(script);
    const auto r = testing::runTarn({"query", "S1"}, env);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace tarn::cli
