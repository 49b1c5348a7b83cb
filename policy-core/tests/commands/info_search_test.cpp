/*
 * Runs the info and search commands against a local test registry over HTTP and compares their
 * status, output and errors. The fixture publishes three small policies, and single tests replace
 * a route's answer when they need a fuller record or a failure. The last request the registry
 * received is also checked, which pins how names, queries and limits are encoded into the URL.
 */
#include "commands/info_search.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <vector>

#include "commands/registry_command_run.h"
#include "support/test_registry.h"

namespace tarn::policy::commands {
namespace {

using testing::ConsoleRun;
using testing::run_console;
using testing::TestRegistry;

// Replaces the reply for one route. The lambda holds its own copies of the status and body because
// it runs later, when a request arrives.
void answer(TestRegistry& registry, const std::string& route, int status, std::string body) {
  registry.override_route(route, [status, body](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, "application/json");
  });
}

// Call this only after a command has reached the registry, since it reads the newest recorded
// request.
std::string last_target(const TestRegistry& registry) { return registry.requests().back().path; }

class InfoSearchIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_.publish("acme/base", "1.0.0", "schema_version: 1\n");
    registry_.publish("acme/tools", "1.0.0", "schema_version: 1\n");
    // The description contains a terminal control sequence, to show that such bytes are not
    // printed as they are. The literal is split because a hex escape takes every hex digit after
    // it: "\x07b" would be read as a single character, 0x7B.
    registry_.describe("acme/tools",
                       "Tools for \x1b]0;owned\x07"
                       "builds");
    registry_.publish("core", "2.0.0", "schema_version: 1\n");
    registry_.describe("core", "The core rules");
  }

  // An empty `registry` selects the fixture's own server. Tests pass another address to try extra
  // slashes or a failed connection.
  ConsoleRun info(const std::string& name, std::string registry = {}) {
    return run_console([&](const Console& console) {
      return info_policy(name, registry.empty() ? registry_.url() : registry, console);
    });
  }
  // The added slash must be trimmed by the command, or the request targets checked below would
  // start with two slashes.
  ConsoleRun search(const std::string& query, std::uint64_t limit) {
    return run_console([&](const Console& console) {
      return search_policies(query, limit, registry_.url() + "/", console);
    });
  }

  TestRegistry registry_;
};

TEST_F(InfoSearchIntegrationTest, InfoOfAFullRecord) {
  std::string versions;
  // Builds twelve versions, 1.0.0 to 1.11.0, oldest first, two more than the command lists.
  for (int minor = 0; minor < 12; ++minor) {
    versions += (minor ? ",\"1." : "\"1.") + std::to_string(minor) + ".0\"";
  }
  answer(registry_, "GET /api/v1/policies/acme/full", 200,
         R"({"name":"acme/full","description":"First line\r\nsecond line\n","versions":[)" +
             versions +
             R"(],"latest":{"name":"acme/full","version":"1.5.0","authors":["Ann","Bo"],)"
             R"("license":"MIT","homepage":"https://h.test","repository":"https://r.test",)"
             R"("download_url":"x","dependencies":{"registry":{"z/z":"^1","a/a":"~2.0"}}}})");
  const ConsoleRun run = info("acme/full", registry_.url() + "//");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // The list shows ten versions, newest first with 1.11.0 above 1.9.0, and counts the other two.
  // The latest version is 1.5.0, not the highest number, so the heading and the "(latest)" mark
  // must come from the record's `latest` entry. Dependencies are printed by name although the
  // record has "z/z" first. The description's CRLF becomes a plain line break, and its final line
  // break adds no empty line.
  EXPECT_EQ(run.out,
            "acme/full v1.5.0\n\n"
            "  Author: Ann, Bo\n"
            "  License: MIT\n"
            "  Homepage: https://h.test\n"
            "  Repository: https://r.test\n"
            "  Registry: " +
                registry_.url() +
                "/policies/acme/full\n"
                "\n  Description:\n    First line\n    second line\n"
                "\n  Dependencies:\n    - a/a: \"~2.0\"\n    - z/z: \"^1\"\n"
                "\n  Versions:\n"
                "    - 1.11.0\n    - 1.10.0\n    - 1.9.0\n    - 1.8.0\n    - 1.7.0\n"
                "    - 1.6.0\n    - 1.5.0 (latest)\n    - 1.4.0\n    - 1.3.0\n    - 1.2.0\n"
                "    ... and 2 more\n");
  // The slash in the policy name is sent as %2F, which keeps the name a single path segment.
  EXPECT_EQ(last_target(registry_), "/api/v1/policies/acme%2Ffull");
}

TEST_F(InfoSearchIntegrationTest, InfoTable) {
  answer(registry_, "GET /api/v1/policies/acme/broken", 500, "{}");
  answer(registry_, "GET /api/v1/policies/acme/odd", 200, R"({"name":"acme/odd"})");
  struct Case {
    std::string name;
    std::int32_t status;
    std::string out;
    std::string err;  // a prefix when it ends in "..."
  };
  // Each control byte, 0x1B and 0x07, is printed as the replacement character U+FFFD, whose UTF-8
  // bytes are EF BF BD; the printable text between them stays. Fields the record does not have
  // produce no line at all.
  const std::vector<Case> cases = {
      {"acme/base", 0,
       "acme/base v1.0.0\n\n  Registry: " + registry_.url() + "/policies/acme/base\n", ""},
      {"acme/tools", 0,
       "acme/tools v1.0.0\n\n  Registry: " + registry_.url() +
           "/policies/acme/tools\n\n  Description:\n"
           "    Tools for \xEF\xBF\xBD]0;owned\xEF\xBF\xBD"
           "builds\n",
       ""},
      {"acme/none", 1, "", "Error: Policy 'acme/none' not found in the registry\n"},
      {"acme/broken", 1, "", "Error: Registry returned error: HTTP 500 Internal Server Error\n"},
      {"acme/odd", 1, "", "Error: Failed to parse policy info: missing field `versions`..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ConsoleRun run = info(c.name);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    // Cuts off the three dots and compares only the start, because the parser may add a position
    // or other detail.
    if (c.err.ends_with("...")) {
      EXPECT_TRUE(run.err.starts_with(c.err.substr(0, c.err.size() - 3))) << run.err;
    } else {
      EXPECT_EQ(run.err, c.err);
    }
  }
  // Nothing is expected to listen on this local port, so the connection fails. The system's reason
  // varies, so only the start of the message is compared.
  const ConsoleRun unreachable = info("acme/base", "http://127.0.0.1:9");
  EXPECT_EQ(unreachable.status, 1);
  EXPECT_TRUE(unreachable.err.starts_with("Error: Failed to connect to registry: "))
      << unreachable.err;
}

TEST_F(InfoSearchIntegrationTest, SearchTable) {
  struct Case {
    std::string query;
    std::uint64_t limit;
    std::string target;
    std::string out;
  };
  // A limit of 500 is sent as 100, while 0 is sent unchanged. The hint about more results appears
  // when the registry's total exceeds what is shown, as with 1 of 2, but not when nothing is
  // listed. In the query a space becomes %20 and a slash %2F, yet the message repeats the query as
  // typed.
  const std::vector<Case> cases = {
      {"o", 10, "/api/v1/search?q=o&limit=10",
       "acme/tools (community) - Tools for \xEF\xBF\xBD]0;owned\xEF\xBF\xBD"
       "builds\ncore (blessed) - The core rules\n"},
      {"a", 500, "/api/v1/search?q=a&limit=100",
       "acme/base (community) - No description\n"
       "acme/tools (community) - Tools for \xEF\xBF\xBD]0;owned\xEF\xBF\xBD"
       "builds\n"},
      {"acme", 1, "/api/v1/search?q=acme&limit=1",
       "acme/base (community) - No description\n\nShowing 1 of 2 results. Use --limit to see "
       "more.\n"},
      {"acme", 0, "/api/v1/search?q=acme&limit=0", "No policies found matching 'acme'\n"},
      {"a b/c", 10, "/api/v1/search?q=a%20b%2Fc&limit=10", "No policies found matching 'a b/c'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query + " " + std::to_string(c.limit));
    const ConsoleRun run = search(c.query, c.limit);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(last_target(registry_), c.target);
  }
}

TEST_F(InfoSearchIntegrationTest, SearchFailures) {
  answer(registry_, "GET /api/v1/search", 503, "{}");
  const ConsoleRun refused = search("x", 10);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "Error: Registry returned error: HTTP 503 Service Unavailable\n");

  // This answer takes the place of the 503 set above for the same route. An empty result list
  // without its `total` is a parse error, not a search that found nothing.
  answer(registry_, "GET /api/v1/search", 200, R"({"results":[]})");
  const ConsoleRun unreadable = search("x", 10);
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_TRUE(
      unreadable.err.starts_with("Error: Failed to parse search results: missing field "
                                 "`total`"))
      << unreadable.err;
}

}  // namespace
}  // namespace tarn::policy::commands
