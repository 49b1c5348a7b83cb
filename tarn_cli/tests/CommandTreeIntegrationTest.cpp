/*
 * Runs the built program with a home directory of the test's own and checks what it prints and
 * returns around the commands themselves. Covered are the help, the version, the update banner,
 * usage errors and the reports given when the daemon cannot be reached. The banner tests put a
 * version cache into that home directory before starting the program, which reads it on each
 * start. Standard output and standard error are checked separately, since help and version go to
 * the first and banners and errors to the second.
 */
#include <gtest/gtest.h>

#include "TarnProcess.h"
#include "TempDir.h"

namespace tarn::cli {
namespace {

using testing::environmentWith;
using testing::runTarn;

// The program as a user meets it, with no daemon reachable: its runtime directory is empty.
class CommandTreeIntegrationTest : public ::testing::Test {
 protected:
  std::vector<std::string> env() const {
    return environmentWith({{"TARN_RUNTIME_DIR", (dir_ / "run").string()},
                            {"HOME", dir_.path().string()},
                            {"TARN_LOG_STDERR", std::nullopt}});
  }
  testing::TempDir dir_;
};

TEST_F(CommandTreeIntegrationTest, NoSubcommandShowsTheHelp) {
  const auto r = runTarn({}, env());
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Sandbox for AI agents"), std::string::npos) << r.out;
  // Also fails when `ping` is missing: find() then returns npos, the largest value.
  EXPECT_LT(r.out.find("ping"), r.out.find("status")) << r.out;
}

TEST_F(CommandTreeIntegrationTest, VersionPrintsTheProductVersion) {
  const auto r = runTarn({"--version"}, env());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(TARN_PROJECT_VERSION) + "\n");
}

// The update check reads the version cache before the command line is parsed, so the banner
// and its empty line come first on standard error whatever the command is, help included.
TEST_F(CommandTreeIntegrationTest, UpdateBannerLeadsEveryInvocation) {
  // The second line break is the empty line that separates the banner from the command's own
  // output.
  const std::string banner =
      std::string("Update available (99.0.0)! Download at ") + TARN_DOWNLOADS_URL + "\n\n";
  // env() makes this directory the program's HOME, where the cache is looked up.
  dir_.write(".tarn/latest_version.json",
             "{\n  \"version\": \"99.0.0\",\n  \"checked_at\": \"2026-03-01T08:15:02Z\"\n}");
  // Both successes and failures: no words at all, help at two levels, the version, a group without
  // a sub-command, a command that needs the daemon and an unknown word.
  const std::vector<std::vector<std::string>> cases = {
      {}, {"--help"}, {"--version"}, {"check", "--help"}, {"auth"}, {"ping"}, {"no-such-command"},
  };
  for (const auto& args : cases) {
    const auto r = runTarn(args, env());
    const std::string name = args.empty() ? "(none)" : args.front();
    EXPECT_EQ(r.err.substr(0, banner.size()), banner) << name;
    // Exactly one banner, and the command's own output is still there.
    EXPECT_EQ(r.err.find("Update available", 1), std::string::npos) << name;
  }
  const auto help = runTarn({"--help"}, env());
  EXPECT_EQ(help.status, 0);
  // Nothing but the banner: the help text itself goes to standard output.
  EXPECT_EQ(help.err, banner);
  EXPECT_TRUE(help.out.starts_with("Sandbox for AI agents\n")) << help.out;
  const auto version = runTarn({"--version"}, env());
  EXPECT_EQ(version.out, std::string(TARN_PROJECT_VERSION) + "\n");
}

// A cache naming the running version, an older one, or holding no valid record shows no banner.
TEST_F(CommandTreeIntegrationTest, NoBannerWithoutANewerVersion) {
  // The first case holds the running version itself, which must not count as newer than itself.
  // `v99` is not accepted as a version, although its number would be higher.
  const std::string cases[] = {
      std::string("{\"version\": \"") + TARN_PROJECT_VERSION +
          "\", \"checked_at\": \"2026-03-01T08:15:02Z\"}",
      "{\"version\": \"0.0.1\", \"checked_at\": \"2026-03-01T08:15:02Z\"}",
      "{\"version\": \"v99\", \"checked_at\": \"2026-03-01T08:15:02Z\"}",
      "not json",
  };
  for (const auto& cache : cases) {
    dir_.write(".tarn/latest_version.json", cache);
    const auto r = runTarn({"--help"}, env());
    EXPECT_EQ(r.status, 0) << cache;
    EXPECT_EQ(r.err, "") << cache;
  }
}

TEST_F(CommandTreeIntegrationTest, UsageErrorsEndWithTheUsageStatus) {
  // An unknown sub-command, an unknown option and a surplus argument.
  const std::vector<std::vector<std::string>> cases = {
      {"no-such-command"},
      {"status", "--no-such-option"},
      {"ping", "extra"},
  };
  for (const auto& args : cases) {
    const auto r = runTarn(args, env());
    // The parser has different exit codes for its kinds of error; main() turns them all into this
    // one status.
    EXPECT_EQ(r.status, 64) << args.front() << ": " << r.err;
    EXPECT_FALSE(r.err.empty());
  }
}

TEST_F(CommandTreeIntegrationTest, UnreachableDaemon) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // The whole report goes to standard error, with advice for both services because neither is
  // available.
  const std::string notAvailable =
      "Version: unknown\n"
      "Endpoint Security: NOT AVAILABLE (unknown code -1)\n"
      "Network Extension: NOT AVAILABLE\n"
      "\n"
      "To turn on endpoint security:\n"
      "- Start the services as root: sudo scripts/install (in the tarn checkout), or click "
      "'Register Services' in the Tarn app\n"
      "- Re-run 'tarn status'\n"
      "\n"
      "To turn on the network extension:\n"
      "- Start the services as root: sudo scripts/install (in the tarn checkout), or click "
      "'Activate Network Extension' in the Tarn app\n"
      "- Re-run 'tarn status'\n";
  // `--verbose` adds a line before the attempt to connect, while `--quiet` does not shorten the
  // report of a failure.
  const Case cases[] = {
      {{"ping"}, 1, "Failed to ping daemon (is it registered and running?)\n"},
      {{"ping", "--verbose"},
       1,
       "Connecting to tarn daemon...\nFailed to ping daemon (is it registered and running?)\n"},
      {{"status"}, 1, notAvailable},
      {{"status", "--quiet"}, 1, notAvailable},
  };
  for (const auto& c : cases) {
    const auto r = runTarn(c.args, env());
    EXPECT_EQ(r.status, c.status) << c.args.front();
    EXPECT_EQ(r.err, c.err) << c.args.front();
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace tarn::cli
